// The upload group's waits on a manual clock: the bound on unfinished uploads (polls of 10 ms, the
// upload on the caller's thread after 60 s over the bound) with bounds 0 and 10, the 600 s wait
// for an upload, and a bound of 0 set through the client's options for a whole file.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include "backend/handle_ctx.h"
#include "common/error_msg.h"
#include "common/tests/temp_dir.h"
#include "common/tests/time_scale.h"
#include "modes/vnf/block_common_writer.h"
#include "modes/vnf/block_qor_upload_task.h"
#include "modes/vnf/block_qor_upload_task_group.h"
#include "modes/vnf/block_upload_clock.h"
#include "modes/vnf/namespace_store_access.h"
#include "modes/vnf/write/tests/block_write_fixture.h"

namespace kestrun::testing {
namespace block_upload_limit_test {

// Time moves only when the group sleeps or waits. A sleep may also pass a little real time, so
// that uploads on the pool can finish while the group polls.
class ManualUploadClock : public BlockUploadClock {
  public:
    explicit ManualUploadClock(int64_t realSleepUs = 0) : realSleepUs(realSleepUs) {}

    int64_t nowMs() override { return now.load(); }
    void sleepMs(int64_t ms) override {
        sleeps.fetch_add(1);
        now.fetch_add(ms);
        if (realSleepUs > 0) std::this_thread::sleep_for(std::chrono::microseconds(realSleepUs));
    }
    // The wait gives the upload no real time: it has timed out unless it already finished.
    bool waitMs(SyncWaiter<bool>& waiter, int64_t ms) override {
        waits.push_back(ms);
        const bool timedOut = waiter.wait_for(std::chrono::milliseconds(0));
        if (timedOut) now.fetch_add(ms);
        return timedOut;
    }

    std::atomic<int64_t> now{0};
    std::atomic<int> sleeps{0};
    std::vector<int64_t> waits;  // the writer's thread only
    int64_t realSleepUs;
};

class BlockUploadLimitTest : public BlockWriteTest {
  protected:
    // A pool wide enough that no submission is run on the caller's thread for a full queue.
    explicit BlockUploadLimitTest(const std::string& config = "")
        : BlockWriteTest(
              "client.qor.upload.thread.concurrency = 12\n"
              "client.qor.upload.queue.size = 12\n" +
              config) {}
    ~BlockUploadLimitTest() override { BlockUploadClock::setForTest(nullptr); }

    std::shared_ptr<BlockQorUploadTaskGroup> group(int32_t maxPending,
                                                   std::shared_ptr<BlockUploadClock> clock) {
        kestrun::modes::vnf::NamespaceStore store;
        std::string message;
        EXPECT_EQ(kestrun::modes::vnf::NamespaceStoreAccess::resolve(
                      rig.main, S("blk"), rig.header("blk"), store, message),
                  0)
            << message;
        auto options = kestrun::modes::vnf::NamespaceStoreAccess::makeOptions(rig.main, store);
        auto g = std::make_shared<BlockQorUploadTaskGroup>(
            rig.root, options, S("/data"), store.bucket, S(""), kBlockCompressionNone, maxPending);
        g->clock = std::move(clock);
        return g;
    }

    StringPtr stageBytes(const std::string& name, const std::string& bytes) {
        const std::string path = dir / name;
        std::ofstream(path, std::ios::binary) << bytes;
        return S(path);
    }

