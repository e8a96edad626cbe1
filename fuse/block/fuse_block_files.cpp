// The block-mode handler's open files: open and create with their flag rules, reads from one
// aligned window per handle, stream writes gathered into 1 MiB pieces, flush and fsync, and the
// release that finalizes a written file.

#include <fcntl.h>

#include <algorithm>
#include <cstring>

#include "common/inode_info.h"
#include "common/kestrun_log_message.h"
#include "csdk/block_mode_client.h"
#include "csdk/native_blocklet_stream.h"
#include "csdk/sys_user_util.h"
#include "fuse/block/fuse_block_impl.h"
#include "fuse/cache/fuse_cache_impl.h"
#include "fuse/fuse_dfs.h"
#include "fuse/fuse_path.h"
#include "fuse/fuse_smart_kernel_cache.h"
#include "fuse/fuse_util.h"

namespace {

constexpr size_t kZeroPiece = 65536;
constexpr int kOpenAppend = O_WRONLY | O_APPEND;

// fi->fh carries the raw BlockFileHandle pointer that openWith released into it; 0 or a null fi
// gives null.
BlockFileHandle* fileHandleOf(struct fuse_file_info* fi) {
    return fi ? reinterpret_cast<BlockFileHandle*>(static_cast<uintptr_t>(fi->fh)) : nullptr;
}

}  // namespace

// Returns a negative errno, or the plan openWith follows. O_RDONLY reads, O_WRONLY writes a new or
// replacement file, and kOpenAppend is rejected later. For example, O_WRONLY on an existing
// 10-byte file without O_TRUNC gives kOpenAppend, and O_RDWR on that file without O_APPEND gives
// O_RDONLY.
int FuseBlockImpl::get_hdfs_open_flags(const FusePath& fp, int flags, struct stat* st,
                                       std::shared_ptr<InodeInfo>* existing) {
    int rc = dfs_getattr(fp.path->c_str(), st);
    if (rc == 0 && existing) {
        // The record behind the stat, for a replacement that keeps mode, owner and group.
        client_->getFileletStatus(fp.uri, *existing);
    }
    const int access = flags & O_ACCMODE;
    if (access == O_RDONLY) {
        if (rc != 0) return rc;
        return S_ISDIR(st->st_mode) ? -EISDIR : O_RDONLY;
    }
    if (rc == 0 && S_ISDIR(st->st_mode)) return -EISDIR;
    if (flags & O_TRUNC) {
        // With O_TRUNC a missing file is fine and becomes a fresh write; any stat error other than
        // ENOENT is returned as is.
        if (rc != 0 && rc != -ENOENT) return rc;
        return O_WRONLY;
    }
    int candidate;
    if (rc == -ENOENT) {
        // Without O_CREAT, a write open of a missing file fails with -ENOENT.
        candidate = (flags & O_CREAT) ? O_WRONLY : -ENOENT;
    } else if (rc != 0) {
        candidate = rc;
    } else if (st->st_size == 0) {
        // An existing empty file may be rewritten from the start, because nothing in it would be
        // lost.
        candidate = O_WRONLY;
    } else {
        candidate = access == O_RDWR && !(flags & O_APPEND) ? O_RDONLY : kOpenAppend;
    }
    // Every plan other than a plain write is logged here, including the read-only fallback for
    // O_RDWR.
    if (candidate != O_WRONLY) {
        KLOG(ERROR) << "dfs_open flags not supported, ret: " << candidate
                    << ", path: " << *fp.path << ", flags: " << std::hex << flags << std::dec;
    }
    return candidate;
}

int FuseBlockImpl::dfs_open(const char* path, struct fuse_file_info* fi) {
    return openWith(path, fi->flags, 0, false, fi);
}

// The requested mode loses the caller's umask bits and anything above 0777; for example, 0666 with
// umask 022 gives 0644. Without a FUSE context no umask applies.
int FuseBlockImpl::dfs_create(const char* path, mode_t mode, struct fuse_file_info* fi) {
    KLOG(INFO) << "create " << *makeFusePath(path)->path;
    struct fuse_context* ctx = currentFuseContext();
    const mode_t umask = ctx ? ctx->umask : 0;
    return openWith(path, fi->flags | O_CREAT, mode & ~umask & 0777, true, fi);
}

