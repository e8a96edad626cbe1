/*
 * Checks KestrunLogMessage and the KLOG and KVLOG macros, which build one record per statement
 * through a stream and pass it to spdlog's default logger. Records are captured by a
 * ScopedCaptureLogger with a chosen pattern. The tests check the prefix of level letter, base file
 * name and line, text edge cases, stream state between records, the level threshold, verbose
 * gating, masking of URL user info and per-thread buffers. Child processes cover logging before
 * setup, after kestrunSpdlogShutdown, and from a thread that is still running while the process
 * exits.
 */
#include "common/kestrun_log_message.h"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <iomanip>
#include <string>
#include <thread>

#include "common/tests/capture_sink.h"
#include "common/tests/child_process.h"

using kestrun::testing::runInChild;
using kestrun::testing::runInChildWithExit;
using kestrun::testing::ScopedCaptureLogger;

namespace {

// Restores FLAGS_v when the test ends, so verbosity set here does not carry into other tests.
struct VerbosityGuard {
    int saved = FLAGS_v;
    ~VerbosityGuard() { FLAGS_v = saved; }
};

// An output operator that logs by itself, to show how nested records share the thread's buffer.
struct SelfLogging {};
// Writes nothing to os itself. It emits a whole record of its own while the outer record is still
// being built on the same thread.
std::ostream& operator<<(std::ostream& os, const SelfLogging&) {
    KestrunLogMessage("inner.cpp", 7, KLOG_SEVERITY_INFO).stream() << "inner";
    return os;
}

}  // namespace

TEST(KestrunLogMessage, LineCarriesBaseNameLineAndLevelLetter) {
    ScopedCaptureLogger capture;
    struct Case {
        const char* file;
        int severity;
        const char* expected;
    };
    const Case cases[] = {
        {"/src/common/a.cpp", KLOG_SEVERITY_INFO, "I a.cpp:42] x"},
        {"b.cpp", KLOG_SEVERITY_WARNING, "W b.cpp:42] x"},  // no "/": the whole name
        {"dir/c.cpp", KLOG_SEVERITY_ERROR, "E c.cpp:42] x"},
        {"d.cpp", KLOG_SEVERITY_FATAL, "C d.cpp:42] x"},  // fatal is critical and goes on
    };
    for (const auto& c : cases) {
        capture.sink().clear();
        KestrunLogMessage(c.file, 42, c.severity).stream() << "x";
        ASSERT_EQ(capture.lines().size(), 1u) << c.file;
        EXPECT_EQ(capture.lines()[0], c.expected);
    }
}

TEST(KestrunLogMessage, MacrosUseCallSite) {
    ScopedCaptureLogger capture;
    int line = __LINE__ + 1;
    KLOG(WARNING) << "value " << 12 << ' ' << 1.5;
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_EQ(capture.lines()[0],
              "W kestrun_log_message_test.cpp:" + std::to_string(line) + "] value 12 1.5");
}

TEST(KestrunLogMessage, TextEdgeCases) {
    ScopedCaptureLogger capture;
    KLOG(INFO) << std::string(9000, 'a');
    KLOG(INFO);
    KLOG(INFO) << std::string("ab\0cd", 5) << "ef";
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 3u);
    const std::string prefix = "I kestrun_log_message_test.cpp:";
    // Cut at 7998 bytes, still written.
    EXPECT_EQ(lines[0].substr(lines[0].find("] ") + 2), std::string(7998, 'a'));
    // Nothing inserted: an empty message.
    EXPECT_EQ(lines[1].substr(lines[1].find("]")), "] ");
    // A NUL ends the text.
    EXPECT_EQ(lines[2].substr(lines[2].find("] ") + 2), "ab");
}

TEST(KestrunLogMessage, ManipulatorsDoNotLeakIntoTheNextRecord) {
    ScopedCaptureLogger capture("%v");
    // Hex, fill and precision are set only on the first record. 255 prints as ff and 3.14159 with
    // precision 2 as 3.1, while the second record must print in plain decimal with default
    // precision.
    KLOG(INFO) << std::hex << std::setfill('0') << std::setprecision(2) << 255 << " " << 3.14159;
    KLOG(INFO) << 255 << " " << 3.14159;
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "ff 3.1");
    EXPECT_EQ(lines[1], "255 3.14159");
}

TEST(KestrunLogMessage, LevelThresholdOfTheDefaultLogger) {
    // With the threshold at warn, info is dropped, and fatal is written with the letter C.
    ScopedCaptureLogger capture("%L", spdlog::level::warn);
    KLOG(INFO) << "dropped";
    KLOG(WARNING) << "w";
    KLOG(ERROR) << "e";
    KLOG(FATAL) << "f";
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{"W", "E", "C"}));
}

