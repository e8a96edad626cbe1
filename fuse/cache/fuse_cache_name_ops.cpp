// The cache-mode handler's operations on names: mkdir, rmdir, unlink and rename. Each checks the
// names before any store request, so that a refused call changes nothing in the store.

#include <linux/fs.h>

#include <string>

#include "common/inode_info.h"
#include "common/kestrun_log_message.h"
#include "common/kestrun_time.h"
#include "csdk/cache_mode_client.h"
#include "fuse/cache/cache_path_names.h"
#include "fuse/cache/fuse_cache_impl.h"
#include "fuse/fuse_dfs.h"
#include "fuse/fuse_path.h"

// Protected paths and over-long names are refused before the store is asked. A store failure
// becomes an errno through mapped, with -EIO as its default.
int FuseCacheImpl::dfs_mkdir(const char* path, mode_t) {
    FusePathPtr fp = makeFusePath(path);
    KLOG(INFO) << "mkdir " << *fp->path;
    if (gFuseDfs && gFuseDfs->is_protected(fp->path)) {
        KLOG(ERROR) << "fuse trying to create directory " << *fp->path;
        return -EACCES;
    }
    if (nameTooLong(*fp)) {
        return -ENAMETOOLONG;
    }
    ClientResult r = modeClient_->mkdir(fp->uri);
    if (r.code != 0) {
        KLOG(ERROR) << "dfs_mkdir failed, errMsg: " << r.msg;
        return mapped(r, -EIO);
    }
    return 0;
}

int FuseCacheImpl::dfs_rmdir(const char* path) {
    FusePathPtr fp = makeFusePath(path);
    KLOG(INFO) << "rmdir " << *fp->path;
    if (gFuseDfs && gFuseDfs->is_protected(fp->path)) {
        KLOG(ERROR) << "Trying to delete protected directory " << *fp->path;
        return -EACCES;
    }
    if (holdsStar(*fp)) {
        KLOG(ERROR) << "Could not remove " << *fp->path << ": \"*\" is a wildcard to the store";
        return -EPERM;
    }
    if (writingBelow(*fp->path)) {
        // A file being written into the directory exists once it is committed.
        return -ENOTEMPTY;
    }
    // The same non-recursive delete serves files, which is why dfs_unlink just calls this method.
    ClientResult r = modeClient_->deleteObjects(fp->uri, false);
    if (r.code != 0) {
        KLOG(ERROR) << "dfs_rmdir failed, errMsg: " << r.msg;
        return mapped(r, -EIO);
    }
    return 0;
}

int FuseCacheImpl::dfs_unlink(const char* path) {
    KLOG(INFO) << "unlink " << *makeFusePath(path)->path;
    return dfs_rmdir(path);
}

int FuseCacheImpl::dfs_rename(const char* from, const char* to) { return dfs_rename2(from, to, 0); }

int FuseCacheImpl::dfs_rename2(const char* from, const char* to, unsigned int flags) {
    KLOG(INFO) << "rename " << from << " to " << to;
    // Any flag other than RENAME_NOREPLACE, for example RENAME_EXCHANGE, is refused as -EINVAL.
    if (flags & ~static_cast<unsigned int>(RENAME_NOREPLACE)) {
        return -EINVAL;
    }
    bool noReplace = (flags & RENAME_NOREPLACE) != 0;
    FusePathPtr src = makeFusePath(from);
    FusePathPtr dst = makeFusePath(to);
    // Renaming a path onto itself succeeds without any store request.
    if (*src->path == *dst->path) {
        return 0;
    }
    if (nameTooLong(*dst)) {
        return -ENAMETOOLONG;
    }
    if (holdsStar(*src)) {
        KLOG(ERROR) << "Could not rename " << *src->path << ": \"*\" is a wildcard to the store";
        return -EPERM;
    }
    // A source still being written cannot be moved yet. The rename is recorded in pendingRenames
    // and reported as done, and it is carried out once the file is committed.
    if (isWriting(*src->path)) {
        // The deferred rename already answers 0 now, so a RENAME_NOREPLACE conflict has to be
        // found here, either in the store or among the files being written.
        if (noReplace) {
            std::shared_ptr<InodeInfo> info;
            if (isWriting(*dst->path) || modeClient_->getObjectStatus(dst->uri, info).code == 0) {
                return -EEXIST;
            }
        }
        KLOG(WARNING) << "Could not rename " << from << " to " << to << ", retry after " << from
                      << " released";
        std::lock_guard<std::mutex> lock(renamesMutex);
        bool chained = false;
        // If an earlier deferred rename ends at from, its destination becomes to. For example, a→b
        // followed by b→c leaves the single entry a→c rather than two steps.
        for (auto& [source, dest] : pendingRenames) {
            if (dest == from) {
                dest = to;
                chained = true;
                break;
            }
        }
        if (!chained) {
            pendingRenames[from] = to;
        }
        return 0;
    }
    if (gFuseDfs && (gFuseDfs->is_protected(src->path) || gFuseDfs->is_protected(dst->path))) {
        KLOG(ERROR) << "Could not rename " << from << " to " << to;
        return -EACCES;
    }
    int rc = renameNow(*src, *dst, noReplace);
    // Read handles of the destination then drop the chunks they fetched of what it held before.
    if (rc == 0) contentChanged(*dst->path);
    return rc;
}

