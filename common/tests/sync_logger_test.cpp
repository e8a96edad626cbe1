/*
 * Tests SyncLogger, which writes each line synchronously, covering the exact layout of a formatted
 * line, where lines go before initialization, and the lifecycle of the per-program safe-log file.
 * Cases that initialize the process-wide instance run in a forked child through runInChild and
 * report back through the child's output and exit status, so the parent's logger stays untouched.
 * SafeLogName gives each run its own program name built from the pid and deletes the file
 * afterwards, and the parent reads that file once the child has ended.
 */
#include "common/sync_logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/tests/child_process.h"

using kestrun::testing::runInChild;
namespace fs = std::filesystem;

namespace {

// A tm_isdst of -1 lets mktime decide daylight saving, so the time reads back as the same local
// wall clock that the formatter prints.
time_t localTime(int year, int mon, int day, int h, int m, int s) {
    struct tm t {};
    t.tm_year = year - 1900;
    t.tm_mon = mon - 1;
    t.tm_mday = day;
    t.tm_hour = h;
    t.tm_min = m;
    t.tm_sec = s;
    t.tm_isdst = -1;
    return mktime(&t);
}

std::string readAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A program name unique to this test run, and the safe-log file removed afterwards.
struct SafeLogName {
    // The pid keeps concurrent runs from sharing a log file. The destructor ignores errors, so a
    // file that was never made is fine.
    SafeLogName() : name("kestrun-sync-test-" + std::to_string(getpid())) {}
    ~SafeLogName() {
        std::error_code ec;
        fs::remove(path(), ec);
    }
    std::string path() const { return SyncLogger::safeLogPath(name); }
    std::string name;
};

}  // namespace