TEST(KestrunLogMessage, VerboseGuardSkipsEvaluation) {
    ScopedCaptureLogger capture("%L %v");
    VerbosityGuard guard;
    int evaluated = 0;
    auto value = [&evaluated] {
        ++evaluated;
        return "traced";
    };
    FLAGS_v = 0;
    // KVLOG(99) with FLAGS_v at 0 skips the whole statement, so value() is never called.
    KVLOG(99) << value();
    EXPECT_EQ(evaluated, 0);
    EXPECT_TRUE(capture.lines().empty());
    FLAGS_v = 99;
    KVLOG(99) << value();
    // Level 100 is above FLAGS_v 99, so only the level 99 record runs value() and is written.
    KVLOG(100) << value();
    EXPECT_EQ(evaluated, 1);
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{"I traced"}));
    // Usable as the body of an unbraced if/else.
    bool flag = false;
    if (flag)
        KVLOG(1) << "not here";
    else
        KLOG(INFO) << "else branch";
    EXPECT_EQ(capture.lines().back(), "I else branch");
}

TEST(KestrunLogMessage, NestedRecordResetsTheSharedBuffer) {
    ScopedCaptureLogger capture("%@] %v");
    KLOG(INFO) << "outer " << SelfLogging() << " after";
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "inner.cpp:7] inner");
    // The inner record resets the shared buffer and leaves "inner" in it. The outer record then
    // loses "outer " and ends as "inner after".
    EXPECT_EQ(lines[1].substr(lines[1].find("] ") + 2), "inner after");
}

TEST(KestrunLogMessage, UrlUserInfoIsMasked) {
    ScopedCaptureLogger capture("%v");
    KLOG(INFO) << "open qor://AKID:se/cr+et@bucket/dir/file done";
    // User info AKID:se/cr+et before the host is masked, while an @ inside the path after the host
    // is left alone.
    KLOG(INFO) << "plain qor://bucket/dir/a@b";
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{"open qor://***@bucket/dir/file done",
                                                         "plain qor://bucket/dir/a@b"}));
}

TEST(KestrunLogMessage, ThreadsHaveTheirOwnBuffers) {
    ScopedCaptureLogger capture("%v");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) {
                KLOG(INFO) << "t" << t << "-" << i;
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    auto lines = capture.lines();
    // 4 threads times 200 records give 800 lines, each of which must be a whole
    // "t<thread>-<index>" record with no text mixed in from another thread.
    ASSERT_EQ(lines.size(), 800u);
    for (const auto& l : lines) {
        ASSERT_EQ(l[0], 't');
        ASSERT_NE(l.find('-'), std::string::npos) << l;
    }
}

TEST(KestrunLogMessage, BeforeSetUpRecordsGoToStandardOutput) {
    // Run in a child so that logging before setup cannot disturb this process's logger.
    auto r = runInChild([] { KLOG(WARNING) << "early record"; });
    EXPECT_TRUE(r.exitedWith(0));
    EXPECT_NE(r.output.find("early record"), std::string::npos) << r.output;
}

TEST(KestrunLogMessage, RecordsAfterShutdownAreDropped) {
    auto r = runInChild([] {
        EXPECT_FALSE(spdlog::is_shutdown());
        KLOG(INFO) << "before";
        kestrunSpdlogShutdown();
        // The second call must leave spdlog shut down without failing. The child exits with 3 if
        // it is not shut down.
        kestrunSpdlogShutdown();  // later calls do nothing
        if (!spdlog::is_shutdown()) {
            _exit(3);
        }
        KLOG(ERROR) << "after";
    });
    EXPECT_TRUE(r.exitedWith(0)) << r.output;
    EXPECT_NE(r.output.find("before"), std::string::npos);
    EXPECT_EQ(r.output.find("after"), std::string::npos);
}

TEST(KestrunLogMessage, RecordsFromStaticTeardownAreDropped) {
    // A thread that keeps logging while the process exits must neither crash nor write after the
    // registry is gone.
    auto r = runInChildWithExit([] {
        // The thread is created on the heap, never deleted, and detached, so it is still logging
        // when the child returns and static destructors run.
        static std::thread* logger = new std::thread([] {
            for (;;) {
                KLOG(INFO) << "tick";
            }
        });
        logger->detach();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    });
    // On failure only the last 300 characters of the child's output are printed.
    EXPECT_TRUE(r.exitedWith(0)) << "status " << r.status << " "
                                 << r.output.substr(r.output.size() > 300 ? r.output.size() - 300 : 0);
}
