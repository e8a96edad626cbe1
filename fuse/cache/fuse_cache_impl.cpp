#include "fuse/cache/fuse_cache_impl.h"

#include <fcntl.h>
#include <sys/statvfs.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "common/inode_info.h"
#include "common/kestrun_log_message.h"
#include "common/kestrun_time.h"
#include "csdk/cache_mode_client.h"
#include "csdk/native_blocklet_stream.h"
#include "csdk/sys_user_util.h"
#include "fuse/cache/cache_path_names.h"
#include "fuse/cache/read_chunk_window.h"
#include "fuse/fuse_dfs.h"
#include "fuse/fuse_fixed_impl.h"
#include "fuse/fuse_path.h"
#include "fuse/fuse_smart_kernel_cache.h"
#include "fuse/fuse_util.h"
#include "rpc/iobuf.h"

namespace {

constexpr int kUnsupportedCode = 28000;
constexpr int kStatusAttempts = 50;
constexpr auto kFinalizeWait = std::chrono::milliseconds(200);

// A file being written, before its commit, with the size its writer has reached: the kernel
// keeps this size for its writes' positions (O_APPEND, lseek to the end) and for readers.
void fillWritingStat(struct stat* st, int64_t size) {
    std::memset(st, 0, sizeof(*st));
    st->st_mode = S_IFREG | 0666;
    st->st_uid = kFuseDefaultId;
    st->st_gid = kFuseDefaultId;
    st->st_nlink = 1;
    st->st_size = size;
    st->st_blocks = size / 512;
    st->st_blksize = FuseCacheImpl::kBlksize;
}

void fillDotStat(struct stat* st) {
    fillFixedDirStat(st);
    st->st_mode = S_IFDIR | 0777;
    st->st_ino = kFixedUnknownIno;
}

DfsFileHandle* handleOf(struct fuse_file_info* fi) {
    return fi ? reinterpret_cast<DfsFileHandle*>(static_cast<uintptr_t>(fi->fh)) : nullptr;
}

void fillDir(fuse_fill_dir_t filler, void* buf, const std::string& name, const struct stat& st) {
    KVLOG(99) << "Readdir filler fill filename: " << name;
    int rc = filler(buf, name.c_str(), &st, 0, FUSE_FILL_DIR_PLUS);
    if (rc != 0) {
        KLOG(ERROR) << "Readdir filler failed: " << rc;
    }
}

}  // namespace

uid_t getFuseCurrentUID() {
    struct fuse_context* ctx = currentFuseContext();
    return ctx ? ctx->uid : getuid();
}

DfsFileHandle::~DfsFileHandle() = default;

FuseCacheImpl::FuseCacheImpl(const StringPtr& nsName, FuseImplMode mode, QorPasswdPtr pw,
                             const FuseDfsOptions& opts)
    : FuseModeImpl(S(*nsName), mode), passwd(std::move(pw)) {
    modeClient_ = std::make_shared<CacheModeClient>(S(*name));
    modeClient_->initDirEntryCache(opts.client_dircache_size, opts.client_dircache_timeout);
    modeClient_->initInodeCache(opts.client_inode_size, opts.client_inode_timeout);
    if (passwd) {
        modeClient_->setCredential(passwd->keyId.c_str(), passwd->secret.c_str(), nullptr,
                                   opts.credential_provider, 0);
    }
}

FuseCacheImpl::~FuseCacheImpl() = default;

void FuseCacheImpl::setObjectStoreSettings(const std::string& endpoint, bool pathStyle) {
    modeClient_->setObjectStoreSettings(S(endpoint), pathStyle);
}

FusePathPtr FuseCacheImpl::makeFusePath(const char* path) {
    return std::make_shared<FusePath>(mode, path);
}

int FuseCacheImpl::mapped(const ClientResult& r, int defaultErrno) const {
    return FuseUtil::to_errno(r.code, defaultErrno);
}

uint64_t FuseCacheImpl::contentVersion(const std::string& path) const {
    return contentVersions[std::hash<std::string>{}(path) % kContentVersionSlots].load();
}

void FuseCacheImpl::contentChanged(const std::string& path) {
    contentVersions[std::hash<std::string>{}(path) % kContentVersionSlots].fetch_add(1);
}

