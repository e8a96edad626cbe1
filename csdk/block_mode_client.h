#pragma once

// BlockModeClient: the mount client of one block-mode namespace ("vnf://ns/..." paths whose
// namespace the namespace service runs in block mode). Metadata operations are one synchronous
// namespace call each, made on the caller's thread through the process's block-mode root
// (gLibVnfMainPtr, made and run by the first client); file data goes through native readers and
// writers over the block-mode SDK streams.
//
// Inode cache: keyed by the full URI ("vnf://ns/dir/file", the root "vnf://ns/"). A status lookup
// and a listing fill it, except for files still being written (state Creating) and failures,
// which are never kept. Every changing operation drops what it made stale, whatever its outcome:
// create, chmod and chown the path; delete the path and every entry below it; rename the source,
// the destination and every entry below the source.
//
// Failures are returned, never thrown: a ClientResult with the namespace service's code and text,
// 23005 when the namespace has no connector, 23007 when a successful reply carries no status that
// decodes. Open and create fail when the file's stream cannot be set up (a create then deletes the
// entry it just made).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "csdk/abstract_mode_client.h"

class ClientCallBase;
class SimpleRequest;

class BlockModeClient : public AbstractModeClient {
  public:
    using StatusList = std::vector<kestrun::protocol::type::FileletStatusProtoPtr>;
    using StatusListPtr = std::shared_ptr<StatusList>;

    // Builds the base and makes sure the process's block-mode root exists and runs.
    explicit BlockModeClient(StringPtr nsName);

    // On success `out` is a new record of the path; on failure it is left unchanged.
    ClientResult getFileletStatus(const StringPtr& path, std::shared_ptr<InodeInfo>& out);
    // On success `out` holds the listed entries in the service's order, without the listed
    // directory's own entry; on failure it is left unchanged.
    ClientResult listFilelet(const StringPtr& path, bool recursive, StatusListPtr& out);

    // Creates a file or directory described by `status` (createStatusOfFile or
    // createStatusOfDir). On success the file id of `status` and `fileId` are set and, when
    // `created` is given, it receives the service's record of the new entry.
    ClientResult createFilelet(const StringPtr& path, int overwrite,
                               const std::shared_ptr<InodeInfo>& status, StringPtr& fileId,
                               std::shared_ptr<InodeInfo>* created = nullptr);
    ClientResult renameFilelet(const StringPtr& srcPath, const StringPtr& dstPath);
    ClientResult deleteFilelet(const StringPtr& path, bool recursive);
    ClientResult setPermissionFilelet(const StringPtr& path, int16_t permission, int16_t second,
                                      bool flag);
    // A null name leaves that field out of the request.
    ClientResult setOwnerFilelet(const StringPtr& path, const StringPtr& user,
                                 const StringPtr& group, bool flag);

    // A reader of the file; on success `reader` holds it and, when given, `status` the record the
    // open returned. On failure both are left unchanged.
    ClientResult openWithHalvexReader(const StringPtr& path,
                                      std::shared_ptr<NativeBlockletReader>& reader,
                                      std::shared_ptr<InodeInfo>* status = nullptr);
    // Creates the file and a writer for it; `status` gets the new file id. On failure the writer
    // is left unchanged and no entry made here remains.
    ClientResult createFileletWithWriter(const StringPtr& path, int overwrite,
                                         const std::shared_ptr<InodeInfo>& status,
                                         std::shared_ptr<NativeBlockletWriter>& writer);

    ClientResult halvexReaderRead(const std::shared_ptr<NativeBlockletReader>& reader, char* buffer,
                                  long offset, long length, bool randomRead) override;
    ClientResult halvexWriterWrite(std::shared_ptr<NativeBlockletWriter> writer, const char* data,
                                   unsigned long size) override;
    ClientResult flush(const std::shared_ptr<NativeBlockletWriter>& writer) override;
    ClientResult halvexWriterFinalize(std::shared_ptr<NativeBlockletWriter> writer) override;

  private:
    template <typename Call, typename Proto>
    ClientResult runCall(const std::shared_ptr<Proto>& message, StringPtr* data = nullptr);
    InodeCacheEntry loadStatus(const StringPtr& path);
    void invalidate(const StringPtr& path);
    void invalidateBelow(const StringPtr& path);
};

// Truncate is not supported in block mode: always 28000 "Operation not supported".
ClientResult truncatedFilelet(const StringPtr& path, int64_t size);
