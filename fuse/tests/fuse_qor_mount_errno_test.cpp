// The daemon mounted over the local Qor store: the errno of each refused operation, checked
// together with what the store holds afterwards and with the requests the mount sent.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <functional>
#include <set>
#include <string>

#include "fuse/tests/qor_mount_fixture.h"

namespace {

using kestrun::fusetest::listDir;
using kestrun::fusetest::MountedDaemon;
using kestrun::fusetest::mountSkipReason;
using kestrun::fusetest::readFile;
using kestrun::fusetest::writeFile;

// Helpers that compare the store and its request journal before and after a call on the mount.
// Each test works below its own key prefix, so one test's objects don't show in another's
// listings.
class FuseQorErrno : public kestrun::fusetest::QorMountFixture {
  protected:
    // The running test's directory as a key prefix of the store ("Test/").
    static std::string testKey(const std::string& rel = "") {
        // For example, testKey("a0") in RenameTable gives "RenameTable/a0".
        return std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "/" +
               rel;
    }

    // Every key the store holds below the prefix.
    static std::set<std::string> storeKeys(const std::string& prefix) {
        // Lists bucket "demo" page by page, following next_marker while the result is truncated. A
        // failed page returns the single entry "<list failed>", so comparisons fail instead of
        // passing on an empty set.
        std::set<std::string> keys;
        kestrun::testing::ListRequest req;
        req.prefix = prefix;
        for (;;) {
            kestrun::testing::ListResult out;
            if (!server->store().List("demo", req, &out).ok()) return {"<list failed>"};
            for (const auto& o : out.objects) keys.insert(o.key);
            if (!out.truncated) return keys;
            req.marker = out.next_marker;
        }
    }

    // Whether a request that deletes, copies or writes reached the store since the journal was
    // cleared.
    static std::string changingRequests() {
        // Collects entries as "METHOD key; ", so an empty result means that only reads were sent.
        std::string seen;
        for (const auto& e : server->controls().Journal()) {
            if (e.method != "GET" && e.method != "HEAD") seen += e.method + " " + e.key + "; ";
        }
        return seen;
    }