bool FuseCacheImpl::isWriting(const std::string& path) {
    std::lock_guard<std::mutex> lock(writingMutex);
    return writingPaths.count(path) != 0;
}

bool FuseCacheImpl::writingSize(const std::string& path, int64_t* size) {
    std::lock_guard<std::mutex> lock(writingMutex);
    auto it = writingPaths.find(path);
    if (it == writingPaths.end()) return false;
    *size = it->second;
    return true;
}

bool FuseCacheImpl::writingBelow(const std::string& dir) {
    const std::string prefix = dir + "/";
    std::lock_guard<std::mutex> lock(writingMutex);
    for (const auto& [p, size] : writingPaths) {
        if (p.compare(0, prefix.size(), prefix) == 0) return true;
    }
    return false;
}

void FuseCacheImpl::noteWriting(const std::string& path, int64_t size) {
    std::lock_guard<std::mutex> lock(writingMutex);
    writingPaths[path] = size;
}

bool FuseCacheImpl::isWriteHandle(struct fuse_file_info* fi) {
    DfsFileHandle* h = handleOf(fi);
    return h && h->handleType == DfsFileHandle::kWrite;
}

bool FuseCacheImpl::isFinalizing(const std::string& path) {
    std::lock_guard<std::mutex> lock(pathSetMutex);
    return pathSet.count(path) != 0;
}

void FuseCacheImpl::dfs_destroy(void*) { KLOG(INFO) << "destroy"; }

OpResult FuseCacheImpl::testConnectivity(bool readOnly) {
    KLOG(INFO) << "TestConnectivity isReadOnly " << (readOnly ? 1 : 0);
    std::string probe;
    std::string now = std::to_string(KestrunTime::currentTimeMillis());
    if (*name == AbstractModeClient::kCacheModeNsName) {
        if (!passwd) {
            return OpResult(-1, "passwd info is nullptr");
        }
        probe = "qor://" + passwd->bucket + "/" + now;
    } else {
        probe = "vnf://" + *name + "/" + now;
    }
    // A failed step fails the check with the store's code: the daemon must not mount then.
    auto failed = [](const char* step, const ClientResult& r) {
        KLOG(ERROR) << "Please check your Endpoint/Bucket/RoleArn. Failed test connectivity, "
                       "operation: "
                    << step << ", code: " << r.code << ", errMsg: " << r.msg;
        return OpResult(r.code != 0 ? r.code : -1, r.msg);
    };
    std::shared_ptr<InodeInfo> status;
    ClientResult r = modeClient_->getObjectStatus(S(probe), status);
    if (r.code == 0) {
        return OpResult(0, r.msg);
    }
    if (r.code != kNotFoundCode) {
        return failed("getObjectStatus", r);
    }
    if (readOnly) {
        // A missing probe reads the same in a missing bucket: the bucket's top level must list.
        std::string root = probe.substr(0, probe.rfind('/') + 1);
        CacheModeClient::StatusListPtr children;
        ClientResult l = modeClient_->listObjects(S(root), false, children);
        if (l.code != 0) {
            return failed("listObjects", l.code == kNotFoundCode ? ClientResult(404, l.msg) : l);
        }
        return OpResult();
    }
    ClientResult m = modeClient_->mkdir(S(probe));
    if (m.code != 0) {
        return failed("mkdir", m);
    }
    ClientResult d = modeClient_->deleteObjects(S(probe), false);
    if (d.code != 0) {
        return failed("deleteObjects", d);
    }
    return OpResult();
}

