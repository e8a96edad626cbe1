// The libfuse callbacks: each maps the kernel path to the internal path, picks the handler of
// that path, calls the handler's operation and logs the outcome.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "common/kestrun_log_message.h"
#include "common/kestrun_time.h"
#include "fuse/dir_snapshot.h"
#include "fuse/fuse_dfs.h"
#include "fuse/fuse_path.h"
#include "fuse/fuse_smart_kernel_cache.h"
#include "fuse/fuse_util.h"
#include "rpc/var/latency_recorder.h"

namespace {

// The kernel takes the read-ahead of a mount's device from the init reply only after init has
// returned, and a larger value than its own default can be given only through the device's
// setting: it is set from a thread of its own once the mount answers (its stat waits for that).
// The thread may still wait while the daemon ends; it logs only while the daemon has not begun
// to end, so that it never logs into a logger being torn down.
std::mutex gReadaheadMutex;
bool gReadaheadStopped = false;

void startReadaheadSetting(const std::string& mountPoint, int kb) {
    if (kb <= 0 || mountPoint.empty()) return;
    std::thread([mountPoint, kb] {
        std::string error;
        const bool set = setMountReadahead(mountPoint, kb, &error) == 0;
        std::lock_guard<std::mutex> lock(gReadaheadMutex);
        if (gReadaheadStopped) return;
        if (set) {
            KLOG(INFO) << "Kernel read-ahead of " << mountPoint << " set to " << kb << " KiB";
        } else {
            KLOG(WARNING) << "Kernel read-ahead left as it was: " << error;
        }
    }).detach();
}

void stopReadaheadSetting() {
    std::lock_guard<std::mutex> lock(gReadaheadMutex);
    gReadaheadStopped = true;
}

// How often expired cache entries are dropped and free memory is given back.
constexpr std::chrono::milliseconds kHousekeepingPeriod{10000};

rpc::var::LatencyRecorder& latency(const char* name) {
    // One recorder per exposed name, made and exposed on first use.
    static std::mutex mu;
    static std::unordered_map<std::string, std::unique_ptr<rpc::var::LatencyRecorder>> recorders;
    std::lock_guard<std::mutex> lock(mu);
    auto& r = recorders[name];
    if (!r) {
        r = std::make_unique<rpc::var::LatencyRecorder>();
        r->expose(name);
    }
    return *r;
}

rpc::var::LatencyRecorder& g_fuse_getattr_latency() { return latency("vnf_fuse_getattr"); }
rpc::var::LatencyRecorder& g_fuse_readdir_latency() { return latency("vnf_fuse_readdir"); }
rpc::var::LatencyRecorder& g_fuse_read_latency() { return latency("vnf_fuse_read"); }

struct Target {
    std::string path;
    FuseImplPtr impl;
};

Target target(const char* kernelPath) {
    Target t;
    t.path = gFuseDfs->getFusePath(kernelPath);
    t.impl = gFuseDfs->getPathImpl(t.path);
    return t;
}

void logResult(const char* prefix, const std::string& path, int ret) {
    if (ret != 0 || FLAGS_v > 0) {
        KLOG(INFO) << prefix << path << " ret:" << ret << "(" << std::strerror(-ret) << ")";
    }
}

// Results that carry a byte count are logged verbosely when they are not failures.
void logSizeResult(const char* prefix, const std::string& path, int ret) {
    if (ret > 0) {
        KVLOG(99) << prefix << path << " ret size:" << ret;
        return;
    }
    logResult(prefix, path, ret);
}

// The first component of an internal path with at least two components, else "".
std::string namespaceOf(const std::string& path) {
    std::string p = trimTrailingSlashes(path);
    if (p.size() < 2 || p.rfind('/') == 0) {
        return "";
    }
    return p.substr(1, p.find('/', 1) - 1);
}

int64_t handleFileSize(struct fuse_file_info*) { return -1; }

// The kernel keeps a file's attributes and pages for the attribute time-out, also those it got
// while the file was being written. Once a write handle has committed the file (or failed to),
// they are dropped, so that the next stat and read see what the store holds. Called in flush and
// release, where the kernel holds no lock on the file.
void dropKernelView(const char* kernelPath) {
    struct fuse_context* ctx = currentFuseContext();
    if (!ctx || !ctx->fuse) return;
    int rc = fuse_invalidate_path(ctx->fuse, kernelPath);
    // -ENOENT: the kernel holds nothing of the path (never looked up, or forgotten).
    if (rc != 0 && rc != -ENOENT) {
        KLOG(WARNING) << "Could not drop the kernel's cache of " << kernelPath << ": " << rc;
    }
}

// The call of the handler of the path's namespace, with the handler's path; its result logged.
template <typename Call>
int forward(const char* prefix, const char* path, Call call) {
    Target t = target(path);
    int ret = call(*t.impl, t.path.c_str());
    logResult(prefix, t.path, ret);
    return ret;
}

// Flush and release: the handler's call, then the kernel's view of a file written through the
// handle is dropped.
template <typename Call>
int closingCall(const char* prefix, const char* path, struct fuse_file_info* fi, Call call) {
    return forward(prefix, path, [&](FuseImpl& impl, const char* p) {
        bool writer = impl.isWriteHandle(fi);
        int ret = call(impl, p);
        if (writer) dropKernelView(path);
        return ret;
    });
}

int dfs_flush(const char* path, struct fuse_file_info* fi) {
    return closingCall("dfs_flush ", path, fi,
                       [fi](FuseImpl& impl, const char* p) { return impl.dfs_flush(p, fi); });
}

int dfs_release(const char* path, struct fuse_file_info* fi) {
    return closingCall("dfs_release ", path, fi,
                       [fi](FuseImpl& impl, const char* p) { return impl.dfs_release(p, fi); });
}

int dfs_getattr(const char* path, struct stat* st, struct fuse_file_info*) {
    KestrunTime timer;
    Target t = target(path);
    KVLOG(99) << "dfs_getattr " << t.path;
    int ret = t.impl->dfs_getattr(t.path.c_str(), st);
    logResult("dfs_getattr ", t.path, ret);
    g_fuse_getattr_latency() << timer.elapsedMicro();
    return ret;
}

DirSnapshot* snapshotOf(struct fuse_file_info* fi) {
    return fi ? reinterpret_cast<DirSnapshot*>(static_cast<uintptr_t>(fi->fh)) : nullptr;
}

int dfs_opendir(const char*, struct fuse_file_info* fi) {
    fi->fh = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(new DirSnapshot()));
    return 0;
}

