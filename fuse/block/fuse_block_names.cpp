// The block-mode handler's operations on names: mkdir, rmdir, unlink and rename. Each checks the
// names and the kinds of the entries before it changes anything at the namespace service.

#include <linux/fs.h>

#include <atomic>
#include <string>

#include "common/inode_info.h"
#include "common/kestrun_log_message.h"
#include "common/kestrun_time.h"
#include "csdk/block_mode_client.h"
#include "csdk/sys_user_util.h"
#include "fuse/block/fuse_block_impl.h"
#include "fuse/cache/cache_path_names.h"
#include "fuse/cache/fuse_cache_impl.h"
#include "fuse/fuse_dfs.h"
#include "fuse/fuse_path.h"
#include "fuse/fuse_util.h"

namespace {

// Shared by all renames in the process. fetch_add gives each aside name a distinct suffix even
// when two renames see the same millisecond.
std::atomic<uint64_t> gBlockAsideCounter{0};

// A hidden name beside `uri` that no other rename of this process picks.
StringPtr asideNameOf(const std::string& uri) {
    const size_t slash = uri.rfind('/');
    return S(uri.substr(0, slash + 1) + "." + uri.substr(slash + 1) + ".replaced-" +
             std::to_string(KestrunTime::currentTimeMillis()) + "-" +
             std::to_string(gBlockAsideCounter.fetch_add(1)));
}

}  // namespace

// Example: with /ns/data/keep protected, both /ns/data/keep and /ns/data are refused. /ns/dat is
// not refused, because the prefix it tests is /ns/dat/ and must end at a component boundary.
bool FuseBlockImpl::protectedAt(const std::string& path) const {
    if (!gFuseDfs || !gFuseDfs->protectedPaths) return false;
    const std::string below = path + "/";
    for (const auto& p : *gFuseDfs->protectedPaths) {
        if (p == path || p.compare(0, below.size(), below) == 0) return true;
    }
    return false;
}

// "Not found" maps to its errno without a log line; any other failure is logged, and unmapped
// codes become -EIO.
int FuseBlockImpl::statusOf(const FusePath& fp, std::shared_ptr<InodeInfo>& info) {
    ClientResult r = client_->getFileletStatus(fp.uri, info);
    if (r.code != 0) {
        if (r.code != kNotFoundCode) {
            KLOG(WARNING) << "Failed to get status for " << *fp.path << ", code: " << r.code;
        }
        return mapped(r, -EIO);
    }
    return 0;
}

int FuseBlockImpl::dfs_mkdir(const char* path, mode_t mode) {
    FusePathPtr fp = makeFusePath(path);
    KLOG(INFO) << "mkdir " << *fp->path;
    // mkdir tests only the path itself through is_protected, not the ancestor rule that
    // protectedAt applies for rmdir, unlink and rename.
    if (gFuseDfs && gFuseDfs->is_protected(fp->path)) {
        KLOG(ERROR) << "fuse trying to create directory " << *fp->path;
        return -EACCES;
    }
    if (nameTooLong(*fp)) return -ENAMETOOLONG;
    const uid_t uid = getFuseCurrentUID();
    // The new directory is owned by the calling user and that user's group, with only the
    // permission bits of mode.
    auto status = AbstractModeClient::createStatusOfDir(fp->uri, mode & 0777,
                                                        SysUserUtil::getUser2(uid),
                                                        SysUserUtil::getGroupByUid2(uid));
    StringPtr fileId;
    ClientResult r = client_->createFilelet(fp->uri, 0, status, fileId);
    if (r.code != 0) {
        KLOG(ERROR) << "dfs_mkdir failed, errMsg: " << r.msg;
        return mapped(r, -EIO);
    }
    return 0;
}

int FuseBlockImpl::dfs_rmdir(const char* path) {
    FusePathPtr fp = makeFusePath(path);
    KLOG(INFO) << "rmdir " << *fp->path;
    if (protectedAt(*fp->path)) {
        KLOG(ERROR) << "Trying to delete protected directory " << *fp->path;
        return -EACCES;
    }
    std::shared_ptr<InodeInfo> info;
    int rc = statusOf(*fp, info);
    if (rc != 0) return rc;
    // Only a status of type 0 is a directory here; any other type is refused with -ENOTDIR before
    // anything is deleted.
    if (info->type != 0) return -ENOTDIR;
    ClientResult r = client_->deleteFilelet(fp->uri, false);
    if (r.code != 0) {
        KLOG(ERROR) << "dfs_rmdir failed, errMsg: " << r.msg;
        return mapped(r, -EIO);
    }
    return 0;
}

