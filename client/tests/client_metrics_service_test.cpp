// ClientMetricsService: the report lines of each tick (memory, streams, reads) captured from the
// log with an injected wall clock, the report thread's start and stop, and its failure rule.
#include "client/client_metrics_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "client/memory_buffer_manager.h"
#include "common/tests/capture_sink.h"

using kestrun::testing::ScopedCaptureLogger;

namespace {

// 64 × 1024 × 1024 = 67108864 bytes, the capacity printed in the memory lines.
constexpr int64_t kCapacity = 64LL * 1024 * 1024;

// The service reaches the buffer manager and the clock only through lambdas that hold copies of
// these shared pointers, so a test can move the clock after the service is built.
struct Fixture {
    std::shared_ptr<MemoryBufferManager> buffers =
        std::make_shared<MemoryBufferManager>(kCapacity, 0.3f);
    // The fake wall clock starts at 1000 seconds; the first report measures its period from here.
    std::shared_ptr<std::atomic<int64_t>> now = std::make_shared<std::atomic<int64_t>>(1000);

    ClientMetricsServiceSettings settings(int32_t period = 20) {
        ClientMetricsServiceSettings s;
        s.reportPeriodSeconds = period;
        auto manager = buffers;
        s.bufferManager = [manager] { return manager; };
        auto clock = now;
        s.wallSeconds = [clock] { return clock->load(); };
        return s;
    }
};

// Traced numbers: the first report at 1020 covers 20 seconds from 1000. Backend: 4 × 2 MiB =
// 8.00MB and 4 × 100000 = 400000 us, so 8 MiB over 0.4 s = 20.00MB/s. The lines come in the order
// local, remote, backend.
TEST(ClientMetricsServiceTest, ReadLinesPerKindWithThroughput) {
    Fixture f;
    ClientMetricsService service(f.settings());
    ScopedCaptureLogger capture("%v");
    *f.now = 1020;
    for (int i = 0; i < 4; ++i) service.addBackendRead(2 * 1024 * 1024, 100000);
    service.addLocalRead(0, 30);     // bytes 0: both sizes read 0Bytes
    service.addRemoteRead(2048, 0);  // time 0: no throughput
    service.reportOnce();
    EXPECT_EQ(capture.lines(),
              (std::vector<std::string>{
                  "[Read metrics in last 20 seconds] read local : 1 ops, 0Bytes, 30 us, 0Bytes/s",
                  "[Read metrics in last 20 seconds] read remote : 1 ops, 2.00KB, 0 us, 0Bytes/s",
                  "[Read metrics in last 20 seconds] read backend : 4 ops, 8.00MB, 400000 us, "
                  "20.00MB/s",
              }));

    // The counters were reset: a quiet period writes nothing, and the next period is measured
    // from the end of the last report.
    capture.sink().clear();
    EXPECT_EQ(service.reportedCounters().backendReadOps().get(), 0);
    *f.now = 1035;
    // Nothing was read since 1020, so no line is written, yet the period start still moves to
    // 1035.
    service.reportOnce();
    EXPECT_TRUE(capture.lines().empty());
    *f.now = 1040;
    service.addSliceletRead(100, 5);
    service.reportOnce();
    // 1040 − 1035 = 5 seconds; 100 bytes in 5 us is 20,000,000 B/s, which is 19.07MB/s in units of
    // 1048576.
    EXPECT_EQ(capture.lines(),
              (std::vector<std::string>{"[Read metrics in last 5 seconds] read slicelet : 1 ops, "
                                        "100Bytes, 5 us, 19.07MB/s"}));
}

TEST(ClientMetricsServiceTest, MemoryLineOnlyWhenUsageChanged) {
    Fixture f;
    ClientMetricsService service(f.settings());
    ScopedCaptureLogger capture("%v");
    service.reportOnce();  // usage 0 at the first tick: no line
    EXPECT_TRUE(capture.lines().empty());

    // 16 MiB of the 64 MiB capacity is the 25% in the expected line.
    auto token = f.buffers->allocateBufferToken(16 * 1024 * 1024, 1);
    ASSERT_TRUE(token);
    service.reportOnce();
    service.reportOnce();  // unchanged: no second line
    EXPECT_EQ(capture.lines(),
              (std::vector<std::string>{"Memory buffer usage for IO stream 25%, used 16777216B, "
                                        "capacity 67108864B, watermark 0.3"}));
    capture.sink().clear();
    // Releasing the token returns its memory; usage moved from 25% to 0%, so a line is written
    // even at 0, unlike the very first tick.
    token.reset();
    service.reportOnce();
    EXPECT_EQ(capture.lines(),
              (std::vector<std::string>{"Memory buffer usage for IO stream 0%, used 0B, "
                                        "capacity 67108864B, watermark 0.3"}));
}

// A stream line is written only on every sixth tick (6, 12, 18, 24) and only when the counts
// differ from the last ones seen; at tick 6 both are still 0, so nothing is written.
TEST(ClientMetricsServiceTest, StreamLineEverySixthTickWhenCountsChanged) {
    Fixture f;
    ClientMetricsService service(f.settings());
    ScopedCaptureLogger capture("%v");
    const std::string zero =
        "Currently non-cleaned-up output streams: 0, currently non-closed input streams: 0";
    // Counts stay 0 through tick 6: no line.
    for (int i = 0; i < 6; ++i) service.reportOnce();
    EXPECT_TRUE(capture.lines().empty());

    service.addOutputStream();
    service.addOutputStream();
    service.addInputStream();
    // The counts changed, but ticks 7 to 11 are not multiples of six, so no line yet.
    for (int i = 0; i < 5; ++i) service.reportOnce();  // ticks 7..11
    EXPECT_TRUE(capture.lines().empty());
    service.reportOnce();  // tick 12
    EXPECT_EQ(capture.lines(),
              (std::vector<std::string>{"Currently non-cleaned-up output streams: 2, currently "
                                        "non-closed input streams: 1"}));
    capture.sink().clear();
    for (int i = 0; i < 6; ++i) service.reportOnce();  // tick 18, unchanged
    EXPECT_TRUE(capture.lines().empty());

    // More removals than additions print as they are.
    service.removeOutputStream();
    service.removeOutputStream();
    service.removeInputStream();
    service.removeInputStream();
    // Tick 24: output 2 − 2 = 0, input 1 − 2 = −1.
    for (int i = 0; i < 6; ++i) service.reportOnce();  // tick 24
    EXPECT_EQ(capture.lines(),
              (std::vector<std::string>{"Currently non-cleaned-up output streams: 0, currently "
                                        "non-closed input streams: -1"}));
}

// Periods 0 and −5 both disable reporting: start writes only the notice, and stop, even called
// twice, returns at once.
TEST(ClientMetricsServiceTest, DisabledPeriodStartsNothing) {
    for (int32_t period : {0, -5}) {
        Fixture f;
        ClientMetricsService service(f.settings(period));
        ScopedCaptureLogger capture("%v");
        service.start();
        EXPECT_EQ(capture.lines(), std::vector<std::string>{"Client metrics report is disabled"});
        const auto begin = std::chrono::steady_clock::now();
        service.stop();
        service.stop();
        EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(1));
    }
}