int dfs_releasedir(const char*, struct fuse_file_info* fi) {
    delete snapshotOf(fi);
    fi->fh = 0;
    return 0;
}

int dfs_readdir(const char* path, void* buf, fuse_fill_dir_t filler, off_t offset,
                struct fuse_file_info* fi, enum fuse_readdir_flags) {
    KestrunTime timer;
    Target t = target(path);
    int ret = 0;
    DirSnapshot* snapshot = snapshotOf(fi);
    if (!snapshot) {
        ret = t.impl->dfs_readdir(t.path.c_str(), buf, filler, offset, fi);
    } else {
        // A listing from the start (also after a rewind) asks the handler again.
        if (offset == 0) {
            snapshot->clear();
            ret = t.impl->dfs_readdir(t.path.c_str(), snapshot, &DirSnapshot::collect, 0, fi);
        }
        if (ret == 0) snapshot->emit(buf, filler, offset);
    }
    logSizeResult("dfs_readdir ", t.path, ret);
    g_fuse_readdir_latency() << timer.elapsedMicro();
    return ret;
}

int dfs_read(const char* path, char* buf, size_t size, off_t offset, struct fuse_file_info* fi) {
    KestrunTime timer;
    int64_t fileSize = handleFileSize(fi);
    Target t = target(path);
    int rc = t.impl->dfs_read(t.path.c_str(), buf, size, offset, fi);
    int result = rc;
    if (rc < 0) {
        KLOG(INFO) << "dfs_read " << t.path << " offset " << offset << " size " << size
                   << " fileSize " << fileSize << " ret:" << rc << "(" << std::strerror(-rc) << ")";
    } else if (static_cast<size_t>(rc) == size) {
        KVLOG(99) << "dfs_read " << t.path << " ret:" << rc;
    } else {
        KVLOG(99) << "dfs_read pass1 " << t.path << " ret:" << rc;
        FuseImplPtr impl = gFuseDfs->getPathImpl(t.path);
        int t2 = impl->dfs_read(t.path.c_str(), buf + rc, size - rc, offset + rc, fi);
        if (t2 < 0) {
            KLOG(INFO) << "dfs_read pass2 " << t.path << " ret:" << t2 << "(" << std::strerror(-t2)
                       << ")";
            result = t2;
        } else {
            result = rc + t2;
        }
        if (static_cast<size_t>(result) != size || FLAGS_v > 0) {
            KLOG(INFO) << "dfs_read " << t.path << " offset " << offset << " size " << size
                       << " fileSize " << fileSize << " pass1 ret:" << rc << " pass2 ret2:" << t2
                       << " final ret:" << result;
        }
    }
    g_fuse_read_latency() << timer.elapsedMicro();
    return result;
}