TEST(SyncLogger, LineLayout) {
    time_t when = localTime(2026, 3, 5, 9, 7, 2);
    struct Case {
        const char* file;
        int severity;
        const char* text;
        const char* expected;
    };
    // Severity 0 to 3 becomes I, W, E, F. The month has no leading zero, two spaces follow the
    // time, only the base name of the file is kept, a null text prints "<null>", and the part of a
    // URL between the scheme and "@" is masked as "***".
    const Case cases[] = {
        {"/src/opts.cpp", 2, "x", "E3/05 09:07:02  opts.cpp:39 x\n"},
        {"opts.cpp", 1, "w", "W3/05 09:07:02  opts.cpp:39 w\n"},
        {"a/opts.cpp", 0, nullptr, "I3/05 09:07:02  opts.cpp:39 <null>\n"},
        {"opts.cpp", 3, "f", "F3/05 09:07:02  opts.cpp:39 f\n"},
        {"opts.cpp", 0, "url qor://k:s@b/p", "I3/05 09:07:02  opts.cpp:39 url qor://***@b/p\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SyncLogger::formatLine(c.file, 39, c.severity, c.text, when), c.expected);
    }
    EXPECT_EQ(SyncLogger::formatLine("f.cpp", 1, 0, "", localTime(2026, 12, 31, 23, 59, 59)),
              "I12/31 23:59:59  f.cpp:1 \n");
}

TEST(SyncLogger, BeforeInitLinesGoToStandardStreams) {
    // fd 1 goes to /dev/null, so whatever remains in the output came through stderr, and before
    // initialization only the warning reaches it.
    auto onlyStderr = runInChild([] {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        SyncLogger::getInstance()->log("a.cpp", 1, 0, "info-line");
        SyncLogger::getInstance()->log("a.cpp", 2, 1, "warn-line");
    });
    EXPECT_EQ(onlyStderr.output.find("info-line"), std::string::npos);
    EXPECT_NE(onlyStderr.output.find("  a.cpp:2 warn-line\n"), std::string::npos);
    // In the mirror case, with stderr sent to /dev/null, the info line reaches stdout and the
    // error line does not; cout is flushed so the line reaches the captured output before the
    // child ends.
    auto onlyStdout = runInChild([] {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        SyncLogger::getInstance()->log("a.cpp", 1, 0, "info-line");
        SyncLogger::getInstance()->log("a.cpp", 2, 2, "error-line");
        std::cout.flush();
    });
    EXPECT_NE(onlyStdout.output.find("  a.cpp:1 info-line\n"), std::string::npos);
    EXPECT_EQ(onlyStdout.output.find("error-line"), std::string::npos);
}

TEST(SyncLogger, SafeLogFileLifecycle) {
    SafeLogName name;
    {
        // A stale file owned by this user must be truncated by initialization, not appended to.
        std::ofstream old(name.path());
        old << "stale content\n";
    }
    chmod(name.path().c_str(), 0600);
    auto r = runInChild([&name] {
        auto prog = std::make_shared<std::string>(name.name);
        SyncLogger::initWith("/x/main.cpp", 10, prog, true);
        std::string first = readAll(name.path());
        // A second initWith with another program is ignored, so the file never mentions "other".
        SyncLogger::initWith("other.cpp", 1, std::make_shared<std::string>("other"), false);
        SyncLogger::getInstance()->log("b.cpp", 5, 1, "second");
        std::string second = readAll(name.path());  // on disk as soon as log returns
        // After shutDown, log drops its line from both the file and the standard streams.
        SyncLogger::shutDown();
        SyncLogger::getInstance()->log("b.cpp", 6, 2, "after shutdown");
        std::cout << "FIRST[" << first << "]SECOND[" << second << "]";
    });
    ASSERT_TRUE(r.exitedWith(0)) << r.output;
    // The first init writes a header naming the file, followed by an empty line, and the next
    // line, the warning, starts right after it.
    std::string header = "  main.cpp:10 " + name.path() + " initialized.\n\n";
    EXPECT_NE(r.output.find("FIRST[I"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find(header + "]"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find(header + "W"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("  b.cpp:5 second\n]"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("stale"), std::string::npos);
    EXPECT_EQ(r.output.find("after shutdown"), std::string::npos);
    std::string finalText = readAll(name.path());
    EXPECT_EQ(finalText.find("after shutdown"), std::string::npos);
    EXPECT_EQ(finalText.find("other"), std::string::npos);
}

TEST(SyncLogger, PlantedLinkIsNotFollowed) {
    SafeLogName name;
    std::string target = "/tmp/kestrun-sync-target-" + std::to_string(getpid());
    { std::ofstream(target) << "keep"; }
    // A symlink planted at the log path must make initialization refuse the file: the target keeps
    // its content and the link stays in place.
    fs::create_symlink(target, name.path());
    auto r = runInChild([&name] {
        SyncLogger::initWith("m.cpp", 1, std::make_shared<std::string>(name.name), true);
        SyncLogger::getInstance()->log("m.cpp", 2, 2, "secret line");
    });
    EXPECT_TRUE(r.exitedWith(0));
    EXPECT_EQ(r.output, "");  // lines to a refused file are lost, not redirected
    EXPECT_EQ(readAll(target), "keep");
    EXPECT_TRUE(fs::is_symlink(name.path()));
    fs::remove(target);
}

TEST(SyncLogger, FileOfAnotherUserIsRefused) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to make a file owned by another user";
    }
    SafeLogName name;
    { std::ofstream(name.path()) << "theirs"; }
    // The file is handed to another uid, so the logger must refuse it and leave its content as it
    // was.
    ASSERT_EQ(chown(name.path().c_str(), 65534, 65534), 0);
    auto r = runInChild([&name] {
        SyncLogger::initWith("m.cpp", 1, std::make_shared<std::string>(name.name), true);
        SyncLogger::getInstance()->log("m.cpp", 2, 2, "mine");
    });
    EXPECT_TRUE(r.exitedWith(0));
    EXPECT_EQ(readAll(name.path()), "theirs");
}

TEST(SyncLogger, BackEndLevelsAndConcurrentLines) {
    SafeLogName name;
    auto r = runInChild([&name] {
        SyncLogger::initWith("m.cpp", 1, std::make_shared<std::string>(name.name), true);
        auto* extra = new std::ostringstream();
        SyncLogger* logger = SyncLogger::getInstance();
        // The extra stream takes severity 2 and above only, so the warning reaches just the file
        // while the error reaches both.
        logger->addOutputStream(extra, 2, false);
        logger->log("m.cpp", 3, 1, "warn only in file");
        logger->log("m.cpp", 4, 2, "error in both");
        std::vector<std::thread> threads;
        // Four threads each log 100 lines of 100 copies of one letter. Every such line must end in
        // 100 equal letters, which shows no two lines interleaved, and all 400 lines must be in
        // the file.
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([logger, t] {
                for (int i = 0; i < 100; ++i) {
                    logger->log("c.cpp", t, 0, std::string(100, static_cast<char>('a' + t)));
                }
            });
        }
        for (auto& th : threads) {
            th.join();
        }
        std::cout << "EXTRA[" << extra->str() << "]";
    });
    ASSERT_TRUE(r.exitedWith(0));
    EXPECT_EQ(r.output.find("warn only"), std::string::npos);
    EXPECT_NE(r.output.find("error in both"), std::string::npos);
    std::istringstream file(readAll(name.path()));
    std::string line;
    int pieces = 0;
    while (std::getline(file, line)) {
        if (line.find("c.cpp:") != std::string::npos) {
            ++pieces;
            std::string tail = line.substr(line.size() - 100);
            EXPECT_EQ(tail, std::string(100, tail[0])) << line;
        }
    }
    EXPECT_EQ(pieces, 400);
}