int FuseBlockImpl::openWith(const char* path, int flags, mode_t mode, bool modeGiven,
                            struct fuse_file_info* fi) {
    FusePathPtr fp = makeFusePath(path);
    KLOG(INFO) << "open " << *fp->path << " flags " << std::hex << flags << std::dec;
    struct stat st;
    std::memset(&st, 0, sizeof(st));
    std::shared_ptr<InodeInfo> existing;
    const int plan = get_hdfs_open_flags(*fp, flags, &st, &existing);
    if (plan < 0) return plan;
    if (plan == kOpenAppend) {
        KLOG(ERROR) << "dfs_open existed file with O_APPEND not support, path: " << *fp->path
                    << ", flags: " << plan;
        return -EOPNOTSUPP;
    }
    auto h = std::make_unique<BlockFileHandle>();
    if (plan == O_WRONLY) {
        h->kind = BlockFileHandle::kWrite;
        std::shared_ptr<InodeInfo> status;
        // Only a record of type 1 found by the stat is copied; otherwise the file gets the given
        // mode, or 0644 when dfs_open supplies none, with the current FUSE user and that user's
        // group.
        if (existing && existing->type == 1) {
            // A replacement keeps what the file was: its mode, owner and group.
            status = AbstractModeClient::createStatusOfFile(fp->uri, existing->permission & 0777,
                                                            existing->owner,
                                                            existing->ownerGroup);
        } else {
            const uid_t uid = getFuseCurrentUID();
            status = AbstractModeClient::createStatusOfFile(fp->uri, modeGiven ? mode : 0644,
                                                            SysUserUtil::getUser2(uid),
                                                            SysUserUtil::getGroupByUid2(uid));
        }
        std::shared_ptr<NativeBlockletWriter> writer;
        ClientResult r = client_->createFileletWithWriter(fp->uri, 1, status, writer);
        // A success code with no writer is still an error, reported as -EIO.
        if (r.code != 0 || !writer) {
            KLOG(ERROR) << "dfs_open with writer failed, errMsg: " << r.msg;
            return r.code != 0 ? mapped(r, -EIO) : -EIO;
        }
        h->writer = writer;
        h->write_buf = std::make_shared<std::string>();
        h->cur_offset = 0;
    } else {
        h->kind = BlockFileHandle::kRead;
        std::shared_ptr<NativeBlockletReader> reader;
        std::shared_ptr<InodeInfo> opened;
        ClientResult r = client_->openWithHalvexReader(fp->uri, reader, &opened);
        if (r.code != 0 || !reader) {
            KLOG(ERROR) << "dfs_open with reader failed, errMsg: " << r.msg;
            return r.code != 0 ? mapped(r, -EIO) : -EIO;
        }
        h->fileStat = st;
        // The open's own record is the newest word on the file's length.
        if (opened) h->fileStat.st_size = opened->size;
        h->reader = reader;
        // The size is kept at least 1 because dfs_read divides offsets by it.
        h->bufferSize = std::max(1, reader->getReaderBufferSize());
        h->buffer.reset(new char[static_cast<size_t>(h->bufferSize)]);
        // -1 marks the window as empty, so the first read always loads it.
        h->bufferOffset = -1;
        // The kernel cache choice is made per open from the path and length; without the global
        // cache helper, fi is left as FUSE gave it.
        if (gFuseDfs && gFuseDfs->smartKernelCache) {
            const bool cache =
                gFuseDfs->smartKernelCache->shouldCache(fp->path, h->fileStat.st_size);
            fi->keep_cache = cache ? 1 : 0;
            fi->direct_io = cache ? 0 : 1;
        }
    }
    // Ownership moves into fi->fh until dfs_release takes it back.
    fi->fh = reinterpret_cast<uintptr_t>(h.release());
    return 0;
}

