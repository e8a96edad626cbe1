/*
 * Tests the tmpfile cleaner, which deletes old "qor-write-" temporary files from the data
 * directories listed in KestrunOptions. processDir and runPass are called directly to check which
 * entries go and which stay, including the age threshold, the minimum hours, bad directory entries
 * and an injected clock. The worker class is tested with start and stop, with options changed
 * while it runs, and with its destructor; those tests poll the file system with deadlines because
 * passes run on a timer.
 */
#include "common/kestrun_tmpfile_cleaner.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/kestrun_arguments.h"
#include "common/kestrun_options.h"
#include "common/kestrun_tmpfile_cleaner_impl.h"
#include "common/tests/capture_sink.h"
#include "common/tests/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using kestrun::testing::ScopedCaptureLogger;
using kestrun::testing::TempDir;

// Ages here are in seconds, the unit makeAged subtracts from the current time.
constexpr int64_t kMinute = 60;
constexpr int64_t kHour = 3600;

// Builds options with no command-line arguments and an environment variable name that is not set.
// An empty string in dirs becomes a null entry in the data-dir list, so tests can feed the cleaner
// null paths.
std::shared_ptr<KestrunOptions> makeOptions(const std::vector<std::string>& dirs) {
    auto options = std::make_shared<KestrunOptions>(
        std::make_shared<std::string>("cleaner-test"),
        std::make_shared<KestrunArguments>(0, nullptr, nullptr), "kestrun.cfg", "NO_SUCH_DIR_VAR");
    auto list = std::make_shared<StringPtrList>();
    for (const auto& d : dirs) {
        list->push_back(d.empty() ? nullptr : std::make_shared<std::string>(d));
    }
    options->setDataDirs(list);
    return options;
}

// Creates `path` with a modification time `ageSeconds` before now.
void makeAged(const std::string& path, int64_t ageSeconds) {
    std::ofstream(path) << "data";
    // utimes takes the access time and then the modification time; both are set to now minus the
    // age, and a negative age puts the file in the future.
    timeval times[2];
    gettimeofday(&times[0], nullptr);
    times[0].tv_sec -= ageSeconds;
    times[1] = times[0];
    ASSERT_EQ(utimes(path.c_str(), times), 0) << path;
}

// lstat checks the entry itself, so a symlink counts as existing whatever its target is.
bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

TEST(TmpfileCleanerTest, RemovesOnlyOldOwnMatchingRegularFiles) {
    TempDir dir;
    struct Case {
        const char* name;
        int64_t age;
        bool removed;
    };
    // With a 24-hour limit, 24h59m stays and 25h1m goes, which fits removal only once the age in
    // whole hours exceeds the limit. The name must start with "qor-write-" including the dash, and
    // the bare prefix alone also matches.
    const Case cases[] = {
        {"qor-write-1", 24 * kHour + 59 * kMinute, false},
        {"qor-write-2", 25 * kHour + kMinute, true},
        {"qor-write-", 100 * kHour, true},
        {"x-qor-write-1", 100 * kHour, false},
        {"qor-writer-1", 100 * kHour, false},
        {"qor-write-future", -10 * kHour, false},
    };
    for (const auto& c : cases) {
        makeAged(dir / c.name, c.age);
    }
    // Never a directory, what it holds, or a link (even to an old file).
    fs::create_directory(dir / "qor-write-dir");
    makeAged(dir / "qor-write-dir/qor-write-inner", 100 * kHour);
    makeAged(dir / "old-target", 100 * kHour);
    ASSERT_EQ(symlink((dir / "old-target").c_str(), (dir / "qor-write-link").c_str()), 0);
    ASSERT_EQ(symlink(dir.path().c_str(), (dir / "qor-write-dirlink").c_str()), 0);
    // Another user's file stays (only when the test may hand one over).
    bool root = geteuid() == 0;
    if (root) {
        makeAged(dir / "qor-write-foreign", 100 * kHour);
        ASSERT_EQ(lchown((dir / "qor-write-foreign").c_str(), 12345, 12345), 0);
    }

    // processDir is called directly with a 24-hour limit, bypassing the options' minimum-hours
    // value.
    KestrunTmpfileCleanerImpl cleaner(makeOptions({dir.str()}));
    // Captures log output so the removal message can be checked below.
    ScopedCaptureLogger capture;
    cleaner.processDir(dir.str(), 24);

    for (const auto& c : cases) {
        EXPECT_EQ(!exists(dir / c.name), c.removed) << c.name;
    }
    EXPECT_TRUE(exists(dir / "qor-write-dir/qor-write-inner"));
    EXPECT_TRUE(exists(dir / "qor-write-link"));
    EXPECT_TRUE(exists(dir / "old-target"));
    EXPECT_TRUE(exists(dir / "qor-write-dirlink"));
    if (root) {
        EXPECT_TRUE(exists(dir / "qor-write-foreign"));
    }
    bool reported = false;
    for (const auto& line : capture.lines()) {
        // The message gives the age in whole hours, so 25h1m is reported as 25.
        if (line.find("Removing old write tmp file " + (dir / "qor-write-2") +
                      " was generated 25 hours ago. ") != std::string::npos) {
            reported = true;
        }
    }
    EXPECT_TRUE(reported);
}