int FuseCacheImpl::dfs_getattr(const char* path, struct stat* st) {
    FusePathPtr fp = makeFusePath(path);
    KVLOG(99) << "getattr " << *fp->path;
    if (keyTooLong(*fp)) {
        // The store holds no such path.
        return -ENAMETOOLONG;
    }
    int64_t writtenSize = 0;
    if (writingSize(*fp->path, &writtenSize) && !isFinalizing(*fp->path)) {
        fillWritingStat(st, writtenSize);
        KVLOG(99) << "getattr " << *fp->path << " return 0";
        return 0;
    }
    bool finalizing = isFinalizing(*fp->path);
    std::shared_ptr<InodeInfo> info;
    ClientResult r;
    for (int attempt = 1; attempt <= kStatusAttempts; ++attempt) {
        r = modeClient_->getObjectStatus(fp->uri, info);
        if (r.code == 0) {
            if (FLAGS_v > 0) {
                std::ostringstream os;
                info->print(os);
                KLOG(INFO) << "getObjectStatus success " << os.str();
            }
            break;
        }
        if (r.code == kNotFoundCode && finalizing && attempt < kStatusAttempts) {
            std::this_thread::sleep_for(kFinalizeWait);
            KVLOG(99) << *fp->path << " is recent finalized, wait and retry.";
            continue;
        }
        if (r.code != kNotFoundCode) {
            KLOG(WARNING) << "getObjectStatus fail, path=" << *fp->path
                          << " status=Status code:" << r.code << " err:" << r.msg;
        }
        break;
    }
    if (r.code == kNotFoundCode && nameTooLong(*fp)) {
        // Stored objects of longer names (made by other clients) are found; a new one of such a
        // name could not be made.
        return -ENAMETOOLONG;
    }
    if (r.code != 0) {
        // Only the store's "not found" means absent: a status that could not be had (a store
        // down or failing) is no answer, and a create must not go ahead on it.
        int err = mapped(r, -EIO);
        if (r.code != kNotFoundCode) {
            KLOG(WARNING) << "dfs_getattr failed, code: " << err << ", errMsg: " << r.msg;
        }
        return err;
    }
    fill_stat_structure(info, st);
    st->st_nlink = info->type == 0 ? 2 : 1;
    KVLOG(99) << "getattr " << *fp->path << " return 0";
    return 0;
}

int FuseCacheImpl::dfs_readdir(const char* path, void* buf, fuse_fill_dir_t filler, off_t,
                               struct fuse_file_info*) {
    FusePathPtr fp = makeFusePath(path);
    KVLOG(1) << "readdir " << *fp->path;
    std::unordered_map<std::string, int64_t> snapshot;
    {
        std::lock_guard<std::mutex> lock(writingMutex);
        snapshot = writingPaths;
    }
    const std::string prefix = (*fp->path == "/" ? std::string() : *fp->path) + "/";
    struct stat st;
    for (const auto& [p, size] : snapshot) {
        std::string childName = lastComponent(p);
        if (p == prefix + childName) {
            fillWritingStat(&st, size);
            fillDir(filler, buf, childName, st);
        }
    }
    CacheModeClient::StatusListPtr children;
    ClientResult r = modeClient_->listObjects(fp->uri, false, children);
    if (r.code != 0) {
        KLOG(ERROR) << "dfs_readdir failed, errMsg: " << r.msg;
        return mapped(r, -EIO);
    }
    if (children && !children->empty()) {
        // One record, converted anew for each entry: it only carries the entry to its stat.
        auto info = std::make_shared<InodeInfo>();
        for (const auto& child : *children) {
            if (!info->convert(child) || !info->fileName) continue;
            std::string childName = lastComponent(*info->fileName);
            if (childName.empty() || snapshot.count(prefix + childName)) continue;
            fill_stat_structure(info, &st);
            fillDir(filler, buf, childName, st);
        }
    }
    fillDotStat(&st);
    fillDir(filler, buf, ".", st);
    fillDir(filler, buf, "..", st);
    return 0;
}

int FuseCacheImpl::dfs_statfs(const char* path, struct statvfs* st) {
    FusePathPtr fp = makeFusePath(path);
    KVLOG(1) << "statfs " << *fp->path;
    fillMountStatfs(st);
    return 0;
}

int FuseCacheImpl::dfs_access(const char* path, int) {
    FusePathPtr fp = makeFusePath(path);
    KVLOG(1) << "access " << *fp->path;
    return 0;
}

int FuseCacheImpl::dfs_mknod(const char* path, mode_t, dev_t) {
    KLOG(INFO) << "dfs_mknod " << *makeFusePath(path)->path;
    return -EOPNOTSUPP;
}

int FuseCacheImpl::dfs_symlink(const char* from, const char* to) {
    KLOG(INFO) << "dfs_symlink " << from << " to " << to;
    return -EOPNOTSUPP;
}

int FuseCacheImpl::dfs_utimens(const char* path, const struct timespec*) {
    KVLOG(1) << "utimens " << *makeFusePath(path)->path;
    return 0;
}

