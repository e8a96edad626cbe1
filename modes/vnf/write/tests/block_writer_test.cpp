// The block-mode writer chain (common blocklet writer, cold policy, object-store replica writer,
// checksum writer) against the fake namespace service and the local Qor store: files written in
// the mount's pieces are read back byte-equal by the block reader, their blocklets are reported
// and finalized, and their checksum objects give the file's CRC.

#include <gtest/gtest.h>

#include "backend/handle_ctx.h"
#include "common/error_msg.h"
#include "common/generated/clt_file_checksum_reply_proto.h"
#include "common/generated/clt_file_checksum_request_proto.h"
#include "modes/vnf/block_common_writer.h"
#include "modes/vnf/call/block/block_checksum_call.h"
#include "modes/vnf/write/tests/block_write_fixture.h"

namespace kestrun::testing {
namespace block_writer_test {

constexpr int64_t kMiB = 1048576;
constexpr int64_t kSpan = 134217728;

class BlockRoundTripTest : public BlockWriteTest {
  protected:
    std::shared_ptr<BlockCommonWriter> openWriter(const std::shared_ptr<InodeInfo>& info) {
        auto writer = std::make_shared<BlockCommonWriter>(rig.root);
        auto handle = std::make_shared<HandleCtx>();
        EXPECT_EQ(writer->init(writeContext(info), handle), 0)
            << (handle->message ? *handle->message : "");
        return writer;
    }

    // The checksum objects of file `id` as the file's CRC-32C.
    uint32_t storedChecksumCrc(const std::string& id, int64_t size) {
        auto m = std::make_shared<pt::CltFileChecksumRequestProto>();
        m->setPath(S("vnf://blk/dir/f" + id));
        m->setAlgorithm(1);
        m->setBlockSize(kSpan);
        auto h = rig.header("blk");
        m->setRequestHeaderData(h->encode());
        auto request = BlockRig::raw(*m->encode(), h);
        auto call = std::make_shared<kestrun::modes::vnf::clBlockChecksumCall>(rig.root, request);
        call->execute();
        EXPECT_EQ(request->_errorCode, 0) << (request->_errorMsg ? *request->_errorMsg : "");
        auto reply =
            request->_data ? pt::CltFileChecksumReplyProto::fromData(request->_data) : nullptr;
        if (!reply) return 0;
        EXPECT_EQ(reply->getFileSize(), size);
        return static_cast<uint32_t>(reply->getCompositeCrc());
    }

    // Everything a finished file must show: the fake's entry, its blocklet list against the
    // store's objects, the bytes read back, the checksum, no staging file left.
    void expectStored(const std::string& id, const std::string& bytes, int32_t compression) {
        const int64_t size = static_cast<int64_t>(bytes.size());
        auto entry = rig.model.entry("vnf://blk/dir/f" + id);
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->state, pt::FsState::Finalized);
        EXPECT_EQ(entry->size, size);
        const auto blocklets = rig.model.blocklets("vnf://blk/dir/f" + id);
        ASSERT_EQ(blocklets.size(),
                  static_cast<size_t>((size + kBlockletSize - 1) / kBlockletSize));
        for (const auto& b : blocklets) {
            const int64_t index = std::stoll(b.id.substr(b.id.rfind('-') + 1));
            EXPECT_EQ(b.size, std::min(kBlockletSize, size - index * kBlockletSize)) << b.id;
            EXPECT_TRUE(b.backed);
            if (compression == kBlockCompressionNone) {
                EXPECT_EQ(b.compression, pt::CompressionType::NONE);
            }
        }
        auto reader = openReader(inode(id, size, compression));
        readSequentially(*reader, bytes, kDefaultReadBufferSize);
        readRandomly(*reader, bytes);
        reader->close();
        EXPECT_EQ(storedChecksumCrc(id, size),
                  size == 0 ? 0u : blockWriteCrc32c(bytes.data(), bytes.size()));
        EXPECT_EQ(stagedFiles(), 0u);
    }
};

TEST_F(BlockRoundTripTest, SizesAroundTheBlockletBoundary) {
    struct Case {
        const char* id;
        int64_t size;
        int32_t compression;
    };
    const Case cases[] = {
        {"11", 0, kBlockCompressionNone},
        {"12", 1, kBlockCompressionZstd},
        {"13", kBlockletSize - 1, kBlockCompressionNone},
        {"14", kBlockletSize, kBlockCompressionZstd},
        {"15", kBlockletSize + 1, kBlockCompressionNone},
        {"16", 2 * kBlockletSize + 3 * kMiB, kBlockCompressionZstd},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const std::string bytes = blockSourceBytes(c.size, 5);
        auto writer = openWriter(createFile(c.id, c.compression));
        writeAll(*writer, bytes, kMiB);
        auto closed = close(*writer);
        ASSERT_EQ(closed.code, 0) << closed.message;
        EXPECT_EQ(closed.outcomes, 1);
        writer->cleanUp();
        expectStored(c.id, bytes, c.compression);
        const auto puts = journal("PUT", "data/" + std::string(c.id) + "-");
        EXPECT_EQ(puts.size(), static_cast<size_t>((c.size + kBlockletSize - 1) / kBlockletSize))
            << "each blocklet stored once";
    }
}

TEST_F(BlockRoundTripTest, PartialFlushThenPiecesAcrossBoundaries) {
    const std::string bytes = blockSourceBytes(3 * kBlockletSize + 4321, 9);
    auto writer = openWriter(createFile("21", kBlockCompressionZstd));
    // An fsync after an odd amount: the blocklet so far is stored and the size reported.
    writeAll(*writer, bytes.substr(0, 3 * kMiB + 100), kMiB);
    auto flushed = flush(*writer);
    ASSERT_EQ(flushed.code, 0) << flushed.message;
    EXPECT_EQ(rig.model.entry("vnf://blk/dir/f21")->size, 3 * kMiB + 100);
    EXPECT_EQ(rig.model.blocklets("vnf://blk/dir/f21").size(), 1u);
    EXPECT_EQ(flush(*writer).code, 0) << "nothing new: answered at once";
    // From here on 1 MiB pieces: every eighth crosses a blocklet boundary.
    writeAll(*writer, bytes, kMiB, 3 * kMiB + 100);
    EXPECT_EQ(writer->getWrittenSize(), static_cast<int64_t>(bytes.size()));
    ASSERT_EQ(close(*writer).code, 0);
    writer->cleanUp();
    expectStored("21", bytes, kBlockCompressionZstd);
}

TEST_F(BlockRoundTripTest, ChecksumFilesAreCutAt128MiB) {
    const int64_t size = kSpan + 2 * kMiB + 17;
    const std::string bytes = blockSourceBytes(size, 13);
    auto writer = openWriter(createFile("31"));
    // Pieces of 3 MiB + 1: chunks and blocklets never line up with the pieces.
    writeAll(*writer, bytes, 3 * kMiB + 1);
    ASSERT_EQ(close(*writer).code, 0);
    writer->cleanUp();
    const auto metas = journal("PUT", "data/31.meta.");
    ASSERT_EQ(metas.size(), 2u);
    EXPECT_EQ(metas[0].body_bytes, 7 + 4 * (kSpan / 512));
    EXPECT_EQ(metas[1].body_bytes, 7 + 4 * ((size - kSpan + 511) / 512));
    expectStored("31", bytes, kBlockCompressionNone);
}

}  // namespace block_writer_test
}  // namespace kestrun::testing