TEST(TmpfileCleanerTest, PassUsesAtLeastOneHourAndSkipsOddDirectories) {
    TempDir dir;
    TempDir other;
    // At a one-hour limit, 2h1m is removed and 1h59m is kept.
    makeAged(dir / "qor-write-old", 2 * kHour + kMinute);
    makeAged(dir / "qor-write-young", kHour + 59 * kMinute);
    makeAged(other / "qor-write-old", 3 * kHour);
    // The list holds a null entry, the root, dir with a trailing slash, a missing directory and
    // other; neither file in dir nor other may be missed because of the odd entries.
    auto options = makeOptions({"", "/", dir.str() + "/", (other / "missing"), other.str()});
    // A minimum of 0 or −5 still gives a one-hour limit, as the young file shows.
    for (int minimum : {0, -5}) {
        options->tmpfileCleanerMinHours = minimum;
        KestrunTmpfileCleanerImpl cleaner(options);
        cleaner.runPass();
    }
    EXPECT_FALSE(exists(dir / "qor-write-old"));
    EXPECT_TRUE(exists(dir / "qor-write-young"));
    EXPECT_FALSE(exists(other / "qor-write-old"));

    // A disabled cleaner does nothing.
    makeAged(dir / "qor-write-old", 5 * kHour);
    options->tmpfileCleanerEnabled = false;
    // A temporary cleaner runs one pass with the switch off.
    KestrunTmpfileCleanerImpl(options).runPass();
    EXPECT_TRUE(exists(dir / "qor-write-old"));
}

TEST(TmpfileCleanerTest, InjectedClockDecidesTheAge) {
    TempDir dir;
    makeAged(dir / "qor-write-1", 0);
    KestrunTmpfileCleanerImpl cleaner(makeOptions({dir.str()}));
    struct stat st;
    ASSERT_EQ(stat((dir / "qor-write-1").c_str(), &st), 0);
    // Converts the file's modification time to nanoseconds, the unit the injected clock returns.
    const int64_t mtime = static_cast<int64_t>(st.st_mtime) * 1000000000LL;
    // Exactly 24 hours after the modification time does not pass the 24-hour limit; 25 hours does,
    // as the next call shows.
    cleaner.clock = [mtime] { return mtime + 24 * KestrunTmpfileCleanerImpl::kNanosPerHour; };
    cleaner.processDir(dir.str(), 24);
    EXPECT_TRUE(exists(dir / "qor-write-1"));
    cleaner.clock = [mtime] { return mtime + 25 * KestrunTmpfileCleanerImpl::kNanosPerHour; };
    cleaner.processDir(dir.str(), 24);
    EXPECT_FALSE(exists(dir / "qor-write-1"));
}

TEST(TmpfileCleanerTest, WorkerPassesWhileEnabledAndOnceMoreAtStop) {
    TempDir dir;
    auto options = makeOptions({dir.str()});
    options->tmpfileCleanerMinHours = 1;
    // The second argument sets the tick length.
    KestrunTmpfileCleaner cleaner(options, 10);  // a cycle of 100 ms
    cleaner.start();
    cleaner.start();  // a second start does nothing

    makeAged(dir / "qor-write-a", 3 * kHour);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Passes run on the worker thread, so the test polls for up to five seconds instead of waiting
    // a fixed time.
    while (exists(dir / "qor-write-a") && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_FALSE(exists(dir / "qor-write-a"));

    // A list replaced at run time is used from the next pass on.
    TempDir other;
    makeAged(other / "qor-write-c", 3 * kHour);
    // The list is replaced while the worker runs, and the worker must see the new one on a later
    // pass.
    options->setDataDirs(
        std::make_shared<StringPtrList>(StringPtrList{std::make_shared<std::string>(other.str())}));
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (exists(other / "qor-write-c") && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_FALSE(exists(other / "qor-write-c"));
    // Restores dir as the only data directory for the rest of the test.
    options->setDataDirs(
        std::make_shared<StringPtrList>(StringPtrList{std::make_shared<std::string>(dir.str())}));

    // Switched off at run time: nothing is removed in the following cycles.
    options->tmpfileCleanerEnabled = false;
    // Waits a few cycles so that any pass already past its enabled check ends before the file is
    // made.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    makeAged(dir / "qor-write-b", 3 * kHour);
    std::this_thread::sleep_for(std::chrono::milliseconds(350));
    EXPECT_TRUE(exists(dir / "qor-write-b"));

    // Switched on again, stop runs one last pass within one tick.
    options->tmpfileCleanerEnabled = true;
    auto begin = std::chrono::steady_clock::now();
    cleaner.stop();
    // stop must finish in well under half a second, while still running the final pass that
    // removes qor-write-b.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(500));
    EXPECT_FALSE(exists(dir / "qor-write-b"));
}

TEST(TmpfileCleanerTest, StopAtTheDefaultTickRunsOneLastPass) {
    TempDir dir;
    auto options = makeOptions({dir.str()});
    options->tmpfileCleanerMinHours = 1;
    KestrunTmpfileCleaner cleaner(options);
    cleaner.start();
    makeAged(dir / "qor-write-a", 3 * kHour);
    auto begin = std::chrono::steady_clock::now();
    cleaner.stop();
    // With the default tick, stop returns within 600 ms and the final pass still removes the old
    // file.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(600));
    EXPECT_FALSE(exists(dir / "qor-write-a"));
}

TEST(TmpfileCleanerTest, DestructorStopsTheWorker) {
    TempDir dir;
    makeAged(dir / "qor-write-a", 3 * kHour);
    auto options = makeOptions({dir.str()});
    options->tmpfileCleanerMinHours = 1;
    {
        // Leaving this scope destroys a started cleaner, which must stop the worker and run the
        // last pass.
        KestrunTmpfileCleaner cleaner(options);
        cleaner.start();
    }
    EXPECT_FALSE(exists(dir / "qor-write-a"));
}

}  // namespace
