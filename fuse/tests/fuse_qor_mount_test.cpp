// The daemon mounted over the local Qor store: file operations through the kernel, checked
// against what was written and against the store.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <random>
#include <set>
#include <string>

#include "fuse/tests/mount_fixture.h"
#include "testing/qor_store/qor_store_controls.h"
#include "testing/qor_store/qor_store_server.h"

namespace {

using kestrun::fusetest::listDir;
using kestrun::fusetest::MountedDaemon;
using kestrun::fusetest::mountSkipReason;

std::string pattern(size_t n, uint32_t seed) {
    std::string out(n, '\0');
    std::mt19937 gen(seed);
    for (auto& c : out) c = static_cast<char>(gen());
    return out;
}

bool writeFile(const std::string& path, const std::string& data, int flags = O_CREAT | O_TRUNC) {
    int fd = open(path.c_str(), O_WRONLY | flags, 0644);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < data.size()) {
        // Uneven pieces, so that requests cross the 1 MiB pieces of the writer.
        size_t n = std::min<size_t>(data.size() - done, 300000);
        ssize_t w = write(fd, data.data() + done, n);
        if (w <= 0) {
            close(fd);
            return false;
        }
        done += w;
    }
    return close(fd) == 0;
}

std::string readFile(const std::string& path, size_t chunk = 131072) {
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return "<open failed: " + std::string(strerror(errno)) + ">";
    std::string out;
    std::string buf(chunk, '\0');
    ssize_t n;
    while ((n = read(fd, buf.data(), buf.size())) > 0) out.append(buf.data(), n);
    close(fd);
    return out;
}

class FuseQorMount : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (!mountSkipReason().empty()) return;
        dir = new std::string(std::filesystem::temp_directory_path() /
                              ("kestrun-qor-mount-" + std::to_string(getpid())));
        std::filesystem::create_directories(*dir + "/root");
        kestrun::testing::QorStoreServerOptions options;
        options.root = *dir + "/root";
        server = new kestrun::testing::QorStoreServer(options);
        server->credentials().Put({"DEMOKEY", "demosecret", "", 0});
        std::string error;
        if (!server->Start(&error)) {
            ADD_FAILURE() << error;
            return;
        }
        std::string passwd = *dir + "/passwd-qorfs";
        {
            int fd = open(passwd.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            std::string text = "demo:DEMOKEY:demosecret\nother:DEMOKEY:demosecret\n";
            (void)!write(fd, text.data(), text.size());
            close(fd);
        }
        endpoint = new std::string("127.0.0.1:" + std::to_string(server->port()));
        mount = new MountedDaemon("bucket=demo,endpoint=" + *endpoint,
                                  {"KESTRUN_QORFS_PASSWD_FILE=" + passwd});
    }

    static void TearDownTestSuite() {
        delete mount;
        mount = nullptr;
        delete server;
        server = nullptr;
        if (dir) std::filesystem::remove_all(*dir);
        delete dir;
        delete endpoint;
        dir = endpoint = nullptr;
    }

    void SetUp() override {
        if (auto why = mountSkipReason(); !why.empty()) GTEST_SKIP() << why;
        ASSERT_TRUE(mount && mount->mounted()) << (mount ? mount->log() : "");
    }

    // A path in the command-line bucket, in a directory of the running test.
    static std::string bucket() { return mount->path("demo." + *endpoint); }
    std::string p(const std::string& rel) {
        std::string d =
            bucket() + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        mkdir(d.c_str(), 0755);
        return d + "/" + rel;
    }

    static std::string* dir;
    static std::string* endpoint;
    static kestrun::testing::QorStoreServer* server;
    static MountedDaemon* mount;
};

std::string* FuseQorMount::dir = nullptr;
std::string* FuseQorMount::endpoint = nullptr;
kestrun::testing::QorStoreServer* FuseQorMount::server = nullptr;
MountedDaemon* FuseQorMount::mount = nullptr;

