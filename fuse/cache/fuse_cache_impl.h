#pragma once

// FuseCacheImpl: the mount handler of one cache-mode bucket (reached directly, "qor://" URIs) or
// namespace of the namespace service ("vnf://" URIs). Every operation goes through the handler's
// own CacheModeClient and runs on the libfuse worker thread that delivered it.
//
// A read handle serves reads from a window of recent 1 MiB chunks that it fetches in file order
// (read_chunk_window.h); a commit, rename or truncate of a path makes open read handles of it drop
// what they hold and start a new reader.
//
// Files are written as a stream: a write handle accepts writes at its current end only, gathers
// them into 1 MiB pieces for the writer and commits the file at flush (close) or release. A file
// being written is answered for from memory until it is committed; renames of it wait for the
// commit.

#include <sys/stat.h>

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "fuse/fuse_mode_impl.h"
#include "fuse/fuse_options.h"

class CacheModeClient;
class InodeInfo;
class NativeBlockletReader;
class NativeBlockletWriter;
class ReadChunkWindow;
struct ClientResult;

// The per-open file handle, kept in the file info's fh from a successful open to release.
struct DfsFileHandle {
    static constexpr int kRead = 1;
    static constexpr int kWrite = 2;

    int handleType = 0;
    std::shared_ptr<NativeBlockletReader> reader;
    std::shared_ptr<NativeBlockletWriter> writer;
    struct stat existedInfo {};
    // Read handles: the chunks read so far, the file's path and URI, and the content version of
    // the path when the reader was opened.
    std::unique_ptr<ReadChunkWindow> chunks;
    std::string readPath;
    StringPtr readUri;
    uint64_t contentVersion = 0;
    int64_t cur_offset = 0;
    std::shared_ptr<std::string> write_buf;
    // Set once the writer's file is committed (or the commit failed); later writes are refused
    // and release commits nothing more. commitResult is what the commit reported.
    bool committed = false;
    int commitResult = 0;
    // Whether a write reached this writer.
    bool wrote = false;
    // The writer makes a new file that replaces the path (not an append): its first close commits
    // it even before any write.
    bool replaces = false;
    // Opened with O_APPEND: every write goes to the end of the file, whatever offset it names.
    bool appendOnly = false;
    // A read handle of a read-write open: writes through it are refused as unsupported.
    bool writeRefused = false;
    std::mutex mutex;

    ~DfsFileHandle();
};

// What open does with a path, from its flags and current status: a read handle, a writer of a new
// file that replaces the path at commit, or a writer that keeps the present content and writes
// from its end on.
enum class OpenPlan { kRead, kWriteNew, kWriteAppend };

class FuseCacheImpl : public FuseModeImpl {
  public:
    FuseCacheImpl(const StringPtr& name, FuseImplMode mode, QorPasswdPtr passwd,
                  const FuseDfsOptions& opts);
    ~FuseCacheImpl() override;

    // Sends every object-store request of this handler to endpoint, path-style when asked.
    void setObjectStoreSettings(const std::string& endpoint, bool pathStyle);
    CacheModeClient& modeClient() { return *modeClient_; }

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

    // The open plan of flags for a path, with its status in *st; a negative errno when refused.
    int openPlan(const FusePath& fp, int flags, struct stat* st, OpenPlan* plan);

    static constexpr int kBlksize = 131072;

  private:
    // Opens a writer for the path into handle (which may be a handle being re-initialised).
    int openWriter(const FusePath& fp, const char* path, bool append, const struct stat& st,
                   DfsFileHandle* handle);
    int openReader(const FusePath& fp, const struct stat& st, struct fuse_file_info* fi,
                   DfsFileHandle* handle);
    // Hands the pending bytes to the writer; 0 or a negative errno (the bytes stay pending).
    int uploadPending(const FusePath& fp, DfsFileHandle* h);
    int writeInternal(const FusePath& fp, const char* data, size_t size, DfsFileHandle* h);
    // Uploads what is pending and finalizes the writer, once; the commit's result.
    int commit(const FusePath& fp, DfsFileHandle* h);
    // Rename without the deferral for files being written.
    int renameNow(const FusePath& from, const FusePath& to, bool noReplace);
    bool isWriting(const std::string& path);
    // Whether a file below the directory is being written.
    bool writingBelow(const std::string& dir);
    // 0 when the directory holds nothing (in the store or being written), else -ENOTEMPTY or
    // the listing's failure.
    int directoryEmpty(const FusePath& dir);
    // The size a file being written has reached, when the path is being written.
    bool writingSize(const std::string& path, int64_t* size);
    // Records that the path is being written and has reached size bytes.
    void noteWriting(const std::string& path, int64_t size);
    bool isFinalizing(const std::string& path);
    int mapped(const ClientResult& r, int defaultErrno) const;
    // Content versions: a counter per hash bucket of paths, moved on by every change of a file's
    // bytes through this handler (commit, rename onto it, truncate), so that read handles of the
    // path stop serving what they fetched before.
    uint64_t contentVersion(const std::string& path) const;
    void contentChanged(const std::string& path);
    // Opens the handle's reader (again) and a new chunk window over it.
    int startReader(DfsFileHandle* h);
    // Ends the handle's chunk window and closes its reader.
    static void stopReader(DfsFileHandle* h);

    static constexpr size_t kContentVersionSlots = 4096;
    std::array<std::atomic<uint64_t>, kContentVersionSlots> contentVersions{};

    // Paths being written, each with the size its writer has reached (the bytes of an append
    // handle's file before it count too).
    std::unordered_map<std::string, int64_t> writingPaths;
    std::mutex writingMutex;
    std::unordered_map<std::string, std::string> pendingRenames;
    std::mutex renamesMutex;
    std::shared_ptr<CacheModeClient> modeClient_;
    QorPasswdPtr passwd;
};

// The uid of the process behind the current FUSE request.
uid_t getFuseCurrentUID();
