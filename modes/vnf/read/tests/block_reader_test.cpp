// The block-mode blocklet reader over the local Qor store: whole files read sequentially in 1 MiB
// pieces and at odd random ranges across blocklet edges, plain and zstd-stored; the alignment and
// length rules; end-of-file reads; the readahead's requests; the buffer quota at open.

#include <cstring>

#include "client/memory_buffer_manager.h"
#include "common/error_msg.h"
#include "modes/vnf/block_qor_reader.h"
#include "modes/vnf/read/tests/block_read_fixture.h"

namespace kestrun::testing {
namespace {

// Runs BlockCommonReader end to end on files written by storeBlocklets. openReader inits the
// reader on a fresh BlockReadContext, and call issues one BlockletReaderReadCall, sequential or
// random, and waits for it, returning the request's code, message and number of outcomes.
// Sequential reads must come in pieces of the reader's buffer size, aligned to it; random reads
// only have to stay inside the file. The buffer manager's quota at open decides the piece size and
// whether readahead runs.
class BlockReaderTest : public BlockReadTest {};

// Takes quota tokens until the manager's used size reaches `target`.
std::vector<std::shared_ptr<BufferTokenRef>> blockReaderFillQuota(
    const std::shared_ptr<MemoryBufferManager>& manager, int64_t target) {
    std::vector<std::shared_ptr<BufferTokenRef>> held;
    while (manager->getUsedSize() < target) {
        const int64_t left = target - manager->getUsedSize();
        const int32_t size = static_cast<int32_t>(std::clamp<int64_t>(left, 1048576, 1 << 30));
        auto token = manager->allocateBufferToken(size, 0);
        if (!token) break;
        held.push_back(token);
    }
    return held;
}

TEST_F(BlockReaderTest, WholeFilesMatchTheirSource) {
    struct Case {
        int64_t size;
        int32_t compression;
    };
    std::vector<Case> cases;
    // Sizes of 0 and 1 byte and sizes around blocklet edges, each stored raw and as zstd.
    for (int64_t size : {int64_t{0}, int64_t{1}, kBlockletSize - 1, kBlockletSize,
                         kBlockletSize + 1, 3 * kBlockletSize + 4097}) {
        cases.push_back({size, kBlockCompressionNone});
        cases.push_back({size, kBlockCompressionZstd});
    }
    // Each case gets a new id, so its objects never collide with an earlier case's and its source
    // bytes get their own seed.
    int id = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE("size " + std::to_string(c.size) + ", " + blockCompressionName(c.compression));
        const std::string name = std::to_string(++id);
        const std::string source = blockSourceBytes(c.size, static_cast<uint32_t>(id));
        const int frames = storeBlocklets("data/", name, source, c.compression);
        // Only files of at least 4096 bytes must yield a frame; smaller blocklets may stay raw
        // when zstd saves less than 20 %.
        if (c.compression == kBlockCompressionZstd && c.size >= 4096) {
            EXPECT_GT(frames, 0);
        }
        auto info = inode(name, c.size, c.compression);
        auto reader = openReader(info);
        readSequentially(*reader, source, kDefaultReadBufferSize);
        readRandomly(*reader, source);
        reader->close();
    }
}

TEST_F(BlockReaderTest, LargeFileInOneMebibytePieces) {
    const int64_t size = 130 * 1048576;
    for (int32_t compression : {kBlockCompressionNone, kBlockCompressionZstd}) {
        SCOPED_TRACE(blockCompressionName(compression));
        const std::string name = "big" + std::to_string(compression);
        const std::string source = blockSourceBytes(size, 3);
        storeBlocklets("data/", name, source, compression);
        auto reader = openReader(inode(name, size, compression));
        // The journal is cleared after open, so only the sequential pass's GETs are counted.
        rig.store->controls().ClearJournal();
        readSequentially(*reader, source, kDefaultReadBufferSize);
        // The readahead fetched every byte once: one GET per 1 MiB chunk, or per blocklet of a
        // compressed file.
        const size_t chunks = compression == kBlockCompressionNone ? 130u : 17u;
        EXPECT_EQ(gets("data/" + name + "-"), chunks);
        readRandomly(*reader, source);
        reader->close();
    }
}

TEST_F(BlockReaderTest, SequentialPiecesMustBeAligned) {
    // With a 1 MiB buffer, offsets 0, 1 MiB and 2 MiB are the aligned pieces; the last may be
    // 524288 bytes only because it ends exactly at end of file.
    const int64_t size = 2621440;  // 2.5 MiB
    const std::string source = blockSourceBytes(size);
    storeBlocklets("data/", "55", source, kBlockCompressionNone);
    auto reader = openReader(inode("55", size));
    struct Case {
        const char* name;
        bool random;
        int64_t offset;
        int64_t length;
        int32_t code;
        std::string message;
    };
    const std::string lengthText = "Input length does not equal to buffer size 1048576";
    const std::vector<Case> cases = {
        {"first piece", false, 0, 1048576, 0, ""},
        {"second piece", false, 1048576, 1048576, 0, ""},
        {"short last piece", false, 2097152, 524288, 0, ""},
        {"last piece too long", false, 2097152, 1048576, 23000, lengthText},
        {"piece too short", false, 0, 4096, 23000, lengthText},
        {"unaligned offset", false, 524288, 1048576, 23000,
         "Input offset is not modulo of buffer size 1048576"},
        {"past the end", false, 3145728, 1048576, 23000, lengthText},
        {"random to the end", true, 100, size - 100, 0, ""},
        {"random one past the end", true, 100, size - 99, 23000,
         "Request length exceeds file length"},
        {"random of nothing", true, size, 0, 0, ""},
    };
    std::string out;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto o = call(*reader, c.random, c.offset, c.length, out);
        // Every call, successful or refused, must report exactly one outcome.
        EXPECT_EQ(o.outcomes, 1);
        EXPECT_EQ(o.code, c.code) << o.message;
        if (c.code != 0) {
            EXPECT_EQ(o.message, c.message);
        } else {
            EXPECT_TRUE(std::memcmp(out.data(), source.data() + c.offset, c.length) == 0);
        }
    }
}