// Waits until the capture holds a line containing `text`; false after five seconds.
bool waitForLine(ScopedCaptureLogger& capture, const std::string& text) {
    // Polls every 2 ms for at most five seconds, so a stalled report thread fails the test instead
    // of hanging it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        for (const auto& line : capture.lines()) {
            if (line.find(text) != std::string::npos) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

TEST(ClientMetricsServiceTest, ReportThreadReportsUntilStopped) {
    Fixture f;
    auto settings = f.settings(1);
    // Period 1 s with a 5 ms tick, so the report thread writes lines quickly in real time.
    settings.tickInterval = std::chrono::milliseconds(5);
    ClientMetricsService service(settings);
    ScopedCaptureLogger capture("%v");
    service.start();
    service.addBackendRead(1024, 10);
    // Only the report thread can write this line, since reportOnce is not called before it.
    EXPECT_TRUE(waitForLine(capture, "read backend : 1 ops, 1.00KB, 10 us"));

    // Reads reported while the thread reports are counted once, in some period.
    constexpr int kReads = 20000;
    // These adds race with the thread's ticks; summing the ops over every local line checks that
    // none is lost or counted twice.
    for (int i = 0; i < kReads; ++i) service.addLocalRead(1, 1);
    service.stop();
    service.stop();
    service.reportOnce();  // whatever the last tick did not take
    int64_t counted = 0;
    for (const auto& line : capture.lines()) {
        const auto at = line.find("read local : ");
        // at + 13 skips "read local : " (13 characters); stoll then reads the ops count and stops
        // at " ops".
        if (at != std::string::npos) counted += std::stoll(line.substr(at + 13));
    }
    EXPECT_EQ(counted, kReads);
}

TEST(ClientMetricsServiceTest, FailingTickEndsReporting) {
    Fixture f;
    auto settings = f.settings(1);
    settings.tickInterval = std::chrono::milliseconds(2);
    auto calls = std::make_shared<std::atomic<int>>(0);
    // Every tick that fetches the buffer manager throws; calls counts how many ticks ran.
    settings.bufferManager = [calls]() -> std::shared_ptr<MemoryBufferManager> {
        ++*calls;
        throw std::runtime_error("quota gone");
    };
    ClientMetricsService service(settings);
    service.start();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (calls->load() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // 50 ms is about 25 tick intervals of 2 ms, so a rearmed timer would have raised the count
    // above 1.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(calls->load(), 1);  // the timer was not armed again
    service.stop();
}

// Passes if leaving the scope returns: the destructor must end the running report thread itself,
// with no stop call.
TEST(ClientMetricsServiceTest, DestroyingARunningServiceStopsIt) {
    Fixture f;
    auto settings = f.settings(1);
    settings.tickInterval = std::chrono::milliseconds(1);
    {
        ClientMetricsService service(settings);
        service.start();
        service.addBackendRead(1, 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    SUCCEED();
}

}  // namespace
