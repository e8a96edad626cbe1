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
#include <ctime>
#include <filesystem>
#include <memory>
#include <random>
#include <set>
#include <string>

#include "fuse/tests/qor_mount_fixture.h"

namespace {

using kestrun::fusetest::listDir;
using kestrun::fusetest::MountedDaemon;
using kestrun::fusetest::pattern;
using kestrun::fusetest::readFile;
using kestrun::fusetest::writeFile;

using FuseQorMount = kestrun::fusetest::QorMountFixture;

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
        std::string file = p('f' + std::to_string(size));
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
    for (size_t size : sizes) EXPECT_TRUE(names.count('f' + std::to_string(size))) << size;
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
    std::string empty = p("empty");
    ASSERT_TRUE(writeFile(empty, ""));
    ASSERT_TRUE(writeFile(empty, "appended\n", O_APPEND));
    EXPECT_EQ(readFile(empty), "appended\n");
    // ">>" twice keeps what was there.
    ASSERT_TRUE(writeFile(file, "more\n", O_CREAT | O_APPEND)) << strerror(errno);
    ASSERT_EQ(system(("printf 'and more\\n' >> '" + file + "'").c_str()), 0);
    EXPECT_EQ(readFile(file), "second\nmore\nand more\n");
    EXPECT_EQ(storeObject("OverwriteAndAppend/log.txt"), "second\nmore\nand more\n");
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 21);

    // A duplicate closed after a write commits the file; later writes go on after it.
    int fd = open(file.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0) << strerror(errno);
    EXPECT_EQ(write(fd, "a", 1), 1);
    EXPECT_EQ(close(dup(fd)), 0);
    EXPECT_EQ(write(fd, "b", 1), 1);
    EXPECT_EQ(close(fd), 0) << strerror(errno);
    EXPECT_EQ(readFile(file), "second\nmore\nand more\nab");
}

