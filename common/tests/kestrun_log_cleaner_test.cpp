/*
 * Checks KestrunLogCleaner, which deletes one program's old log files from a directory by count,
 * total size and age. Files are created sparse with chosen sizes and modification times, and
 * runPass is given a fixed now, so every limit can be reached exactly. The tests check which files
 * survive and that other names, the live file, the link to the current file and directories are
 * left alone. They also check that a missing directory ends the worker, and that start and stop
 * run a background worker and end it quickly.
 */
#include "common/kestrun_log_cleaner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/tests/capture_sink.h"
#include "common/tests/temp_dir.h"

using kestrun::testing::ScopedCaptureLogger;
using kestrun::testing::TempDir;
namespace fs = std::filesystem;

namespace {

constexpr int64_t kSec = 1000000000LL;
constexpr uint64_t kMiB = 1024 * 1024;
// Times passed to runPass are in nanoseconds, hence the kSec factor. kNow / kSec turns them back
// into the epoch seconds used for file times.
const int64_t kNow = 1'800'000'000LL * kSec;  // a fixed "now" for passes

// Makes a (sparse) file of the given size whose last change is at the given epoch second.
void makeFile(const std::string& path, uint64_t size, int64_t mtimeSec) {
    // ftruncate extends the file without writing data, so sizes such as 2000 MiB take no real disk
    // space.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
    close(fd);
    struct timespec times[2] = {{mtimeSec, 0}, {mtimeSec, 0}};
    // AT_SYMLINK_NOFOLLOW sets the times on the path itself and never on the target of a link.
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

int count(const TempDir& dir) {
    return static_cast<int>(std::distance(fs::directory_iterator(dir.path()), {}));
}

std::string logFile(const TempDir& dir, int i) {
    return dir / ("prog-" + std::to_string(i) + ".LOG");
}

}  // namespace

TEST(KestrunLogCleaner, KeepsTheNewestWithinCountAndSize) {
    // Worked limits, newest first: six 1000 MiB files see 0, 1000, 2000 and 3000 MiB already kept
    // and stay, while the fifth sees 4000 MiB and goes, leaving 4. Three 2000 MiB files see 0 and
    // 2000 MiB, and the third sees 4000 MiB, leaving 2.
    struct Case {
        int files;
        uint64_t size;
        int kept;
    };
    // The limits are tested before a file's own size is added: 31 files, or 4 x 1000 MiB.
    for (const Case& c : {Case{40, kMiB, 31}, Case{6, 1000 * kMiB, 4}, Case{31, kMiB, 31},
                          Case{3, 2000 * kMiB, 2}}) {
        TempDir dir;
        for (int i = 0; i < c.files; ++i) {
            makeFile(logFile(dir, i), c.size, kNow / kSec - 1000 + i);  // higher i is newer
        }
        KestrunLogCleaner cleaner(dir.str(), "prog");
        EXPECT_TRUE(cleaner.runPass(kNow));
        EXPECT_EQ(count(dir), c.kept) << c.files << " x " << c.size;
        // The c.kept files with the highest indices are the newest, so those are the ones that
        // must remain.
        for (int i = c.files - c.kept; i < c.files; ++i) {
            EXPECT_TRUE(fs::exists(logFile(dir, i))) << i;
        }
    }
}

TEST(KestrunLogCleaner, AgeBoundary) {
    TempDir dir;
    // A file exactly kMaxAgeNanos old is removed, while one a second younger stays, so the age
    // limit includes its boundary.
    makeFile(dir / "prog-old.LOG", 10, (kNow - KestrunLogCleaner::kMaxAgeNanos) / kSec);
    makeFile(dir / "prog-young.LOG", 10, (kNow - KestrunLogCleaner::kMaxAgeNanos) / kSec + 1);
    KestrunLogCleaner cleaner(dir.str(), "prog");
    EXPECT_TRUE(cleaner.runPass(kNow));
    EXPECT_FALSE(fs::exists(dir / "prog-old.LOG"));
    EXPECT_TRUE(fs::exists(dir / "prog-young.LOG"));
}

TEST(KestrunLogCleaner, FilesOfTheSameSecondAllCount) {
    TempDir dir;
    for (int i = 0; i < 31; ++i) {
        makeFile(logFile(dir, i), 1, kNow / kSec - 100 + i);
    }
    // That makes 32 files against a count of 31, with the two oldest sharing a second. Both count,
    // so exactly one of them goes and prog-1 and later stay.
    makeFile(dir / "prog-twin.LOG", 1, kNow / kSec - 100);  // same second as prog-0
    KestrunLogCleaner cleaner(dir.str(), "prog");
    EXPECT_TRUE(cleaner.runPass(kNow));
    EXPECT_EQ(count(dir), 31);
    EXPECT_TRUE(fs::exists(logFile(dir, 1)));
}

TEST(KestrunLogCleaner, TouchesOnlyOwnRegularFilesAndNeverTheLiveOne) {
    TempDir dir;
    TempDir outside;
    int64_t old = kNow / kSec - 100 * 3600;
    makeFile(dir / "other-1.LOG", 5000 * kMiB, old);  // another name: never touched
    makeFile(dir / "prog-live.LOG", 10, old);         // the live file: never touched
    std::string precious = outside / "precious";
    makeFile(precious, 100, old);
    fs::create_symlink(precious, dir / "prog.LOG");  // the link to the current file
    fs::create_directory(dir / "prog-dir");
    for (int i = 0; i < 40; ++i) {
        makeFile(logFile(dir, i), 1, kNow / kSec - 1000 + i);
    }
    // Forty prog files against a count of 31 remove the nine oldest, prog-0 to prog-8. The live
    // file is as old as the deleted ones but is passed as the third argument and must stay.
    KestrunLogCleaner cleaner(dir.str(), "prog", dir / "prog-live.LOG");
    EXPECT_TRUE(cleaner.runPass(kNow));
    EXPECT_TRUE(fs::exists(dir / "other-1.LOG"));
    EXPECT_TRUE(fs::exists(dir / "prog-live.LOG"));
    EXPECT_TRUE(fs::is_symlink(dir / "prog.LOG"));
    // The target outside the directory keeps its size, so the link to it was neither followed nor
    // used to truncate the file.
    EXPECT_EQ(fs::file_size(precious), 100u);
    EXPECT_TRUE(fs::is_directory(dir / "prog-dir"));
    EXPECT_FALSE(fs::exists(logFile(dir, 8)));
    EXPECT_TRUE(fs::exists(logFile(dir, 9)));
}

TEST(KestrunLogCleaner, MissingDirectoryEndsTheWorker) {
    ScopedCaptureLogger capture("%L %v");
    TempDir dir;
    std::string missing = dir / "missing";
    KestrunLogCleaner cleaner(missing, "prog");
    EXPECT_FALSE(cleaner.runPass(kNow));
    ASSERT_FALSE(capture.lines().empty());
    // The first record is the error line for the missing directory, and runPass returns false.
    EXPECT_EQ(capture.lines()[0], "E " + missing + " is not a valid directory! thread exit.");
    cleaner.start();
    // The worker's first pass writes the same record and ends the thread.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (capture.lines().size() < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(capture.lines().size(), 2u);
    // The worker's own pass writes the same record as the direct call.
    EXPECT_EQ(capture.lines()[1], capture.lines()[0]);
    auto begin = std::chrono::steady_clock::now();
    cleaner.stop();  // the worker has ended by itself: stop only joins
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(200));
}

TEST(KestrunLogCleaner, WorkerPrunesAndStopsPromptly) {
    TempDir dir;
    auto nowSec = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    makeFile(dir / "prog-expired.LOG", 10, nowSec - 80 * 3600);
    // Real clock times are used because the worker takes the current time for its passes. A file
    // 80 hours old counts as expired, while one changed now stays.
    makeFile(dir / "prog-fresh.LOG", 10, nowSec);
    KestrunLogCleaner cleaner(dir.str(), "prog");
    cleaner.start();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (fs::exists(dir / "prog-expired.LOG") && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_FALSE(fs::exists(dir / "prog-expired.LOG"));
    auto begin = std::chrono::steady_clock::now();
    cleaner.stop();
    // One wake-up and one last pass, not a full cycle of ten sleeps.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(900));
    EXPECT_TRUE(fs::exists(dir / "prog-fresh.LOG"));
}
