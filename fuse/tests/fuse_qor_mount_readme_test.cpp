// The README's section "What the mount does not do", one row per statement, checked on the daemon
// mounted over the local Qor store. A change of behaviour fails here until the README says it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>
#include <set>
#include <string>

#include "fuse/tests/qor_mount_fixture.h"

namespace {

using kestrun::fusetest::listDir;
using kestrun::fusetest::readFile;
using kestrun::fusetest::writeFile;

// Runs the README rows against the shared suite mount, adding one timestamp that bounds when that
// mount can have started.
class FuseQorReadme : public kestrun::fusetest::QorMountFixture {
  protected:
    // The time is taken before the base class mounts, so the root and bucket directories' mtime,
    // set when the mount starts, can be no earlier than it.
    static void SetUpTestSuite() {
        mountedAfter = time(nullptr);
        QorMountFixture::SetUpTestSuite();
    }
    // A whole-second lower bound for the directory times checked in the last row; zero until the
    // suite is set up.
    static inline time_t mountedAfter = 0;
};

// "" when the call failed with the errno, else what it did.
std::string fails(int rc, int want) {
    // The errno is read only when the call returned -1, and must be read before any other call can
    // change it: fails(-1, EPERM) with errno EPERM gives "", while a return of 0 gives
    // "succeeded".
    if (rc != -1) return "succeeded";
    if (errno != want) return std::string("failed with ") + strerror(errno);
    return "";
}

// Only a return of exactly 0 counts, so it fits calls that return 0 on success, not descriptors or
// byte counts.
std::string succeeds(int rc) { return rc == 0 ? "" : std::string("failed: ") + strerror(errno); }

// Compares the whole st_mode, type bits included, so callers pass S_IFREG or S_IFDIR with the
// permissions; the owner defaults to 99:99.
std::string modeOf(const std::string& path, mode_t want, uid_t uid = 99, gid_t gid = 99) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return std::string("stat failed: ") + strerror(errno);
    char text[128];
    // The text shows the full mode in octal, e.g. 0100775 for a regular file of 0775, so a wrong
    // type shows as well as wrong permissions.
    snprintf(text, sizeof(text), "mode 0%o owner %u:%u", st.st_mode, st.st_uid, st.st_gid);
    if (st.st_mode != want || st.st_uid != uid || st.st_gid != gid) return text;
    return "";
}

