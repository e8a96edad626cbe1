/*
 * Checks cleanup of files left in a staging directory. Each process holds a flock on
 * "qor-stage-<tag>.lock"; its parts are "qor-write-<tag>-…" and its upload records
 * "qor-stage-<tag>-….upload". A sweep treats an owner whose lock nobody holds as ended. It removes
 * that owner's parts, passes each record's path and text to a callback, and deletes the record and
 * the lock once the callback reports success. Results are checked with lstat, so links count by
 * themselves.
 */
#include "common/staging_owner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>

#include "common/tests/temp_dir.h"

namespace {

using kestrun::testing::TempDir;

// lstat checks a link itself, not its target.
bool present(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

void makeFile(const std::string& path, const std::string& text = "x") {
    std::ofstream(path) << text;
}

// A lock file nobody holds is the lock of a process that ended (kill -9 included); one held by
// another open file stands for a running process.
TEST(StagingOwnerTest, SweepRemovesOnlyWhatEndedProcessesLeft) {
    TempDir dir;
    TempDir outside;
    // Ended process "111x1": two parts, one upload record, a link named like a part.
    makeFile(dir / "qor-stage-111x1.lock", "");
    makeFile(dir / "qor-write-111x1-7-100-0");
    makeFile(dir / "qor-write-111x1-7-100-1");
    makeFile(dir / "qor-stage-111x1-7-100.upload", "upload=u1\n");
    makeFile(outside / "target");
    ASSERT_EQ(symlink((outside / "target").c_str(), (dir / "qor-write-111x1-link").c_str()), 0);
    // A tag that merely starts like the ended one, without a lock of its own.
    makeFile(dir / "qor-write-1111x1-7-100-0");
    // Running process "222x2".
    makeFile(dir / "qor-stage-222x2.lock", "");
    // An exclusive flock on a second open of the lock stands in for a live owner. The lock is
    // non-blocking, so failing to get it fails the assert at once.
    int held = open((dir / "qor-stage-222x2.lock").c_str(), O_RDWR);
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
    makeFile(dir / "qor-write-222x2-8-200-0");
    makeFile(dir / "qor-stage-222x2-8-200.upload", "upload=u2\n");
    // This process.
    ASSERT_TRUE(StagingOwner::claim(dir.str()));
    const std::string own = dir / ("qor-write-" + StagingOwner::tag() + "-9-300-0");
    makeFile(own);
    // Not a staging file at all.
    makeFile(dir / "other-file");

    std::map<std::string, std::string> settled;
    StagingSweepResult r =
        sweepDeadStagingOwners({dir.str()}, [&](const std::string& path, const std::string& text) {
            settled[path] = text;
            return true;
        });

    // The tag must match as a whole: "1111x1" has no lock of its own and is not taken for "111x1".
    EXPECT_EQ(r.deadOwners, 1);
    EXPECT_EQ(r.removedParts.size(), 2u);
    EXPECT_FALSE(present(dir / "qor-write-111x1-7-100-0"));
    EXPECT_FALSE(present(dir / "qor-write-111x1-7-100-1"));
    EXPECT_EQ(settled, (std::map<std::string, std::string>{
                           {dir / "qor-stage-111x1-7-100.upload", "upload=u1\n"}}));
    EXPECT_FALSE(present(dir / "qor-stage-111x1-7-100.upload"));
    EXPECT_FALSE(present(dir / "qor-stage-111x1.lock"));
    // A link named like a part is neither removed nor followed; its target outside stays.
    EXPECT_TRUE(present(dir / "qor-write-111x1-link"));
    EXPECT_TRUE(present(outside / "target"));
    EXPECT_TRUE(present(dir / "qor-write-1111x1-7-100-0"));
    EXPECT_TRUE(present(dir / "qor-write-222x2-8-200-0"));
    EXPECT_TRUE(present(dir / "qor-stage-222x2-8-200.upload"));
    EXPECT_TRUE(present(dir / "qor-stage-222x2.lock"));
    EXPECT_TRUE(present(own));
    EXPECT_TRUE(present(dir / ("qor-stage-" + StagingOwner::tag() + ".lock")));
    EXPECT_TRUE(present(dir / "other-file"));
    close(held);
}

TEST(StagingOwnerTest, UnsettledUploadKeepsItsRecordAndLockForTheNextStart) {
    TempDir dir;
    makeFile(dir / "qor-stage-333x3.lock", "");
    makeFile(dir / "qor-write-333x3-1-1-0");
    makeFile(dir / "qor-stage-333x3-1-1.upload", "upload=u3\n");

    // A false result keeps the record and the lock, so the next sweep again finds the owner ended
    // and retries. The parts are removed anyway.
    StagingSweepResult first =
        sweepDeadStagingOwners({dir.str()}, [](const std::string&, const std::string&) {
            return false;  // the store cannot be reached now
        });
    EXPECT_EQ(first.keptUploads.size(), 1u);
    EXPECT_FALSE(present(dir / "qor-write-333x3-1-1-0"));
    EXPECT_TRUE(present(dir / "qor-stage-333x3-1-1.upload"));
    EXPECT_TRUE(present(dir / "qor-stage-333x3.lock"));

    StagingSweepResult second = sweepDeadStagingOwners(
        {dir.str()}, [](const std::string&, const std::string&) { return true; });
    EXPECT_EQ(second.settledUploads.size(), 1u);
    EXPECT_FALSE(present(dir / "qor-stage-333x3-1-1.upload"));
    EXPECT_FALSE(present(dir / "qor-stage-333x3.lock"));
}

TEST(StagingOwnerTest, RecordsArePrivateAndNeverReplaceAFile) {
    // Records are created with mode 0600. An existing path, or a link, is refused without writing,
    // and the link's target is never created.
    TempDir dir;
    const std::string path = dir / "qor-stage-1x1-a.upload";
    ASSERT_TRUE(writeStagingRecord(path, "upload=u\n"));
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(writeStagingRecord(path, "upload=other\n"));
    // A planted link is not written through.
    TempDir outside;
    const std::string link = dir / "qor-stage-1x1-b.upload";
    ASSERT_EQ(symlink((outside / "victim").c_str(), link.c_str()), 0);
    EXPECT_FALSE(writeStagingRecord(link, "upload=u\n"));
    EXPECT_FALSE(present(outside / "victim"));
}

}  // namespace
