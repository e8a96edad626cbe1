#pragma once

// S3Backend: the backend of the S3-compatible stores (schemes s3, cos and obs). Each operation
// parses the request's URL (S3UrlParser), builds S3 request options from the request's context and
// the backend's defaults, runs one S3 SDK call made for it alone, and copies the call's result into
// the request's out holders only on success. Every failure is a returned status: the parser's, the
// call's, or one of the few the backend sets itself (getMeta's 25002 for a missing key,
// renameFile's 25000 for a refused overwrite, a content-summary walk failure).
//
// Logging: paths are written without the user info of their URL.
// Threading: immutable after construction; serves any number of threads at once.

#include <cstdint>
#include <memory>
#include <vector>

#include "backend/backend_requests.h"
#include "backend/list_page.h"

struct S3Status;
class S3RequestOptions;

struct S3BackendConf {
    int32_t retryCount = 5;
    int32_t timeout = 30000;
    int32_t idleTimeout = 30000;
    int32_t connectionTimeout = 5000;
    int32_t renameConcurrency = 0;
    std::shared_ptr<void> renameGuardLockFactory;
};

class S3Backend {
  public:
    using S3StatusPtr = std::shared_ptr<S3Status>;

    explicit S3Backend(S3BackendConf conf);

    // A new S3FileInputStream over the path and context, stored in `stream`; its init() result.
    HandleCtxPtr open(const StringPtr& path, const QorOpContextPtr& context,
                      BackendFileInputStreamPtr& stream);

    S3StatusPtr getStatus(std::shared_ptr<BeGetStatusRequest> request);
    S3StatusPtr getMeta(std::shared_ptr<BeGetStatusRequest> request);
    S3StatusPtr getContentSummary(std::shared_ptr<BeGetContentSummaryRequest> request);
    S3StatusPtr list(std::shared_ptr<BeListRequest> request);
    // One page of a directory's direct or recursive children as filelet statuses, the directory
    // itself left out; `page` receives the continuation.
    S3StatusPtr listS3Status(const StringPtr& path, bool recursive, const QorOpContextPtr& context,
                             int32_t maxKeys, const StringPtr& marker,
                             std::shared_ptr<FileletStatusProtoList>& out, ListPage* page);
    S3StatusPtr listPath(std::shared_ptr<BeListPathRequest> request);
    S3StatusPtr mkdir(std::shared_ptr<BeMkdirRequest> request);
    S3StatusPtr remove(std::shared_ptr<BeRemoveRequest> request);
    S3StatusPtr rename(std::shared_ptr<BeRenameRequest> request);
    // Copies one object; the source stays.
    S3StatusPtr renameFile(std::shared_ptr<BeRenameRequest> request);

    S3StatusPtr read(std::shared_ptr<BeReadRequest> request);
    S3StatusPtr put(std::shared_ptr<BePutRequest> request);
    S3StatusPtr initUpload(std::shared_ptr<BeInitUploadRequest> request);
    S3StatusPtr uploadPart(std::shared_ptr<BeUploadPartRequest> request);
    S3StatusPtr copyPart(std::shared_ptr<BeCopyPartRequest> request);
    S3StatusPtr completeUpload(std::shared_ptr<BeCompleteUploadRequest> request);
    S3StatusPtr abortUpload(std::shared_ptr<BeAbortUploadRequest> request);
    S3StatusPtr listMultipartUpload(std::shared_ptr<BeListMultipartUploadRequest> request);
    // The object's ETag.
    S3StatusPtr getFileChecksum(std::shared_ptr<BeChecksumRequest> request);
    // The object's CRC-32 user-metadata header.
    S3StatusPtr getFileChecksum2(std::shared_ptr<BeChecksumRequest> request);

    // S3 options from the context; settings of 0 or below take this backend's defaults.
    std::shared_ptr<S3RequestOptions> getRequestOptions(const QorOpContextPtr& context) const;

  private:
    int32_t retryCount;
    int32_t timeout;
    int32_t connectionTimeout;
    int32_t idleTimeout;
};