// Opening with O_TRUNC writes the file anew whatever the store holds, so the open asks the store
// for no status of its own: a new file costs at most the kernel's lookup. The new file, and one
// written over, hold what was written.
TEST_F(FuseQorMount, TruncatingOpenAsksNoStatus) {
    const std::string key = "TruncatingOpenAsksNoStatus/new";
    auto heads = [&key] {
        int n = 0;
        for (const auto& e : server->controls().Journal()) {
            if (e.method == "HEAD" && e.key == key) ++n;
        }
        return n;
    };
    server->controls().ClearJournal();
    ASSERT_TRUE(writeFile(p("new"), "fresh"));
    EXPECT_LE(heads(), 1) << "the open asked for the status the kernel's lookup had";
    EXPECT_EQ(storeObject(key), "fresh");
    ASSERT_TRUE(storePut("TruncatingOpenAsksNoStatus/old", "stored by another client"));
    ASSERT_TRUE(writeFile(p("old"), "mine"));
    EXPECT_EQ(readFile(p("old")), "mine");
    EXPECT_EQ(storeObject("TruncatingOpenAsksNoStatus/old"), "mine");
    struct stat st;
    ASSERT_EQ(stat(p("old").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 4);
    EXPECT_EQ(listDir(p("")), (std::set<std::string>{".", "..", "new", "old"}));
}

TEST_F(FuseQorMount, AppendAcrossMebibyteBoundaries) {
    std::string file = p("grow");
    std::string local = pattern(1500000, 1);
    ASSERT_TRUE(writeFile(file, local));
    // Pieces that end inside a 1 MiB buffer of the writer and across the 8 MiB parts.
    const size_t pieces[] = {700001, 2 * 1048576 + 3, 1, 9 * 1048576 + 5};
    uint32_t seed = 2;
    for (size_t n : pieces) {
        std::string more = pattern(n, seed++);
        ASSERT_TRUE(writeFile(file, more, O_APPEND)) << n << " " << strerror(errno);
        local += more;
        struct stat st;
        ASSERT_EQ(stat(file.c_str(), &st), 0);
        EXPECT_EQ(static_cast<size_t>(st.st_size), local.size());
        EXPECT_TRUE(readFile(file, 1000003) == local) << "after appending " << n;
    }
    EXPECT_TRUE(storeObject("AppendAcrossMebibyteBoundaries/grow") == local);
}

TEST_F(FuseQorMount, OpenWithoutTruncateWritesAtTheEnd) {
    std::string file = p("f");
    ASSERT_TRUE(writeFile(file, "0123456789"));
    // Write-only, without O_TRUNC: writes at the current end are kept after the content.
    int fd = open(file.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0) << strerror(errno);
    EXPECT_EQ(pwrite(fd, "abc", 3, 10), 3);
    EXPECT_EQ(pwrite(fd, "def", 3, 13), 3);
    ASSERT_EQ(close(fd), 0) << strerror(errno);
    EXPECT_EQ(readFile(file), "0123456789abcdef");
    // Past the end: the gap reads as zeros.
    fd = open(file.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0) << strerror(errno);
    EXPECT_EQ(pwrite(fd, "Z", 1, 18), 1);
    ASSERT_EQ(close(fd), 0) << strerror(errno);
    EXPECT_EQ(readFile(file), std::string("0123456789abcdef\0\0Z", 19));

    // Read-write with O_APPEND: each write goes to the end, whatever the position.
    fd = open(file.c_str(), O_RDWR | O_APPEND);
    ASSERT_GE(fd, 0) << strerror(errno);
    EXPECT_EQ(write(fd, "!", 1), 1);
    EXPECT_EQ(pwrite(fd, "?", 1, 0), 1);
    ASSERT_EQ(close(fd), 0) << strerror(errno);
    const std::string want("0123456789abcdef\0\0Z!?", 21);
    EXPECT_EQ(readFile(file), want);
    EXPECT_EQ(storeObject("OpenWithoutTruncateWritesAtTheEnd/f"), want);
}

TEST_F(FuseQorMount, AFileReplacedWhileAppendingFailsTheClose) {
    std::string file = p("f");
    ASSERT_TRUE(writeFile(file, "mine"));
    int fd = open(file.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0) << strerror(errno);
    EXPECT_EQ(write(fd, "+more", 5), 5);
    ASSERT_TRUE(storePut("AFileReplacedWhileAppendingFailsTheClose/f", "theirs"));
    errno = 0;
    EXPECT_EQ(close(fd), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(storeObject("AFileReplacedWhileAppendingFailsTheClose/f"), "theirs");
    EXPECT_EQ(readFile(file), "theirs");
}

// What a writer sees of the file's size while it writes (fstat, lseek to the end, a listing
// of its directory), and what stat and read show right after the close: the kernel keeps
// attributes for a minute, so a size or time taken during the write must not outlive the commit.
TEST_F(FuseQorMount, SizeDuringAndRightAfterWrites) {
    enum Probe { kNone, kFstat, kSeekEnd, kList };
    struct Case {
        const char* name;
        const char* before;  // content written and read (so cached) first; null: no file
        int flags;
        Probe probe;
    };
    const Case cases[] = {
        {"new file, fstat", nullptr, O_WRONLY | O_CREAT | O_TRUNC, kFstat},
        {"new file, seek to the end", nullptr, O_WRONLY | O_CREAT | O_TRUNC, kSeekEnd},
        {"new file, listing", nullptr, O_WRONLY | O_CREAT | O_TRUNC, kList},
        {"> over a file read before", "0123456789", O_WRONLY | O_CREAT | O_TRUNC, kNone},
        {"> over a file read before, fstat", "0123456789", O_WRONLY | O_CREAT | O_TRUNC, kFstat},
        {">> after a read", "0123456789", O_WRONLY | O_CREAT | O_APPEND, kNone},
        {"O_APPEND, fstat", "0123456789", O_WRONLY | O_APPEND, kFstat},
        {"O_APPEND, seek to the end", "0123456789", O_WRONLY | O_APPEND, kSeekEnd},
        {"O_APPEND, listing", "0123456789", O_WRONLY | O_APPEND, kList},
        {"O_APPEND over a large file, fstat", "large", O_WRONLY | O_APPEND, kFstat},
    };
    const std::string pieces[] = {"ab", std::string(5000, 'x'), "cd"};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "f" + std::to_string(n++);
        const std::string file = p(name);
        std::string want;
        if (c.before) {
            want = std::string(c.before) == "large" ? pattern(3 * 4096 + 7, 9) : c.before;
            ASSERT_TRUE(writeFile(file, want));
            ASSERT_TRUE(readFile(file) == want);
        }
        if (c.flags & O_TRUNC) want.clear();
        const time_t started = time(nullptr);
        int fd = open(file.c_str(), c.flags, 0644);
        ASSERT_GE(fd, 0) << strerror(errno);
        for (const auto& piece : pieces) {
            ASSERT_EQ(write(fd, piece.data(), piece.size()), static_cast<ssize_t>(piece.size()))
                << strerror(errno);
            want += piece;
            struct stat st;
            switch (c.probe) {
                case kNone:
                    break;
                case kFstat:
                    ASSERT_EQ(fstat(fd, &st), 0);
                    EXPECT_EQ(st.st_size, static_cast<off_t>(want.size()));
                    break;
                case kSeekEnd:
                    EXPECT_EQ(lseek(fd, 0, SEEK_END), static_cast<off_t>(want.size()));
                    break;
                case kList: {
                    // The listing hands the kernel each entry's attributes as well.
                    EXPECT_TRUE(listDir(p("")).count(name));
                    ASSERT_EQ(stat(file.c_str(), &st), 0);
                    EXPECT_EQ(st.st_size, static_cast<off_t>(want.size()));
                    break;
                }
            }
        }
        ASSERT_EQ(close(fd), 0) << strerror(errno);
        struct stat st;
        ASSERT_EQ(stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_size, static_cast<off_t>(want.size()));
        // The committed file's time, not one made up while it was written.
        EXPECT_GE(st.st_mtime, started - 1);
        EXPECT_LE(st.st_mtime, time(nullptr) + 1);
        EXPECT_TRUE(readFile(file) == want) << readFile(file).size() << " bytes";
        EXPECT_TRUE(storeObject("SizeDuringAndRightAfterWrites/" + name) == want);
    }
}

// A close whose commit fails leaves the kernel nothing of the failed writer's view: size and
// pages come from the store again.
TEST_F(FuseQorMount, AFailedCommitLeavesNoStaleView) {
    std::string file = p("f");
    const std::string mine = pattern(2 * 4096, 3);
    ASSERT_TRUE(writeFile(file, mine));
    ASSERT_TRUE(readFile(file) == mine);
    int fd = open(file.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0) << strerror(errno);
    const std::string more(4096, '+');
    EXPECT_EQ(write(fd, more.data(), more.size()), static_cast<ssize_t>(more.size()));
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_size, static_cast<off_t>(mine.size() + more.size()));
    ASSERT_TRUE(storePut("AFailedCommitLeavesNoStaleView/f", "theirs"));
    errno = 0;
    EXPECT_EQ(close(fd), -1);
    EXPECT_EQ(errno, EIO);
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 6);
    EXPECT_EQ(readFile(file), "theirs");
}

