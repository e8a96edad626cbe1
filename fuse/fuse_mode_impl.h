#pragma once

// FuseModeImpl: the base of the handlers that serve one mounted namespace or bucket each (the
// cache-mode and the block-mode handler). It sits between the front end's interface and those
// handlers and gives every operation a default that refuses it, so that an operation a handler
// does not implement reaches the kernel as -EOPNOTSUPP: never a success that did nothing, never
// a positive library code.

#include "fuse/fuse_impl.h"

class FuseModeImpl : public FuseImpl {
  public:
    using FuseImpl::FuseImpl;
    ~FuseModeImpl() override = default;

    static constexpr int kRefused = -EOPNOTSUPP;

    OpResult testConnectivity(bool readOnly) override = 0;
    FusePathPtr makeFusePath(const char* path) override = 0;

    void* dfs_init(struct fuse_conn_info*) override { return nullptr; }
    void dfs_destroy(void*) override {}
    int dfs_getattr(const char*, struct stat*) override { return kRefused; }
    int dfs_readdir(const char*, void*, fuse_fill_dir_t, off_t, struct fuse_file_info*) override {
        return kRefused;
    }
    int dfs_read(const char*, char*, size_t, off_t, struct fuse_file_info*) override {
        return kRefused;
    }
    int dfs_statfs(const char*, struct statvfs*) override { return kRefused; }
    int dfs_mkdir(const char*, mode_t) override { return kRefused; }
    int dfs_rename(const char*, const char*) override { return kRefused; }
    int dfs_rmdir(const char*) override { return kRefused; }
    int dfs_unlink(const char*) override { return kRefused; }
    int dfs_utimens(const char*, const struct timespec[2]) override { return kRefused; }
    int dfs_chmod(const char*, mode_t) override { return kRefused; }
    int dfs_chown(const char*, uid_t, gid_t) override { return kRefused; }
    int dfs_open(const char*, struct fuse_file_info*) override { return kRefused; }
    int dfs_write(const char*, const char*, size_t, off_t, struct fuse_file_info*) override {
        return kRefused;
    }
    int dfs_release(const char*, struct fuse_file_info*) override { return kRefused; }
    int dfs_mknod(const char*, mode_t, dev_t) override { return kRefused; }
    int dfs_create(const char*, mode_t, struct fuse_file_info*) override { return kRefused; }
    int dfs_flush(const char*, struct fuse_file_info*) override { return kRefused; }
    int dfs_access(const char*, int) override { return kRefused; }
    int dfs_truncate(const char*, off_t, struct fuse_file_info*) override { return kRefused; }
    int dfs_symlink(const char*, const char*) override { return kRefused; }
    int dfs_fsync(const char*, int, struct fuse_file_info*) override { return kRefused; }
};
