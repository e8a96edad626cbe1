/*
 * Implements the block-mode handler's attribute, listing, permission, ownership and connectivity
 * operations. Each operation makes synchronous calls on the handler's BlockModeClient and turns a
 * failing ClientResult into a negative errno through mapped, with -EIO as the default. The
 * constructor configures the client's caches, credentials, owner and group id lookups and optional
 * object store endpoint, so it must finish before any operation runs. getattr checks the pathSet
 * guarded by pathSetMutex, through finalizing, and for a listed path keeps polling the status
 * while the file is absent or still being created. access builds on getattr, and truncate reads
 * the write handle kept in the file info's fh.
 */
#include "fuse/block/fuse_block_impl.h"

#include <fcntl.h>
#include <sys/statvfs.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "common/endpoint_style.h"
#include "common/inode_info.h"
#include "common/kestrun_log_message.h"
#include "common/kestrun_time.h"
#include "csdk/block_mode_client.h"
#include "csdk/cache_mode_client.h"
#include "csdk/native_blocklet_stream.h"
#include "csdk/sys_user_util.h"
#include "fuse/cache/cache_path_names.h"
#include "fuse/cache/fuse_cache_impl.h"
#include "fuse/fuse_dfs.h"
#include "fuse/fuse_fixed_impl.h"
#include "fuse/fuse_path.h"
#include "fuse/fuse_util.h"

namespace {

// State value of a file-type status whose file is still being created; getattr keeps waiting on
// such a file while its path is being finalized.
constexpr int kBlockFileCreating = 1;

// The fh field carries the BlockFileHandle pointer as an integer. A null file info gives a null
// handle, so callers only need to test the result.
BlockFileHandle* blockHandleOf(struct fuse_file_info* fi) {
    return fi ? reinterpret_cast<BlockFileHandle*>(static_cast<uintptr_t>(fi->fh)) : nullptr;
}

// Adds one directory entry with its full stat (FUSE_FILL_DIR_PLUS). A nonzero filler result is
// only logged, so the listing goes on with the next entry.
void fillBlockDir(fuse_fill_dir_t filler, void* buf, const std::string& name,
                  const struct stat& st) {
    int rc = filler(buf, name.c_str(), &st, 0, FUSE_FILL_DIR_PLUS);
    if (rc != 0) {
        KLOG(ERROR) << "Readdir filler failed: " << rc;
    }
}

}  // namespace

BlockFileHandle::~BlockFileHandle() = default;

FuseBlockImpl::FuseBlockImpl(const StringPtr& nsName, const FuseDfsOptions& opts)
    : FuseModeImpl(S(*nsName), FUSE_BLOCK_MODE) {
    client_ = std::make_shared<BlockModeClient>(S(*name));
    // Cache sizes and timeouts come straight from the mount options. The directory entry cache and
    // the inode cache are set up separately here and later cleared together by sweepExpired.
    client_->initDirEntryCache(opts.client_dircache_size, opts.client_dircache_timeout);
    client_->initInodeCache(opts.client_inode_size, opts.client_inode_timeout);
    client_->setCredential(nullptr, nullptr, nullptr, opts.credential_provider, 0);
    // Block-mode entries name their owner and group: a listing of 10,000 entries would otherwise
    // read the system databases 20,000 times.
    setFuseIdLookups(
        [](const std::string& user, unsigned int* id) {
            const struct passwd* record = SysUserUtil::getpwnam_c(user);
            if (!record) return false;
            *id = record->pw_uid;
            return true;
        },
        [](const std::string& group, unsigned int* id) {
            const struct group* record = SysUserUtil::getgrnam_c(group);
            if (!record) return false;
            *id = record->gr_gid;
            return true;
        });
    // A null or empty endpoint option leaves the client's object store settings unchanged.
    // endpointNeedsPathStyle decides from the endpoint text whether path-style addressing is used.
    if (opts.endpoint && opts.endpoint[0] != '\0') {
        std::string endpoint = opts.endpoint;
        client_->setObjectStoreSettings(S(endpoint), endpointNeedsPathStyle(endpoint));
    }
}

FuseBlockImpl::~FuseBlockImpl() = default;

