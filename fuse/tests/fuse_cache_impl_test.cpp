// The cache-mode handler over the local Qor store, called directly (no kernel): what getattr and
// readdir report for a file while a handle writes it, and after the commit.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <map>
#include <string>

#include "csdk/tests/mount_client_rig.h"
#include "fuse/cache/fuse_cache_impl.h"

namespace {

using kestrun::csdk_test::MountClientRig;

// Collects the entries a readdir hands over, with their attributes.
int collectWithStat(void* buf, const char* name, const struct stat* st, off_t,
                    enum fuse_fill_dir_flags) {
    (*static_cast<std::map<std::string, struct stat>*>(buf))[name] = *st;
    return 0;
}

class FuseCacheImplTest : public ::testing::Test {
  protected:
    FuseCacheImplTest() {
        auto entry = std::make_shared<QorPasswd>();
        entry->bucket = "bkt";
        entry->keyId = "AKID";
        entry->secret = "secret";
        impl = std::make_unique<FuseCacheImpl>(S(AbstractModeClient::kCacheModeNsName),
                                               FUSE_BUCKET_MODE, entry, opts);
        impl->setObjectStoreSettings(rig.endpoint, true);
        EXPECT_EQ(impl->dfs_mkdir("/bkt/d", 0755), 0);
    }

    // The size getattr reports, or the negative errno.
    int64_t sizeOf(const char* path) {
        struct stat st;
        int rc = impl->dfs_getattr(path, &st);
        return rc == 0 ? static_cast<int64_t>(st.st_size) : rc;
    }

    std::map<std::string, struct stat> list(const char* dir) {
        std::map<std::string, struct stat> entries;
        EXPECT_EQ(impl->dfs_readdir(dir, &entries, collectWithStat, 0, nullptr), 0);
        return entries;
    }

    int write(const char* path, const std::string& data, off_t offset, fuse_file_info* fi) {
        return impl->dfs_write(path, data.data(), data.size(), offset, fi);
    }

    MountClientRig rig;
    FuseDfsOptions opts;
    std::unique_ptr<FuseCacheImpl> impl;
};

TEST_F(FuseCacheImplTest, AFileBeingWrittenReportsTheSizeItsWriterReached) {
    const char* path = "/bkt/d/new";
    fuse_file_info fi{};
    fi.flags = O_WRONLY | O_CREAT | O_TRUNC;
    ASSERT_EQ(impl->dfs_create(path, 0644, &fi), 0);
    EXPECT_TRUE(impl->isWriteHandle(&fi));
    EXPECT_EQ(sizeOf(path), 0);
    ASSERT_EQ(write(path, "hello", 0, &fi), 5);
    struct stat st;
    ASSERT_EQ(impl->dfs_getattr(path, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 5);
    // A write past the end counts the zeros that fill the gap.
    ASSERT_EQ(write(path, std::string(1000, 'x'), 10, &fi), 1000);
    EXPECT_EQ(sizeOf(path), 1010);
    auto entries = list("/bkt/d");
    ASSERT_TRUE(entries.count("new"));
    EXPECT_EQ(entries["new"].st_size, 1010);
    EXPECT_EQ(entries["new"].st_blocks, 1010 / 512);
    // A refused write changes nothing.
    EXPECT_EQ(write(path, "zz", 3, &fi), -EOPNOTSUPP);
    EXPECT_EQ(sizeOf(path), 1010);

    ASSERT_EQ(impl->dfs_flush(path, &fi), 0);
    ASSERT_EQ(impl->dfs_getattr(path, &st), 0);
    EXPECT_EQ(st.st_size, 1010);
    EXPECT_GT(st.st_mtime, 0);
    ASSERT_EQ(impl->dfs_release(path, &fi), 0);
    EXPECT_EQ(sizeOf(path), 1010);
}

TEST_F(FuseCacheImplTest, AnAppendingHandleCountsTheContentBeforeIt) {
    const char* path = "/bkt/d/log";
    ASSERT_EQ(
        kestrun::csdk_test::writeWithClient(*rig.client, "qor://bkt/d/log", "0123456789").code, 0);
    fuse_file_info fi{};
    fi.flags = O_WRONLY | O_APPEND;
    ASSERT_EQ(impl->dfs_open(path, &fi), 0);
    // Before its first write the file is what the store holds.
    EXPECT_EQ(sizeOf(path), 10);
    ASSERT_EQ(write(path, "ab", 0, &fi), 2);
    EXPECT_EQ(sizeOf(path), 12);
    EXPECT_EQ(list("/bkt/d")["log"].st_size, 12);
    ASSERT_EQ(impl->dfs_release(path, &fi), 0);
    EXPECT_EQ(sizeOf(path), 12);

    // Read handles write nothing: closing them leaves the kernel's cache alone.
    fuse_file_info rfi{};
    rfi.flags = O_RDONLY;
    ASSERT_EQ(impl->dfs_open(path, &rfi), 0);
    EXPECT_FALSE(impl->isWriteHandle(&rfi));
    EXPECT_EQ(impl->dfs_release(path, &rfi), 0);
    EXPECT_FALSE(impl->isWriteHandle(nullptr));
}

}  // namespace
