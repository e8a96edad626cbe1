/*
 * Checks how fill_stat_structure turns inode info into a struct stat, including owner and group
 * names resolved through a replaceable lookup. It also checks the code table of FuseUtil::to_errno
 * and printf-style string_format. The info helper fills only type, size, permission and mtime, so
 * each case states just what it varies.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <stdexcept>

#include "fuse/fuse_util.h"

namespace {

InodeInfoPtr info(int type, int64_t size, int16_t perm, int64_t mtime = 0) {
    auto i = std::make_shared<InodeInfo>();
    i->type = type;
    i->size = size;
    i->permission = perm;
    i->mtime = mtime;
    return i;
}

TEST(FillStat, FilesAndDirectories) {
    struct Case {
        int type;
        int64_t size;
        int16_t perm;
        mode_t mode;
        off_t stSize;
        blkcnt_t blocks;
        nlink_t nlink;
    };
    // Type 0 is a directory: a fixed size of 4096 and 8 blocks with 2 links, and permission 0
    // becomes 0777. Files keep their size and count 512-byte blocks, so 1000 gives 1 block and 511
    // gives 0, and permission 0 becomes 0666.
    const Case cases[] = {
        {0, 123, 0755, S_IFDIR | 0755, 4096, 8, 2},  {0, 0, 0, S_IFDIR | 0777, 4096, 8, 2},
        {1, 1000, 0644, S_IFREG | 0644, 1000, 1, 1}, {1, 1000, 0, S_IFREG | 0666, 1000, 1, 1},
        {1, 511, 0600, S_IFREG | 0600, 511, 0, 1},
    };
    for (const auto& c : cases) {
        struct stat st;
        ASSERT_EQ(fill_stat_structure(info(c.type, c.size, c.perm), &st), 0);
        EXPECT_EQ(st.st_mode, c.mode);
        EXPECT_EQ(st.st_size, c.stSize);
        EXPECT_EQ(st.st_blocks, c.blocks);
        EXPECT_EQ(st.st_nlink, c.nlink);
        EXPECT_EQ(st.st_blksize, 512);
    }
}

TEST(FillStat, OwnersAndTimes) {
    auto i = info(1, 1, 0644, 1999);
    i->owner = std::make_shared<std::string>("root");
    i->ownerGroup = std::make_shared<std::string>("no-such-group-kestrun");
    struct stat st;
    fill_stat_structure(i, &st);
    EXPECT_EQ(st.st_uid, 0u);
    // An unknown group name falls back to id 99.
    EXPECT_EQ(st.st_gid, 99u);
    // The expectations read mtime as milliseconds: 1999 gives tv_sec 1. ctime follows mtime, and
    // atime stays 0.
    EXPECT_EQ(st.st_mtim.tv_sec, 1);
    EXPECT_EQ(st.st_ctim.tv_sec, 1);
    EXPECT_EQ(st.st_atim.tv_sec, 0);

    // An empty owner never reaches the lookup.
    int calls = 0;
    setFuseIdLookups(
        [&calls](const std::string&, unsigned int* id) {
            ++calls;
            *id = 5;
            return true;
        },
        nullptr);
    i->owner = std::make_shared<std::string>("");
    fill_stat_structure(i, &st);
    EXPECT_EQ(st.st_uid, 99u);
    EXPECT_EQ(calls, 0);
    i->owner = std::make_shared<std::string>("someone");
    fill_stat_structure(i, &st);
    EXPECT_EQ(st.st_uid, 5u);
    // Clears the hook so later tests in the process do not get the fake lookup.
    setFuseIdLookups(nullptr, nullptr);
}

TEST(FuseUtil, ToErrnoTable) {
    // Codes outside the table, 0 among them, return the default passed as the second argument.
    const std::pair<int, int> cases[] = {{25000, -EEXIST},    {25001, -EEXIST}, {25002, -ENOENT},
                                         {25009, -ENOTEMPTY}, {23008, -EINVAL}, {23006, -EACCES},
                                         {25016, -EACCES},    {25003, -EIO},    {0, -EIO}};
    for (auto [code, expected] : cases) {
        EXPECT_EQ(FuseUtil::to_errno(code, -EIO), expected) << code;
    }
}

TEST(FuseUtil, StringFormat) {
    EXPECT_EQ(string_format("%d!", 42), "42!");
    EXPECT_EQ(string_format("<%s>", "abc"), "<abc>");
    EXPECT_EQ(string_format("0x%08lx", 255ul), "0x000000ff");
}

}  // namespace