TEST_F(BlockReaderTest, ZeroBytesAtTheEndOfWholeBlocklets) {
    const std::string source = blockSourceBytes(kBlockletSize);
    storeBlocklets("data/", "66", source, kBlockCompressionNone);
    auto reader = openReader(inode("66", kBlockletSize));
    rig.store->controls().ClearJournal();
    std::string out;
    for (bool random : {false, true}) {
        // The file is exactly one blocklet, so a zero-length read at its end must succeed in both
        // modes without requesting a blocklet that does not exist.
        auto o = call(*reader, random, kBlockletSize, 0, out);
        EXPECT_EQ(o.code, 0) << o.message;
        EXPECT_EQ(o.outcomes, 1);
    }
    EXPECT_EQ(gets("data/66-"), 0u);
}

TEST_F(BlockReaderTest, BufferQuotaAtOpen) {
    const std::string source = blockSourceBytes(2 * 1048576);
    storeBlocklets("data/", "88", source, kBlockCompressionNone);
    auto manager = rig.main->getBufferManager();
    ASSERT_TRUE(manager);

    // Under pressure the piece shrinks to 256 KiB and the readahead is off.
    auto held = blockReaderFillQuota(manager, manager->getLowWatermark() + 1);
    {
        auto reader = openReader(inode("88", 2 * 1048576));
        EXPECT_EQ(reader->bufferSize(), MemoryBufferManager::kMidBandMaxGrant);
        EXPECT_EQ(reader->getQorReader()->getPrefetchCount(), 0);
        EXPECT_FALSE(reader->cacheOnRead());
        readSequentially(*reader, source, MemoryBufferManager::kMidBandMaxGrant);
        std::string out;
        // Sequential pieces must now equal the shrunk buffer size, so a 1 MiB piece is refused.
        auto o = call(*reader, false, 0, 1048576, out);
        EXPECT_EQ(o.code, 23000);
        reader->close();
    }

    // With no quota at all the open fails; the handle says why.
    auto more = blockReaderFillQuota(manager, manager->getCapacity());
    auto reader = std::make_shared<BlockCommonReader>(rig.root);
    // With no wait, init fails at once instead of waiting for quota to come back.
    reader->setQuotaWaitSeconds(0);
    auto handle = std::make_shared<HandleCtx>();
    EXPECT_EQ(reader->init(context(inode("88", 2 * 1048576)), handle), -1);
    EXPECT_EQ(handle->code, -1);
    EXPECT_EQ(
        handle->message->rfind("Failed to allocate buffer for read because memory exhausted", 0),
        0u);
}

TEST_F(BlockReaderTest, InitRefusesOtherContexts) {
    auto info = inode("1", 10);
    auto header = rig.header("blk");
    // A CacheReadContext is not a BlockReadContext, so the reader's init must reject it.
    auto other = std::make_shared<CacheReadContext>(rig.main, info->fileName, info, header, false);
    auto reader = std::make_shared<BlockCommonReader>(rig.root);
    auto handle = std::make_shared<HandleCtx>();
    EXPECT_EQ(reader->init(other, handle), -1);
    EXPECT_EQ(*handle->message, "Failed to cast to BlockReadContext");
}

}  // namespace
}  // namespace kestrun::testing
