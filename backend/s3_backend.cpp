// S3 backend: operations still being built answer 28000.

#include "backend/s3_backend.h"

#include "common/error_msg.h"
#include "s3/model/s3_records.h"

namespace {
std::shared_ptr<S3Status> notBuilt() {
    auto status = std::make_shared<S3Status>();
    status->code = ErrorCode::kOperationNotSupported;
    status->message = std::make_shared<std::string>("S3 backend not available");
    return status;
}
}  // namespace

HandleCtxPtr S3Backend::open(const StringPtr&, const QorOpContextPtr&, BackendFileInputStreamPtr&) {
    return asS3HandleCtx(notBuilt());
}
#define KESTRUN_S3_PENDING(OP, REQ) \
    S3Backend::S3StatusPtr S3Backend::OP(std::shared_ptr<REQ>) { return notBuilt(); }
KESTRUN_S3_PENDING(getStatus, BeGetStatusRequest)
KESTRUN_S3_PENDING(getMeta, BeGetStatusRequest)
KESTRUN_S3_PENDING(getContentSummary, BeGetContentSummaryRequest)
KESTRUN_S3_PENDING(list, BeListRequest)
KESTRUN_S3_PENDING(listPath, BeListPathRequest)
KESTRUN_S3_PENDING(mkdir, BeMkdirRequest)
KESTRUN_S3_PENDING(remove, BeRemoveRequest)
KESTRUN_S3_PENDING(rename, BeRenameRequest)
KESTRUN_S3_PENDING(renameFile, BeRenameRequest)
KESTRUN_S3_PENDING(read, BeReadRequest)
KESTRUN_S3_PENDING(put, BePutRequest)
KESTRUN_S3_PENDING(initUpload, BeInitUploadRequest)
KESTRUN_S3_PENDING(uploadPart, BeUploadPartRequest)
KESTRUN_S3_PENDING(copyPart, BeCopyPartRequest)
KESTRUN_S3_PENDING(completeUpload, BeCompleteUploadRequest)
KESTRUN_S3_PENDING(abortUpload, BeAbortUploadRequest)
KESTRUN_S3_PENDING(listMultipartUpload, BeListMultipartUploadRequest)
KESTRUN_S3_PENDING(getFileChecksum, BeChecksumRequest)
KESTRUN_S3_PENDING(getFileChecksum2, BeChecksumRequest)
#undef KESTRUN_S3_PENDING

S3Backend::S3StatusPtr S3Backend::listS3Status(const StringPtr&, bool, const QorOpContextPtr&,
                                                   int32_t, const StringPtr&,
                                                   std::shared_ptr<FileletStatusProtoList>&,
                                                   ListPage*) {
    return notBuilt();
}

S3Backend::S3Backend(S3BackendConf conf)
    : retryCount(conf.retryCount),
      timeout(conf.timeout),
      connectionTimeout(conf.connectionTimeout),
      idleTimeout(conf.idleTimeout) {}
