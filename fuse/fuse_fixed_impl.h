#pragma once

// The handlers of the paths that belong to no namespace handler: FuseRootImpl serves "/",
// FuseLevelOneImpl every one-component path (the namespace and bucket directories), and
// FuseEmptyImpl every path under a first-level name that is neither a namespace nor a bucket.
// None of them changes anything: writes are refused with an errno, never answered with a
// success that did nothing.

#include "fuse/fuse_impl.h"

// Shared behaviour of the three: every slot that would change something fails with
// refusal(); reads, listings and status are the subclasses'.
class FuseFixedImpl : public FuseImpl {
  public:
    using FuseImpl::FuseImpl;

    OpResult testConnectivity(bool) override { return OpResult(); }
    void* dfs_init(struct fuse_conn_info*) override { return nullptr; }
    void dfs_destroy(void*) override {}
    int dfs_read(const char*, char*, size_t, off_t, struct fuse_file_info*) override;
    int dfs_statfs(const char*, struct statvfs* st) override;
    int dfs_mkdir(const char*, mode_t) override { return refusal(); }
    int dfs_rename(const char*, const char*) override { return refusal(); }
    int dfs_rename2(const char*, const char*, unsigned int) override { return refusal(); }
    int dfs_rmdir(const char*) override { return refusal(); }
    int dfs_unlink(const char*) override { return refusal(); }
    int dfs_utimens(const char*, const struct timespec*) override { return refusal(); }
    int dfs_chmod(const char*, mode_t) override { return refusal(); }
    int dfs_chown(const char*, uid_t, gid_t) override { return refusal(); }
    int dfs_open(const char*, struct fuse_file_info* fi) override;
    int dfs_write(const char*, const char*, size_t, off_t, struct fuse_file_info*) override;
    int dfs_release(const char*, struct fuse_file_info*) override { return 0; }
    int dfs_mknod(const char*, mode_t, dev_t) override { return -EOPNOTSUPP; }
    int dfs_create(const char*, mode_t, struct fuse_file_info*) override { return refusal(); }
    int dfs_flush(const char*, struct fuse_file_info*) override { return 0; }
    int dfs_access(const char*, int mask) override;
    int dfs_truncate(const char*, off_t, struct fuse_file_info*) override { return refusal(); }
    int dfs_symlink(const char*, const char*) override { return refusal(); }
    int dfs_fsync(const char*, int, struct fuse_file_info*) override { return 0; }

  protected:
    // The negative errno of a change.
    virtual int refusal() const = 0;
    // The negative errno of a read or write of file contents (0 for a read means end of file).
    virtual int readResult() const = 0;
};

// Status of the root and of every listed first-level directory: link count 2 and the mount's start
// time, as the store keeps no directory of its own for them.
void fillFixedDirStat(struct stat* st);

// Inode number of listed entries that libfuse passes on without a lookup ("." and ".."): readers
// drop entries whose inode number is 0.
inline constexpr ino_t kFixedUnknownIno = 0xffffffff;

class FuseRootImpl : public FuseFixedImpl {
  public:
    FuseRootImpl() : FuseFixedImpl(std::make_shared<std::string>(), FUSE_NONE_MODE) {}

    int dfs_getattr(const char* path, struct stat* st) override;
    int dfs_readdir(const char* path, void* buf, fuse_fill_dir_t filler, off_t offset,
                    struct fuse_file_info* fi) override;
    FusePathPtr makeFusePath(const char*) override { return nullptr; }

  protected:
    // Namespaces are created by their service, not through the mount.
    int refusal() const override { return -EACCES; }
    int readResult() const override { return -EISDIR; }
};

class FuseLevelOneImpl : public FuseFixedImpl {
  public:
    FuseLevelOneImpl() : FuseFixedImpl(std::make_shared<std::string>(), FUSE_NONE_MODE) {}

    int dfs_getattr(const char* path, struct stat* st) override;
    int dfs_readdir(const char* path, void* buf, fuse_fill_dir_t filler, off_t offset,
                    struct fuse_file_info* fi) override;
    FusePathPtr makeFusePath(const char* path) override;

  protected:
    int refusal() const override { return -EACCES; }
    int readResult() const override { return -EISDIR; }
};

class FuseEmptyImpl : public FuseFixedImpl {
  public:
    explicit FuseEmptyImpl(const std::string& name)
        : FuseFixedImpl(std::make_shared<std::string>(name), FUSE_NONE_MODE) {}

    int dfs_getattr(const char* path, struct stat* st) override;
    int dfs_readdir(const char*, void*, fuse_fill_dir_t, off_t, struct fuse_file_info*) override {
        return 0;
    }
    FusePathPtr makeFusePath(const char*) override { return nullptr; }

  protected:
    // Nothing exists under a name that is no namespace.
    int refusal() const override { return -ENOENT; }
    int readResult() const override { return 0; }
};
