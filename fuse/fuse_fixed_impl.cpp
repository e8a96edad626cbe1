/*
 * Implements the fixed handlers for the mount's root, its first-level directories and the paths
 * under unknown names. The root lists the names from gFuseDfs->getNsNameList; a level-one
 * directory checks its name against that same list for getattr but hands readdir to the handler
 * gFuseDfs->getImpl gives for that name. Open, access and write resolve to each subclass's refusal
 * or readResult, so the subclass alone decides which errno a caller sees.
 */
#include "fuse/fuse_fixed_impl.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cstring>

#include "common/kestrun_log_message.h"
#include "fuse/fuse_dfs.h"
#include "fuse/fuse_path.h"
#include "fuse/fuse_util.h"

namespace {
// The name of a first-level directory: its path's one component. (The URI's host would lose an
// endpoint's port, as in "bucket.127.0.0.1:9000".)
std::string firstLevelName(const FusePath& fp) { return fp.path->substr(1); }
}  // namespace

void fillFixedDirStat(struct stat* st) {
    // The memset leaves st_ino, st_dev and the nanosecond parts of the three times at 0.
    std::memset(st, 0, sizeof(*st));
    // Searchable and listable by everyone; nothing at this level is writable through the mount.
    st->st_mode = S_IFDIR | 0755;
    st->st_uid = kFuseDefaultId;
    st->st_gid = kFuseDefaultId;
    st->st_size = 512;
    st->st_blksize = 512;
    st->st_blocks = 1;
    st->st_nlink = 2;
    const time_t started = fuseMountStartTime();
    st->st_atim.tv_sec = started;
    st->st_mtim.tv_sec = started;
    st->st_ctim.tv_sec = started;
}

int FuseFixedImpl::dfs_statfs(const char*, struct statvfs* st) {
    fillMountStatfs(st);
    return 0;
}

int FuseFixedImpl::dfs_read(const char*, char*, size_t, off_t, struct fuse_file_info*) {
    return readResult();
}

int FuseFixedImpl::dfs_write(const char*, const char*, size_t, off_t, struct fuse_file_info*) {
    // A negative readResult is passed on (-EISDIR for root and level one); FuseEmptyImpl's 0
    // becomes -EROFS, so no write ever reports bytes written.
    int rc = readResult();
    return rc < 0 ? rc : -EROFS;
}

int FuseFixedImpl::dfs_open(const char*, struct fuse_file_info* fi) {
    // Only a read-only open without O_TRUNC succeeds; a null fi is let through.
    if (fi != nullptr && ((fi->flags & O_ACCMODE) != O_RDONLY || (fi->flags & O_TRUNC))) {
        return refusal();
    }
    return 0;
}

// Read and execute checks pass; a mask that includes write is refused.
int FuseFixedImpl::dfs_access(const char*, int mask) { return (mask & W_OK) ? refusal() : 0; }

int FuseRootImpl::dfs_getattr(const char* path, struct stat* st) {
    makeFusePath(path);
    fillFixedDirStat(st);
    return 0;
}

int FuseRootImpl::dfs_readdir(const char*, void* buf, fuse_fill_dir_t filler, off_t,
                              struct fuse_file_info*) {
    std::vector<std::string> names = gFuseDfs->getNsNameList();
    names.push_back(".");
    names.push_back("..");
    for (const auto& name : names) {
        struct stat st;
        fillFixedDirStat(&st);
        st.st_ino = kFixedUnknownIno;
        int rc = filler(buf, name.c_str(), &st, 0, FUSE_FILL_DIR_PLUS);
        // A filler failure is only logged: the loop goes on and the listing still returns 0.
        if (rc != 0) {
            KLOG(ERROR) << string_format("Readdir filler failed: %d\n", rc);
        }
    }
    return 0;
}

FusePathPtr FuseLevelOneImpl::makeFusePath(const char* path) {
    return std::make_shared<FusePath>(mode, path);
}

int FuseLevelOneImpl::dfs_getattr(const char* path, struct stat* st) {
    // For "/bucket.127.0.0.1:9000" the name is "bucket.127.0.0.1:9000"; a name missing from the
    // list gives -ENOENT.
    std::string name = firstLevelName(*makeFusePath(path));
    std::vector<std::string> names = gFuseDfs->getNsNameList();
    if (std::find(names.begin(), names.end(), name) == names.end()) {
        return -ENOENT;
    }
    fillFixedDirStat(st);
    return 0;
}

int FuseLevelOneImpl::dfs_readdir(const char* path, void* buf, fuse_fill_dir_t filler, off_t offset,
                                  struct fuse_file_info* fi) {
    FuseImplPtr impl = gFuseDfs->getImpl(firstLevelName(*makeFusePath(path)));
    return impl->dfs_readdir(path, buf, filler, offset, fi);
}

int FuseEmptyImpl::dfs_getattr(const char*, struct stat* st) {
    // Unlike fillFixedDirStat there is no memset, so fields not set here, such as st_ino, keep
    // what the caller passed; the zeroed times show as the epoch.
    st->st_mode = S_IFREG | 0666;
    st->st_nlink = 1;
    st->st_uid = kFuseDefaultId;
    st->st_gid = kFuseDefaultId;
    st->st_size = 0;
    st->st_blksize = 4096;
    st->st_blocks = 0;
    st->st_atim = {};
    st->st_mtim = {};
    st->st_ctim = {};
    return 0;
}