int FuseCacheImpl::dfs_chmod(const char* path, mode_t) {
    KLOG(INFO) << "chmod " << *makeFusePath(path)->path;
    KLOG(WARNING) << "dfs_chmod not supported, path: " << path;
    return 0;
}

int FuseCacheImpl::dfs_chown(const char* path, uid_t, gid_t) {
    KLOG(INFO) << "chown " << *makeFusePath(path)->path;
    KLOG(WARNING) << "dfs_chown not supported, path: " << path;
    return 0;
}

int FuseCacheImpl::openPlan(const FusePath& fp, int flags, struct stat* st, OpenPlan* plan) {
    const int access = flags & O_ACCMODE;
    if (access != O_RDONLY && (flags & O_TRUNC) && !nameTooLong(fp)) {
        // The file is written anew whatever the store holds: its status would not be used.
        std::memset(st, 0, sizeof(*st));
        *plan = OpenPlan::kWriteNew;
        return 0;
    }
    int rc = dfs_getattr(fp.path->c_str(), st);
    if (rc == -ENAMETOOLONG) {
        // Not in the store, and not to be made there.
        return rc;
    }
    if (access == O_RDONLY) {
        *plan = OpenPlan::kRead;
        return 0;
    }
    if (flags & O_TRUNC) {
        // Replaced when the new file is committed; the old one stays readable until then.
        *plan = OpenPlan::kWriteNew;
        return 0;
    }
    if (rc == 0) {
        if (S_ISDIR(st->st_mode)) {
            return -EISDIR;
        }
        if (st->st_size == 0) {
            *plan = OpenPlan::kWriteNew;
        } else if (access == O_RDWR && !(flags & O_APPEND)) {
            // Reads of the present content; writes through this open are refused.
            *plan = OpenPlan::kRead;
        } else {
            // The present content stays: the writer carries it over and the handle writes from
            // the end of the file on.
            *plan = OpenPlan::kWriteAppend;
        }
        return 0;
    }
    if (rc == -ENOENT) {
        if (flags & O_CREAT) {
            *plan = OpenPlan::kWriteNew;
            return 0;
        }
        KLOG(ERROR) << "dfs_open not existed file, path: " << *fp.path << ", flags: " << std::hex
                    << flags << std::dec;
        return -ENOENT;
    }
    KLOG(ERROR) << "dfs_open flags not supported, ret: " << rc << ", path: " << *fp.path;
    return rc < 0 ? rc : -EOPNOTSUPP;
}

void FuseCacheImpl::stopReader(DfsFileHandle* h) {
    // The window goes first: its read-ahead may be using the reader.
    h->chunks.reset();
    if (h->reader) {
        h->reader->close();
        h->reader.reset();
    }
}

int FuseCacheImpl::startReader(DfsFileHandle* h) {
    stopReader(h);
    h->contentVersion = contentVersion(h->readPath);
    std::shared_ptr<InodeInfo> status;
    modeClient_->getObjectStatus(h->readUri, status);
    std::shared_ptr<NativeBlockletReader> reader;
    ClientResult r = modeClient_->openWithHalvexReader(h->readUri, status, reader);
    if (r.code != 0 || !reader) {
        KLOG(ERROR) << "dfs_open with reader failed, errMsg: " << r.msg;
        return r.code != 0 ? mapped(r, -EIO) : -EIO;
    }
    const int64_t chunkSize = reader->getReaderBufferSize();
    if (chunkSize <= 0) {
        reader->close();
        return -EIO;
    }
    h->reader = reader;
    // The reader reads the content of that status: the window ends where it ends. The size the
    // open was answered with may be another one: that of a file being written (a new content
    // that replaces this one at its commit), or the size before a change that made this reader
    // start anew.
    const int64_t size = status ? status->size : h->existedInfo.st_size;
    h->chunks = std::make_unique<ReadChunkWindow>(
        chunkSize, size, [this, reader](rpc::IOBuf& into, int64_t start, int64_t length) {
            ClientResult got = modeClient_->halvexReaderShare(reader, into, start, length);
            if (got.code != 0) {
                KLOG(ERROR) << "dfs_read failed, errMsg: " << got.msg;
                return mapped(got, -EIO);
            }
            return 0;
        });
    return 0;
}