int FuseBlockImpl::dfs_read(const char* path, char* buf, size_t size, off_t offset,
                            struct fuse_file_info* fi) {
    BlockFileHandle* h = fileHandleOf(fi);
    KVLOG(99) << "read " << path << " offset " << offset << " size " << size;
    if (size == 0) return 0;
    if (!h || h->kind != BlockFileHandle::kRead || !h->reader) return -EBADF;
    std::lock_guard<std::mutex> lock(h->mutex);
    const int64_t end = h->fileStat.st_size;
    // The length fixed at open is the end; reads at or beyond it return 0 bytes.
    if (offset >= end) return 0;
    int64_t want = std::min<int64_t>(static_cast<int64_t>(size), end - offset);
    const int64_t bs = h->bufferSize;
    const int64_t in = offset % bs;
    // The window covers [bufferOffset, bufferOffset + bs) and is reloaded only when the offset
    // falls outside it. For example, with bs 1048576 and offset 1500000, the load starts at
    // 1048576 and reads min(bs, end - 1048576) bytes.
    if (h->bufferOffset < 0 || offset < h->bufferOffset || offset >= h->bufferOffset + bs) {
        const int64_t start = offset - in;
        ClientResult r = client_->halvexReaderRead(h->reader, h->buffer.get(), start,
                                                   std::min(bs, end - start), false);
        if (r.code != 0) {
            KLOG(ERROR) << "dfs_read failed, errMsg: " << r.msg;
            return mapped(r, -EIO);
        }
        h->bufferOffset = start;
    }
    // A read never crosses the window's end, so it may return fewer bytes than asked. From offset
    // 1500000, at most 597152 bytes come back.
    const int64_t n = std::min(want, h->bufferOffset + bs - offset);
    std::memcpy(buf, h->buffer.get() + (offset - h->bufferOffset), static_cast<size_t>(n));
    return static_cast<int>(n);
}

int FuseBlockImpl::dfs_write(const char* path, const char* buf, size_t size, off_t offset,
                             struct fuse_file_info* fi) {
    FusePathPtr fp = makeFusePath(path);
    KVLOG(1) << "write " << *fp->path << " offset:" << offset << " size:" << size;
    BlockFileHandle* h = fileHandleOf(fi);
    if (!h || h->kind != BlockFileHandle::kWrite || !h->writer) return -EBADF;
    std::lock_guard<std::mutex> lock(h->mutex);
    // An earlier failed store write is sticky; every later write returns the same error.
    if (h->broken != 0) return h->broken;
    if (offset < h->cur_offset) {
        KLOG(ERROR) << "User trying to random access write to a file " << h->cur_offset
                    << " != " << offset << " for " << path;
        return -EOPNOTSUPP;
    }
    if (offset > h->cur_offset) {
        KLOG(INFO) << "cur_offset:" << h->cur_offset << " smaller than offset:" << offset
                   << ", will fill zeros";
        static const std::string zeros(kZeroPiece, '\0');
        // A gap ahead of the current offset is filled with zeros in pieces of 64 KiB. Going from 0
        // to 150000 writes 65536, 65536 and 18928 bytes, and then the data itself.
        while (h->cur_offset < offset) {
            const size_t n =
                static_cast<size_t>(std::min<int64_t>(kZeroPiece, offset - h->cur_offset));
            int rc = dfs_write_internal(*fp, zeros.data(), n, h);
            if (rc < 0) return rc;
            h->cur_offset += n;
        }
    }
    int rc = dfs_write_internal(*fp, buf, size, h);
    if (rc < 0) return rc;
    h->cur_offset += static_cast<int64_t>(size);
    return static_cast<int>(size);
}

int FuseBlockImpl::dfs_write_internal(const FusePath& fp, const char* data, size_t size,
                                      BlockFileHandle* h) {
    // Data is collected in write_buf and sent only in pieces of exactly the writer's buffer size.
    // With bs 1 MiB, 1000000 bytes held and 100000 new, 48576 bytes fill and send a piece, and the
    // other 51424 stay held.
    const size_t bs = static_cast<size_t>(std::max(1, h->writer->getWriterBufferSize()));
    size_t taken = 0;
    while (taken < size) {
        const size_t room = bs - h->write_buf->size();
        const size_t n = std::min(room, size - taken);
        h->write_buf->append(data + taken, n);
        taken += n;
        h->dirty = true;
        // A part-filled buffer waits for more data, flush, fsync or release.
        if (h->write_buf->size() < bs) break;
        ClientResult r = client_->halvexWriterWrite(h->writer, h->write_buf->data(), bs);
        if (r.code != 0) {
            KLOG(ERROR) << "Could not write all write_buf for " << *fp.path
                        << ", cur_offset: " << h->cur_offset
                        << ", write_buf size: " << h->write_buf->size() << ", status:Status code:"
                        << r.code << " err:" << r.msg;
            // The failed piece stays in write_buf and the handle is marked broken, so later calls
            // fail with this error.
            h->broken = mapped(r, -EIO);
            return h->broken;
        }
        h->write_buf->clear();
    }
    return static_cast<int>(size);
}

