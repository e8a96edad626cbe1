/*
 * Checks FixedThreadPool and MCThreadPool from outside, using helpers that let each test control
 * what the workers are doing. Gate parks tasks on a worker until the test opens it, so a test
 * knows how many workers are busy and how full the queue is. task() wraps a lambda as a Runnable.
 * ScopedCaptureLogger collects log lines, which are compared to exact texts such as those built by
 * stopLines. Tests wait for progress by polling in 1 ms steps, and stop queued work only after the
 * condition under test has been reached.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "client/fixed_thread_pool.h"
#include "client/mc_thread_pool.h"
#include "common/tests/capture_sink.h"

namespace {

using kestrun::testing::ScopedCaptureLogger;
using std::chrono::milliseconds;

// A gate that blocked tasks wait on until the test opens it.
class Gate {
  public:
    // The flag is set while the mutex is held, so a pass() caller cannot check the flag and then
    // miss the wake-up. notify_all is used because one condition variable serves both pass() and
    // awaitWaiting().
    void open() {
        std::lock_guard<std::mutex> g(m_);
        open_ = true;
        cv_.notify_all();
    }
    // The arrival is counted and announced before blocking, so awaitWaiting() can tell that this
    // worker is occupied.
    void pass() {
        std::unique_lock<std::mutex> l(m_);
        ++waiting_;
        cv_.notify_all();
        cv_.wait(l, [this] { return open_; });
    }
    // Returns once at least n tasks are parked in pass(). For example, n = 2 means both workers of
    // a two-thread pool are busy.
    void awaitWaiting(int n) {
        std::unique_lock<std::mutex> l(m_);
        cv_.wait(l, [&] { return waiting_ >= n; });
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
    int waiting_ = 0;
};

// Adapts a std::function to the Runnable interface the pools accept.
class FnTask : public Runnable {
  public:
    explicit FnTask(std::function<void()> fn) : fn_(std::move(fn)) {}
    void doRun() override { fn_(); }

  private:
    std::function<void()> fn_;
};

std::shared_ptr<Runnable> task(std::function<void()> fn) {
    return std::make_shared<FnTask>(std::move(fn));
}

void awaitLine(ScopedCaptureLogger& capture, const std::string& line) {
    for (int i = 0; i < 5000; ++i) {
        for (const auto& l : capture.lines()) {
            if (l == line) {
                return;
            }
        }
        std::this_thread::sleep_for(milliseconds(1));
    }
    FAIL() << "no line " << line;
}

// Every stop logs the shutting-down pair. Only a stop that joins its threads adds the waiting
// pair. A pool whose name is null appears as "<null>".
std::vector<std::string> stopLines(const std::string& name, bool joined) {
    std::vector<std::string> out = {"Begin >> Shutting down " + name + " queue",
                                    "E-n-d >> Shutting down " + name + " queue"};
    if (joined) {
        out.push_back("Begin >> Waiting for " + name + " threads to finish");
        out.push_back("E-n-d >> Waiting for " + name + " threads to finish");
    }
    return out;
}

// With maxQueue 5, the two gated tasks fill both workers. Of the six counted tasks, five are
// queued and the sixth runs on the caller. With 0 or -1, one task is submitted and it runs on the
// caller even though the workers are idle. The log line prints maxQueue as given, including -1.
TEST(FixedThreadPoolTest, FullQueueRunsOnCaller) {
    ScopedCaptureLogger capture("%v");
    for (int32_t maxQueue : {5, 0, -1}) {
        SCOPED_TRACE("max queue " + std::to_string(maxQueue));
        capture.sink().clear();
        FixedThreadPool pool(std::make_shared<std::string>("QorUpload"), 2, maxQueue);
        pool.start();
        Gate gate;
        if (maxQueue > 0) {
            // Both workers busy, so the queue fills.
            pool.submit(task([&] { gate.pass(); }));
            pool.submit(task([&] { gate.pass(); }));
            gate.awaitWaiting(2);
        }
        std::atomic<int> ranOnCaller{0};
        std::atomic<int> ranOnWorker{0};
        const auto caller = std::this_thread::get_id();
        // The thread id decides which counter a task bumps, so each count records where its task
        // ran.
        auto counted = [&] {
            (std::this_thread::get_id() == caller ? ranOnCaller : ranOnWorker)++;
        };
        // The loop submits one more task than the queue holds. For example, 5 + 1 = 6, and only
        // the last of them overflows.
        for (int i = 0; i < std::max(maxQueue, 0) + 1; ++i) {
            pool.submit(task(counted));
        }
        EXPECT_EQ(ranOnCaller.load(), 1);
        EXPECT_EQ(pool.getQueueSize(), std::max(maxQueue, 0));
        const std::string line = "Too many pending tasks in queue which exceeds max queue size " +
                                 std::to_string(maxQueue) + ", will run in synchronize";
        const auto lines = capture.lines();
        EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end());
        gate.open();
        // Wait for the queue to drain before stopping: queued tasks are dropped by stop.
        while (pool.getQueueSize() > 0) {
            std::this_thread::sleep_for(milliseconds(1));
        }
        pool.stop();
        EXPECT_EQ(ranOnWorker.load(), std::max(maxQueue, 0));
    }
}

// Each round uses one worker. The second task's flag is polled so the cancelled task has had its
// turn before the check.
TEST(FixedThreadPoolTest, CancelledTaskNeverRuns) {
    for (int32_t maxQueue : {0, 10}) {
        FixedThreadPool pool(std::make_shared<std::string>("p"), 1, maxQueue);
        pool.start();
        std::atomic<bool> ran{false};
        auto t = task([&] { ran = true; });
        t->cancelled = true;
        pool.submit(t);
        std::atomic<bool> after{false};
        pool.submit(task([&] { after = true; }));
        while (!after) {
            std::this_thread::sleep_for(milliseconds(1));
        }
        pool.stop();
        EXPECT_FALSE(ran.load()) << "max queue " << maxQueue;
    }
}

// Two tasks hold both workers while three wait in the queue. stop() runs on its own thread because
// it blocks until the gated workers finish.
TEST(FixedThreadPoolTest, StopDropsQueuedTasks) {
    ScopedCaptureLogger capture("%v");
    FixedThreadPool pool(std::make_shared<std::string>("QorDownload"), 2, 10);
    pool.start();
    Gate gate;
    std::atomic<int> running{0}, queued{0};
    for (int i = 0; i < 2; ++i) {
        pool.submit(task([&] {
            gate.pass();
            running++;
        }));
    }
    gate.awaitWaiting(2);
    for (int i = 0; i < 3; ++i) {
        pool.submit(task([&] { queued++; }));
    }
    std::thread stopper([&] { pool.stop(); });
    // The gate opens only after the queue is shut down. Otherwise the freed workers could take the
    // three queued tasks before stop dropped them.
    awaitLine(capture, "E-n-d >> Shutting down QorDownload queue");
    gate.open();
    stopper.join();
    EXPECT_EQ(running.load(), 2);
    EXPECT_EQ(queued.load(), 0);
    EXPECT_EQ(pool.getQueueSize(), 3);
    EXPECT_EQ(capture.lines(), stopLines("QorDownload", true));
}

// A detached pool does not join its threads, so each stop logs only the shutting-down pair, every
// time. A stop that has already joined makes later detach and stop calls silent.
TEST(FixedThreadPoolTest, StopAndDetachOrder) {
    ScopedCaptureLogger capture("%v");
    {
        // Stop after detach: only the shutting-down lines, and again on a second stop.
        FixedThreadPool pool(nullptr, 2, 4);
        pool.start();
        pool.detach();
        pool.stop();
        EXPECT_EQ(capture.lines(), stopLines("<null>", false));
        capture.sink().clear();
        pool.stop();
        EXPECT_EQ(capture.lines(), stopLines("<null>", false));
    }
    capture.sink().clear();
    {
        // Detach after stop, a second detach, a second stop: nothing more happens.
        FixedThreadPool pool(std::make_shared<std::string>("x"), 1, 4);
        // Nothing is logged when stopping a pool that was never started.
        pool.stop();  // never started: nothing
        EXPECT_TRUE(capture.lines().empty());
        pool.start();
        pool.stop();
        pool.detach();
        pool.detach();
        pool.stop();
        EXPECT_EQ(capture.lines(), stopLines("x", true));
    }
}

// Thread counts of 0 and -3 become 1. The first captured line is at warning level ("%L" prints
// "W"), and the single worker still runs tasks.
TEST(FixedThreadPoolTest, NonPositiveThreadCountRaisedToOne) {
    ScopedCaptureLogger capture("%L %v");
    for (int32_t count : {0, -3}) {
        capture.sink().clear();
        FixedThreadPool pool(std::make_shared<std::string>("p"), count, 4);
        EXPECT_EQ(pool.getThreadCount(), 1);
        ASSERT_FALSE(capture.lines().empty());
        EXPECT_EQ(capture.lines()[0].substr(0, 2), "W ");
        pool.start();
        std::atomic<bool> ran{false};
        pool.submit(task([&] { ran = true; }));
        while (!ran) {
            std::this_thread::sleep_for(milliseconds(1));
        }
        pool.stop();
    }
}

// Stopping in the derived destructor ensures no worker is inside process() while m, seen and
// threads are being destroyed. Each process() call records its value and thread under m.
class RecordingPool : public MCThreadPool<int> {
  public:
    using MCThreadPool<int>::MCThreadPool;
    ~RecordingPool() override { stop(); }
    void process(int v) override {
        std::lock_guard<std::mutex> g(m);
        seen.push_back(v);
        threads.insert(std::this_thread::get_id());
    }
    std::vector<int> values() {
        std::lock_guard<std::mutex> g(m);
        return seen;
    }
    std::mutex m;
    std::vector<int> seen;
    std::set<std::thread::id> threads;
};

// Waits up to about 5 s and returns silently, so the caller's EXPECT reports any shortfall.
void awaitCount(RecordingPool& pool, size_t n) {
    for (int i = 0; i < 5000 && pool.values().size() < n; ++i) {
        std::this_thread::sleep_for(milliseconds(1));
    }
}

// With one worker, the 200 values are processed in the order they were pushed.
TEST(MCThreadPoolTest, OneWorkerKeepsPushOrder) {
    RecordingPool pool(std::make_shared<std::string>("partition"), 1);
    pool.start();
    std::vector<int> expected;
    for (int i = 0; i < 200; ++i) {
        pool.push(i);
        expected.push_back(i);
    }
    awaitCount(pool, expected.size());
    EXPECT_EQ(pool.values(), expected);
}

// With four workers, order is not fixed. After sorting, each value from 0 to 999 appears exactly
// once.
TEST(MCThreadPoolTest, ManyWorkersProcessEverything) {
    RecordingPool pool(std::make_shared<std::string>("evict"), 4);
    pool.start();
    for (int i = 0; i < 1000; ++i) {
        pool.push(i);
    }
    awaitCount(pool, 1000);
    auto v = pool.values();
    std::sort(v.begin(), v.end());
    ASSERT_EQ(v.size(), 1000u);
    for (int i = 0; i < 1000; ++i) {
        EXPECT_EQ(v[i], i);
    }
}

// The first stop joins and logs all four lines. A second stop is silent. A value pushed after stop
// stays queued and is never processed.
TEST(MCThreadPoolTest, StopLinesAndAfterStop) {
    ScopedCaptureLogger capture("%v");
    RecordingPool pool(nullptr, 3);
    pool.start();
    pool.stop();
    EXPECT_EQ(capture.lines(), stopLines("<null>", true));
    capture.sink().clear();
    pool.stop();
    EXPECT_TRUE(capture.lines().empty());
    pool.push(42);
    std::this_thread::sleep_for(milliseconds(20));
    EXPECT_TRUE(pool.values().empty());
    EXPECT_EQ(pool.getQueueSize(), 1u);
}

// A count of 0 is raised to one worker, which still processes a pushed value.
TEST(MCThreadPoolTest, NonPositiveThreadCountRaisedToOne) {
    RecordingPool pool(std::make_shared<std::string>("p"), 0);
    EXPECT_EQ(pool.getThreadCount(), 1);
    pool.start();
    pool.push(5);
    awaitCount(pool, 1);
    EXPECT_EQ(pool.values(), std::vector<int>{5});
}

// A pool of 16 workers given 20 tasks that block runs exactly 16 of them at once; the other four
// wait in the queue until workers are free.
class BlockingPool : public MCThreadPool<int> {
  public:
    using MCThreadPool<int>::MCThreadPool;
    // release() must come first. Otherwise stop() would wait on workers that are blocked forever
    // in process().
    ~BlockingPool() override {
        release();
        stop();
    }
    // Each call counts itself as running, records the peak, wakes the test, and blocks until
    // released. This keeps a worker occupied per task.
    void process(int) override {
        std::unique_lock<std::mutex> lock(m);
        ++running;
        peak = std::max(peak, running);
        cv.notify_all();
        cv.wait(lock, [this] { return released; });
        --running;
        ++done;
        cv.notify_all();
    }
    void release() {
        std::lock_guard<std::mutex> g(m);
        released = true;
        cv.notify_all();
    }
    std::mutex m;
    std::condition_variable cv;
    int running = 0, peak = 0, done = 0;
    bool released = false;
};

// Sixteen workers get 20 blocking tasks: 16 run and 4 stay queued. The 50 ms pause gives any extra
// worker time to take a fifth task, which would show up as a queue size of 3.
TEST(MCThreadPoolTest, SixteenWorkersRunSixteenBlockingTasks) {
    BlockingPool pool(std::make_shared<std::string>("RandomReadPool"), 16);
    pool.start();
    for (int i = 0; i < 20; ++i) pool.push(i);
    {
        std::unique_lock<std::mutex> lock(pool.m);
        ASSERT_TRUE(
            pool.cv.wait_for(lock, std::chrono::seconds(10), [&] { return pool.running == 16; }));
    }
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_EQ(pool.getQueueSize(), 4u);
    pool.release();
    std::unique_lock<std::mutex> lock(pool.m);
    // After release, all 20 tasks finish, and the peak shows no more than 16 ever ran at once.
    ASSERT_TRUE(pool.cv.wait_for(lock, std::chrono::seconds(10), [&] { return pool.done == 20; }));
    EXPECT_EQ(pool.peak, 16);
}

// Stopping a pool that never started writes nothing and leaves no thread behind.
TEST(MCThreadPoolTest, StopOfAnUnstartedPoolIsSilent) {
    // Two stops on a never-started pool log nothing.
    ScopedCaptureLogger capture("%v");
    RecordingPool pool(std::make_shared<std::string>("FlushLocalPool"), 1);
    pool.stop();
    pool.stop();
    EXPECT_TRUE(capture.lines().empty());
}

}  // namespace