int FuseCacheImpl::openReader(const FusePath& fp, const struct stat& st, struct fuse_file_info* fi,
                              DfsFileHandle* h) {
    h->handleType = DfsFileHandle::kRead;
    h->existedInfo = st;
    h->readPath = *fp.path;
    h->readUri = fp.uri;
    int rc = startReader(h);
    if (rc != 0) return rc;
    if (gFuseDfs && gFuseDfs->smartKernelCache) {
        bool cache = gFuseDfs->smartKernelCache->shouldCache(fp.path, st.st_size);
        fi->keep_cache = cache ? 1 : 0;
        fi->direct_io = cache ? 0 : 1;
    }
    return 0;
}

int FuseCacheImpl::openWriter(const FusePath& fp, const char* path, bool append,
                              const struct stat& st, DfsFileHandle* h) {
    h->handleType = DfsFileHandle::kWrite;
    uid_t uid = getFuseCurrentUID();
    StringPtr user = SysUserUtil::getUser2(uid);
    StringPtr group = SysUserUtil::getGroupByUid2(uid);
    std::shared_ptr<InodeInfo> status;
    if (!append) {
        status = AbstractModeClient::createStatusOfFile(fp.uri, 0666, user, group);
    } else {
        // The writer keeps the content this status describes; without it nothing can be kept.
        // A fresh one: the writer refuses to go on when the store holds another version.
        modeClient_->inodeCache().invalidate(*fp.uri);
        ClientResult s = modeClient_->getObjectStatus(fp.uri, status);
        if (s.code != 0 || !status) {
            KLOG(ERROR) << "dfs_open could not get the status of " << *fp.path
                        << " to append to, errMsg: " << s.msg;
            return s.code != 0 ? mapped(s, -EIO) : -EIO;
        }
        if (status->size != st.st_size) {
            KVLOG(1) << "Appending to " << *fp.path << " of size " << status->size
                     << ", attributes said " << st.st_size;
        }
    }
    std::shared_ptr<NativeBlockletWriter> writer;
    ClientResult r = modeClient_->createWithWriter(fp.uri, true, append, status, writer);
    if (r.code == kUnsupportedCode) {
        KLOG(ERROR) << "dfs_open with writer not supported, path: " << path;
        return -EOPNOTSUPP;
    }
    if (r.code != 0 || !writer) {
        KLOG(ERROR) << "dfs_open with writer failed, errMsg: " << r.msg;
        return r.code != 0 ? mapped(r, -EIO) : -EIO;
    }
    modeClient_->inodeCache().invalidate(*fp.uri);
    h->cur_offset = append ? status->size : 0;
    h->write_buf = std::make_shared<std::string>();
    h->writer = writer;
    h->committed = false;
    h->commitResult = 0;
    h->wrote = false;
    h->replaces = !append;
    if (!append) {
        // A file being appended to stays what the store holds until its first write.
        noteWriting(*fp.path, 0);
    }
    return 0;
}

int FuseCacheImpl::dfs_open(const char* path, struct fuse_file_info* fi) {
    FusePathPtr fp = makeFusePath(path);
    KLOG(INFO) << "open " << *fp->path << " flags " << std::hex << fi->flags << std::dec;
    struct stat st;
    std::memset(&st, 0, sizeof(st));
    OpenPlan plan;
    int rc = openPlan(*fp, fi->flags, &st, &plan);
    if (rc < 0) {
        return rc;
    }
    auto h = std::make_unique<DfsFileHandle>();
    rc = plan == OpenPlan::kRead
             ? openReader(*fp, st, fi, h.get())
             : openWriter(*fp, path, plan == OpenPlan::kWriteAppend, st, h.get());
    if (rc < 0) {
        return rc;
    }
    h->appendOnly = plan != OpenPlan::kRead && (fi->flags & O_APPEND);
    h->writeRefused = plan == OpenPlan::kRead && (fi->flags & O_ACCMODE) != O_RDONLY;
    fi->fh = reinterpret_cast<uintptr_t>(h.release());
    return 0;
}

