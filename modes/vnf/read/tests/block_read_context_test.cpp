// The block-mode read context against the local Qor store: names and keys, the namespace's access
// (endpoint, addressing, credential), the backend-only draw, stored frames and their edges,
// compression types, random reads over location lists, and objects that are not what they should
// be (truncated, too long, a frame without content size).

#include <zstd.h>

#include "backend/qor_op_context.h"
#include "client/libclient_options.h"
#include "common/error_msg.h"
#include "modes/vnf/read/tests/block_read_fixture.h"
#include "rpc/iobuf.h"

namespace kestrun::testing {
namespace {

// Exercises BlockReadContext against the local Qor store through the fixture's rig. Each test
// builds a context for a synthetic inode and calls init before anything else, since blocklet
// names, the endpoint and the credential are checked only afterwards. It then drives readBackend
// or randomReadBackend and checks the result code, the message, the output buffer and the GETs in
// the store's journal. Objects are written beforehand with putObject or storeBlocklets, so every
// case controls exactly what is stored, including frames built by frameOf with or without a
// content size.
class BlockReadContextTest : public BlockReadTest {};

// Compresses plain into one zstd frame through the parameter API so the content-size field can be
// switched off; the buffer starts at ZSTD_compressBound and is shrunk to the length ZSTD_compress2
// returns.
std::string frameOf(const std::string& plain, bool withContentSize = true) {
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    // With the flag at 0 the frame header carries no decompressed size, which is what the "frame
    // without content size" case needs to make decoding fail.
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, withContentSize ? 1 : 0);
    std::string frame(ZSTD_compressBound(plain.size()), '\0');
    const size_t n = ZSTD_compress2(cctx, frame.data(), frame.size(), plain.data(), plain.size());
    ZSTD_freeCCtx(cctx);
    frame.resize(n);
    return frame;
}

TEST_F(BlockReadContextTest, NamesKeysAndNamespaceAccess) {
    struct Case {
        const char* name;
        std::string ns;
        std::string id;
        int32_t index;
        std::string blocklet;
        std::string object;
    };
    const std::vector<Case> cases = {
        {"data directory", "blk", "1234", 5, "1234-5", "qor://bkt/data/1234-5"},
        {"first blocklet", "blk", "1234", 0, "1234-0", "qor://bkt/data/1234-0"},
        {"bucket root", "root", "1234", 0, "1234-0", "qor://bkt/1234-0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto ctx = context(inode(c.id, 100, 0, c.ns), c.ns);
        // The mode is checked before and after init, so it must not depend on init having run.
        EXPECT_EQ(ctx->getNsMode(), kBlockModeNs);
        ASSERT_EQ(ctx->init(), 0);
        EXPECT_EQ(ctx->getNsMode(), kBlockModeNs);
        EXPECT_EQ(*ctx->getBlockletId(c.index), c.blocklet);
        EXPECT_EQ(*ctx->getBlockletObject(c.index), c.object);
        // The namespace's keys sign; its URI's endpoint (with the port) is reached path-style.
        EXPECT_EQ(*ctx->opContext->getEndpoint(), rig.endpoint);
        EXPECT_TRUE(ctx->opContext->getUseSLD());
    }
}

TEST_F(BlockReadContextTest, InitRefusesWhatCannotBeRead) {
    struct Case {
        const char* name;
        std::string fileName;
        std::string ns;
        bool headerCredential;
    };
    const std::vector<Case> cases = {
        {"no path", "", "blk", true},
        {"not a product path", "/plain/path", "blk", true},
        {"unknown namespace", "vnf://nosuch/f", "nosuch", true},
        // Neither the namespace nor the header has a credential: no unsigned reads.
        {"no credential anywhere", "vnf://nokeys/f", "nokeys", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The inode is first made for a valid path and its fileName is then overwritten, so cases
        // differ only in path, namespace or credential.
        auto info = inode("1", 10, 0, c.ns);
        info->fileName = S(c.fileName);
        auto header = rig.header(c.ns);
        // Together with the nokeys namespace, dropping the header's credential leaves no source of
        // keys at all.
        if (!c.headerCredential) header->setCredentialsData(nullptr);
        auto ctx = std::make_shared<BlockReadContext>(rig.root, info->fileName, info, false, true,
                                                      false, header);
        EXPECT_EQ(ctx->init(), -1);
        // After a failed init no blocklet object name is available.
        EXPECT_FALSE(ctx->getBlockletObject(0));
    }
    // With the header's credential the namespace without keys is readable.
    auto ctx = context(inode("1", 10, 0, "nokeys"), "nokeys");
    EXPECT_EQ(ctx->init(), 0);
}

TEST_F(BlockReadContextTest, BackendOnlyDraw) {
    auto options = rig.main->getLibclientOptions();
    auto info = inode("1", 10);
    struct Case {
        int32_t percent;
        bool given;
        bool sample;
        bool expected;
    };
    // In these cases, with sample true the flag follows the readQorPercent draw and given is
    // ignored (0 with given stays false); with sample false the flag equals given whatever the
    // percent.
    const std::vector<Case> cases = {
        {0, false, true, false},    {100, false, true, true}, {0, true, false, true},
        {100, false, false, false}, {0, true, true, false},
    };
    for (const auto& c : cases) {
        options->set(&LibclientSettings::readQorPercent, c.percent);
        // Twenty constructions per case show that 0 and 100 percent give the same answer every
        // time rather than by chance.
        for (int draw = 0; draw < 20; ++draw) {
            BlockReadContext ctx(rig.root, info->fileName, info, c.given, true, c.sample,
                                 rig.header());
            ASSERT_EQ(ctx.flag, c.expected)
                << "percent " << c.percent << " given " << c.given << " sampled " << c.sample;
        }
    }
}

TEST_F(BlockReadContextTest, StoredFormsAndTheirEdges) {
    const std::string plain = blockSourceBytes(100);
    const std::string content(100, 'z');
    putObject("data/frame-0", frameOf(content));          // a 100-byte blocklet as a frame
    putObject("data/raw-0", plain);                       // a ZSTD file's blocklet kept raw
    putObject("data/nosize-0", frameOf(content, false));  // a frame without content size
    putObject("data/short-0", plain.substr(0, 60));       // truncated
    putObject("data/long-0", plain + "tail");             // longer than its blocklet
    struct Case {
        const char* name;
        std::string id;
        int32_t fileCompression;
        int32_t locationCompression;
        int64_t offset;
        int64_t length;
        int32_t code;
        std::string message;  // on failure: the message, or a prefix of it
        std::string expected;
    };
    const std::string beyond = "Request offset and length exceeds total decompressed length";
    const std::string undecodable = "Failed to decompress data from QOR";
    // fileCompression is the inode's compression type and locationCompression is passed to
    // readBackend. Frames decode and raw objects come back as they are whichever of the two says
    // ZSTD. Offset 60 plus length 50 runs past the 100 decoded bytes and is refused. A short
    // object fails as undecodable in a ZSTD file and as a download error in a plain file, an
    // object over 100 bytes fails as a download error, and type 2 is invalid.
    const std::vector<Case> cases = {
        {"frame, whole", "frame", 1, 1, 0, 100, 0, "", content},
        {"frame, tail", "frame", 1, 1, 50, 50, 0, "", content.substr(50)},
        {"frame, past the content", "frame", 1, 1, 60, 50, 23000, beyond, ""},
        {"frame without location compression", "frame", 1, 0, 10, 20, 0, "",
         content.substr(10, 20)},
        {"raw blocklet of a ZSTD file", "raw", 1, 0, 3, 40, 0, "", plain.substr(3, 40)},
        {"raw blocklet, location says ZSTD", "raw", 0, 1, 0, 100, 0, "", plain},
        {"plain file", "raw", 0, 0, 7, 93, 0, "", plain.substr(7)},
        {"compression type 2", "raw", 0, 2, 0, 10, 23000, "Invalid compression type", ""},
        {"frame without content size", "nosize", 1, 1, 0, 10, 23001, undecodable, ""},
        {"truncated plain object", "short", 0, 0, 50, 20, ErrorCode::kQorDownloadError, "", ""},
        {"truncated object of a ZSTD file", "short", 1, 0, 0, 10, 23001, undecodable, ""},
        {"object longer than its blocklet", "long", 1, 0, 0, 10, ErrorCode::kQorDownloadError, "",
         ""},
        {"missing object", "none", 0, 0, 0, 10, -1, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto ctx = context(inode(c.id, 100, c.fileCompression));
        ASSERT_EQ(ctx->init(), 0);
        // The output starts as "untouched" so each failing case can show that nothing was written
        // into it.
        IOBufPtr out = std::make_shared<rpc::IOBuf>("untouched");
        auto result = ctx->readBackend(out, 0, c.offset, c.length, c.locationCompression);
        if (c.code == 0) {
            ASSERT_EQ(result->code, 0) << (result->message ? *result->message : "");
            EXPECT_EQ(out->to_string(), c.expected);
            continue;
        }
        // A code of -1 in the table only asks for some failure; the exact code of a missing object
        // is not pinned.
        if (c.code == -1) {
            EXPECT_NE(result->code, 0);
        } else {
            EXPECT_EQ(result->code, c.code);
        }
        if (!c.message.empty()) {
            EXPECT_EQ(*result->message, c.message);
        }
        EXPECT_EQ(out->to_string(), "untouched");
    }
}

TEST_F(BlockReadContextTest, RandomReadsFollowTheLocationList) {
    // One blocklet plus 100 bytes, so the file has two blocklet objects, 77-0 and 77-1.
    const int64_t size = kBlockletSize + 100;
    const std::string plain = blockSourceBytes(size);
    storeBlocklets("data/", "77", plain, kBlockCompressionNone);
    auto ctx = context(inode("77", size));
    ASSERT_EQ(ctx->init(), 0);
    // One default entry per blocklet the range touches; the test relies only on how many entries
    // the list holds.
    auto two = std::make_shared<BlockletLocationList>();
    two->push_back(std::make_shared<BlockletLocationInfo>());
    two->push_back(std::make_shared<BlockletLocationInfo>());

    std::string out(20, '\0');
    rig.store->controls().ClearJournal();
    // The range kBlockletSize-10 for 20 bytes takes the last 10 bytes of blocklet 0 and the first
    // 10 of blocklet 1, so exactly two GETs are expected.
    auto result = ctx->randomReadBackend(out.data(), kBlockletSize - 10, 20, two);
    ASSERT_EQ(result->code, 0);
    EXPECT_EQ(out, plain.substr(kBlockletSize - 10, 20));
    EXPECT_EQ(gets("data/77-"), 2u);

    // A list shorter than the blocklets of the range is refused before anything is read.
    rig.store->controls().ClearJournal();
    // A single entry for the same two-blocklet range.
    auto one = std::make_shared<BlockletLocationList>(two->begin(), two->begin() + 1);
    std::string kept(20, 'k');
    result = ctx->randomReadBackend(kept.data(), kBlockletSize - 10, 20, one);
    EXPECT_EQ(result->code, ErrorCode::kInvalidArguments);
    EXPECT_EQ(*result->message, "Blocklet locations do not cover the read range");
    // The refusal leaves the destination as it was.
    EXPECT_EQ(kept, std::string(20, 'k'));
    EXPECT_EQ(gets("data/77-"), 0u);

    // Nothing to read: success without a request.
    result = ctx->randomReadBackend(kept.data(), 5, 0, nullptr);
    EXPECT_EQ(result->code, 0);
    EXPECT_EQ(gets("data/77-"), 0u);
}

}  // namespace
}  // namespace kestrun::testing
