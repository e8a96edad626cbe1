// The HDFS reader against the local WebHDFS server: read-ahead parts, direct reads, sticky part
// failures and the flush-local permit.

#include <gtest/gtest.h>

#include "client/blocklet_cache_io.h"
#include "client/concurrency_manager.h"
#include "client/libclient_read_context.h"
#include "client/memory_buffer_manager.h"
#include "modes/hdfs/call/tests/hdfs_call_rig.h"
#include "modes/hdfs/stream/hdfs_reader.h"
#include "modes/qor/tests/qor_read_fixture.h"

namespace kestrun::testing {
namespace {

using kestrun::modes::hdfs::HdfsReader;

struct ReaderRig {
    ReaderRig() {
        h.rig.main->setBufferManager(std::make_shared<MemoryBufferManager>(256LL << 20, 0.9f));
    }

    std::shared_ptr<InodeInfo> inode(const std::string& name, int64_t size) {
        auto i = std::make_shared<InodeInfo>();
        i->fileName = S("vnf://ns1/" + name);
        i->fileId = S("f1");
        i->size = size;
        return i;
    }

    std::shared_ptr<CacheReadContext> context(const std::string& name, int64_t size) {
        auto c = std::make_shared<CacheReadContext>(h.rig.main, S("/" + name), inode(name, size),
                                                    h.rig.header(), false);
        EXPECT_EQ(c->init(), 0);
        return c;
    }

    static ReadTaskListPtr group(int32_t index, int64_t offset, int64_t length) {
        auto task = std::make_shared<ReadTask>();
        task->blockletId = S("f1-" + std::to_string(index));
        task->blockletIndex = index;
        task->startOffset = offset;
        task->length = length;
        auto list = std::make_shared<ReadTaskList>();
        list->push_back(task);
        return list;
    }