FusePathPtr FuseBlockImpl::makeFusePath(const char* path) {
    return std::make_shared<FusePath>(mode, path);
}

// The ClientResult code is translated by FuseUtil::to_errno. defaultErrno is the result for codes
// it does not map; callers here pass -EIO.
int FuseBlockImpl::mapped(const ClientResult& r, int defaultErrno) const {
    return FuseUtil::to_errno(r.code, defaultErrno);
}

bool FuseBlockImpl::isWriteHandle(struct fuse_file_info* fi) {
    BlockFileHandle* h = blockHandleOf(fi);
    return h && h->kind == BlockFileHandle::kWrite;
}

void FuseBlockImpl::sweepExpired() { client_->sweepExpiredCaches(); }

// Reads pathSet under pathSetMutex, so it can run on any worker thread at the same time as changes
// to the set.
bool FuseBlockImpl::finalizing(const std::string& path) {
    std::lock_guard<std::mutex> lock(pathSetMutex);
    return pathSet.count(path) != 0;
}

void FuseBlockImpl::dfs_destroy(void*) { KLOG(INFO) << "destroy"; }

OpResult FuseBlockImpl::testConnectivity(bool readOnly) {
    KLOG(INFO) << "TestConnectivity isReadOnly " << (readOnly ? 1 : 0);
    auto probe = S("vnf://" + *name + "/" + std::to_string(KestrunTime::currentTimeMillis()));
    bool made = false;
    // Logs the failed step, deletes the probe if this test created it, and returns the step's
    // code. A zero code is replaced by -1 so the result still counts as a failure.
    auto failed = [this, &probe, &made](const char* step, const ClientResult& r) {
        KLOG(ERROR) << "Please check your Endpoint/Bucket/RoleArn. Failed test connectivity, "
                       "operation: "
                    << step << ", code: " << r.code << ", errMsg: " << r.msg;
        if (made) {
            ClientResult d = client_->deleteFilelet(probe, false);
            if (d.code != 0) {
                KLOG(WARNING) << "Could not delete the test file " << *probe << ": " << d.msg;
            }
        }
        return OpResult(r.code != 0 ? r.code : -1, std::string(step) + ": " + r.msg);
    };
    std::shared_ptr<InodeInfo> status;
    ClientResult r = client_->getFileletStatus(probe, status);
    // An existing probe means the namespace answers. On a read-only mount "not found" is also
    // enough, and nothing is written.
    if (r.code == 0 || (r.code == kNotFoundCode && readOnly)) {
        return OpResult();
    }
    if (r.code != kNotFoundCode) {
        return failed("getFileletStatus", r);
    }
    const uid_t uid = getFuseCurrentUID();
    auto file = AbstractModeClient::createStatusOfFile(probe, 0600, SysUserUtil::getUser2(uid),
                                                       SysUserUtil::getGroupByUid2(uid));
    std::shared_ptr<NativeBlockletWriter> writer;
    r = client_->createFileletWithWriter(probe, 1, file, writer);
    if (r.code != 0) {
        return failed("create", r);
    }
    // From here on, any failure path deletes the probe before returning.
    made = true;
    r = client_->halvexWriterWrite(writer, "1", 1);
    if (r.code != 0) {
        return failed("write", r);
    }
    r = client_->halvexWriterFinalize(writer);
    // The writer is released right after finalize so the file is no longer held open when it is
    // deleted below.
    writer.reset();
    if (r.code != 0) {
        return failed("close", r);
    }
    r = client_->deleteFilelet(probe, false);
    if (r.code != 0) {
        // The delete itself failed, so failed must not try to delete the probe a second time.
        made = false;
        return failed("delete", r);
    }
    return OpResult();
}

