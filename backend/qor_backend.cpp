// Object-store backend: waits for the object-store directory operations; until then every
// operation answers 28000.

#include "backend/qor_backend.h"

#include "common/error_msg.h"
#include "qor/qor_status.h"

namespace {
std::shared_ptr<QorStatus> notBuilt() {
    auto status = std::make_shared<QorStatus>();
    status->code = ErrorCode::kOperationNotSupported;
    status->message = std::make_shared<std::string>("Object-store backend not available");
    return status;
}
}  // namespace

HandleCtxPtr QorBackend::open(const StringPtr&, const QorOpContextPtr&, BackendFileInputStreamPtr&) {
    return asHandleCtx(notBuilt());
}
#define KESTRUN_QOR_PENDING(OP, REQ) \
    QorBackend::QorStatusPtr QorBackend::OP(std::shared_ptr<REQ>) { return notBuilt(); }
KESTRUN_QOR_PENDING(getStatus, BeGetStatusRequest)
KESTRUN_QOR_PENDING(getMeta, BeGetStatusRequest)
KESTRUN_QOR_PENDING(getContentSummary, BeGetContentSummaryRequest)
KESTRUN_QOR_PENDING(list, BeListRequest)
KESTRUN_QOR_PENDING(listPath, BeListPathRequest)
KESTRUN_QOR_PENDING(mkdir, BeMkdirRequest)
KESTRUN_QOR_PENDING(remove, BeRemoveRequest)
KESTRUN_QOR_PENDING(rename, BeRenameRequest)
KESTRUN_QOR_PENDING(renameFile, BeRenameRequest)
KESTRUN_QOR_PENDING(read, BeReadRequest)
KESTRUN_QOR_PENDING(put, BePutRequest)
KESTRUN_QOR_PENDING(initUpload, BeInitUploadRequest)
KESTRUN_QOR_PENDING(uploadPart, BeUploadPartRequest)
KESTRUN_QOR_PENDING(copyPart, BeCopyPartRequest)
KESTRUN_QOR_PENDING(completeUpload, BeCompleteUploadRequest)
KESTRUN_QOR_PENDING(abortUpload, BeAbortUploadRequest)
KESTRUN_QOR_PENDING(listMultipartUpload, BeListMultipartUploadRequest)
KESTRUN_QOR_PENDING(getFileChecksum, BeChecksumRequest)
KESTRUN_QOR_PENDING(getFileChecksum2, BeChecksumRequest)
KESTRUN_QOR_PENDING(archiveDir, BeArchiveDirRequest)
KESTRUN_QOR_PENDING(unarchiveDir, BeUnarchiveDirRequest)
KESTRUN_QOR_PENDING(restoreDir, BeRestoreDirRequest)
#undef KESTRUN_QOR_PENDING

QorBackend::QorStatusPtr QorBackend::listQorStatus(const StringPtr&, bool, const QorOpContextPtr&,
                                                   int32_t, const StringPtr&,
                                                   std::shared_ptr<FileletStatusProtoList>&,
                                                   ListPage*) {
    return notBuilt();
}