// Sends whatever partial piece write_buf holds. A store code of 28000 becomes -EOPNOTSUPP and
// other codes are mapped, and the result is recorded as sticky.
int FuseBlockImpl::sendPending(const FusePath& fp, BlockFileHandle* h) {
    if (h->broken != 0) return h->broken;
    if (h->write_buf->empty()) return 0;
    ClientResult r =
        client_->halvexWriterWrite(h->writer, h->write_buf->data(), h->write_buf->size());
    if (r.code != 0) {
        KLOG(ERROR) << "Could not write the last write_buf for " << *fp.path
                    << ", cur_offset: " << h->cur_offset
                    << ", write_buf size: " << h->write_buf->size() << ", status:Status code:"
                    << r.code << " err:" << r.msg;
        h->broken = r.code == 28000 ? -EOPNOTSUPP : mapped(r, -EIO);
        return h->broken;
    }
    h->write_buf->clear();
    return 0;
}

int FuseBlockImpl::dfs_flush(const char* path, struct fuse_file_info* fi) {
    FusePathPtr fp = makeFusePath(path);
    KLOG(INFO) << "flush " << *fp->path;
    BlockFileHandle* h = fileHandleOf(fi);
    // Read handles and missing handles have nothing to flush and succeed.
    if (!h || h->kind != BlockFileHandle::kWrite) return 0;
    std::lock_guard<std::mutex> lock(h->mutex);
    if (h->broken != 0) return h->broken;
    if (!h->dirty) return 0;
    // Everything taken so far reaches the store now, so that close() reports data it lost.
    int rc = sendPending(*fp, h);
    if (rc != 0) return rc;
    // After the pending bytes, the writer itself is flushed; dirty is cleared only when both steps
    // succeed.
    ClientResult r = client_->flush(h->writer);
    if (r.code != 0) {
        KLOG(ERROR) << "dfs_flush failed for " << *fp->path << ", errMsg: " << r.msg;
        h->broken = mapped(r, -EIO);
        return h->broken;
    }
    h->dirty = false;
    return 0;
}

int FuseBlockImpl::dfs_fsync(const char* path, int, struct fuse_file_info* fi) {
    FusePathPtr fp = makeFusePath(path);
    KLOG(INFO) << "fsync " << *fp->path;
    BlockFileHandle* h = fileHandleOf(fi);
    if (!h || h->kind != BlockFileHandle::kWrite) return 0;
    std::lock_guard<std::mutex> lock(h->mutex);
    // Unlike flush, this only sends the buffered bytes; it neither flushes the writer nor clears
    // dirty.
    return sendPending(*fp, h);
}

int FuseBlockImpl::dfs_release(const char* path, struct fuse_file_info* fi) {
    FusePathPtr fp = makeFusePath(path);
    KLOG(INFO) << "release " << *fp->path;
    // The unique_ptr takes back the handle from openWith and deletes it on return. Clearing fi->fh
    // keeps a later call with this fi from seeing the freed handle.
    std::unique_ptr<BlockFileHandle> h(fileHandleOf(fi));
    fi->fh = 0;
    if (!h) return 0;
    int result = 0;
    {
        std::lock_guard<std::mutex> lock(h->mutex);
        if (h->kind == BlockFileHandle::kRead) {
            if (h->reader) h->reader->close();
            h->reader.reset();
        } else {
            {
                std::lock_guard<std::mutex> marks(pathSetMutex);
                // The path stays in pathSet under pathSetMutex while the last bytes are sent and
                // the writer is finalized, and it is removed afterwards whatever the outcome.
                pathSet.insert(*fp->path);
            }
            result = sendPending(*fp, h.get());
            // Finalize runs only when every buffered byte reached the store; a broken handle
            // leaves the file not finalized and returns the sticky error.
            if (result == 0) {
                ClientResult r = client_->halvexWriterFinalize(h->writer);
                if (r.code != 0) {
                    KLOG(ERROR) << "Could not close for " << *fp->path << ": " << r.msg;
                    result = mapped(r, -EIO);
                }
            } else {
                KLOG(ERROR) << "The file " << *fp->path << " is not finalized";
            }
            h->writer.reset();
            {
                std::lock_guard<std::mutex> marks(pathSetMutex);
                pathSet.erase(*fp->path);
            }
        }
    }
    return result;
}