int dfs_write(const char* path, const char* buf, size_t size, off_t offset,
              struct fuse_file_info* fi) {
    Target t = target(path);
    int ret = t.impl->dfs_write(t.path.c_str(), buf, size, offset, fi);
    logSizeResult("dfs_write ", t.path, ret);
    return ret;
}

int dfs_open(const char* path, struct fuse_file_info* fi) {
    return forward("dfs_open ", path,
                   [&](FuseImpl& impl, const char* p) { return impl.dfs_open(p, fi); });
}

int dfs_create(const char* path, mode_t mode, struct fuse_file_info* fi) {
    return forward("dfs_create ", path,
                   [&](FuseImpl& impl, const char* p) { return impl.dfs_create(p, mode, fi); });
}

int dfs_fsync(const char* path, int datasync, struct fuse_file_info* fi) {
    return forward("dfs_fsync ", path,
                   [&](FuseImpl& impl, const char* p) { return impl.dfs_fsync(p, datasync, fi); });
}

int dfs_truncate(const char* path, off_t size, struct fuse_file_info* fi) {
    return forward("dfs_truncate ", path,
                   [&](FuseImpl& impl, const char* p) { return impl.dfs_truncate(p, size, fi); });
}

int dfs_chmod(const char* path, mode_t mode, struct fuse_file_info*) {
    return forward("dfs_chmod ", path,
                   [&](FuseImpl& impl, const char* p) { return impl.dfs_chmod(p, mode); });
}

int dfs_chown(const char* path, uid_t uid, gid_t gid, struct fuse_file_info*) {
    return forward("dfs_chown ", path,
                   [&](FuseImpl& impl, const char* p) { return impl.dfs_chown(p, uid, gid); });
}

int dfs_utimens(const char* path, const struct timespec ts[2], struct fuse_file_info*) {
    return forward("dfs_utimens ", path,
                   [&](FuseImpl& impl, const char* p) { return impl.dfs_utimens(p, ts); });
}

int dfs_mknod(const char* path, mode_t mode, dev_t dev) {
    return forward("dfs_mknod ", path,
                   [&](FuseImpl& impl, const char* p) { return impl.dfs_mknod(p, mode, dev); });
}

int dfs_mkdir(const char* path, mode_t mode) {
    return forward("dfs_mkdir ", path,
                   [&](FuseImpl& impl, const char* p) { return impl.dfs_mkdir(p, mode); });
}

int dfs_unlink(const char* path) {
    return forward("dfs_unlink ", path,
                   [&](FuseImpl& impl, const char* p) { return impl.dfs_unlink(p); });
}

int dfs_statfs(const char* path, struct statvfs* st) {
    return forward("dfs_statfs ", path,
                   [&](FuseImpl& impl, const char* p) { return impl.dfs_statfs(p, st); });
}

int dfs_access(const char* path, int mask) {
    return forward("dfs_access ", path,
                   [&](FuseImpl& impl, const char* p) { return impl.dfs_access(p, mask); });
}

