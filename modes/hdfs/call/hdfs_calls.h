#pragma once

// The HDFS-mode file and namespace calls. Each is built over the HDFS-mode root and a request
// (the Java binding's form) or over the root, a namespace name and a namespace-service address
// with the request attached afterwards (the mount client's form), owned by a shared pointer and
// run once with `execute` on the caller's thread. Every call ends in exactly one processReply or
// processError before `execute` returns; waits on the namespace service are bounded.
//
// With the metadata cache on, the namespace service answers first; open, status and listing fall
// back to the cluster on any answer but a refusal, after the permission check the calls make
// when the metadata cache is off. Delete and truncate stop on any failure of the namespace
// service, so the service and the cluster never drift apart.

#include <memory>

#include "client/client_call_base.h"

class HandleCtx;
class LibHdfsMain;

namespace kestrun::modes::hdfs {

#define KESTRUN_HDFS_CALL(Name)                                                               \
    class Name : public ClientCallBase {                                                      \
      public:                                                                                 \
        Name(const std::shared_ptr<LibHdfsMain>& root, std::shared_ptr<ClientRequestBase> r); \
        Name(const std::shared_ptr<LibHdfsMain>& root, const StringPtr& nsName,               \
             const StringPtr& nsAddress);                                                     \
        void execute() override;                                                              \
    }

// Open for read (NssCacheFileletOpenRequest, method 3004): the file's FileletStatus bytes. The
// Java binding's form also logs how long an answer of the metadata cache took.
KESTRUN_HDFS_CALL(clHdfsOpenFileCall4Fuse);
KESTRUN_HDFS_CALL(clHdfsOpenFileCall);
// The status of a new, empty file (NssCacheFileletCreateRequest), built on the client.
KESTRUN_HDFS_CALL(clHdfsCreateCall);
// Delete of a path (CltDeleteRequest, method 3002).
KESTRUN_HDFS_CALL(clHdfsDeleteFileCall);
// Directory creation (CltMkdirRequest), registered with the namespace service.
KESTRUN_HDFS_CALL(clHdfsWriteDirectoryCall);
// Rename (CltRenameRequest, method 3003).
KESTRUN_HDFS_CALL(clHdfsRenameFileCall);
// Truncate (CltTruncateRequest, method 3027); the one call that checks the header's credentials.
KESTRUN_HDFS_CALL(clHdfsTruncateFileCall);

#undef KESTRUN_HDFS_CALL

// The status of one path (CltStatusRequest): FileletStatus bytes. A status read from the cluster
// leaves the backend's request id in the request's backendRequestId.
class clHdfsGetFileStatusCall : public ClientCallBase {
  public:
    clHdfsGetFileStatusCall(const std::shared_ptr<LibHdfsMain>& root,
                            std::shared_ptr<ClientRequestBase> request);
    clHdfsGetFileStatusCall(const std::shared_ptr<LibHdfsMain>& root, const StringPtr& nsName,
                            const StringPtr& nsAddress);
    void execute() override;

  private:
    bool lsExtended = false;
};

// One directory (or every file below it) as a FileletStatusList (CltListRequest). Entries are
// named by full path in the form of the listed path.
class clHdfsListFileCall : public ClientCallBase {
  public:
    clHdfsListFileCall(const std::shared_ptr<LibHdfsMain>& root,
                       std::shared_ptr<ClientRequestBase> request);
    clHdfsListFileCall(const std::shared_ptr<LibHdfsMain>& root, const StringPtr& nsName,
                       const StringPtr& nsAddress);
    void execute() override;

  private:
    // The cluster's listing of `path` as an encoded FileletStatusList in `listing`.
    std::shared_ptr<HandleCtx> listHdfsStatus(const StringPtr& path, bool recursive,
                                              StringPtr& listing);

    std::shared_ptr<LibHdfsMain> root;
};

}  // namespace kestrun::modes::hdfs
