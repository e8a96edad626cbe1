#pragma once

// QorBackend: the backend of the Qor object store (scheme qor). Each operation parses the request's
// URL (QorUrlParser), builds fresh request options from the request's context, runs the
// object-store SDK call made for it alone, and writes the request's out holders only on success.
// Failures are the parser's or the SDK call's status, passed on unchanged.
//
// Renames: the lock comes from the rename-lock factory. Without a factory a rename runs with no
// lock, which the object-store rename call accepts for plain renames and refuses for atomic ones.
//
// Logging: paths are written without the user info of their URL.
// Threading: stateless; serves any number of threads at once.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "backend/backend_requests.h"
#include "backend/list_page.h"

struct QorStatus;
class ClientGuardLock;
class QorRequestOptions;

// Makes the lock that a rename holds while it runs: create(runtime, operation name, destination
// path, namespace-kind name, rename context).
struct RenameLockFactory {
    using Create = std::function<std::shared_ptr<ClientGuardLock>(
        const std::shared_ptr<void>&, const StringPtr&, const StringPtr&, const StringPtr&,
        const QorRenameOpContextPtr&)>;
    Create create;
    std::shared_ptr<void> runtime;
};

// Construction record of QorBackend. The four numbers are carried for the builders; the backend
// reads only the rename-lock factory, which may be empty.
struct BackendConf {
    int32_t retryCount = 5;
    int32_t timeout = 30000;
    int32_t connectionTimeout = 5000;
    int32_t renameConcurrency = 5;
    std::shared_ptr<RenameLockFactory> renameLockFactory;
};

class QorBackend {
  public:
    using QorStatusPtr = std::shared_ptr<QorStatus>;

    QorBackend() = default;
    explicit QorBackend(BackendConf conf) : renameLockFactory_(std::move(conf.renameLockFactory)) {}
    virtual ~QorBackend() = default;

    // New options from the context (a value of 0 or less takes the default).
    static std::shared_ptr<QorRequestOptions> getRequestOptions(const QorOpContextPtr& context);

    // A new QorFileInputStream over the path and context, stored in `stream`; its init() result.
    HandleCtxPtr open(const StringPtr& path, const QorOpContextPtr& context,
                      BackendFileInputStreamPtr& stream);

    QorStatusPtr getStatus(std::shared_ptr<BeGetStatusRequest> request);
    QorStatusPtr getMeta(std::shared_ptr<BeGetStatusRequest> request);
    QorStatusPtr getContentSummary(std::shared_ptr<BeGetContentSummaryRequest> request);
    QorStatusPtr list(std::shared_ptr<BeListRequest> request);
    // One page of a directory's children as filelet statuses, the directory itself left out;
    // `page` receives the continuation.
    QorStatusPtr listQorStatus(const StringPtr& path, bool recursive,
                               const QorOpContextPtr& context, int32_t maxKeys,
                               const StringPtr& marker,
                               std::shared_ptr<FileletStatusProtoList>& out, ListPage* page);
    QorStatusPtr listPath(std::shared_ptr<BeListPathRequest> request);
    QorStatusPtr mkdir(std::shared_ptr<BeMkdirRequest> request);
    QorStatusPtr remove(std::shared_ptr<BeRemoveRequest> request);
    QorStatusPtr rename(std::shared_ptr<BeRenameRequest> request);
    QorStatusPtr renameFile(std::shared_ptr<BeRenameRequest> request);

    QorStatusPtr read(std::shared_ptr<BeReadRequest> request);
    QorStatusPtr put(std::shared_ptr<BePutRequest> request);
    QorStatusPtr initUpload(std::shared_ptr<BeInitUploadRequest> request);
    QorStatusPtr uploadPart(std::shared_ptr<BeUploadPartRequest> request);
    QorStatusPtr copyPart(std::shared_ptr<BeCopyPartRequest> request);
    QorStatusPtr completeUpload(std::shared_ptr<BeCompleteUploadRequest> request);
    QorStatusPtr abortUpload(std::shared_ptr<BeAbortUploadRequest> request);
    QorStatusPtr listMultipartUpload(std::shared_ptr<BeListMultipartUploadRequest> request);
    QorStatusPtr getFileChecksum(std::shared_ptr<BeChecksumRequest> request);
    QorStatusPtr getFileChecksum2(std::shared_ptr<BeChecksumRequest> request);
    QorStatusPtr archiveDir(std::shared_ptr<BeArchiveDirRequest> request);
    QorStatusPtr unarchiveDir(std::shared_ptr<BeUnarchiveDirRequest> request);
    QorStatusPtr restoreDir(std::shared_ptr<BeRestoreDirRequest> request);

  private:
    std::shared_ptr<RenameLockFactory> renameLockFactory_;
};
