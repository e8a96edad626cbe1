// The HDFS reader's waits and limits against the local WebHDFS server: a part that does not come
// in time, the buffer quota running out or shrinking, and the flush-local queue with the
// namespace's cache-on-read writer (the scripted cache connector's).

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "client/blocklet_cache_io.h"
#include "client/concurrency_manager.h"
#include "client/libclient_read_context.h"
#include "client/memory_buffer_manager.h"
#include "common/tests/time_scale.h"
#include "modes/hdfs/call/tests/hdfs_call_rig.h"
#include "modes/hdfs/stream/hdfs_reader.h"
#include "modes/qor/call/cache/tests/cache_admin_rig.h"
#include "modes/qor/tests/qor_read_fixture.h"
#include "testing/fake_cache_connector/fake_cache_connector.h"

namespace kestrun::testing {
namespace hdfs_reader_cases_test {

using kestrun::modes::hdfs::HdfsReader;

// A gate that holds the threads that reach it until it is opened; `reached` counts them.
class Gate {
  public:
    void pass() {
        std::unique_lock<std::mutex> lock(mutex);
        ++arrived;
        changed.notify_all();
        changed.wait(lock, [this] { return open; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        changed.notify_all();
    }
    bool reached(int n, std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, limit, [&] { return arrived >= n; });
    }

  private:
    std::mutex mutex;
    std::condition_variable changed;
    int arrived = 0;
    bool open = false;
};

std::chrono::milliseconds scaled(int ms) { return std::chrono::milliseconds(scaledMs(ms)); }

// Waits (bounded) until `done` holds.
template <typename F>
bool eventually(F done, int limitMs = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + scaled(limitMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A read context whose prefetched parts wait at the gate before reading; direct reads pass.
class GatedPartContext : public CacheReadContext {
  public:
    using CacheReadContext::CacheReadContext;
    HandleCtxPtr readBackendIOBuf(IOBufPtr& chain, int32_t index, int64_t offset,
                                  int64_t length) override {
        gate->pass();
        return CacheReadContext::readBackendIOBuf(chain, index, offset, length);
    }
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
};

struct CasesRig {
    explicit CasesRig(RigSettings s = {}) : h(std::move(s)) {
        buffers = std::make_shared<MemoryBufferManager>(256LL << 20, 0.9f);
        h.rig.main->setBufferManager(buffers);
    }

    std::shared_ptr<InodeInfo> inode(const std::string& name, int64_t size) {
        auto i = std::make_shared<InodeInfo>();
        i->fileName = S("vnf://ns1/" + name);
        i->fileId = S("f1");
        i->size = size;
        return i;
    }
    template <typename Context = CacheReadContext>
    std::shared_ptr<Context> context(const std::string& name, int64_t size) {
        auto c = std::make_shared<Context>(h.rig.main, S("/" + name), inode(name, size),
                                           h.rig.header(), false);
        EXPECT_EQ(c->init(), 0);
        return c;
    }
    static ReadTaskListPtr group(const StringPtr& id, int32_t index, int64_t offset,
                                 int64_t length) {
        auto task = std::make_shared<ReadTask>();
        task->blockletId = id;
        task->blockletIndex = index;
        task->startOffset = offset;
        task->length = length;
        auto list = std::make_shared<ReadTaskList>();
        list->push_back(task);
        return list;
    }

    HdfsRig h;
    std::shared_ptr<MemoryBufferManager> buffers;
};

// A part that has not come within the wait limit is read around; it keeps running and serves a
// later read of its range without a second request.
TEST(HdfsModeReaderWaitTest, DelayedPartIsBypassedThenServes) {
    CasesRig r;
    const std::string body = patternBytes(512 << 10, 21);
    r.h.cluster.writeFile("slow", body);
    auto context = r.context<GatedPartContext>("slow", static_cast<int64_t>(body.size()));
    auto gate = context->gate;
    HdfsReader reader(context);
    reader.setTaskWaitLimit(std::chrono::milliseconds(200));
    ASSERT_EQ(reader.init(r.inode("slow", static_cast<int64_t>(body.size())), false, 256 << 10, 1,
                          nullptr),
              0);
    reader.putTaskGroup(CasesRig::group(context->getBlockletId(0), 0, 0, 256 << 10));
    ASSERT_TRUE(gate->reached(1, scaled(10000)));

    std::string got(8192, '\0');
    const auto start = std::chrono::steady_clock::now();
    auto bypassed = reader.read(0, 0, 4096, got.data());
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(bypassed->code, 0);
    EXPECT_EQ(got.substr(0, 4096), body.substr(0, 4096));
    EXPECT_GE(waited, std::chrono::milliseconds(200));
    EXPECT_LT(waited, std::chrono::seconds(10)) << "the wait limit was not used";
    // Only the direct read reached the cluster (its redirect and its data-node read).
    EXPECT_EQ(r.h.clusterOps("OPEN"), 2u);

    gate->release();
    // The part finishes on its own and serves the next range of it.
    ASSERT_EQ(reader.rangeRead(0, 4096, 4096, got.data() + 4096)->code, 0);
    EXPECT_EQ(got.substr(4096), body.substr(4096, 4096));
    EXPECT_EQ(r.h.clusterOps("OPEN"), 4u);
    reader.close();
}

// Parts that get no buffer quota fail with -1 until the next task group; once the quota is
// back, the next group reads.
TEST(HdfsModeReaderQuotaTest, ExhaustedQuotaFailsThePart) {
    CasesRig r;
    const std::string body = patternBytes(256 << 10, 22);
    r.h.cluster.writeFile("q", body);
    auto context = r.context("q", static_cast<int64_t>(body.size()));
    HdfsReader reader(context);
    reader.setQuotaWaitLimit(std::chrono::seconds(1));
    ASSERT_EQ(reader.init(r.inode("q", static_cast<int64_t>(body.size())), false, 256 << 10, 1,
                          nullptr),
              0);
    const int32_t all = static_cast<int32_t>(r.buffers->getCapacity());
    ASSERT_TRUE(r.buffers->getAllocationToken(all, 1));
    reader.putTaskGroup(CasesRig::group(context->getBlockletId(0), 0, 0, 256 << 10));
    std::string got(4096, '\0');
    auto first = reader.read(0, 0, 4096, got.data());
    EXPECT_EQ(first->code, -1);
    EXPECT_EQ(first->message ? *first->message : "", "Failed to allocate memory buffer");
    EXPECT_EQ(reader.read(0, 4096, 4096, got.data())->code, -1) << "a failed part is sticky";
    EXPECT_EQ(r.h.clusterOps("OPEN"), 0u);

    r.buffers->returnBuffer(all);
    reader.putTaskGroup(CasesRig::group(context->getBlockletId(0), 0, 0, 256 << 10));
    ASSERT_EQ(reader.read(0, 4096, 4096, got.data())->code, 0);
    EXPECT_EQ(got, body.substr(4096, 4096));
    reader.close();
}

// The flush-local queue with 5 as its limit: a part is still handed over while 5 wait, and
// skipped while 6 wait. Blocklet 0 holds the one flush worker at the writer.
TEST(HdfsModeReaderFlushTest, PendingLimitFiveStillPushesSixSkips) {
    CasesRig r;
    r.h.rig.main->getLibclientOptions()->set(&LibclientSettings::readMaxPendingFlushBlocklets, 5);
    auto permits = std::make_shared<ConcurrencyManager>(2, S("FlushLocal"));
    permits->start();
    r.h.rig.main->setFlushLocalConcurrencyManager(permits);
    // One byte at the start of each of 8 blocklets; the rest of the file is a hole.
    const int64_t size = 7 * kBlockletSize + 1;
    r.h.cluster.writeFile("wide", "");
    std::filesystem::resize_file(std::filesystem::path(r.h.cluster.root()) / "wide",
                                 static_cast<uintmax_t>(size));
    auto fake = std::make_shared<FakeCacheConnector>();
    fake->offerOnReadWriter(true);
    auto held = std::make_shared<Gate>();
    fake->script(FakeCacheOp::OnReadWrite, {{.action = [held] { held->pass(); }}});
    auto writer = fake->createOnReadCacheWriter(nullptr);

    auto context = r.context("wide", size);
    HdfsReader reader(context);
    ASSERT_EQ(reader.init(r.inode("wide", size), true, 0, 0, writer), 0);
    std::vector<std::string> ids;
    for (int32_t b = 0; b < 8; ++b) {
        SCOPED_TRACE(b);
        ids.push_back(*context->getBlockletId(b));
        reader.putTaskGroup(CasesRig::group(context->getBlockletId(b), b, 0, 1));
        char byte = 'x';
        ASSERT_EQ(reader.read(b, 0, 1, &byte)->code, 0);
        EXPECT_EQ(byte, '\0');
        if (b == 0) {
            ASSERT_TRUE(held->reached(1, scaled(10000)));
        }
    }
    held->release();
    ASSERT_TRUE(eventually([&] { return fake->count(FakeCacheOp::OnReadWrite) >= 7; }));
    reader.close();
    auto written = fake->received(FakeCacheOp::OnReadWrite);
    ASSERT_EQ(written.size(), 7u);
    for (size_t i = 0; i < written.size(); ++i) {
        EXPECT_EQ(written[i].blockletId, ids[i]);
        EXPECT_EQ(written[i].length, 1);
    }
}

// A writer that failed once gets nothing more: parts queued behind the failure are dropped, and
// later parts are not queued.
TEST(HdfsModeReaderFlushTest, FailedWriterStopsTheFlushes) {
    LogCapture::install();
    CasesRig r;
    auto permits = std::make_shared<ConcurrencyManager>(1, S("FlushLocal"));
    permits->start();
    r.h.rig.main->setFlushLocalConcurrencyManager(permits);
    const int64_t size = 4 * kBlockletSize + 1;
    r.h.cluster.writeFile("fails", "");
    std::filesystem::resize_file(std::filesystem::path(r.h.cluster.root()) / "fails",
                                 static_cast<uintmax_t>(size));
    auto fake = std::make_shared<FakeCacheConnector>();
    fake->offerOnReadWriter(true);
    auto held = std::make_shared<Gate>();
    fake->script(FakeCacheOp::OnReadWrite,
                 {{.code = -1, .message = "cache full", .action = [held] { held->pass(); }}});
    LogCapture log;

    auto context = r.context("fails", size);
    HdfsReader reader(context);
    ASSERT_EQ(reader.init(r.inode("fails", size), true, 0, 0, fake->createOnReadCacheWriter(nullptr)),
              0);
    auto readBlocklet = [&](int32_t b) {
        reader.putTaskGroup(CasesRig::group(context->getBlockletId(b), b, 0, 1));
        char byte = 'x';
        ASSERT_EQ(reader.read(b, 0, 1, &byte)->code, 0);
    };
    readBlocklet(0);
    ASSERT_TRUE(held->reached(1, scaled(10000)));
    readBlocklet(1);
    readBlocklet(2);
    held->release();
    const std::string dropped = "Failed to flush local replica as former write already failed";
    auto times = [&](const std::string& text) {
        const std::string all = log.text();
        size_t n = 0;
        for (size_t p = 0; (p = all.find(text, p)) != std::string::npos; ++p) ++n;
        return n;
    };
    ASSERT_TRUE(eventually([&] { return times(dropped) == 2; })) << log.text();
    readBlocklet(3);
    reader.close();
    EXPECT_EQ(fake->count(FakeCacheOp::OnReadWrite), 1u);
    EXPECT_EQ(times(dropped), 2u) << "a part was queued after the writer failed";
    int free = 0;
    while (permits->tryFetchPermission()) ++free;
    EXPECT_EQ(free, 1) << "the reader kept its flush-local permit";
}

}  // namespace hdfs_reader_cases_test
}  // namespace kestrun::testing