    TempDir dir;
};

TEST_F(BlockUploadLimitTest, BoundOfZeroPollsSixtySecondsThenUploadsHere) {
    auto clock = std::make_shared<ManualUploadClock>();
    auto g = group(0, clock);
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const std::string name = "L0-" + std::to_string(i);
        const int64_t start = clock->now.load();
        const int sleepsBefore = clock->sleeps.load();
        g->submitTask(stageBytes(name, "zero"), S(name), 0, 4, true);
        // The new task counts itself, so the bound is never met: 10 ms polls until more than
        // 60 s have passed, then the upload runs on this thread.
        EXPECT_EQ(clock->sleeps.load() - sleepsBefore, 6001);
        EXPECT_EQ(clock->now.load() - start, 60010);
        EXPECT_TRUE(g->tasks[S(name)]->finished.load()) << "uploaded before submitTask returned";
        EXPECT_EQ(journal("PUT", "data/" + name).size(), 1u);
    }
    EXPECT_EQ(g->waitForTasksComplete(nullptr), 0);
    EXPECT_TRUE(clock->waits.empty()) << "finished tasks are not waited for";
}

TEST_F(BlockUploadLimitTest, BoundOfTenHoldsTheEleventhUntilOneFinishes) {
    auto clock = std::make_shared<ManualUploadClock>(1000);
    auto g = group(10, clock);
    // Every upload is held by the store for a while, so the first ten are unfinished when the
    // eleventh comes.
    rig.store->controls().Inject({"PUT", "bkt", "data/L10-", "", 0, "", "", scaledMs(300), 11});
    for (int i = 0; i < 10; ++i) {
        const std::string name = "L10-" + std::to_string(i);
        g->submitTask(stageBytes(name, name), S(name), 0, static_cast<int64_t>(name.size()), true);
    }
    EXPECT_EQ(clock->sleeps.load(), 0) << "ten unfinished uploads are within the bound";
    g->submitTask(stageBytes("L10-10", "eleven"), S("L10-10"), 0, 6, true);
    EXPECT_GT(clock->sleeps.load(), 0) << "the eleventh polled";
    EXPECT_LE(clock->now.load(), 60000) << "and went to the pool before the 60 s fallback";
    int finished = 0;
    for (const auto& [name, task] : g->tasks) finished += task->finished.load() ? 1 : 0;
    EXPECT_GE(finished, 1) << "one of the first ten had finished";
    g->clock = BlockUploadClock::current();
    EXPECT_EQ(g->waitForTasksComplete(nullptr), 0);
    EXPECT_EQ(journal("PUT", "data/L10-").size(), 11u);
}

TEST_F(BlockUploadLimitTest, WaitForAnUploadLastsSixHundredSeconds) {
    auto clock = std::make_shared<ManualUploadClock>();
    auto g = group(10, clock);
    rig.store->controls().Inject({"PUT", "bkt", "data/W-0", "", 0, "", "", scaledMs(1000), 1});
    g->submitTask(stageBytes("W-0", "late"), S("W-0"), 0, 4, true);
    auto request = BlockRig::raw("", rig.header("blk"));
    auto call = std::make_shared<BlockletWriterFlushCall>(rig.main, request);
    EXPECT_EQ(g->waitForTasksComplete(call), -1);
    EXPECT_EQ(clock->waits, std::vector<int64_t>{600000});
    EXPECT_EQ(clock->now.load(), 600000);
    EXPECT_EQ(request->_errorCode, BlockQorUploadTaskGroup::kWaitTimeoutCode);
    EXPECT_EQ(*request->_errorMsg, "Wait upload timeout");
    // On the system clock the late upload is waited for and judged.
    g->clock = BlockUploadClock::current();
    EXPECT_EQ(g->waitForTasksComplete(nullptr), 0);
}

class BlockUploadLimitOptionTest : public BlockUploadLimitTest {
  protected:
    BlockUploadLimitOptionTest()
        : BlockUploadLimitTest("client.qor.upload.max-pending-tasks-per-stream = 0\n") {}
};

TEST_F(BlockUploadLimitOptionTest, BoundOfZeroFromTheOptionsStillStoresTheFile) {
    auto clock = std::make_shared<ManualUploadClock>();
    BlockUploadClock::setForTest(clock);
    auto writer = std::make_shared<BlockCommonWriter>(rig.root);
    auto handle = std::make_shared<HandleCtx>();
    ASSERT_EQ(writer->init(writeContext(createFile("7701")), handle), 0);
    const std::string bytes = blockSourceBytes(kBlockletSize + 4096, 2);
    writeAll(*writer, bytes, 1048576);
    ASSERT_EQ(close(*writer).code, 0);
    writer->cleanUp();
    // Each of the two blocklets waited 60 s over the bound and was stored on the caller's thread.
    EXPECT_EQ(clock->sleeps.load(), 2 * 6001);
    EXPECT_EQ(journal("PUT", "data/7701-").size(), 2u);
    auto reader = openReader(inode("7701", static_cast<int64_t>(bytes.size())));
    readSequentially(*reader, bytes, 1048576);
    reader->close();
}

}  // namespace block_upload_limit_test
}  // namespace kestrun::testing