int FuseCacheImpl::dfs_create(const char* path, mode_t mode, struct fuse_file_info* fi) {
    FusePathPtr fp = makeFusePath(path);
    KLOG(INFO) << "create " << *fp->path << " flags " << fi->flags << " mode " << std::oct << mode
               << std::dec;
    if (nameTooLong(*fp)) {
        return -ENAMETOOLONG;
    }
    // A new file: written from its first byte whatever the access mode asked.
    fi->flags |= O_CREAT;
    if ((fi->flags & O_ACCMODE) == O_RDONLY) {
        fi->flags = (fi->flags & ~O_ACCMODE) | O_WRONLY;
    }
    return dfs_open(path, fi);
}

int FuseCacheImpl::dfs_read(const char* path, char* buf, size_t size, off_t offset,
                            struct fuse_file_info* fi) {
    DfsFileHandle* h = handleOf(fi);
    KVLOG(99) << "read " << path << " offset " << offset << " size " << size << " fh "
              << (fi ? fi->fh : 0);
    if (size == 0) return 0;
    if (!h) return -EBADF;
    std::lock_guard<std::mutex> lock(h->mutex);
    if (h->handleType != DfsFileHandle::kRead) return -EBADF;
    if (h->contentVersion != contentVersion(h->readPath) || !h->reader || !h->chunks) {
        // The file was written, renamed onto or truncated since (or reopening its reader failed
        // before): nothing fetched before is used.
        KLOG(INFO) << "read " << h->readPath << ": the file changed, reading it anew";
        int rc = startReader(h);
        if (rc != 0) return rc;
    }
    return h->chunks->read(buf, size, offset);
}

int FuseCacheImpl::writeInternal(const FusePath& fp, const char* data, size_t size,
                                 DfsFileHandle* h) {
    const size_t bufSize = h->writer->getWriterBufferSize();
    size_t done = 0;
    while (done < size) {
        size_t room = bufSize - h->write_buf->size();
        size_t take = std::min(room, size - done);
        h->write_buf->append(data + done, take);
        if (h->write_buf->size() < bufSize) {
            done += take;
            break;
        }
        ClientResult r =
            modeClient_->halvexWriterWrite(h->writer, h->write_buf->data(), h->write_buf->size());
        if (r.code != 0) {
            // The bytes of this request stay out of the pending buffer: a retry of the same
            // request stores them once.
            h->write_buf->resize(h->write_buf->size() - take);
            KLOG(ERROR) << "Could not write all write_buf for " << *fp.path
                        << ", cur_offset: " << h->cur_offset
                        << ", write_buf size: " << h->write_buf->size()
                        << ", status:Status code:" << r.code << " err:" << r.msg;
            if (done > 0) {
                // Earlier pieces of this request were uploaded: report them as written.
                return static_cast<int>(done);
            }
            return mapped(r, -EIO);
        }
        h->write_buf->clear();
        done += take;
    }
    return static_cast<int>(size);
}

int FuseCacheImpl::dfs_write(const char* path, const char* buf, size_t size, off_t offset,
                             struct fuse_file_info* fi) {
    FusePathPtr fp = makeFusePath(path);
    KVLOG(1) << "write " << *fp->path << " offset:" << offset << " size:" << size;
    DfsFileHandle* h = handleOf(fi);
    if (!h) return -EBADF;
    std::lock_guard<std::mutex> lock(h->mutex);
    if (h->handleType != DfsFileHandle::kWrite || !h->writer) {
        if (h->writeRefused) {
            KLOG(ERROR) << "Writing through a read-write open of existing " << *fp->path
                        << " is not supported; open it write-only or with O_APPEND";
            return -EOPNOTSUPP;
        }
        return -EBADF;
    }
    if (h->committed) {
        // Written on after a close of another descriptor of this open committed the file: the
        // file goes on from where the committed content ends.
        if (h->commitResult != 0) return h->commitResult;
        struct stat st {};
        st.st_size = h->cur_offset;
        h->writer.reset();
        int rc = openWriter(*fp, path, h->cur_offset > 0, st, h);
        if (rc != 0) {
            h->commitResult = rc;
            return rc;
        }
    }
    if (h->appendOnly) {
        // O_APPEND: the end of the file is where the write goes; the kernel's offset comes from
        // a size that may be older than this handle's.
        offset = h->cur_offset;
    }
    if (offset < h->cur_offset) {
        // Bytes before the end are already on their way to the store; only the end can grow.
        KLOG(ERROR) << string_format("User trying to random access write to a file %lld != ",
                                     static_cast<long long>(h->cur_offset))
                    << offset << " for " << path;
        return -EOPNOTSUPP;
    }
    if (!h->wrote) {
        noteWriting(*fp->path, h->cur_offset);
    }
    h->wrote = true;
    int rc = 0;
    if (offset > h->cur_offset) {
        static const std::string zeros(65536, '\0');
        while (h->cur_offset < offset && rc >= 0) {
            size_t n = std::min<int64_t>(zeros.size(), offset - h->cur_offset);
            rc = writeInternal(*fp, zeros.data(), n, h);
            if (rc < 0) break;
            h->cur_offset += rc;
            if (static_cast<size_t>(rc) < n) rc = -EIO;
        }
    }
    if (rc >= 0) {
        rc = writeInternal(*fp, buf, size, h);
        if (rc > 0) h->cur_offset += rc;
    }
    // Zero fill that went through counts even when the request's own bytes did not.
    noteWriting(*fp->path, h->cur_offset);
    return rc;
}

