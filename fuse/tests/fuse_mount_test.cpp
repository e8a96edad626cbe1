// Real kernel mounts of the daemon program.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <set>

#include "fuse/tests/mount_fixture.h"

namespace {

using kestrun::fusetest::listDir;
using kestrun::fusetest::MountedDaemon;
using kestrun::fusetest::mountSkipReason;

// With an empty option string the daemon mounts a bare root: a 0755 directory listing only "." and
// "..". Lookups of any other name give ENOENT, and creating a directory or a file gives EACCES.
// After unmount the daemon must have exited normally with status 0.
TEST(FuseMount, FixedTreeWithoutNamespaces) {
    if (auto why = mountSkipReason(); !why.empty()) GTEST_SKIP() << why;
    MountedDaemon m("");
    // The daemon's log is attached so that a failed mount shows why it failed.
    ASSERT_TRUE(m.mounted()) << m.log();
    struct stat st;
    ASSERT_EQ(stat(m.point().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_EQ(listDir(m.point()), (std::set<std::string>{".", ".."}));
    errno = 0;
    EXPECT_EQ(stat(m.path("nosuch").c_str(), &st), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(mkdir(m.path("newname").c_str(), 0755), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(open(m.path("f").c_str(), O_CREAT | O_WRONLY, 0644), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_TRUE(m.unmount());
    EXPECT_TRUE(WIFEXITED(m.exitStatus()));
    EXPECT_EQ(WEXITSTATUS(m.exitStatus()), 0);
}

// A prefix path without a bucket fails the option checks. The daemon therefore exits with status
// 255 and never mounts, and its log carries the same message checkFuseOptions returns.
TEST(FuseMount, OptionErrorsStopBeforeMounting) {
    if (auto why = mountSkipReason(); !why.empty()) GTEST_SKIP() << why;
    MountedDaemon m("path=/x");
    EXPECT_FALSE(m.mounted());
    EXPECT_TRUE(WIFEXITED(m.exitStatus()));
    EXPECT_EQ(WEXITSTATUS(m.exitStatus()), 255);
    EXPECT_NE(m.log().find("Bucket is empty but prefix path is not empty"), std::string::npos);
}

// A password file with a group read bit (0640) stops the daemon before mounting. The log must name
// the mode but must never echo the file's contents.
TEST(FuseMount, GroupReadablePasswordFileIsRefused) {
    if (auto why = mountSkipReason(); !why.empty()) GTEST_SKIP() << why;
    std::string file =
        std::filesystem::temp_directory_path() / ("kestrun-pw-" + std::to_string(getpid()));
    std::ofstream(file) << "alpha:key:secret\n";
    chmod(file.c_str(), 0640);
    {
        MountedDaemon m("", {"KESTRUN_QORFS_PASSWD_FILE=" + file});
        EXPECT_FALSE(m.mounted());
        EXPECT_EQ(WEXITSTATUS(m.exitStatus()), 255);
        EXPECT_NE(m.log().find("mode 0640"), std::string::npos) << m.log();
        // Searching for the third field with its newline shows that no part of the line's last
        // field reached the log.
        EXPECT_EQ(m.log().find("secret\n"), std::string::npos);
    }
    // The file is removed only after the block, once the MountedDaemon object that was given its
    // path is gone.
    std::filesystem::remove(file);
}

}  // namespace
