// The HDFS routes of the backend router. Until the HDFS backend is built, every HDFS operation is
// answered as not supported.

#include "backend/fs_backend.h"
#include "common/error_msg.h"

namespace {
HandleCtxPtr hdfsNotBuilt() {
    return std::make_shared<HandleCtx>(ErrorCode::kOperationNotSupported,
                                       "HDFS backend not available");
}
}  // namespace

HandleCtxPtr FsBackend::hdfsOpen(const std::shared_ptr<BeOpenRequest>&, BackendFileInputStreamPtr&) {
    return hdfsNotBuilt();
}
HandleCtxPtr FsBackend::hdfsCreate(const std::shared_ptr<BeCreateRequest>&,
                                   BackendFileOutputStreamPtr&) {
    return hdfsNotBuilt();
}
HandleCtxPtr FsBackend::hdfsGetStatus(const std::shared_ptr<BeGetStatusRequest>&) {
    return hdfsNotBuilt();
}
HandleCtxPtr FsBackend::hdfsMkdir(const std::shared_ptr<BeMkdirRequest>&) { return hdfsNotBuilt(); }
HandleCtxPtr FsBackend::hdfsRemove(const std::shared_ptr<BeRemoveRequest>&) {
    return hdfsNotBuilt();
}
HandleCtxPtr FsBackend::hdfsRename(const std::shared_ptr<BeRenameRequest>&) {
    return hdfsNotBuilt();
}
HandleCtxPtr FsBackend::hdfsList(const std::shared_ptr<BeListRequest>&) { return hdfsNotBuilt(); }
HandleCtxPtr FsBackend::hdfsGetContentSummary(const std::shared_ptr<BeGetContentSummaryRequest>&) {
    return hdfsNotBuilt();
}
HandleCtxPtr FsBackend::hdfsTruncate(const std::shared_ptr<BeTruncateRequest>&) {
    return hdfsNotBuilt();
}
