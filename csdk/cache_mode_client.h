#pragma once

// CacheModeClient: the mount client of one cache-mode bucket or namespace.
//
// Namespace operations (mkdir, rename, delete, truncate, permission, status, listing) choose from
// the backend of the path an object-store cache-mode call (a path or namespace URI starting with
// "qor", "s3", "cos" or "obs"); the call runs synchronously on the caller's thread. Status and
// listings go through the base's loading caches; every changing operation then drops, whatever
// its outcome, the cached listings and statuses it made stale. A listing also stores the status of
// every listed child under the child's name.
//
// Stream operations open a native reader or writer for a file and pass each read, write, flush and
// finalize through it as one stream call; flush and finalize drop the parent's cached listing.
//
// Paths are full URIs: "qor://bucket/path" for a bucket mount, "vnf://namespace/path" for a
// namespace mount; a root ends with "/", no other path does.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "csdk/abstract_mode_client.h"

namespace rpc {
class IOBuf;
}

class ClientCallBase;
class ClientRequestBase;

class CacheModeClient : public AbstractModeClient {
  public:
    using StatusList = std::vector<kestrun::protocol::type::FileletStatusProtoPtr>;
    using StatusListPtr = std::shared_ptr<StatusList>;

    // Builds the base and makes sure the process's object-store library root exists and runs.
    explicit CacheModeClient(StringPtr nsName);

    ClientResult mkdir(const StringPtr& path);
    ClientResult renameObjects(const StringPtr& srcPath, const StringPtr& dstPath);
    ClientResult deleteObjects(const StringPtr& path, bool recursive);
    ClientResult truncateObject(const StringPtr& path, int64_t length);
    ClientResult checkPermission(const StringPtr& path, int16_t first, int16_t second, bool flag);

    // On success `status` is a new record of the path; on failure it is left unchanged.
    ClientResult getObjectStatus(const StringPtr& path, std::shared_ptr<InodeInfo>& status);
    // On success `children` is the cached listing (shared: do not change it), without an entry
    // named like the listed path; on failure it is left unchanged.
    ClientResult listObjects(const StringPtr& path, bool recursive, StatusListPtr& children);

    // A new record of a cached status (from getObjectStatus or a listed child). The generated
    // wrappers fill lazily decoded fields on read, so conversions of cached statuses are serialised
    // here; read listed children through this, not through the wrappers' getters.
    static std::shared_ptr<InodeInfo> toInodeInfo(
        const kestrun::protocol::type::FileletStatusProtoPtr& status);

    // A native reader for the file; 25002 without a status record, -1 when refused.
    ClientResult openWithHalvexReader(const StringPtr& path, std::shared_ptr<InodeInfo>& status,
                                      std::shared_ptr<NativeBlockletReader>& reader);
    // A native writer for the file; `status` is the file's record (may be null).
    ClientResult createWithWriter(const StringPtr& path, bool overwrite, bool append,
                                  std::shared_ptr<InodeInfo> status,
                                  std::shared_ptr<NativeBlockletWriter>& writer);

    ClientResult halvexReaderRead(const std::shared_ptr<NativeBlockletReader>& reader, char* buffer,
                                  long offset, long length, bool randomRead) override;
    // A sequential read whose bytes are appended to `out`: blocks shared with the reader's
    // downloaded piece where it has one, else memory of their own. On success `out` grew by
    // exactly `length` bytes; on a failure it is left as it was.
    ClientResult halvexReaderShare(const std::shared_ptr<NativeBlockletReader>& reader,
                                   rpc::IOBuf& out, long offset, long length);
    ClientResult halvexWriterWrite(std::shared_ptr<NativeBlockletWriter> writer, const char* data,
                                   unsigned long size) override;
    ClientResult flush(const std::shared_ptr<NativeBlockletWriter>& writer) override;
    ClientResult halvexWriterFinalize(std::shared_ptr<NativeBlockletWriter> writer) override;

    // The backend path that decides the call family: the path itself for object-store and HDFS
    // paths, else the URI of the path's namespace (null, with a warning, when the namespace is
    // unknown or not in cache mode).
    StringPtr backendPathOf(const StringPtr& path, const StringPtr& nsName);

  private:
    // The call the dispatch builds for `path`, or null. `makeQor` builds the object-store call.
    template <typename QorCall>
    std::shared_ptr<ClientCallBase> createClientCall(const StringPtr& path, const StringPtr& nsName,
                                                     const StringPtr& nsAddress);
    // Runs the call with `request` attached and waits for it.
    static void runCall(const std::shared_ptr<ClientCallBase>& call,
                        const std::shared_ptr<ClientRequestBase>& request);
    // Runs one changing operation's call and then, whatever its outcome, drops the listings of the
    // parents of `staleListings` and the statuses of `staleStatuses`, in that order. Without a
    // call: -1 with `noCallText`, and no cache entry is touched.
    template <typename Call, typename Proto>
    ClientResult runOperation(const StringPtr& path, int32_t method, const char* noCallText,
                              const std::shared_ptr<Proto>& message,
                              std::initializer_list<StringPtr> staleListings,
                              std::initializer_list<StringPtr> staleStatuses);
    // A flush or finalize through the writer; then the parent's listing of the written file is
    // dropped, whatever the outcome.
    ClientResult endWrite(const std::shared_ptr<NativeBlockletWriter>& writer, bool finalize);
    InodeCacheEntry loadStatus(const StringPtr& path);
    DirCacheEntry loadListing(const StringPtr& path, bool recursive);
    void invalidateInode(const StringPtr& path);
};

// The key of the parent directory's listing: a root keeps its trailing "/", any other directory
// has none. "qor://b/a" gives "qor://b/", "qor://b/a/b" gives "qor://b/a".
std::shared_ptr<std::string> getParentPath(const std::shared_ptr<std::string>& path);
// A listed name in the form the front end names paths: a root keeps or gains its trailing "/",
// any other name loses one. A name without "://" is logged and kept.
void normaliseListedName(std::string& name);