TEST_F(FuseQorMount, WritesBeforeTheEndAreRefusedAndChangeNothing) {
    std::string file = p("f");
    const std::string content = "0123456789";
    ASSERT_TRUE(writeFile(file, content));
    struct Case {
        const char* name;
        int flags;
        off_t offset;
    };
    const Case cases[] = {
        {"write-only at 0", O_WRONLY, 0},
        {"write-only with O_CREAT at 0", O_WRONLY | O_CREAT, 0},
        {"write-only inside", O_WRONLY, 4},
        {"read-write at 0", O_RDWR, 0},
        {"read-write at the end", O_RDWR, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int fd = open(file.c_str(), c.flags, 0644);
        ASSERT_GE(fd, 0) << strerror(errno);
        errno = 0;
        EXPECT_EQ(pwrite(fd, "XY", 2, c.offset), -1);
        EXPECT_EQ(errno, EOPNOTSUPP);
        EXPECT_EQ(close(fd), 0) << strerror(errno);
        EXPECT_EQ(readFile(file), content);
    }
    EXPECT_EQ(storeObject("WritesBeforeTheEndAreRefusedAndChangeNothing/f"), content);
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
    // Blanks anywhere (names of blanks only too), URL delimiters, escapes and non-ASCII bytes:
    // each name is stored under its exact key and listed as it was written.
    const std::string names[] = {"a b.txt", " lead",    "trail ",  " ",     "   ",     "?",
                                 "#",       "%",        "@",       "+",     "100%#@?", "a%20b",
                                 "%20",     "ünïcødé✓", "x?y=1#z", "a+b c", "tab\tin"};
    for (const auto& name : names) {
        ASSERT_TRUE(writeFile(p(name), "content of " + name))
            << "[" << name << "] " << strerror(errno);
    }
    auto listed = listDir(p(""));
    EXPECT_EQ(listed.size(), std::size(names) + 2);
    const std::string key = std::string("OddFileNames/");
    for (const auto& name : names) {
        SCOPED_TRACE("[" + name + "]");
        EXPECT_TRUE(listed.count(name));
        EXPECT_EQ(readFile(p(name)), "content of " + name);
        kestrun::testing::ObjectMeta meta;
        EXPECT_TRUE(server->store().Head("demo", key + name, &meta).ok());
    }

    // Rename into a directory whose name has blanks, then remove everything again.
    const std::string dir = p(" dir  of blanks ");
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0) << strerror(errno);
    for (const auto& name : names) {
        SCOPED_TRACE("[" + name + "]");
        ASSERT_EQ(::rename(p(name).c_str(), (dir + "/" + name + " ").c_str()), 0)
            << strerror(errno);
        EXPECT_EQ(readFile(dir + "/" + name + " "), "content of " + name);
        struct stat st;
        EXPECT_EQ(::stat(p(name).c_str(), &st), -1);
    }
    EXPECT_EQ(listDir(dir).size(), std::size(names) + 2);
    for (const auto& name : names) {
        EXPECT_EQ(::unlink((dir + "/" + name + " ").c_str()), 0) << "[" << name << "]";
    }
    EXPECT_EQ(::rmdir(dir.c_str()), 0) << strerror(errno);

    // Directories named only by blanks hold files like any other.
    for (const std::string blanks : {" ", "   "}) {
        ASSERT_EQ(::mkdir(p(blanks).c_str(), 0755), 0) << "[" << blanks << "]";
        ASSERT_TRUE(writeFile(p(blanks + "/" + blanks), "inner"));
        EXPECT_EQ(readFile(p(blanks + "/" + blanks)), "inner");
        EXPECT_EQ(listDir(p(blanks)), (std::set<std::string>{".", "..", blanks}));
        EXPECT_EQ(::unlink(p(blanks + "/" + blanks).c_str()), 0);
        EXPECT_EQ(::rmdir(p(blanks).c_str()), 0) << "[" << blanks << "]";
    }
    EXPECT_EQ(listDir(p("")), (std::set<std::string>{".", ".."}));

    // "*" is a wildcard to the store's delete and rename: removing or moving such a name is
    // refused, and the siblings it would match stay.
    ASSERT_TRUE(writeFile(p("a*b"), "star"));
    ASSERT_TRUE(writeFile(p("axb"), "sibling"));
    EXPECT_EQ(::unlink(p("a*b").c_str()), -1);
    EXPECT_EQ(::rename(p("a*b").c_str(), p("c").c_str()), -1);
    EXPECT_EQ(readFile(p("a*b")), "star");
    EXPECT_EQ(readFile(p("axb")), "sibling");
    EXPECT_EQ(listDir(p("")), (std::set<std::string>{".", "..", "a*b", "axb"}));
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