int FuseBlockImpl::dfs_getattr(const char* path, struct stat* st) {
    FusePathPtr fp = makeFusePath(path);
    KVLOG(99) << "getattr " << *fp->path;
    // Checked once before the loop. A path finalized by a release that starts later is not waited
    // for.
    const bool waitForFinalize = finalizing(*fp->path);
    std::shared_ptr<InodeInfo> info;
    ClientResult r;
    // Retries only while the path is being finalized and the status is "not found" or a file in
    // the creating state. The loop makes at most kStatusAttempts lookups with kFinalizeWaitMs
    // between them, e.g. 49 sleeps of 200 ms, about 9.8 s in the worst case.
    for (int attempt = 1; attempt <= kStatusAttempts; ++attempt) {
        info.reset();
        r = client_->getFileletStatus(fp->uri, info);
        const bool creating =
            r.code == 0 && info->type == 1 && info->state == kBlockFileCreating;
        const bool wait = waitForFinalize && (r.code == kNotFoundCode || creating);
        if (!wait) {
            if (r.code != 0 && r.code != kNotFoundCode) {
                KLOG(WARNING) << "dfs_getattr failed, path=" << *fp->path << " code: " << r.code
                              << " errMsg: " << r.msg;
            }
            break;
        }
        // No sleep after the last lookup. Its result, possibly "not found" or the creating status,
        // is what the code below uses.
        if (attempt == kStatusAttempts) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(kFinalizeWaitMs));
        KVLOG(99) << *fp->path << " is recent finalized, wait and retry.";
    }
    if (r.code != 0) {
        // Only "not found" means absent; a status that could not be had is an I/O error.
        return mapped(r, -EIO);
    }
    fill_stat_structure(info, st);
    st->st_nlink = 1;
    // A directory's link count is 2 plus one per child directory. For example, 3 subdirectories
    // and 5 files give 5. A failed listing leaves the count at 2.
    if (info->type == 0) {
        st->st_nlink = 2;
        BlockModeClient::StatusListPtr children;
        if (client_->listFilelet(fp->uri, false, children).code == 0 && children) {
            for (const auto& child : *children) {
                auto c = CacheModeClient::toInodeInfo(child);
                if (c && c->type == 0) ++st->st_nlink;
            }
        }
    }
    return 0;
}

int FuseBlockImpl::dfs_readdir(const char* path, void* buf, fuse_fill_dir_t filler, off_t,
                               struct fuse_file_info*) {
    FusePathPtr fp = makeFusePath(path);
    KLOG(INFO) << "readdir " << *fp->path;
    BlockModeClient::StatusListPtr children;
    ClientResult r = client_->listFilelet(fp->uri, false, children);
    if (r.code != 0) {
        KLOG(ERROR) << "dfs_readdir failed, errMsg: " << r.msg;
        return mapped(r, -EIO);
    }
    struct stat st;
    if (children) {
        for (const auto& child : *children) {
            auto info = CacheModeClient::toInodeInfo(child);
            if (!info || !info->fileName) continue;
            std::string entry = lastComponent(*info->fileName);
            if (entry.empty()) continue;
            // st is cleared for each entry so no field from the previous child carries over.
            std::memset(&st, 0, sizeof(st));
            fill_stat_structure(info, &st);
            fillBlockDir(filler, buf, entry, st);
        }
    }
    // "." and ".." get a fixed directory stat, mode 0777, with an unknown inode number instead of
    // the directory's real status.
    fillFixedDirStat(&st);
    st.st_mode = S_IFDIR | 0777;
    st.st_ino = kFixedUnknownIno;
    fillBlockDir(filler, buf, ".", st);
    fillBlockDir(filler, buf, "..", st);
    return 0;
}

int FuseBlockImpl::dfs_statfs(const char* path, struct statvfs* st) {
    KVLOG(1) << "statfs " << *makeFusePath(path)->path;
    fillMountStatfs(st);
    return 0;
}