int FuseCacheImpl::uploadPending(const FusePath& fp, DfsFileHandle* h) {
    if (!h->writer || !h->write_buf || h->write_buf->empty()) return 0;
    ClientResult r =
        modeClient_->halvexWriterWrite(h->writer, h->write_buf->data(), h->write_buf->size());
    if (r.code == kUnsupportedCode) {
        KLOG(ERROR) << "dfs_fsync not support, errMsg: " << r.msg;
        return -EOPNOTSUPP;
    }
    if (r.code != 0) {
        KLOG(ERROR) << "Could not write the last write_buf for " << *fp.path
                    << ", cur_offset: " << h->cur_offset
                    << ", write_buf size: " << h->write_buf->size()
                    << ", status:Status code:" << r.code << " err:" << r.msg;
        return mapped(r, -EIO);
    }
    h->write_buf->clear();
    return 0;
}

int FuseCacheImpl::commit(const FusePath& fp, DfsFileHandle* h) {
    if (h->committed) return h->commitResult;
    int rc = uploadPending(fp, h);
    if (rc == 0) {
        ClientResult r = modeClient_->halvexWriterFinalize(h->writer);
        if (r.code != 0) {
            KLOG(ERROR) << "Could not close for " << *fp.path << ": " << r.msg;
            rc = -EIO;
        }
    }
    h->committed = true;
    h->commitResult = rc;
    // The status cached before the commit (at open, or "not found") no longer holds, nor do the
    // chunks that read handles of the path hold.
    modeClient_->inodeCache().invalidate(*fp.uri);
    contentChanged(*fp.path);
    return rc;
}

int FuseCacheImpl::dfs_flush(const char* path, struct fuse_file_info* fi) {
    FusePathPtr fp = makeFusePath(path);
    KVLOG(1) << "flush " << *fp->path;
    DfsFileHandle* h = handleOf(fi);
    if (!h) return 0;
    std::lock_guard<std::mutex> lock(h->mutex);
    if (h->handleType != DfsFileHandle::kWrite || !h->writer) return 0;
    // A handle that appends commits nothing before its first write. One that makes a new file
    // commits it at its first close even when nothing was written, so that the close reports a
    // create (or truncation) that the store refused; writes after that commit the file anew.
    if (!h->wrote && !h->committed && !h->replaces) return 0;
    // close() reports what happened to the data: the file is committed here.
    {
        std::lock_guard<std::mutex> lock(pathSetMutex);
        pathSet.insert(*fp->path);
    }
    int rc = commit(*fp, h);
    {
        std::lock_guard<std::mutex> lock(writingMutex);
        writingPaths.erase(*fp->path);
    }
    {
        std::lock_guard<std::mutex> lock(pathSetMutex);
        pathSet.erase(*fp->path);
    }
    return rc;
}

int FuseCacheImpl::dfs_fsync(const char* path, int, struct fuse_file_info* fi) {
    FusePathPtr fp = makeFusePath(path);
    KVLOG(1) << "fsync " << *fp->path;
    DfsFileHandle* h = handleOf(fi);
    if (!h) return 0;
    std::lock_guard<std::mutex> lock(h->mutex);
    if (h->handleType != DfsFileHandle::kWrite || !h->writer) return 0;
    if (h->committed) return h->commitResult;
    return uploadPending(*fp, h);
}