    HdfsRig h;
};

// A blocklet read in 64 KiB pieces through 256 KiB parts with two parts ahead: the bytes match,
// every part is one ranged OPEN, and reads past the announced range go straight to the server.
TEST(HdfsModeReaderTest, SequentialReadThroughPrefetchedParts) {
    ReaderRig r;
    const std::string body = patternBytes((1 << 20) + 1234, 48);
    r.h.cluster.writeFile("big", body);
    auto context = r.context("big", static_cast<int64_t>(body.size()));
    HdfsReader reader(context);
    ASSERT_EQ(reader.init(r.inode("big", static_cast<int64_t>(body.size())), false, 256 << 10, 2,
                          nullptr),
              0);
    reader.putTaskGroup(ReaderRig::group(0, 0, 1 << 20));
    EXPECT_EQ(reader.submittedCount(), 2u);
    EXPECT_EQ(reader.pendingCount(), 2u);
    std::string got(body.size(), '\0');
    const uint64_t piece = 64 << 10;
    for (uint64_t at = 0; at < (1u << 20); at += piece) {
        auto status = reader.read(0, at, piece, got.data() + at);
        ASSERT_EQ(status->code, 0) << at;
    }
    EXPECT_EQ(reader.submittedCount(), 0u);
    // The tail is in no part: a direct read.
    ASSERT_EQ(reader.read(0, 1 << 20, 1234, got.data() + (1 << 20))->code, 0);
    EXPECT_EQ(digestOf(got), digestOf(body));
    // Four parts and the direct read, each one ranged OPEN (the journal records the name node's
    // redirect and the data node's read of each).
    EXPECT_EQ(r.h.clusterOps("OPEN"), 10u);
    reader.close();

    // A direct read past the end of the file is short: an error, not a success.
    std::string tail(4096, '\0');
    auto beyond = reader.read(0, (1 << 20) + 1000, 4096, tail.data());
    EXPECT_NE(beyond->code, 0);
}

// A part whose download failed answers every read of it with its failure until the next group.
TEST(HdfsModeReaderTest, FailedPartIsStickyUntilTheNextGroup) {
    ReaderRig r;
    const std::string body = patternBytes(300 << 10, 7);
    r.h.cluster.writeFile("gone", body);
    auto context = r.context("gone", static_cast<int64_t>(body.size()));
    std::filesystem::remove(std::filesystem::path(r.h.cluster.root()) / "gone");
    HdfsReader reader(context);
    reader.init(r.inode("gone", static_cast<int64_t>(body.size())), false, 256 << 10, 1, nullptr);
    reader.putTaskGroup(ReaderRig::group(0, 0, 256 << 10));
    std::string got(4096, '\0');
    auto first = reader.read(0, 0, 4096, got.data());
    ASSERT_NE(first->code, 0);
    r.h.cluster.writeFile("gone", body);
    EXPECT_EQ(reader.read(0, 4096, 4096, got.data())->code, first->code);
    reader.putTaskGroup(ReaderRig::group(0, 0, 256 << 10));
    ASSERT_EQ(reader.read(0, 4096, 4096, got.data())->code, 0);
    EXPECT_EQ(got, body.substr(4096, 4096));
    reader.close();
}

// A writer that accepts every blocklet.
class AcceptingWriter : public OnReadCacheWriter {
  public:
    int32_t write(const std::shared_ptr<CacheWriteRequest>&) override {
        ++writes;
        return 0;
    }
    int32_t dynamicCache(int32_t) override { return 0; }
    int close() override { return 0; }
    void cleanUp() override {}
    std::atomic<int> writes{0};
};

// The flush-local permit comes back when the reader goes, with or without close.
TEST(HdfsModeReaderTest, FlushLocalPermitReturnsWhenTheReaderGoes) {
    ReaderRig r;
    const std::string body = patternBytes(100 << 10, 9);
    r.h.cluster.writeFile("small", body);
    auto permits = std::make_shared<ConcurrencyManager>(2, S("FlushLocal"));
    permits->start();
    r.h.rig.main->setFlushLocalConcurrencyManager(permits);
    for (bool closeIt : {true, false}) {
        SCOPED_TRACE(closeIt);
        auto writer = std::make_shared<AcceptingWriter>();
        {
            HdfsReader reader(r.context("small", static_cast<int64_t>(body.size())));
            reader.init(r.inode("small", static_cast<int64_t>(body.size())), true, 0, 0, writer);
            reader.putTaskGroup(ReaderRig::group(0, 0, static_cast<int64_t>(body.size())));
            std::string got(body.size(), '\0');
            ASSERT_EQ(reader.read(0, 0, body.size(), got.data())->code, 0);
            EXPECT_EQ(got, body);
            EXPECT_TRUE(reader.holdsFlushPermit());
            if (closeIt) reader.close();
        }
        // Both permits are free again.
        int taken = 0;
        while (permits->tryFetchPermission()) ++taken;
        EXPECT_EQ(taken, 2);
        for (int i = 0; i < taken; ++i) permits->returnPermission();
    }
}

// A read context whose buffered reads (the prefetched parts) come back 1000 bytes short while
// claiming success; its direct reads are whole.
class ShortPartContext : public CacheReadContext {
  public:
    using CacheReadContext::CacheReadContext;
    HandleCtxPtr readBackendIOBuf(IOBufPtr& chain, int32_t index, int64_t offset,
                                  int64_t length) override {
        auto status = CacheReadContext::readBackendIOBuf(chain, index, offset, length);
        if (status->code == 0 && chain && chain->size() > 1000) chain->pop_back(1000);
        return status;
    }
};

// A part too short for a read is replaced by a direct read: the bytes are the file's, never
// what the buffer held before.
TEST(HdfsModeReaderTest, ShortPartFallsBackToADirectRead) {
    ReaderRig r;
    const std::string body = patternBytes(256 << 10, 11);
    r.h.cluster.writeFile("short", body);
    auto context = std::make_shared<ShortPartContext>(
        r.h.rig.main, S("/short"), r.inode("short", static_cast<int64_t>(body.size())),
        r.h.rig.header(), false);
    ASSERT_EQ(context->init(), 0);
    HdfsReader reader(context);
    reader.init(r.inode("short", static_cast<int64_t>(body.size())), false, 256 << 10, 1, nullptr);
    reader.putTaskGroup(ReaderRig::group(0, 0, 256 << 10));
    std::string got(body.size(), 'x');
    ASSERT_EQ(reader.read(0, 0, body.size(), got.data())->code, 0);
    EXPECT_EQ(digestOf(got), digestOf(body));
    reader.close();
}

// Part and piece sizes of 0 or below fall back to their defaults: reads still split and serve.
TEST(HdfsModeReaderTest, NonPositiveSizesFallBackToDefaults) {
    ReaderRig r;
    r.h.rig.main->getLibclientOptions()->set(&LibclientSettings::hdfsParallelBlockSize, int64_t{0});
    const std::string body = patternBytes(1 << 20, 13);
    r.h.cluster.writeFile("sized", body);
    HdfsReader reader(r.context("sized", static_cast<int64_t>(body.size())));
    reader.init(r.inode("sized", static_cast<int64_t>(body.size())), false, 0, 1, nullptr);
    EXPECT_GT(reader.getBufferSize(), 0u);
    std::string got(body.size(), '\0');
    ASSERT_EQ(reader.parallelRandomRead(0, 0, body.size(), got.data())->code, 0);
    EXPECT_EQ(digestOf(got), digestOf(body));
    reader.close();
}

}  // namespace
}  // namespace kestrun::testing