TEST_F(FuseQorMount, RootListsBothBuckets) {
    auto names = listDir(mount->point());
    EXPECT_TRUE(names.count("demo." + *endpoint)) << mount->log();
    EXPECT_TRUE(names.count("other"));
    EXPECT_TRUE(names.count("."));
}

TEST_F(FuseQorMount, CopyInAndOutAcrossMebibyteBoundaries) {
    const size_t MiB = 1 << 20;
    const size_t sizes[] = {0, 1, MiB - 1, MiB, MiB + 1, 3 * MiB + 5};
    for (size_t size : sizes) {
        std::string data = pattern(size, static_cast<uint32_t>(size));
        std::string file = p("f" + std::to_string(size));
        ASSERT_TRUE(writeFile(file, data)) << size << " " << strerror(errno);
        struct stat st;
        ASSERT_EQ(stat(file.c_str(), &st), 0) << size;
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(static_cast<size_t>(st.st_size), size);
        EXPECT_TRUE(readFile(file) == data) << size;
        // Reads of other sizes, crossing the 1 MiB chunks of the reader differently.
        EXPECT_TRUE(readFile(file, 1000003) == data) << size;
    }
    auto names = listDir(p(""));
    for (size_t size : sizes) EXPECT_TRUE(names.count("f" + std::to_string(size))) << size;
}