// Each row returns "" when its statement holds, or a short note of what happened instead.
TEST_F(FuseQorReadme, EachStatementHolds) {
    ASSERT_TRUE(writeFile(p("f"), "0123456789"));
    ASSERT_TRUE(writeFile(p("a*b"), "star"));
    ASSERT_TRUE(writeFile(p("axb"), "sibling"));
    ASSERT_EQ(mkdir(p("d*").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(p("dir").c_str(), 0755), 0);
    // Put straight into the store, so the object carries no owner or mode for the mount to show.
    ASSERT_TRUE(storePut("EachStatementHolds/theirs", "theirs"));
    struct stat before;
    // Taken once before any row runs; the utimensat row compares the file's mtime with this.
    ASSERT_EQ(stat(p("f").c_str(), &before), 0);
    struct Row {
        const char* statement;
        std::function<std::string()> check;
    };
    // Rows run in the listed order over one directory, and the final listing expects exactly the
    // names the rows leave behind.
    const Row rows[] = {
        {"symlink fails with EOPNOTSUPP",
         [&] { return fails(symlink("f", p("link").c_str()), EOPNOTSUPP); }},
        {"link fails with EPERM",
         [&] { return fails(link(p("f").c_str(), p("hard").c_str()), EPERM); }},
        {"mkfifo fails with EOPNOTSUPP",
         [&] { return fails(mkfifo(p("fifo").c_str(), 0644), EOPNOTSUPP); }},
        {"binding a socket fails with EOPNOTSUPP",
         [&] {
             int s = socket(AF_UNIX, SOCK_STREAM, 0);
             struct sockaddr_un addr {};
             addr.sun_family = AF_UNIX;
             const std::string path = p("sock");
             // strcpy needs the path and its terminating zero to fit inside sun_path.
             if (path.size() >= sizeof(addr.sun_path)) return std::string("path too long");
             std::strcpy(addr.sun_path, path.c_str());
             std::string r =
                 fails(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), EOPNOTSUPP);
             close(s);
             return r;
         }},
        {"mknod of a device fails with EOPNOTSUPP",
         [&] { return fails(mknod(p("dev").c_str(), S_IFCHR | 0600, makedev(1, 3)), EOPNOTSUPP); }},
        {"chmod succeeds and changes nothing",
         [&] {
             std::string r = succeeds(chmod(p("f").c_str(), 0600));
             // A chmod to 0600 is expected to leave the shown mode at 0775.
             return r.empty() ? modeOf(p("f"), S_IFREG | 0775) : r;
         }},
        {"chown succeeds and changes nothing",
         [&] {
             std::string r = succeeds(chown(p("f").c_str(), 1, 1));
             return r.empty() ? modeOf(p("f"), S_IFREG | 0775) : r;
         }},
        {"utimensat succeeds and changes nothing",
         [&] {
             // Both access and modification times are set to the same fixed instant; only the
             // mtime is checked.
             struct timespec ts[2] = {{946684800, 0}, {946684800, 0}};
             std::string r = succeeds(utimensat(AT_FDCWD, p("f").c_str(), ts, 0));
             struct stat st;
             if (r.empty() && stat(p("f").c_str(), &st) == 0 && st.st_mtime != before.st_mtime) {
                 r = "mtime changed";
             }
             return r;
         }},
        {"truncate to another size than 0 fails with EOPNOTSUPP",
         [&] {
             std::string r = fails(truncate(p("f").c_str(), 5), EOPNOTSUPP);
             // Besides the errno, the refused truncate must leave all ten bytes in place.
             return r.empty() && readFile(p("f")) != "0123456789" ? "content changed" : r;
         }},
        {"a write before the end fails with EOPNOTSUPP",
         [&] {
             int fd = open(p("f").c_str(), O_WRONLY);
             // Offset 0 of a ten-byte file is before its end. If the open failed, pwrite on -1
             // fails with EBADF, and the row reports that.
             std::string r = fails(static_cast<int>(pwrite(fd, "X", 1, 0)), EOPNOTSUPP);
             close(fd);
             return r;
         }},
        {"truncate to 0 succeeds",
         [&] {
             if (!writeFile(p("t"), "to be emptied")) return std::string("write failed");
             std::string r = succeeds(truncate(p("t").c_str(), 0));
             // An empty read means the truncate emptied the file; anything else means the content
             // was kept.
             return r.empty() && readFile(p("t")) != "" ? "content kept" : r;
         }},
        {"a name holding * is not removed (EPERM)",
         [&] { return fails(unlink(p("a*b").c_str()), EPERM); }},
        {"a name holding * is not renamed (EPERM)",
         [&] { return fails(rename(p("a*b").c_str(), p("c").c_str()), EPERM); }},
        {"a name holding * is not replaced by a rename (EPERM)",
         [&] { return fails(rename(p("axb").c_str(), p("a*b").c_str()), EPERM); }},
        {"a directory holding * is not removed (EPERM)",
         [&] { return fails(rmdir(p("d*").c_str()), EPERM); }},
        {"no file is made inside a directory holding * (EINVAL)",
         [&] {
             // open returns -1 on failure, so its result fits fails like any other call.
             return fails(open(p("d*/f").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), EINVAL);
         }},
        {"names holding * and their siblings stay",
         [&] {
             return readFile(p("a*b")) == "star" && readFile(p("axb")) == "sibling"
                        ? ""
                        : "content changed";
         }},
        {"a name of 256 bytes fails with ENAMETOOLONG",
         [&] {
             // One byte above the 255-byte name limit that statfs reports in a later row.
             return fails(open(p(std::string(256, 'n')).c_str(), O_WRONLY | O_CREAT, 0644),
                          ENAMETOOLONG);
         }},
        {"a path whose key exceeds 1023 bytes fails with ENAMETOOLONG",
         [&] {
             // "EachStatementHolds/" is 19 bytes; four directories of 200 bytes add 804.
             std::string dir = p("");
             // The key is now 19 + 804 = 823 bytes; a last name of 201 bytes makes it 1024, over
             // the limit, while 200 makes it 1023, which must still succeed.
             for (int i = 0; i < 4; ++i) {
                 dir += std::string(200, 'd') + "/";
                 if (mkdir(dir.c_str(), 0755) != 0) return std::string("mkdir failed");
             }
             std::string r =
                 fails(mkdir((dir + std::string(201, 'k')).c_str(), 0755), ENAMETOOLONG);
             return r.empty() ? succeeds(mkdir((dir + std::string(200, 'k')).c_str(), 0755)) : r;
         }},
        {"an object of a longer name stored by another client stays reachable",
         [&] {
             const std::string name(300, 'o');
             // Three hundred bytes is over the 255 the mount accepts for names it creates, yet the
             // object must still be readable through it and appear in the listing.
             if (!storePut("EachStatementHolds/" + name, "long")) return std::string("put failed");
             return std::string(readFile(p(name)) == "long" ? "" : "not read");
         }},
        {"statfs reports names of 255 bytes",
         [&] {
             // pathconf takes the name limit from what the filesystem reports.
             long max = pathconf(p("").c_str(), _PC_NAME_MAX);
             return max == 255 ? "" : "NAME_MAX " + std::to_string(max);
         }},
        {"statfs reports 2^51 - 1 free 4 KiB blocks and 1000 inodes, 500 free, everywhere",
         [&] {
             for (const std::string& d : {mount->point(), bucket(), p("")}) {
                 struct statvfs st;
                 if (statvfs(d.c_str(), &st) != 0) return d + ": statvfs failed";
                 // (1ULL << 51) - 1 blocks of 4096 bytes, all of them available; every directory
                 // must give the same figures.
                 if (st.f_frsize != 4096 || st.f_blocks != (1ULL << 51) - 1 ||
                     st.f_bavail != st.f_blocks || st.f_files != 1000 || st.f_ffree != 500) {
                     return d + ": other figures";
                 }
             }
             return std::string();
         }},
        {"a file the store keeps no owner or mode of shows 99:99 and 0775",
         [&] { return modeOf(p("theirs"), S_IFREG | 0775); }},
        {"a directory made through the mount shows 99:99 and 0775",
         [&] { return modeOf(p("dir"), S_IFDIR | 0775); }},
        {"a file being written shows 99:99 and 0666",
         [&] {
             // Opened with 0600, yet while the file is still open it must show 0666, so the check
             // comes before the close.
             int fd = open(p("w").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
             if (fd < 0) return std::string("open failed");
             std::string r = modeOf(p("w"), S_IFREG | 0666);
             close(fd);
             return r;
         }},
        {"the mount's root and bucket directories show 99:99, 0755, 2 links, the mount's start",
         [&] {
             // The mount's root, the bucket holding the test directory, and the second bucket.
             for (const std::string& d : {mount->point(), bucket(), mount->path("other")}) {
                 std::string r = modeOf(d, S_IFDIR | 0755);
                 struct stat st;
                 // The return value is not checked here because a failed stat already made r
                 // non-empty in modeOf, and every later use of st is guarded by r.empty().
                 stat(d.c_str(), &st);
                 if (r.empty() && st.st_nlink != 2) r = "link count " + std::to_string(st.st_nlink);
                 // The mtime must fall between the suite's start and now, to the second.
                 if (r.empty() && (st.st_mtime < mountedAfter || st.st_mtime > time(nullptr))) {
                     r = "time " + std::to_string(st.st_mtime);
                 }
                 if (!r.empty()) return d + ": " + r;
             }
             return std::string();
         }},
    };
    // EXPECT lets every row run even after one fails, and the message names the statement that did
    // not hold.
    for (const auto& row : rows) {
        EXPECT_EQ(row.check(), "") << row.statement;
    }
    // Only names that rows actually created: the refused link, fifo, socket, device, rename target
    // and 256-byte name are absent, while the 200-byte directory and the 300-byte object remain.
    EXPECT_EQ(listDir(p("")),
              (std::set<std::string>{".", "..", "f", "a*b", "axb", "d*", "dir", "theirs", "t", "w",
                                     std::string(200, 'd'), std::string(300, 'o')}));
}

}  // namespace