int FuseBlockImpl::dfs_unlink(const char* path) {
    FusePathPtr fp = makeFusePath(path);
    KLOG(INFO) << "unlink " << *fp->path;
    if (protectedAt(*fp->path)) {
        KLOG(ERROR) << "Trying to delete protected path " << *fp->path;
        return -EACCES;
    }
    std::shared_ptr<InodeInfo> info;
    int rc = statusOf(*fp, info);
    if (rc != 0) return rc;
    if (info->type == 0) return -EISDIR;
    ClientResult r = client_->deleteFilelet(fp->uri, false);
    if (r.code != 0) {
        KLOG(ERROR) << "dfs_unlink failed, errMsg: " << r.msg;
        return mapped(r, -EIO);
    }
    return 0;
}

int FuseBlockImpl::dfs_rename(const char* from, const char* to) { return dfs_rename2(from, to, 0); }

int FuseBlockImpl::dfs_rename2(const char* from, const char* to, unsigned int flags) {
    KLOG(INFO) << "rename " << from << " to " << to;
    // Only RENAME_NOREPLACE is understood. Any other flag, for example RENAME_EXCHANGE, gives
    // -EINVAL.
    if (flags & ~static_cast<unsigned int>(RENAME_NOREPLACE)) return -EINVAL;
    FusePathPtr src = makeFusePath(from);
    FusePathPtr dst = makeFusePath(to);
    if (*src->path == *dst->path) return 0;
    if (protectedAt(*src->path) || protectedAt(*dst->path)) {
        KLOG(ERROR) << "Could not rename " << from << " to " << to;
        return -EACCES;
    }
    if (nameTooLong(*dst)) return -ENAMETOOLONG;
    // A directory never moves into itself.
    if (dst->path->compare(0, src->path->size() + 1, *src->path + "/") == 0) return -EINVAL;
    return renameNow(*src, *dst, (flags & RENAME_NOREPLACE) != 0);
}

// Order matters: source status first, then destination status, then the kind checks. Only after
// all checks pass does the destination move aside, the source move in, and the aside copy get
// deleted.
int FuseBlockImpl::renameNow(const FusePath& src, const FusePath& dst, bool noReplace) {
    std::shared_ptr<InodeInfo> srcInfo;
    int rc = statusOf(src, srcInfo);
    if (rc != 0) return rc;
    std::shared_ptr<InodeInfo> dstInfo;
    ClientResult rd = client_->getFileletStatus(dst.uri, dstInfo);
    // With no destination, a plain rename is enough and the kind checks below are skipped.
    if (rd.code == kNotFoundCode) {
        ClientResult r = client_->renameFilelet(src.uri, dst.uri);
        return r.code == 0 ? 0 : mapped(r, -EIO);
    }
    if (rd.code != 0) {
        // Nothing is moved onto a destination whose status is unknown.
        KLOG(WARNING) << "Failed to get status for " << *dst.path;
        return mapped(rd, -EIO);
    }
    if (noReplace) return -EEXIST;
    const bool srcDir = srcInfo->type == 0;
    const bool dstDir = dstInfo->type == 0;
    if (!srcDir && dstDir) {
        KLOG(WARNING) << "Src " << *src.path << " is file, but dst " << *dst.path
                      << " is directory";
        return -EISDIR;
    }
    if (srcDir && !dstDir) return -ENOTDIR;
    // Only an empty directory can be replaced. A listing error is returned rather than treated as
    // empty.
    if (dstDir) {
        BlockModeClient::StatusListPtr children;
        ClientResult l = client_->listFilelet(dst.uri, false, children);
        if (l.code != 0) return mapped(l, -EIO);
        if (children && !children->empty()) return -ENOTEMPTY;
    }
    // The destination is moved aside, not deleted, until the rename has succeeded; a failed
    // rename puts it back.
    StringPtr aside = asideNameOf(*dst.uri);
    ClientResult ra = client_->renameFilelet(dst.uri, aside);
    if (ra.code != 0) {
        KLOG(WARNING) << "Failed to move aside " << *dst.path << ", errcode=" << ra.code
                      << ", msg " << ra.msg;
        return mapped(ra, -EIO);
    }
    ClientResult r = client_->renameFilelet(src.uri, dst.uri);
    if (r.code != 0) {
        ClientResult back = client_->renameFilelet(aside, dst.uri);
        if (back.code != 0) {
            KLOG(ERROR) << "Could not restore " << *dst.path << " from " << *aside << ": "
                        << back.msg;
        }
        return mapped(r, -EIO);
    }
    // The rename has already succeeded, so a failed delete is only logged and leaves the hidden
    // aside entry in place.
    ClientResult del = client_->deleteFilelet(aside, false);
    if (del.code != 0) {
        KLOG(WARNING) << "Failed to delete replaced " << *aside << ", errcode=" << del.code
                      << ", msg " << del.msg;
    }
    return 0;
}