std::string preadAll(int fd, int64_t offset, size_t size) {
    std::string out(size, '\0');
    size_t done = 0;
    while (done < size) {
        ssize_t n = pread(fd, out.data() + done, size - done, offset + static_cast<int64_t>(done));
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    out.resize(done);
    return out;
}

TEST_F(FuseQorMount, RandomAndInterleavedReadsMatchByteForByte) {
    const int64_t MiB = 1 << 20;
    // Beyond one 8 MiB blocklet of the store's reader, with a short last chunk.
    const std::string data = pattern(9 * MiB + 4321, 99);
    const std::string file = p("big");
    ASSERT_TRUE(writeFile(file, data));
    int fd = open(file.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    struct Range {
        int64_t offset;
        size_t size;
    } ranges[] = {{MiB - 1, 2},           {8 * MiB - 10, 20},
                  {9 * MiB, 4321},        {9 * MiB + 4320, 10},
                  {3 * MiB + 7, 2 * MiB}, {0, 1},
                  {5 * MiB, 1},           {MiB, MiB}};
    for (const auto& r : ranges) {
        const size_t want = std::min<size_t>(r.size, data.size() - static_cast<size_t>(r.offset));
        EXPECT_TRUE(preadAll(fd, r.offset, r.size) == data.substr(r.offset, want))
            << r.offset << "+" << r.size;
    }
    std::mt19937 gen(5);
    for (int i = 0; i < 40; ++i) {
        const int64_t at = gen() % data.size();
        const size_t len = 1 + gen() % (3 * MiB);
        const size_t want = std::min<size_t>(len, data.size() - static_cast<size_t>(at));
        ASSERT_TRUE(preadAll(fd, at, len) == data.substr(at, want)) << at << "+" << len;
    }
    // Backwards through the file, and two handles taking turns.
    for (int64_t at = 9 * MiB; at >= 0; at -= MiB) {
        ASSERT_TRUE(preadAll(fd, at, MiB) == data.substr(at, MiB)) << at;
    }
    int other = open(file.c_str(), O_RDONLY);
    ASSERT_GE(other, 0);
    for (int64_t at = 0; at < static_cast<int64_t>(data.size()); at += 700000) {
        ASSERT_TRUE(preadAll(at % 2 ? fd : other, at, 700000) == data.substr(at, 700000)) << at;
    }
    close(other);
    close(fd);
}

TEST_F(FuseQorMount, ReadAfterOverwriteSeesTheNewBytes) {
    const size_t size = 3 * (1 << 20) + 1;
    const std::string file = p("changing");
    const std::string first = pattern(size, 1), second = pattern(size, 2);
    ASSERT_TRUE(writeFile(file, first));
    int fd = open(file.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(preadAll(fd, 0, size) == first);
    ASSERT_TRUE(writeFile(file, second));
    // A new open reads the new file; so does the handle opened before, once the kernel's own
    // page cache of it is dropped.
    EXPECT_TRUE(readFile(file) == second);
    ASSERT_EQ(posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
    EXPECT_TRUE(preadAll(fd, 0, size) == second);
    close(fd);
    const std::string shorter = pattern(size / 2, 3);
    ASSERT_TRUE(writeFile(file, shorter));
    EXPECT_TRUE(readFile(file) == shorter);
}

TEST_F(FuseQorMount, FailedFetchFailsTheReadThatNeedsItOnly) {
    const int64_t MiB = 1 << 20;
    const std::string data = pattern(20 * MiB, 7);
    const std::string file = p("faulty");
    ASSERT_TRUE(writeFile(file, data));
    int fd = open(file.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(preadAll(fd, 0, MiB) == data.substr(0, MiB));
    kestrun::testing::FaultRule rule;
    rule.method = "GET";
    rule.key_prefix = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
    rule.status = 403;
    rule.error_code = "AccessDenied";
    rule.times = 1000;
    server->controls().Inject(rule);
    char buf[4096];
    errno = 0;
    EXPECT_EQ(pread(fd, buf, sizeof(buf), 16 * MiB), -1);
    EXPECT_TRUE(errno == EIO || errno == EACCES) << strerror(errno);
    server->controls().ClearFaults();
    // Nothing of the failure is kept: the same read now succeeds, and so do its neighbours.
    EXPECT_TRUE(preadAll(fd, 16 * MiB, 2 * MiB) == data.substr(16 * MiB, 2 * MiB));
    EXPECT_TRUE(preadAll(fd, MiB, MiB) == data.substr(MiB, MiB));
    close(fd);
}

TEST_F(FuseQorMount, KernelReadaheadOfTheMountIsRaised) {
    struct stat st;
    ASSERT_EQ(stat(mount->point().c_str(), &st), 0);
    const std::string knob = "/sys/class/bdi/" + std::to_string(major(st.st_dev)) + ":" +
                             std::to_string(minor(st.st_dev)) + "/read_ahead_kb";
    if (access(knob.c_str(), W_OK) != 0) GTEST_SKIP() << knob << " cannot be written here";
    std::string value;
    for (int i = 0; i < 100; ++i) {
        value = readFile(knob);
        if (value == "4096\n") break;
        usleep(20000);
    }
    EXPECT_EQ(value, "4096\n");
}

TEST_F(FuseQorMount, OverwriteAndAppend) {
    std::string file = p("log.txt");
    ASSERT_TRUE(writeFile(file, "first version, long\n"));
    ASSERT_TRUE(writeFile(file, "second\n"));  // what the shell's ">" does
    EXPECT_EQ(readFile(file), "second\n");
    // Appending to an empty file writes it; to a non-empty one is refused, content intact.
    std::string empty = p("empty");
    ASSERT_TRUE(writeFile(empty, ""));
    ASSERT_TRUE(writeFile(empty, "appended\n", O_APPEND));
    EXPECT_EQ(readFile(empty), "appended\n");
    errno = 0;
    EXPECT_FALSE(writeFile(file, "more\n", O_APPEND));  // ">>"
    EXPECT_EQ(errno, EOPNOTSUPP);
    EXPECT_EQ(readFile(file), "second\n");

    // A write-only open without O_TRUNC never writes over the start of the file.
    EXPECT_EQ(open(file.c_str(), O_WRONLY), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);
    EXPECT_EQ(readFile(file), "second\n");
}

TEST_F(FuseQorMount, RenameRemoveAndDirectories) {
    std::string a = p("a"), b = p("b"), c = p("c");
    ASSERT_TRUE(writeFile(a, "alpha"));
    ASSERT_TRUE(writeFile(b, "beta"));
    // RENAME_NOREPLACE refuses an existing destination and changes nothing.
    EXPECT_EQ(renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_NOREPLACE), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(readFile(b), "beta");
    // A plain rename replaces the destination.
    ASSERT_EQ(rename(a.c_str(), b.c_str()), 0) << strerror(errno);
    EXPECT_EQ(readFile(b), "alpha");
    struct stat st;
    EXPECT_EQ(stat(a.c_str(), &st), -1);
    EXPECT_EQ(errno, ENOENT);
    ASSERT_EQ(rename(b.c_str(), c.c_str()), 0);
    EXPECT_EQ(readFile(c), "alpha");

    std::string d = p("dir");
    ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    EXPECT_EQ(mkdir(d.c_str(), 0755), -1);
    EXPECT_EQ(errno, EEXIST);
    ASSERT_TRUE(writeFile(d + "/inner", "x"));
    EXPECT_EQ(rmdir(d.c_str()), -1);
    ASSERT_EQ(unlink((d + "/inner").c_str()), 0);
    EXPECT_EQ(rmdir(d.c_str()), 0) << strerror(errno);
    EXPECT_EQ(stat(d.c_str(), &st), -1);
    ASSERT_EQ(unlink(c.c_str()), 0);
    EXPECT_EQ(listDir(p("")), (std::set<std::string>{".", ".."}));
}

TEST_F(FuseQorMount, ErrnoOfRefusedOperations) {
    struct stat st;
    EXPECT_EQ(open(p("missing").c_str(), O_RDONLY), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(stat(p("missing").c_str(), &st), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(mkfifo(p("fifo").c_str(), 0644), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);
    EXPECT_EQ(symlink("target", p("link").c_str()), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);
    std::string f = p("f");
    ASSERT_TRUE(writeFile(f, "x"));
    // Buckets are separate stores.
    std::string other = mount->path("other/moved");
    EXPECT_EQ(rename(f.c_str(), other.c_str()), -1);
    EXPECT_EQ(errno, EXDEV);
    EXPECT_EQ(readFile(f), "x");
    // The first level belongs to the mount.
    EXPECT_EQ(mkdir(mount->path("newbucket").c_str(), 0755), -1);
    EXPECT_EQ(errno, EACCES);
}

TEST_F(FuseQorMount, OddFileNames) {
    const char* names[] = {"?", "#", "%", "@", "100%#@?", "a%20b", "ünïcødé✓"};
    for (const char* name : names) {
        ASSERT_TRUE(writeFile(p(name), std::string("content of ") + name)) << name;
    }
    auto listed = listDir(p(""));
    for (const char* name : names) {
        EXPECT_TRUE(listed.count(name)) << "[" << name << "]";
        EXPECT_EQ(readFile(p(name)), std::string("content of ") + name);
    }
    // A name of blanks only would be stored under another key while reported written: refused.
    ASSERT_TRUE(writeFile(p("keep"), "kept"));
    for (const char* name : {" ", "  "}) {
        errno = 0;
        EXPECT_EQ(::open(p(name).c_str(), O_CREAT | O_WRONLY, 0644), -1) << "[" << name << "]";
        EXPECT_EQ(errno, EINVAL) << "[" << name << "]";
        EXPECT_EQ(::mkdir(p(name).c_str(), 0755), -1);
        EXPECT_EQ(::rename(p("keep").c_str(), p(name).c_str()), -1);
    }
    EXPECT_EQ(readFile(p("keep")), "kept");
}

TEST_F(FuseQorMount, SecondBucketAndUnmountLeavesNoProcess) {
    std::string f = mount->path("other/in-other");
    ASSERT_TRUE(writeFile(f, "other bucket")) << strerror(errno);
    EXPECT_EQ(readFile(f), "other bucket");
    ASSERT_EQ(unlink(f.c_str()), 0);

    MountedDaemon second("bucket=demo,endpoint=" + *endpoint,
                         {"KESTRUN_QORFS_PASSWD_FILE=" + *dir + "/passwd-qorfs"});
    ASSERT_TRUE(second.mounted()) << second.log();
    EXPECT_TRUE(listDir(second.point()).count("other"));
    EXPECT_TRUE(second.unmount());
    EXPECT_TRUE(WIFEXITED(second.exitStatus()));
    EXPECT_EQ(WEXITSTATUS(second.exitStatus()), 0);
}

}  // namespace
