#pragma once

// FuseImpl: the interface every handler of the mount implements. The front end's callbacks map a
// kernel path to an internal path, pick the handler of that path and call the slot of the same
// name. Paths are internal paths; int results are 0 or a byte count on success and a negative
// errno on failure.

// FUSE_USE_VERSION comes from the build (the fuse folder sets it for every user of its headers).
#include <fuse.h>

#include <cerrno>

#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

#include "common/string_ptr.h"

class FusePath;
using FusePathPtr = std::shared_ptr<FusePath>;

enum FuseImplMode : int {
    FUSE_CACHE_MODE = 0,
    FUSE_BLOCK_MODE = 1,
    FUSE_NONE_MODE = 2,
    FUSE_BUCKET_MODE = 13,
};

// Outcome of a connectivity test: code 0 for success, else a failure code and its text.
struct OpResult {
    static constexpr size_t kMessageSize = 200;

    OpResult() { message[0] = '\0'; }
    OpResult(int c, const std::string& text);
    void setMessage(const std::string& text);

    int code = 0;
    char message[kMessageSize];
};

class FuseImpl {
  public:
    FuseImpl(StringPtr name, FuseImplMode mode) : name(std::move(name)), mode(mode) {}
    virtual ~FuseImpl() = default;
    FuseImpl(const FuseImpl&) = delete;
    FuseImpl& operator=(const FuseImpl&) = delete;

    virtual OpResult testConnectivity(bool readOnly) = 0;
    virtual void* dfs_init(struct fuse_conn_info* conn) = 0;
    virtual void dfs_destroy(void* privateData) = 0;
    virtual int dfs_getattr(const char* path, struct stat* st) = 0;
    virtual int dfs_readdir(const char* path, void* buf, fuse_fill_dir_t filler, off_t offset,
                            struct fuse_file_info* fi) = 0;
    virtual int dfs_read(const char* path, char* buf, size_t size, off_t offset,
                         struct fuse_file_info* fi) = 0;
    virtual int dfs_statfs(const char* path, struct statvfs* st) = 0;
    virtual int dfs_mkdir(const char* path, mode_t mode) = 0;
    virtual int dfs_rename(const char* from, const char* to) = 0;
    virtual int dfs_rmdir(const char* path) = 0;
    virtual int dfs_unlink(const char* path) = 0;
    virtual int dfs_utimens(const char* path, const struct timespec ts[2]) = 0;
    virtual int dfs_chmod(const char* path, mode_t mode) = 0;
    virtual int dfs_chown(const char* path, uid_t uid, gid_t gid) = 0;
    virtual int dfs_open(const char* path, struct fuse_file_info* fi) = 0;
    virtual int dfs_write(const char* path, const char* buf, size_t size, off_t offset,
                          struct fuse_file_info* fi) = 0;
    virtual int dfs_release(const char* path, struct fuse_file_info* fi) = 0;
    virtual int dfs_mknod(const char* path, mode_t mode, dev_t dev) = 0;
    virtual int dfs_create(const char* path, mode_t mode, struct fuse_file_info* fi) = 0;
    virtual int dfs_flush(const char* path, struct fuse_file_info* fi) = 0;
    virtual int dfs_access(const char* path, int mask) = 0;
    virtual int dfs_truncate(const char* path, off_t size, struct fuse_file_info* fi) = 0;
    virtual int dfs_symlink(const char* from, const char* to) = 0;
    virtual int dfs_fsync(const char* path, int datasync, struct fuse_file_info* fi) = 0;
    virtual FusePathPtr makeFusePath(const char* path) = 0;

    // Rename with the kernel's flags. Handlers that support no flag keep this default, which
    // refuses every flag and forwards a plain rename.
    virtual int dfs_rename2(const char* from, const char* to, unsigned int flags) {
        if (flags != 0) {
            return -EINVAL;
        }
        return dfs_rename(from, to);
    }

    // Whether fi holds a handle that writes its file; asked before flush and release, after
    // which the kernel's cached view of a written file is dropped. Handlers without write
    // handles keep this default.
    virtual bool isWriteHandle(struct fuse_file_info*) { return false; }

    // Drops what the handler keeps only for speed and has outlived its lifetime (expired cache
    // entries); called now and then by the daemon's housekeeping. Handlers without such state
    // keep this default.
    virtual void sweepExpired() {}

    const StringPtr name;
    const FuseImplMode mode;

  protected:
    std::unordered_set<std::string> pathSet;
    std::mutex pathSetMutex;
};

using FuseImplPtr = std::shared_ptr<FuseImpl>;
