// The HDFS routes of the backend router: each hands the request to the HDFS backend.

#include "backend/fs_backend.h"
#include "backend/hdfs_backend.h"

// Forwards to the HDFS backend, which clears `stream` first and sets it only once a valid URL has
// a file system; the result is then the stream's init result, otherwise the mapped failure.
HandleCtxPtr FsBackend::hdfsOpen(const std::shared_ptr<BeOpenRequest>& request,
                                 BackendFileInputStreamPtr& stream) {
    return hdfsBackend->open(request, stream);
}
HandleCtxPtr FsBackend::hdfsCreate(const std::shared_ptr<BeCreateRequest>& request,
                                   BackendFileOutputStreamPtr& stream) {
    return hdfsBackend->create(request, stream);
}
// Every route here returns the backend's result unchanged; the backend turns Hdfs client
// exceptions into results, so those never reach the router.
HandleCtxPtr FsBackend::hdfsGetStatus(const std::shared_ptr<BeGetStatusRequest>& request) {
    return hdfsBackend->getStatus(request);
}
HandleCtxPtr FsBackend::hdfsMkdir(const std::shared_ptr<BeMkdirRequest>& request) {
    return hdfsBackend->mkdir(request);
}
HandleCtxPtr FsBackend::hdfsRemove(const std::shared_ptr<BeRemoveRequest>& request) {
    return hdfsBackend->remove(request);
}
HandleCtxPtr FsBackend::hdfsRename(const std::shared_ptr<BeRenameRequest>& request) {
    return hdfsBackend->rename(request);
}
HandleCtxPtr FsBackend::hdfsList(const std::shared_ptr<BeListRequest>& request) {
    return hdfsBackend->list(request);
}
HandleCtxPtr FsBackend::hdfsGetContentSummary(
    const std::shared_ptr<BeGetContentSummaryRequest>& request) {
    return hdfsBackend->getContentSummary(request);
}
// When the name node answers false because it is still recovering the last block, the backend
// reports a stream-error failure rather than success.
HandleCtxPtr FsBackend::hdfsTruncate(const std::shared_ptr<BeTruncateRequest>& request) {
    return hdfsBackend->truncate(request);
}
