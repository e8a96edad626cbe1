#pragma once

// FuseBlockImpl: the mount handler of one block-mode namespace. Every operation runs on the
// libfuse worker thread that delivered it and goes through the handler's BlockModeClient, one
// synchronous namespace call (or stream call) at a time.
//
// Files: a read handle serves reads from one 1 MiB window that it loads at aligned offsets; a
// write handle writes a new file as a stream (writes at its current end only, a gap filled with
// zeros), hands the writer 1 MiB pieces, hands over the rest at flush (close) and fsync, and
// finalizes the file at release. An existing non-empty file is written only when opened with
// O_TRUNC, which replaces it at open (keeping its mode, owner and group); appends are refused.
// While a release finalizes a path, getattr of the path waits for the finished file.
//
// Names: a rename never deletes its destination first: the destination is moved aside under a
// hidden name, the source renamed, and only then is the old destination deleted (moved back when
// the rename failed). Protected paths, and their ancestors, are neither renamed nor deleted.
//
// Failures reach the kernel as the errno a program expects (mapped at this boundary only); an
// unexpected failure is -EIO.

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "fuse/fuse_mode_impl.h"
#include "fuse/fuse_options.h"

class BlockModeClient;
class InodeInfo;
class NativeBlockletReader;
class NativeBlockletWriter;
struct ClientResult;

// The per-open state, kept in the file info's fh from a successful open to release.
struct BlockFileHandle {
    static constexpr int kRead = 1;
    static constexpr int kWrite = 2;

    int kind = 0;
    std::shared_ptr<NativeBlockletReader> reader;
    std::shared_ptr<NativeBlockletWriter> writer;
    // Read handles: the file's status at open; st_size is the end of every read.
    struct stat fileStat {};
    // Read handles: the current window and the file offset it starts at (-1: none loaded).
    std::unique_ptr<char[]> buffer;
    int64_t bufferSize = 0;
    int64_t bufferOffset = -1;
    // Write handles: bytes accepted so far (the only offset that may be written next), bytes
    // accepted but not yet handed to the writer, and whether bytes came since the last flush.
    int64_t cur_offset = 0;
    std::shared_ptr<std::string> write_buf;
    bool dirty = false;
    // Set by the first failed hand-over to the writer: what the writer holds is unknown, so
    // nothing more is sent, every later write fails with this errno and release does not
    // finalize the file.
    int broken = 0;
    std::mutex mutex;

    ~BlockFileHandle();
};

class FuseBlockImpl : public FuseModeImpl {
  public:
    FuseBlockImpl(const StringPtr& nsName, const FuseDfsOptions& opts);
    ~FuseBlockImpl() override;

    BlockModeClient& modeClient() { return *client_; }

    // Status of a test path; on a writable mount also create, write one byte, finalize and
    // delete it. A failed step is the result (one error line); a test file it left is deleted.
    OpResult testConnectivity(bool readOnly) override;
    void* dfs_init(struct fuse_conn_info*) override { return nullptr; }
    void dfs_destroy(void*) override;
    int dfs_getattr(const char* path, struct stat* st) override;
    int dfs_readdir(const char* path, void* buf, fuse_fill_dir_t filler, off_t offset,
                    struct fuse_file_info* fi) override;
    int dfs_read(const char* path, char* buf, size_t size, off_t offset,
                 struct fuse_file_info* fi) override;
    int dfs_statfs(const char* path, struct statvfs* st) override;
    int dfs_mkdir(const char* path, mode_t mode) override;
    int dfs_rename(const char* from, const char* to) override;
    int dfs_rename2(const char* from, const char* to, unsigned int flags) override;
    int dfs_rmdir(const char* path) override;
    int dfs_unlink(const char* path) override;
    int dfs_utimens(const char* path, const struct timespec ts[2]) override;
    int dfs_chmod(const char* path, mode_t mode) override;
    int dfs_chown(const char* path, uid_t uid, gid_t gid) override;
    int dfs_open(const char* path, struct fuse_file_info* fi) override;
    int dfs_write(const char* path, const char* buf, size_t size, off_t offset,
                  struct fuse_file_info* fi) override;
    int dfs_release(const char* path, struct fuse_file_info* fi) override;
    int dfs_mknod(const char* path, mode_t mode, dev_t dev) override;
    int dfs_create(const char* path, mode_t mode, struct fuse_file_info* fi) override;
    int dfs_flush(const char* path, struct fuse_file_info* fi) override;
    int dfs_access(const char* path, int mask) override;
    int dfs_truncate(const char* path, off_t size, struct fuse_file_info* fi) override;
    int dfs_symlink(const char* from, const char* to) override;
    int dfs_fsync(const char* path, int datasync, struct fuse_file_info* fi) override;
    FusePathPtr makeFusePath(const char* path) override;
    bool isWriteHandle(struct fuse_file_info* fi) override;
    void sweepExpired() override;

    // What an open of the path with `flags` becomes: O_RDONLY (a read handle), O_WRONLY (a new
    // file replacing the path) or a negative errno. `existing` receives the path's status when
    // it has one.
    int get_hdfs_open_flags(const FusePath& fp, int flags, struct stat* st,
                            std::shared_ptr<InodeInfo>* existing);
    // Takes `size` bytes into the handle's pending bytes, handing each full 1 MiB to the writer.
    int dfs_write_internal(const FusePath& fp, const char* data, size_t size, BlockFileHandle* h);

    // Whether a release of the path is finalizing it now.
    bool finalizing(const std::string& path);

    // How long getattr waits between status lookups while a release finalizes the path, and how
    // many lookups it makes at most.
    static constexpr int kFinalizeWaitMs = 200;
    static constexpr int kStatusAttempts = 50;

  private:
    int openWith(const char* path, int flags, mode_t mode, bool modeGiven,
                 struct fuse_file_info* fi);
    int mapped(const ClientResult& r, int defaultErrno) const;
    // Hands the pending bytes to the writer; 0 or a negative errno (the handle is then broken).
    int sendPending(const FusePath& fp, BlockFileHandle* h);
    // Whether the path or an entry below it is protected.
    bool protectedAt(const std::string& path) const;
    int renameNow(const FusePath& from, const FusePath& to, bool noReplace);
    // The status of a path in the form the name operations need; 0 or a negative errno.
    int statusOf(const FusePath& fp, std::shared_ptr<InodeInfo>& info);

    std::shared_ptr<BlockModeClient> client_;
};