int dfs_rmdir(const char* path) {
    Target t = target(path);
    int ret = t.impl->dfs_rmdir(t.path.c_str());
    if (ret != 0 || FLAGS_v > 0) {
        KLOG(INFO) << "dfs_rmdir " << t.path << " ret:" << ret;
    }
    return ret;
}

int dfs_rename(const char* from, const char* to, unsigned int flags) {
    Target t = target(from);
    std::string mappedTo = gFuseDfs->getFusePath(to);
    int ret;
    std::string fromNs = namespaceOf(t.path);
    std::string toNs = namespaceOf(mappedTo);
    if (!fromNs.empty() && !toNs.empty() && fromNs != toNs) {
        // Namespaces and buckets are separate stores: no rename between them.
        ret = -EXDEV;
    } else {
        ret = t.impl->dfs_rename2(t.path.c_str(), mappedTo.c_str(), flags);
    }
    logResult("dfs_rename ", t.path, ret);
    return ret;
}

int dfs_symlink(const char* linkTarget, const char* linkPath) {
    // The link's own path decides the handler; its target is free text (often relative) and is
    // handed on as it is.
    return forward("dfs_symlink ", linkPath,
                   [&](FuseImpl& impl, const char* p) { return impl.dfs_symlink(linkTarget, p); });
}

void* dfs_init(struct fuse_conn_info* conn, struct fuse_config*) {
    KLOG(INFO) << "dfs_init";
    // The client library runs and the stores passed their check before the mount was made.
    fuseMountStartTime();
    setFuseSessionRunning(true);
    if (gFuseDfs->smartKernelCache) {
        gFuseDfs->smartKernelCache->start();
    }
    if (conn->capable & FUSE_CAP_ASYNC_READ) {
        conn->want |= FUSE_CAP_ASYNC_READ;
    }
    // Listings carry every entry's attributes. In its adaptive mode the kernel asks for them only
    // with the first batch of a directory and then looks each later entry up on its own, which
    // costs one round trip per entry in "ls -l" of a large directory: always ask for them.
    if (conn->capable & FUSE_CAP_READDIRPLUS) {
        conn->want |= FUSE_CAP_READDIRPLUS;
        conn->want &= ~FUSE_CAP_READDIRPLUS_AUTO;
    }
    startReadaheadSetting(gFuseDfs->mountPoint, gFuseDfs->opts.kernel_readahead_kb);
    gFuseDfs->housekeeper.start(kHousekeepingPeriod, [] { gFuseDfs->sweepHandlers(); });
    return nullptr;
}

void dfs_destroy(void*) {
    gFuseDfs->housekeeper.stop();
    setFuseSessionRunning(false);
    stopReadaheadSetting();
    KLOG(INFO) << "destroy";
}

struct fuse_operations makeOperations() {
    struct fuse_operations ops;
    std::memset(&ops, 0, sizeof(ops));
    ops.getattr = dfs_getattr;
    ops.access = dfs_access;
    ops.opendir = dfs_opendir;
    ops.readdir = dfs_readdir;
    ops.releasedir = dfs_releasedir;
    ops.destroy = dfs_destroy;
    ops.init = dfs_init;
    ops.open = dfs_open;
    ops.read = dfs_read;
    ops.symlink = dfs_symlink;
    ops.statfs = dfs_statfs;
    ops.mkdir = dfs_mkdir;
    ops.rmdir = dfs_rmdir;
    ops.rename = dfs_rename;
    ops.unlink = dfs_unlink;
    ops.release = dfs_release;
    ops.create = dfs_create;
    ops.write = dfs_write;
    ops.flush = dfs_flush;
    ops.mknod = dfs_mknod;
    ops.utimens = dfs_utimens;
    ops.chmod = dfs_chmod;
    ops.chown = dfs_chown;
    ops.truncate = dfs_truncate;
    ops.fsync = dfs_fsync;
    return ops;
}

}  // namespace

const struct fuse_operations* dfsFuseOperations() {
    static const struct fuse_operations ops = makeOperations();
    return &ops;
}