    // errno of a call that returns -1 on failure, 0 when it succeeded.
    static int errnoOf(int rc) { return rc == 0 ? 0 : errno; }
};

// Each case gets fresh names (a0/b0, a1/b1, and so on) so that cases don't see each other. A
// refused rename must send no changing request and leave the keys as they were; the allowed one
// must move the contents and leave nothing under the old name.
TEST_F(FuseQorErrno, RenameTable) {
    enum Kind { kNone, kEmptyDir, kFullDir, kDirWithSubdir, kFile, kDirBeingWritten };
    struct Case {
        const char* name;
        Kind src;
        Kind dst;
        int err;
    };
    const Case cases[] = {
        {"dir onto a dir holding a file", kEmptyDir, kFullDir, ENOTEMPTY},
        {"dir onto a dir holding a directory", kFullDir, kDirWithSubdir, ENOTEMPTY},
        {"dir onto a dir whose file is being written", kEmptyDir, kDirBeingWritten, ENOTEMPTY},
        {"dir onto an empty dir", kFullDir, kEmptyDir, 0},
        {"file onto a dir", kFile, kEmptyDir, EISDIR},
        {"dir onto a file", kEmptyDir, kFile, ENOTDIR},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string a = "a" + std::to_string(n), b = "b" + std::to_string(n);
        ++n;
        // Stays -1 unless kDirBeingWritten opened a file. That file is held open across the
        // rename, so the target is non-empty only through a write that hasn't been closed yet.
        int writing = -1;
        // An ASSERT inside the lambda returns only from the lambda, so a failed setup marks the
        // test failed while the case still runs.
        auto make = [&](const std::string& name, Kind kind) {
            const std::string path = p(name);
            switch (kind) {
                case kNone:
                    break;
                case kEmptyDir:
                    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
                    break;
                case kFullDir:
                    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
                    ASSERT_TRUE(writeFile(path + "/keep", "kept"));
                    break;
                case kDirWithSubdir:
                    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
                    ASSERT_EQ(mkdir((path + "/sub").c_str(), 0755), 0);
                    break;
                case kFile:
                    ASSERT_TRUE(writeFile(path, "file"));
                    break;
                case kDirBeingWritten:
                    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
                    writing = open((path + "/new").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                    ASSERT_GE(writing, 0);
                    ASSERT_EQ(write(writing, "new", 3), 3);
                    break;
            }
        };
        make(a, c.src);
        make(b, c.dst);
        // The snapshot is taken before clearing the journal, so the List requests it makes don't
        // show in changingRequests.
        const std::set<std::string> before = storeKeys(testKey());
        server->controls().ClearJournal();
        EXPECT_EQ(errnoOf(rename(p(a).c_str(), p(b).c_str())), c.err) << strerror(errno);
        if (c.err != 0) {
            // Refused before anything was moved or deleted.
            EXPECT_EQ(changingRequests(), "");
            EXPECT_EQ(storeKeys(testKey()), before);
        } else {
            struct stat st;
            EXPECT_EQ(stat(p(a).c_str(), &st), -1);
            EXPECT_EQ(readFile(p(b + "/keep")), "kept");
            EXPECT_EQ(storeObject(testKey(b + "/keep")), "kept");
            EXPECT_EQ(storeKeys(testKey(a)), std::set<std::string>{});
        }
        // Closing the held file commits it, and only then must its content be in the store.
        if (writing >= 0) {
            EXPECT_EQ(close(writing), 0);
            EXPECT_EQ(storeObject(testKey(b + "/new")), "new");
        }
    }
    // What mv -T does with a directory onto a non-empty one.
    ASSERT_EQ(mkdir(p("C").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(p("D").c_str(), 0755), 0);
    ASSERT_TRUE(writeFile(p("D/keep"), "kept"));
    const std::string mv = "mv -T '" + p("C") + "' '" + p("D") + "' 2>/dev/null";
    EXPECT_NE(system(mv.c_str()), 0);
    EXPECT_EQ(readFile(p("D/keep")), "kept");
    EXPECT_TRUE(listDir(p("")).count("C"));
}

// rmdir on a directory holding a file, a subdirectory, or a file still open for writing must give
// ENOTEMPTY without sending any changing request. Once the file is unlinked, rmdir succeeds.
TEST_F(FuseQorErrno, RemovingNonEmptyDirectories) {
    ASSERT_EQ(mkdir(p("withfile").c_str(), 0755), 0);
    ASSERT_TRUE(writeFile(p("withfile/f"), "f"));
    ASSERT_EQ(mkdir(p("withdir").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(p("withdir/sub").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(p("writing").c_str(), 0755), 0);
    int fd = open(p("writing/new").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "new", 3), 3);
    for (const char* dir : {"withfile", "withdir", "writing"}) {
        SCOPED_TRACE(dir);
        server->controls().ClearJournal();
        EXPECT_EQ(errnoOf(rmdir(p(dir).c_str())), ENOTEMPTY) << strerror(errno);
        EXPECT_EQ(changingRequests(), "");
    }
    EXPECT_EQ(close(fd), 0);
    EXPECT_EQ(storeObject(testKey("writing/new")), "new");
    EXPECT_EQ(storeObject(testKey("withfile/f")), "f");
    // A directory is stored as a key ending in "/", here
    // "RemovingNonEmptyDirectories/withdir/sub/".
    EXPECT_EQ(storeKeys(testKey("withdir/")).count(testKey("withdir/sub/")), 1u);
    ASSERT_EQ(unlink(p("withfile/f").c_str()), 0);
    EXPECT_EQ(rmdir(p("withfile").c_str()), 0) << strerror(errno);
}

// A new file whose commit the store refuses: the open or the close fails, and afterwards nothing
// claims the file exists, neither the mount nor the store.
TEST_F(FuseQorErrno, CreatingAFileTheStoreRefuses) {
    struct Case {
        const char* name;
        const char* method;  // "" for every request
        int status;
        const char* code;
    };
    // Three faults times three ways gives nine files, f0 to f8, each with its own fault rule.
    const Case cases[] = {
        {"key refused", "PUT", 403, "AccessDenied"},
        {"bucket missing", "PUT", 404, "NoSuchBucket"},
        {"every request refused", "", 403, "AccessDenied"},
    };
    // Empty files are what a create without writes leaves; "written" writes a few bytes.
    const char* const ways[] = {"touch", "open-close", "written"};
    int n = 0;
    for (const auto& c : cases) {
        for (const char* way : ways) {
            SCOPED_TRACE(std::string(c.name) + ", " + way);
            const std::string name = "f" + std::to_string(n++);
            kestrun::testing::FaultRule rule;
            rule.method = c.method;
            // The rule matches only keys under this file's name, so the listings and stats of the
            // checks below aren't refused.
            rule.key_prefix = testKey(name);
            rule.status = c.status;
            rule.error_code = c.code;
            rule.times = 1000;
            server->controls().Inject(rule);
            bool failed;
            if (std::string(way) == "touch") {
                const std::string cmd = "touch '" + p(name) + "' 2>/dev/null";
                failed = system(cmd.c_str()) != 0;
            } else {
                int fd = open(p(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                failed = fd < 0;
                if (fd >= 0) {
                    if (std::string(way) == "written") { EXPECT_EQ(write(fd, "abc", 3), 3); }
                    failed = close(fd) != 0;
                }
            }
            // Faults are cleared before checking, so that stat, the listing and storeObject see
            // the real state.
            server->controls().ClearFaults();
            EXPECT_TRUE(failed);
            struct stat st;
            // Mount, listing and store must all agree that the file doesn't exist.
            EXPECT_EQ(stat(p(name).c_str(), &st), -1);
            EXPECT_EQ(errno, ENOENT);
            EXPECT_EQ(listDir(p("")).count(name), 0u);
            EXPECT_EQ(storeObject(testKey(name)), "<missing>");
        }
    }
    // Without a fault an empty file is made; the shell's redirections, which close a duplicate
    // of the new file before writing, leave what was written after.
    ASSERT_EQ(system(("touch '" + p("ok") + "'").c_str()), 0);
    EXPECT_EQ(storeObject(testKey("ok")), "");
    ASSERT_EQ(system(("echo written > '" + p("shell") + "'").c_str()), 0);
    EXPECT_EQ(readFile(p("shell")), "written\n");
    EXPECT_EQ(storeObject(testKey("shell")), "written\n");
    // Descriptor 3 creates the file, 4 duplicates it and 3 is closed before anything is written
    // through 4; the store must still end up with "again\n", replacing the earlier "written\n".
    ASSERT_EQ(system(("exec 3>'" + p("shell") + "'; exec 4>&3; exec 3>&-; echo again >&4").c_str()),
              0);
    EXPECT_EQ(storeObject(testKey("shell")), "again\n");
}

// The mount root, the bucket, another name, the test directory and a subdirectory must all report
// the same numbers: 255-byte names, 4096-byte blocks, more than 2^40 blocks all free, and 1000
// files of which 500 are free.
TEST_F(FuseQorErrno, StatfsIsTheSameEverywhere) {
    const std::string dirs[] = {mount->point(), bucket(), mount->path("other"), p(""), p("sub")};
    ASSERT_EQ(mkdir(p("sub").c_str(), 0755), 0);
    for (const auto& dir : dirs) {
        SCOPED_TRACE(dir);
        struct statvfs st;
        ASSERT_EQ(statvfs(dir.c_str(), &st), 0) << strerror(errno);
        EXPECT_EQ(st.f_namemax, 255u);
        EXPECT_EQ(pathconf(dir.c_str(), _PC_NAME_MAX), 255);
        EXPECT_EQ(st.f_bsize, 4096u);
        EXPECT_EQ(st.f_frsize, 4096u);
        EXPECT_GT(st.f_blocks, 1ULL << 40);
        EXPECT_EQ(st.f_bfree, st.f_blocks);
        EXPECT_EQ(st.f_bavail, st.f_blocks);
        EXPECT_EQ(st.f_files, 1000u);
        EXPECT_EQ(st.f_ffree, 500u);
    }
    // df reports a size.
    const std::string df = "df -k '" + mount->point() + "' | awk 'NR==2 {exit ($2 > 0) ? 0 : 1}'";
    EXPECT_EQ(system(df.c_str()), 0);
}

TEST_F(FuseQorErrno, LongNames) {
    // The test's key prefix is "LongNames/": 10 bytes.
    const std::string n255(255, 'n'), n256(256, 'n');
    // Directories of 250, 250, 250 and 100 bytes: their key is 10 + 3 * 251 + 101 = 864 bytes
    // with its "/".
    std::string deep = p("");
    for (size_t len : {250, 250, 250, 100}) {
        // A slash is added only when deep doesn't already end with one.
        deep += (deep.back() == '/' ? "" : "/") + std::string(len, 'd');
        ASSERT_EQ(mkdir(deep.c_str(), 0755), 0) << strerror(errno);
    }
    // Keeps just the part below the test directory, so cases can build both mount paths and keys
    // from it.
    deep = deep.substr(p("").size());
    // A path's key leaves room for the "/" of a directory: 1023 bytes at most.
    const std::string fits(1023 - 864, 'f');
    const std::string over(1024 - 864, 'f');
    const std::string dirFits(1023 - 864, 'g');
    const std::string dirOver(1024 - 864, 'g');
    ASSERT_TRUE(writeFile(p("short"), "short"));
    struct Case {
        const char* name;
        std::function<int()> call;
        int err;
        std::string path;  // what must (not) exist afterwards
    };
    const Case cases[] = {
        {"create, 255-byte name", [&] { return writeFile(p(n255), "x") ? 0 : -1; }, 0, n255},
        {"create, 256-byte name",
         [&] { return open(p(n256).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644); }, ENAMETOOLONG,
         n256},
        {"stat, 256-byte name",
         [&] {
             struct stat st;
             return stat(p(n256).c_str(), &st);
         },
         ENAMETOOLONG, n256},
        {"mkdir, 256-byte name", [&] { return mkdir(p(n256).c_str(), 0755); }, ENAMETOOLONG, n256},
        {"rename to a 256-byte name", [&] { return rename(p("short").c_str(), p(n256).c_str()); },
         ENAMETOOLONG, n256},
        {"create, key of 1023 bytes", [&] { return writeFile(p(deep + "/" + fits), "x") ? 0 : -1; },
         0, deep + "/" + fits},
        {"create, key of 1024 bytes",
         [&] { return open(p(deep + "/" + over).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644); },
         ENAMETOOLONG, deep + "/" + over},
        {"mkdir, key of 1024 bytes with its \"/\"",
         [&] { return mkdir(p(deep + "/" + dirFits).c_str(), 0755); }, 0,
         deep + "/" + dirFits + "/"},
        {"mkdir, key of 1025 bytes with its \"/\"",
         [&] { return mkdir(p(deep + "/" + dirOver).c_str(), 0755); }, ENAMETOOLONG,
         deep + "/" + dirOver},
        {"rename to a key of 1024 bytes",
         [&] { return rename(p("short").c_str(), p(deep + "/" + over).c_str()); }, ENAMETOOLONG,
         deep + "/" + over},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server->controls().ClearJournal();
        int rc = c.call();
        // On success rc is 0 or a descriptor, so errno is read only when rc is negative.
        EXPECT_EQ(rc < 0 ? errno : 0, c.err) << strerror(errno);
        // Closes a descriptor that an open meant to fail returned anyway.
        if (rc >= 0 && c.err != 0) close(rc);
        if (c.err == ENAMETOOLONG) {
            EXPECT_EQ(changingRequests(), "");
            EXPECT_EQ(storeKeys(testKey(c.path)), std::set<std::string>{});
        } else {
            kestrun::testing::ObjectMeta meta;
            // Head finds the created object; a directory's expected path ends in "/" to match its
            // key.
            EXPECT_TRUE(server->store().Head("demo", testKey(c.path), &meta).ok());
        }
    }
    EXPECT_EQ(readFile(p("short")), "short");
    // An object of a longer name that another client stored stays reachable.
    const std::string n300(300, 'o');
    // Stored straight into the store, a 300-byte name is still readable and listed: the 255-byte
    // limit applies only to names created through the mount.
    ASSERT_TRUE(storePut(testKey(n300), "theirs"));
    EXPECT_EQ(readFile(p(n300)), "theirs");
    EXPECT_TRUE(listDir(p("")).count(n300));
}

// The store stops answering while mounted: creating a file fails instead of reporting a file
// that never reaches the store, and its status is a failure, not "no such file" (on which a
// create would go ahead). Slow: each request to the dead store is retried.
TEST(FuseQorDown, CreatingAFileWhileTheStoreIsDownFails) {
    // Runs its own store server so it can stop it while the daemon is still mounted.
    if (auto why = mountSkipReason(); !why.empty()) GTEST_SKIP() << why;
    const std::string dir =
        std::filesystem::temp_directory_path() / ("kestrun-qor-down-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir + "/root");
    kestrun::testing::QorStoreServerOptions options;
    options.root = dir + "/root";
    kestrun::testing::QorStoreServer server(options);
    server.credentials().Put({"DEMOKEY", "demosecret", "", 0});
    std::string error;
    ASSERT_TRUE(server.Start(&error)) << error;
    const std::string passwd = dir + "/passwd-qorfs";
    {
        // Created with mode 0600, since a password file that group or others can read is refused.
        int fd = open(passwd.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const std::string text = "demo:DEMOKEY:demosecret\n";
        ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        close(fd);
    }
    const std::string endpoint = "127.0.0.1:" + std::to_string(server.port());
    {
        MountedDaemon mount("bucket=demo,endpoint=" + endpoint,
                            {"KESTRUN_QORFS_PASSWD_FILE=" + passwd});
        ASSERT_TRUE(mount.mounted()) << mount.log();
        // The bucket directory is named "demo." plus the endpoint, the key that
        // addCommandLineBucket gives the command-line bucket.
        const std::string bucket = mount.path("demo." + endpoint);
        ASSERT_EQ(mkdir((bucket + "/d").c_str(), 0755), 0);
        // Stopped after mkdir, so the directory is known to the mount but no request can reach the
        // store.
        server.Stop();
        const std::string file = bucket + "/d/new";
        int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        EXPECT_EQ(fd, -1);
        // EIO rather than ENOENT, so that the caller doesn't go ahead with a create.
        EXPECT_EQ(errno, EIO);
        if (fd >= 0) close(fd);
        struct stat st;
        EXPECT_EQ(stat(file.c_str(), &st), -1);
        EXPECT_EQ(errno, EIO);
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
