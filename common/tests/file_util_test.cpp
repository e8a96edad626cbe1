/*
 * Exercises the FileUtil wrappers around POSIX file calls inside a temporary directory, with each
 * test building the files, links and directories it needs. Failing calls return -1 or false and
 * write one log line, captured by ScopedCaptureLogger, in the form "Failed to <op> <path>, errno
 * N", so the tests also pin those texts. UmaskGuard clears the umask so that the checked
 * permission bits come only from what FileUtil requests, and it restores the old mask at scope
 * exit. The checks cover offset reads and writes, links and renames, path probes, directory
 * creation and removal, listings and sizes, file search and ${VAR} expansion.
 */
#include "common/file_util.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "common/tests/capture_sink.h"
#include "common/tests/temp_dir.h"

using kestrun::testing::ScopedCaptureLogger;
using kestrun::testing::TempDir;
namespace fs = std::filesystem;

namespace {

void writeFile(const std::string& path, size_t size) {
    // The temporary stream closes at the end of the statement, so the content is on disk before
    // the next line runs.
    std::ofstream(path) << std::string(size, 'x');
}

mode_t modeOf(const std::string& path) {
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    // Masking with 07777 drops the file-type bits and keeps the permission, setuid, setgid and
    // sticky bits.
    return st.st_mode & 07777;
}

struct UmaskGuard {
    // umask returns the previous mask, which the destructor puts back so that later tests see the
    // usual mask.
    explicit UmaskGuard(mode_t m) : saved(umask(m)) {}
    ~UmaskGuard() { umask(saved); }
    mode_t saved;
};

std::vector<std::string> sorted(const StringPtrList& list) {
    std::vector<std::string> out;
    for (const auto& s : list) {
        out.push_back(*s);
    }
    // Listing order is not fixed, so the names are sorted before comparing.
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

TEST(FileUtil, OpenReadWriteAndFailureRecords) {
    TempDir dir;
    ScopedCaptureLogger capture("%L %v");
    std::string missing = dir / "missing";
    EXPECT_EQ(FileUtil::openFile(missing.c_str(), false), -1);
    ASSERT_EQ(capture.lines().size(), 1u);
    // The missing file fails with errno 2 (ENOENT) and produces exactly one W-level record.
    EXPECT_EQ(capture.lines()[0], "W Failed to open " + missing + ", errno 2");

    UmaskGuard noUmask(0);
    struct Case {
        mode_t asked;
        mode_t created;
    };
    // With umask 0, a requested 0777 still yields 0644 while 0644 and 0600 are kept, so openFile
    // narrows a wide mode instead of passing it through.
    for (const Case& c : {Case{0777, 0644}, Case{0644, 0644}, Case{0600, 0600}}) {
        std::string path = dir / ("f" + std::to_string(c.asked));
        int fd = FileUtil::openFile(path.c_str(), true, c.asked);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(modeOf(path), c.created) << std::oct << c.asked;
        EXPECT_EQ(FileUtil::closeFile(fd), 0);
    }
    int fd = FileUtil::openFile((dir / "data").c_str(), true);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(FileUtil::writeFile(fd, "hello", 0, 5), 5);
    char buf[16] = {0};
    // Arguments are buffer, offset and length: 10 bytes from offset 1 of the 5-byte file returns
    // 4, and the zeroed buffer keeps the result a C string.
    EXPECT_EQ(FileUtil::readFile(fd, buf, 1, 10), 4);  // short read at end of file
    EXPECT_STREQ(buf, "ello");
    capture.sink().clear();
    EXPECT_EQ(FileUtil::readFile(fd, buf, 100, 10), 0);  // past the end: 0, no record
    EXPECT_TRUE(capture.lines().empty());
    EXPECT_EQ(FileUtil::syncFile(fd), 0);
    EXPECT_EQ(FileUtil::closeFile(fd), 0);
    // Closing again fails with errno 9 (EBADF) and writes a record naming the descriptor number.
    EXPECT_EQ(FileUtil::closeFile(fd), -1);
    EXPECT_EQ(capture.lines().back(), "W Failed to close " + std::to_string(fd) + ", errno 9");
    // A read on the closed descriptor fails the same way and is recorded as a pread failure.
    EXPECT_EQ(FileUtil::readFile(fd, buf, 0, 1), -1);
    EXPECT_EQ(capture.lines().back(), "W Failed to pread from " + std::to_string(fd) + ", errno 9");
}

TEST(FileUtil, LinkRenameUnlink) {
    TempDir dir;
    ScopedCaptureLogger capture("%v");
    std::string a = dir / "a";
    std::string b = dir / "b";
    writeFile(a, 3);
    writeFile(b, 7);
    // Linking onto the existing b fails with errno 17 (EEXIST); the record names the new path
    // first, then the target.
    EXPECT_EQ(FileUtil::linkFile(a.c_str(), b.c_str()), -1);
    EXPECT_EQ(capture.lines().back(), "Failed to link " + b + " to " + a + ", errno 17");
    EXPECT_EQ(FileUtil::rename(a.c_str(), b.c_str()), 0);  // replaces b
    // Size 3 shows that b now holds a's content.
    EXPECT_EQ(FileUtil::getFileSizeInByte(b.c_str()), 3);
    // a is gone after the rename, so renaming it again fails with errno 2.
    EXPECT_EQ(FileUtil::rename(a.c_str(), b.c_str()), -1);
    EXPECT_EQ(capture.lines().back(), "Failed to rename " + a + " to " + b + ", errno 2");
    // The hard link recreates a, so it can be unlinked once with success and once with a failure
    // record.
    EXPECT_EQ(FileUtil::linkFile(b.c_str(), a.c_str()), 0);
    EXPECT_EQ(FileUtil::unlinkFile(a.c_str()), 0);
    EXPECT_EQ(FileUtil::unlinkFile(a.c_str()), -1);
    EXPECT_EQ(capture.lines().back(), "Failed to unlink " + a + ", errno 2");
}

TEST(FileUtil, PathTests) {
    TempDir dir;
    std::string file = dir / "file";
    std::string link = dir / "link";
    std::string dangling = dir / "dangling";
    writeFile(file, 10);
    fs::create_symlink(file, link);
    fs::create_symlink(dir / "nowhere", dangling);

    // exist follows symlinks: a link to a file exists, a dangling link does not, and an empty or
    // null path is false.
    EXPECT_TRUE(FileUtil::exist(link.c_str()));
    EXPECT_FALSE(FileUtil::exist(dangling.c_str()));
    EXPECT_FALSE(FileUtil::exist(""));
    EXPECT_FALSE(FileUtil::exist(nullptr));
    // checkFile accepts a link that resolves to a regular file and rejects a directory or a
    // dangling link.
    EXPECT_TRUE(FileUtil::checkFile(link.c_str()));
    EXPECT_FALSE(FileUtil::checkFile(dir.str().c_str()));
    EXPECT_FALSE(FileUtil::checkFile(dangling.c_str()));
    EXPECT_TRUE(FileUtil::checkDir(dir.str().c_str()));
    EXPECT_FALSE(FileUtil::checkDir(file.c_str()));
    // A null path throws std::logic_error here, unlike exist, which returns false.
    EXPECT_THROW(FileUtil::checkFile(nullptr), std::logic_error);
    EXPECT_THROW(FileUtil::deleteFile(nullptr), std::logic_error);
    uint64_t size = 99;
    EXPECT_TRUE(FileUtil::getFileSize(link.c_str(), size));
    EXPECT_EQ(size, 10u);
    size = 99;
    // On failure the size argument is left as it was, 99 here.
    EXPECT_FALSE(FileUtil::getFileSize(dir.str().c_str(), size));
    EXPECT_EQ(size, 99u);
    EXPECT_EQ(FileUtil::getFileSizeInByte("/nonexistent/x"), -1);
    EXPECT_TRUE(FileUtil::isFolderWritable(dir.str().c_str()));

    chmod(file.c_str(), 0644);
    EXPECT_FALSE(FileUtil::checkExecutePermission(file.c_str()));
    // Starting from 0644, execute is added for owner, group and others, giving 0755; a dangling
    // link cannot be changed.
    EXPECT_TRUE(FileUtil::setExecutePermission(file.c_str()));
    EXPECT_EQ(modeOf(file), 0755u);
    EXPECT_TRUE(FileUtil::checkExecutePermission(file.c_str()));
    EXPECT_FALSE(FileUtil::setExecutePermission(dangling.c_str()));

    // deleteFile removes a link, not its target; a non-empty directory is refused quietly.
    EXPECT_TRUE(FileUtil::deleteFile(link.c_str()));
    EXPECT_TRUE(fs::exists(file));
    // The second delete fails because the link is already gone.
    EXPECT_FALSE(FileUtil::deleteFile(link.c_str()));
    EXPECT_FALSE(FileUtil::deleteFile(dir.str().c_str()));
}

TEST(FileUtil, MakeDirectories) {
    TempDir dir;
    ScopedCaptureLogger capture("%v");
    UmaskGuard noUmask(0);
    std::string one = dir / "one";
    EXPECT_TRUE(FileUtil::makeDir(one.c_str()));
    // With umask 0 a new directory gets 0755, and a second makeDir on the same path fails.
    EXPECT_EQ(modeOf(one), 0755u);
    EXPECT_FALSE(FileUtil::makeDir(one.c_str()));
    chmod(one.c_str(), 0700);
    // mkdirIfNotExists on an existing directory succeeds without changing its mode.
    EXPECT_TRUE(FileUtil::mkdirIfNotExists(one.c_str(), 0755));
    EXPECT_EQ(modeOf(one), 0700u);  // an existing directory keeps its bits

    struct Case {
        const char* rel;
        unsigned bits;
        mode_t expected;
    };
    // Each last component gets the requested bits without write for others: 0777 becomes 0775, and
    // a trailing slash still creates g.
    for (const Case& c :
         {Case{"a/b/c", 0750, 0750}, Case{"d/e", 0777, 0775}, Case{"f/g/", 0700, 0700}}) {
        std::string path = dir / c.rel;
        EXPECT_TRUE(FileUtil::mkdirIfNotExists(path.c_str(), c.bits)) << c.rel;
        EXPECT_EQ(modeOf(path), c.expected) << c.rel;
    }
    EXPECT_EQ(modeOf(dir / "a/b"), 0755u);  // parents are never world-writable
    EXPECT_EQ(modeOf(dir / "d"), 0755u);

    std::string file = dir / "plain";
    writeFile(file, 1);
    EXPECT_TRUE(FileUtil::mkdirIfNotExists(file.c_str(), 0755));  // something exists: true
    std::string under = file + "/sub";
    EXPECT_FALSE(FileUtil::mkdirIfNotExists(under.c_str(), 0755));
    // Creating below a regular file fails with ENOTDIR, reported as system error 20 together with
    // its message text.
    EXPECT_EQ(capture.lines().back(),
              "Failed to mkdir for " + under + ", err=system:20, errMsg Not a directory");
    EXPECT_FALSE(FileUtil::mkdirIfNotExists("", 0755));
}

TEST(FileUtil, RemoveDirNeverFollowsLinks) {
    TempDir dir;
    std::string keep = dir / "keep";
    fs::create_directories(keep);
    writeFile(keep + "/precious", 4);
    std::string tree = dir / "tree";
    fs::create_directories(tree + "/x/y");
    writeFile(tree + "/x/y/f", 1);
    writeFile(tree + "/g", 1);
    fs::create_symlink(keep, tree + "/x/to-keep");
    fs::create_symlink(keep, dir / "top-link");

    // A missing path and a symlink given as the top both return -1, and the link case leaves keep
    // intact.
    EXPECT_EQ(FileUtil::removeDir((dir / "missing").c_str()), -1);
    EXPECT_EQ(FileUtil::removeDir((dir / "top-link").c_str()), -1);
    // Removing the tree deletes the to-keep link itself but never enters it, so keep/precious
    // survives.
    EXPECT_EQ(FileUtil::removeDir(tree.c_str()), 0);
    EXPECT_FALSE(fs::exists(tree));
    EXPECT_TRUE(fs::exists(keep + "/precious"));
}

TEST(FileUtil, ListingsAndSizes) {
    TempDir dir;
    std::string root = dir / "root";
    fs::create_directories(root + "/sub/deeper");
    writeFile(root + "/a", 10);
    writeFile(root + "/sub/b", 20);
    writeFile(root + "/sub/deeper/c", 30);
    std::string outside = dir / "outside";
    fs::create_directories(outside);
    writeFile(outside + "/big", 1000);
    fs::create_symlink(outside, root + "/dirlink");
    fs::create_symlink(root + "/a", root + "/filelink");

    auto names = sorted(*FileUtil::listFiles(root.c_str()));
    // Only non-directory entries are listed, and a symlink is listed whatever it points to: sub is
    // left out but dirlink is kept.
    EXPECT_EQ(names, (std::vector<std::string>{"a", "dirlink", "filelink"}));
    // A path that is a symlink to a directory lists nothing, and a null path gives an empty list
    // rather than a null one.
    EXPECT_TRUE(FileUtil::listFiles((root + "/dirlink").c_str())->empty());
    EXPECT_TRUE(FileUtil::listFiles(nullptr)->empty());

    // 60 is 10 + 20 + 30 from a, sub/b and sub/deeper/c; neither the 1000-byte file behind dirlink
    // nor filelink's target adds to it.
    EXPECT_EQ(FileUtil::getFolderSize(root.c_str()), 60u);
    EXPECT_EQ(FileUtil::getFolderSize((root + "/dirlink").c_str()), 0u);
    EXPECT_EQ(FileUtil::directorySize(root.c_str()), 60u);
    uint64_t size = 0;
    int count = 0;
    EXPECT_TRUE(FileUtil::directorySize(root.c_str(), size, count));
    EXPECT_EQ(size, 60u);
    EXPECT_EQ(count, 3);
    // A missing directory still returns true and resets size and count from 60 and 3 to 0.
    EXPECT_TRUE(FileUtil::directorySize((dir / "missing").c_str(), size, count));
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(count, 0);
}

TEST(FileUtil, FindFileWithComponent) {
    TempDir dir;
    fs::create_directories(dir / "s1/s2");
    writeFile(dir / "s1/s2/target", 1);
    writeFile(dir / "other", 1);
    auto name = [](const char* n) { return std::make_shared<std::string>(n); };

    auto top = std::make_shared<std::string>(dir.str());
    EXPECT_EQ(FileUtil::findFileWithComponent(top, name("s2")), nullptr);  // dirs never match
    // The search descends through s1 and s2 and returns a new string, leaving top itself
    // unchanged.
    auto found = FileUtil::findFileWithComponent(top, name("target"));
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(*found, dir / "s1/s2/target");
    EXPECT_EQ(*top, dir.str());

    // When the file sits directly in top, the returned pointer is top itself with the name
    // appended in place.
    auto direct = FileUtil::findFileWithComponent(top, name("other"));
    ASSERT_NE(direct, nullptr);
    EXPECT_EQ(direct, top);  // extended in place
    EXPECT_EQ(*top, dir / "other");
    // A start directory that does not exist gives nullptr.
    EXPECT_EQ(
        FileUtil::findFileWithComponent(std::make_shared<std::string>(dir / "none"), name("x")),
        nullptr);
}

TEST(FileUtil, ExpandEnvironmentVariables) {
    setenv("KESTRUN_TEST_A", "alpha", 1);
    setenv("KESTRUN_TEST_NESTED", "<${KESTRUN_TEST_A}>", 1);
    setenv("KESTRUN_TEST_SELF", "x${KESTRUN_TEST_SELF}", 1);
    unsetenv("KESTRUN_TEST_UNSET");
    // Unset references expand to nothing, ${} and a bare $NAME stay literal, a value that holds a
    // reference is expanded in turn, and empty input stays empty.
    const std::pair<const char*, const char*> cases[] = {
        {"a${KESTRUN_TEST_UNSET}b${KESTRUN_TEST_UNSET}c", "abc"},
        {"no refs", "no refs"},
        {"${} and $KESTRUN_TEST_A", "${} and $KESTRUN_TEST_A"},
        {"/${KESTRUN_TEST_A}/${KESTRUN_TEST_NESTED}", "/alpha/<alpha>"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) {
        auto text = std::make_shared<std::string>(in);
        EXPECT_EQ(*FileUtil::expandEnvironmentVariables(text), out) << in;
        // The input string is left unmodified; the expansion comes back as a separate string.
        EXPECT_EQ(*text, in);
    }
    // A null input gives an empty string.
    EXPECT_EQ(*FileUtil::expandEnvironmentVariables(nullptr), "");
    // A self-referring variable stops after a bounded number of replacements.
    auto self =
        FileUtil::expandEnvironmentVariables(std::make_shared<std::string>("${KESTRUN_TEST_SELF}"));
    EXPECT_EQ(self->substr(0, 3), "xxx");
    // Each replacement adds one x, so a bounded number of replacements keeps the length near
    // kMaxExpansions; the extra 30 leaves room for the 20-character reference if it remains.
    EXPECT_LE(self->size(), static_cast<size_t>(FileUtil::kMaxExpansions) + 30);
}