int FuseBlockImpl::dfs_access(const char* path, int mask) {
    FusePathPtr fp = makeFusePath(path);
    KVLOG(1) << "access " << *fp->path;
    struct stat st;
    std::memset(&st, 0, sizeof(st));
    int rc = dfs_getattr(path, &st);
    // An existence check (F_OK) needs only a successful getattr, and a getattr error is returned
    // as it is.
    if (rc != 0 || mask == F_OK) return rc;
    struct fuse_context* ctx = currentFuseContext();
    // Called outside a request (the handler's own checks): the process asks.
    const uid_t uid = ctx ? ctx->uid : getuid();
    const gid_t gid = ctx ? ctx->gid : getgid();
    // Example for uid 0: X_OK on a file with mode 0644 gives -EACCES; on a directory, or a file
    // with any execute bit, it passes.
    if (uid == 0) {
        // The super user passes every check but execute, which needs one execute bit.
        if ((mask & X_OK) && !S_ISDIR(st.st_mode) && (st.st_mode & 0111) == 0) return -EACCES;
        return 0;
    }
    // The "other" bits apply unless the caller owns the entry or belongs to its group. Example:
    // mode 0754 with a matching group gives bits 5, so asking for R_OK|W_OK (6) fails because 5 &
    // 6 is 4.
    unsigned bits = st.st_mode & 07;
    if (st.st_uid == uid) {
        bits = (st.st_mode >> 6) & 07;
    } else {
        bool member = st.st_gid == gid;
        if (!member && ctx) {
            // The caller's supplementary groups are fetched only inside a request, and at most 64
            // are checked.
            gid_t groups[64];
            const int n = fuse_getgroups(64, groups);
            for (int i = 0; i < n && i < 64 && !member; ++i) member = groups[i] == st.st_gid;
        }
        if (member) bits = (st.st_mode >> 3) & 07;
    }
    const unsigned wanted = static_cast<unsigned>(mask) & 07;
    return (bits & wanted) == wanted ? 0 : -EACCES;
}

int FuseBlockImpl::dfs_mknod(const char* path, mode_t, dev_t) {
    KLOG(INFO) << "dfs_mknod " << *makeFusePath(path)->path;
    return -EOPNOTSUPP;
}

int FuseBlockImpl::dfs_symlink(const char* from, const char* to) {
    KLOG(INFO) << "dfs_symlink " << from << " to " << to;
    return -EOPNOTSUPP;
}

int FuseBlockImpl::dfs_utimens(const char* path, const struct timespec*) {
    KLOG(INFO) << "utimens " << *makeFusePath(path)->path;
    // Timestamps are accepted and ignored; the call always reports success.
    return 0;
}

int FuseBlockImpl::dfs_truncate(const char* path, off_t size, struct fuse_file_info* fi) {
    FusePathPtr fp = makeFusePath(path);
    KLOG(INFO) << "truncate " << *fp->path << " to " << size;
    // A handle that has written exactly this much already holds the asked-for content.
    BlockFileHandle* h = blockHandleOf(fi);
    if (h && h->kind == BlockFileHandle::kWrite) {
        std::lock_guard<std::mutex> lock(h->mutex);
        if (h->cur_offset == size) return 0;
    }
    return -EOPNOTSUPP;
}

int FuseBlockImpl::dfs_chmod(const char* path, mode_t mode) {
    FusePathPtr fp = makeFusePath(path);
    KLOG(INFO) << "chmod " << *fp->path;
    // Only the permission bits are kept. Setuid, setgid and sticky bits are dropped before the
    // cast to int16_t.
    ClientResult r =
        client_->setPermissionFilelet(fp->uri, static_cast<int16_t>(mode & 0777), 0, false);
    if (r.code != 0) {
        KLOG(ERROR) << "dfs_chmod failed, errMsg: " << r.msg;
        return mapped(r, -EIO);
    }
    return 0;
}

int FuseBlockImpl::dfs_chown(const char* path, uid_t uid, gid_t gid) {
    FusePathPtr fp = makeFusePath(path);
    KLOG(INFO) << "chown " << *fp->path;
    // -1 means "leave unchanged". When both are -1 there is nothing to do, and when only one is -1
    // a null name is passed for that side.
    if (uid == static_cast<uid_t>(-1) && gid == static_cast<gid_t>(-1)) return 0;
    StringPtr user = uid != static_cast<uid_t>(-1) ? SysUserUtil::getUser2(uid) : nullptr;
    StringPtr group = gid != static_cast<gid_t>(-1) ? SysUserUtil::getGroup2(gid) : nullptr;
    ClientResult r = client_->setOwnerFilelet(fp->uri, user, group, false);
    if (r.code != 0) {
        KLOG(ERROR) << "dfs_chown failed, errMsg: " << r.msg;
        return mapped(r, -EIO);
    }
    return 0;
}