int FuseCacheImpl::renameNow(const FusePath& src, const FusePath& dst, bool noReplace) {
    std::shared_ptr<InodeInfo> srcInfo;
    std::shared_ptr<InodeInfo> dstInfo;
    // Both statuses are fetched before anything is decided, and a failed source lookup takes
    // precedence over the destination's.
    ClientResult rs = modeClient_->getObjectStatus(src.uri, srcInfo);
    ClientResult rd = modeClient_->getObjectStatus(dst.uri, dstInfo);
    if (rs.code != 0) {
        KLOG(WARNING) << "Failed to get status for " << *src.path;
        return mapped(rs, -EIO);
    }
    // With no destination, there is nothing to move aside.
    if (rd.code == kNotFoundCode) {
        ClientResult r = modeClient_->renameObjects(src.uri, dst.uri);
        return r.code == 0 ? 0 : mapped(r, -EIO);
    }
    if (rd.code != 0) {
        // Nothing is moved onto a destination whose status is unknown: it may hold files.
        KLOG(WARNING) << "Failed to get status for " << *dst.path;
        return mapped(rd, -EIO);
    }
    if (noReplace) {
        return -EEXIST;
    }
    // Type 0 is a directory, as the log line shows. A file onto a directory gives -EPERM, and a
    // directory onto a file gives -ENOTDIR.
    if (srcInfo->type != 0 && dstInfo->type == 0) {
        KLOG(WARNING) << "Src " << *src.path << " is file, but dst " << *dst.path
                      << " is directory";
        return -EPERM;
    }
    if (srcInfo->type == 0 && dstInfo->type != 0) {
        return -ENOTDIR;
    }
    if (holdsStar(dst)) {
        KLOG(ERROR) << "Could not replace " << *dst.path << ": \"*\" is a wildcard to the store";
        return -EPERM;
    }
    if (dstInfo->type == 0) {
        // A directory replaces only an empty one; this is decided before anything is moved.
        int rc = directoryEmpty(dst);
        if (rc != 0) return rc;
    }
    // The destination is moved aside, not deleted, until the rename has succeeded; a failed
    // rename puts it back.
    std::string aside =
        *dst.uri + ".kestrun-replaced-" + std::to_string(KestrunTime::currentTimeMillis());
    ClientResult ra = modeClient_->renameObjects(dst.uri, S(aside));
    if (ra.code != 0) {
        KLOG(WARNING) << "Failed to move aside " << *dst.path << ", errcode=" << ra.code << ", msg "
                      << ra.msg;
        return mapped(ra, -EIO);
    }
    ClientResult r = modeClient_->renameObjects(src.uri, dst.uri);
    if (r.code != 0) {
        // When the restore fails too, it is only logged and the destination stays under the aside
        // name. The error returned is still the rename's.
        ClientResult back = modeClient_->renameObjects(S(aside), dst.uri);
        if (back.code != 0) {
            KLOG(ERROR) << "Could not restore " << *dst.path << " from " << aside << ": "
                        << back.msg;
        }
        return mapped(r, -EIO);
    }
    // Not recursive: what was moved aside was a file or an empty directory, and anything that
    // reached it since stays.
    ClientResult del = modeClient_->deleteObjects(S(aside), false);
    // A failed cleanup is only logged, and the rename still reports success.
    if (del.code != 0) {
        KLOG(WARNING) << "Failed to delete replaced " << aside << ", errcode=" << del.code
                      << ", msg " << del.msg;
    }
    return 0;
}

int FuseCacheImpl::directoryEmpty(const FusePath& dir) {
    // Files still being written count as entries even though the store does not list them yet.
    if (writingBelow(*dir.path)) {
        return -ENOTEMPTY;
    }
    // A listing cached before another client wrote into the directory must not decide.
    modeClient_->dirEntryCache().invalidate(*dir.uri);
    CacheModeClient::StatusListPtr children;
    ClientResult r = modeClient_->listObjects(dir.uri, false, children);
    if (r.code != 0) {
        KLOG(ERROR) << "Could not list " << *dir.path << ": " << r.msg;
        return mapped(r, -EIO);
    }
    // A listing that comes back without a list counts as empty.
    return children && !children->empty() ? -ENOTEMPTY : 0;
}