int FuseCacheImpl::dfs_release(const char* path, struct fuse_file_info* fi) {
    FusePathPtr fp = makeFusePath(path);
    KVLOG(1) << "release " << *fp->path;
    DfsFileHandle* h = handleOf(fi);
    if (!h) return 0;
    int result = 0;
    {
        std::lock_guard<std::mutex> lock(h->mutex);
        stopReader(h);
        {
            std::lock_guard<std::mutex> lock2(pathSetMutex);
            pathSet.insert(*fp->path);
        }
        if (h->handleType == DfsFileHandle::kWrite && h->writer) {
            result = commit(*fp, h);
            h->writer.reset();
            {
                std::lock_guard<std::mutex> lock2(writingMutex);
                writingPaths.erase(*fp->path);
            }
        }
        std::string dest;
        {
            std::lock_guard<std::mutex> lock2(renamesMutex);
            auto it = pendingRenames.find(path);
            if (it != pendingRenames.end()) {
                dest = it->second;
                pendingRenames.erase(it);
            }
        }
        if (!dest.empty()) {
            dfs_rename(path, dest.c_str());
        }
    }
    delete h;
    fi->fh = 0;
    {
        std::lock_guard<std::mutex> lock(pathSetMutex);
        pathSet.erase(*fp->path);
    }
    return result;
}

int FuseCacheImpl::dfs_truncate(const char* path, off_t size, struct fuse_file_info* fi) {
    FusePathPtr fp = makeFusePath(path);
    KLOG(INFO) << "truncate " << *fp->path << " size " << size;
    if (gFuseDfs && gFuseDfs->is_protected(fp->path)) {
        KLOG(ERROR) << "Could not truncate protected path " << *fp->path;
        return -EACCES;
    }
    DfsFileHandle* h = handleOf(fi);
    if (size != 0) {
        ClientResult r = modeClient_->truncateObject(fp->uri, size);
        if (r.code == 0) {
            contentChanged(*fp->path);
            return 0;
        }
        if (r.code == kUnsupportedCode) return -EOPNOTSUPP;
        KLOG(ERROR) << "truncate " << *fp->path << " Status code:" << r.code << " err:" << r.msg;
        return mapped(r, -EIO);
    }
    if (h && h->handleType == DfsFileHandle::kWrite) {
        // The open handle goes on, in place, with an empty file: what it wrote so far is
        // committed, and a new writer, which replaces the file at its own commit, takes over.
        std::lock_guard<std::mutex> lock(h->mutex);
        if (h->writer) {
            int rc = commit(*fp, h);
            if (rc != 0) {
                KLOG(ERROR) << "Could not truncate for " << *fp->path << ", release failed " << rc;
                return rc;
            }
        }
        h->writer.reset();
        struct stat st {};
        int rc = openWriter(*fp, path, false, st, h);
        if (rc != 0) {
            KLOG(ERROR) << "Could not truncate for " << *fp->path << ", create failed " << rc;
            h->committed = true;
            h->commitResult = rc;
        }
        return rc;
    }
    if (isWriting(*fp->path) && !isFinalizing(*fp->path)) {
        // Being written through another handle: that handle's content decides the file.
        KLOG(ERROR) << "Could not truncate for " << *fp->path;
        return -EBUSY;
    }
    // A committed file becomes empty: an empty new file replaces it.
    std::shared_ptr<InodeInfo> info;
    ClientResult r = modeClient_->getObjectStatus(fp->uri, info);
    if (r.code != 0) return mapped(r, -EIO);
    if (info->type == 0) return -EISDIR;
    if (info->size == 0) return 0;
    DfsFileHandle tmp;
    struct stat st {};
    int rc = openWriter(*fp, path, false, st, &tmp);
    if (rc != 0) return rc;
    rc = commit(*fp, &tmp);
    std::lock_guard<std::mutex> lock(writingMutex);
    writingPaths.erase(*fp->path);
    return rc;
}

void FuseCacheImpl::sweepExpired() { modeClient_->sweepExpiredCaches(); }
