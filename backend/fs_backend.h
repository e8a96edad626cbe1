#pragma once

// FsBackend: the one door from the client library to the storage itself. It routes every backend
// request by the scheme prefix of its path: "qor" to QorBackend, "s3", "cos" and "obs" to
// S3Backend, "hdfs" to HdfsBackend. It converts the SDK statuses into HandleCtx results and answers
// an operation that the scheme does not offer with a fixed error; it keeps no state besides its
// three backends, logs nothing and retries nothing.
//
// Answers of the router itself:
//  - a scheme no backend serves: 23000 "Filesystem scheme not supported" (truncate: 28000);
//  - an operation the scheme's backend does not offer: 23000 "Filesystem scheme not supported",
//    truncate on object-store and S3 paths 28000 "Not suppored";
//  - renameBatch: 28000 on every scheme. No backend carries out a batch rename, and answering
//    success would tell the caller that paths moved when nothing did;
//  - a scheme whose backend was never set, or no request at all: 28000 "Backend not set".
//
// Threading: the setters belong to start-up; afterwards any number of threads may route at once.

#include <memory>

#include "backend/backend_requests.h"
#include "backend/backend_streams.h"
#include "backend/handle_ctx.h"

class QorBackend;
class S3Backend;
class HdfsBackend;

// True when the path is present and begins with "s3", "cos" or "obs".
bool isS3Path(const StringPtr& path);

class FsBackend {
  public:
    FsBackend() = default;
    virtual ~FsBackend();

    void setQorBackend(std::shared_ptr<QorBackend> backend) { qorBackend = std::move(backend); }
    void setS3Backend(std::shared_ptr<S3Backend> backend) { s3Backend = std::move(backend); }
    void setHdfsBackend(std::shared_ptr<HdfsBackend> backend) { hdfsBackend = std::move(backend); }

    HandleCtxPtr open(std::shared_ptr<BeOpenRequest> request, BackendFileInputStreamPtr& stream);
    HandleCtxPtr create(std::shared_ptr<BeCreateRequest> request,
                        BackendFileOutputStreamPtr& stream);
    HandleCtxPtr getStatus(std::shared_ptr<BeGetStatusRequest> request);
    HandleCtxPtr mkdir(std::shared_ptr<BeMkdirRequest> request);
    HandleCtxPtr remove(std::shared_ptr<BeRemoveRequest> request);
    HandleCtxPtr rename(std::shared_ptr<BeRenameRequest> request);
    HandleCtxPtr renameFile(std::shared_ptr<BeRenameRequest> request);
    HandleCtxPtr renameBatch(std::shared_ptr<BeRenameRequest> request);
    HandleCtxPtr list(std::shared_ptr<BeListRequest> request);
    HandleCtxPtr getContentSummary(std::shared_ptr<BeGetContentSummaryRequest> request);
    HandleCtxPtr truncate(std::shared_ptr<BeTruncateRequest> request);
    HandleCtxPtr read(std::shared_ptr<BeReadRequest> request);
    HandleCtxPtr getFileChecksum(std::shared_ptr<BeChecksumRequest> request);
    HandleCtxPtr getFileChecksum2(std::shared_ptr<BeChecksumRequest> request);
    HandleCtxPtr archiveDir(std::shared_ptr<BeArchiveDirRequest> request);
    HandleCtxPtr unarchiveDir(std::shared_ptr<BeUnarchiveDirRequest> request);
    HandleCtxPtr restoreDir(std::shared_ptr<BeRestoreDirRequest> request);
    HandleCtxPtr put(std::shared_ptr<BePutRequest> request);
    HandleCtxPtr initUpload(std::shared_ptr<BeInitUploadRequest> request);
    HandleCtxPtr uploadPart(std::shared_ptr<BeUploadPartRequest> request);
    HandleCtxPtr copyPart(std::shared_ptr<BeCopyPartRequest> request);
    HandleCtxPtr completeUpload(std::shared_ptr<BeCompleteUploadRequest> request);
    HandleCtxPtr abortUpload(std::shared_ptr<BeAbortUploadRequest> request);
    HandleCtxPtr listMultipartUpload(std::shared_ptr<BeListMultipartUploadRequest> request);

  private:
    // The HDFS routes, kept in fs_backend_hdfs.cpp so that the HDFS backend plugs in there alone.
    // Each is called only with a set hdfsBackend.
    HandleCtxPtr hdfsOpen(const std::shared_ptr<BeOpenRequest>& request,
                          BackendFileInputStreamPtr& stream);
    HandleCtxPtr hdfsCreate(const std::shared_ptr<BeCreateRequest>& request,
                            BackendFileOutputStreamPtr& stream);
    HandleCtxPtr hdfsGetStatus(const std::shared_ptr<BeGetStatusRequest>& request);
    HandleCtxPtr hdfsMkdir(const std::shared_ptr<BeMkdirRequest>& request);
    HandleCtxPtr hdfsRemove(const std::shared_ptr<BeRemoveRequest>& request);
    HandleCtxPtr hdfsRename(const std::shared_ptr<BeRenameRequest>& request);
    HandleCtxPtr hdfsList(const std::shared_ptr<BeListRequest>& request);
    HandleCtxPtr hdfsGetContentSummary(const std::shared_ptr<BeGetContentSummaryRequest>& request);
    HandleCtxPtr hdfsTruncate(const std::shared_ptr<BeTruncateRequest>& request);

    std::shared_ptr<QorBackend> qorBackend;
    std::shared_ptr<S3Backend> s3Backend;
    std::shared_ptr<HdfsBackend> hdfsBackend;
};
