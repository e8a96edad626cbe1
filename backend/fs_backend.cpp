/*
 * Routes each backend request by the scheme prefix of its path to the object-store, S3 or HDFS
 * backend, and turns that backend's status into a HandleCtx. Three macros stamp out the routing
 * bodies: operations both object backends share, operations all three backends serve, and
 * operations only the object store offers. open, create, getStatus, truncate and renameBatch are
 * written out because their routing differs. A null request routes as Scheme::Other, and most
 * routes then answer "backend not set" rather than "scheme not supported".
 */
#include "backend/fs_backend.h"

#include "backend/qor_backend.h"
#include "backend/s3_backend.h"
#include "common/error_msg.h"
#include "common/str_util.h"
#include "qor/qor_status.h"
#include "s3/model/s3_records.h"

namespace {

constexpr char kSchemeNotSupported[] = "Filesystem scheme not supported";

enum class Scheme { Qor, S3, Hdfs, Other };

// A null path never matches, so a request without a path falls through to Scheme::Other.
bool startsWith(const StringPtr& path, const char* prefix) {
    return path && StrUtil::startsWith(path->c_str(), prefix);
}

template <class Request>
Scheme schemeOf(const std::shared_ptr<Request>& request) {
    if (!request) return Scheme::Other;
    const StringPtr& path = request->path;
    if (startsWith(path, "qor")) return Scheme::Qor;
    if (isS3Path(path)) return Scheme::S3;
    if (startsWith(path, "hdfs")) return Scheme::Hdfs;
    return Scheme::Other;
}

HandleCtxPtr answer(int code, const char* message) {
    return std::make_shared<HandleCtx>(code, message);
}
// These are the router's two own answers: kInvalidArguments for a scheme or operation that is not
// offered, and kOperationNotSupported for a missing backend or a missing request.
HandleCtxPtr notSupported() { return answer(ErrorCode::kInvalidArguments, kSchemeNotSupported); }
HandleCtxPtr backendNotSet() {
    return answer(ErrorCode::kOperationNotSupported, "Backend not set for the path's scheme");
}

}  // namespace

bool isS3Path(const StringPtr& path) {
    return startsWith(path, "s3") || startsWith(path, "cos") || startsWith(path, "obs");
}

// Releases the backends in the same order that implicit member destruction would use: HDFS first
// and the object store last.
FsBackend::~FsBackend() {
    hdfsBackend.reset();
    s3Backend.reset();
    qorBackend.reset();
}

// Routes an operation that both object backends offer under the same name; other schemes get
// `otherwise`, or 23000 when it is null.
#define KESTRUN_ROUTE_OBJECT_OP(OP, REQ)                           \
    HandleCtxPtr FsBackend::OP(std::shared_ptr<REQ> request) {     \
        switch (schemeOf(request)) {                               \
            case Scheme::Qor:                                      \
                if (!qorBackend) return backendNotSet();           \
                return asHandleCtx(qorBackend->OP(request));       \
            case Scheme::S3:                                       \
                if (!s3Backend) return backendNotSet();            \
                return asS3HandleCtx(s3Backend->OP(request));      \
            default:                                               \
                return request ? notSupported() : backendNotSet(); \
        }                                                          \
    }

// These operations exist on the object store and S3 only. An HDFS path reaches the default branch
// and gets kInvalidArguments, while a null request, also Scheme::Other, gets the backend-not-set
// answer.
KESTRUN_ROUTE_OBJECT_OP(renameFile, BeRenameRequest)
KESTRUN_ROUTE_OBJECT_OP(read, BeReadRequest)
KESTRUN_ROUTE_OBJECT_OP(getFileChecksum, BeChecksumRequest)
KESTRUN_ROUTE_OBJECT_OP(getFileChecksum2, BeChecksumRequest)
KESTRUN_ROUTE_OBJECT_OP(put, BePutRequest)
KESTRUN_ROUTE_OBJECT_OP(initUpload, BeInitUploadRequest)
KESTRUN_ROUTE_OBJECT_OP(uploadPart, BeUploadPartRequest)
KESTRUN_ROUTE_OBJECT_OP(copyPart, BeCopyPartRequest)
KESTRUN_ROUTE_OBJECT_OP(completeUpload, BeCompleteUploadRequest)
KESTRUN_ROUTE_OBJECT_OP(abortUpload, BeAbortUploadRequest)
KESTRUN_ROUTE_OBJECT_OP(listMultipartUpload, BeListMultipartUploadRequest)
#undef KESTRUN_ROUTE_OBJECT_OP

// Operations of all three backends.
#define KESTRUN_ROUTE_ALL_OP(OP, HDFS_OP, REQ)                     \
    HandleCtxPtr FsBackend::OP(std::shared_ptr<REQ> request) {     \
        switch (schemeOf(request)) {                               \
            case Scheme::Qor:                                      \
                if (!qorBackend) return backendNotSet();           \
                return asHandleCtx(qorBackend->OP(request));       \
            case Scheme::S3:                                       \
                if (!s3Backend) return backendNotSet();            \
                return asS3HandleCtx(s3Backend->OP(request));      \
            case Scheme::Hdfs:                                     \
                if (!hdfsBackend) return backendNotSet();          \
                return HDFS_OP(request);                           \
            default:                                               \
                return request ? notSupported() : backendNotSet(); \
        }                                                          \
    }

KESTRUN_ROUTE_ALL_OP(mkdir, hdfsMkdir, BeMkdirRequest)
KESTRUN_ROUTE_ALL_OP(remove, hdfsRemove, BeRemoveRequest)
KESTRUN_ROUTE_ALL_OP(rename, hdfsRename, BeRenameRequest)
KESTRUN_ROUTE_ALL_OP(list, hdfsList, BeListRequest)
KESTRUN_ROUTE_ALL_OP(getContentSummary, hdfsGetContentSummary, BeGetContentSummaryRequest)
#undef KESTRUN_ROUTE_ALL_OP

// Archive states exist on the object store only.
#define KESTRUN_ROUTE_QOR_OP(OP, REQ)                                \
    HandleCtxPtr FsBackend::OP(std::shared_ptr<REQ> request) {       \
        if (!request) return backendNotSet();                        \
        if (schemeOf(request) != Scheme::Qor) return notSupported(); \
        if (!qorBackend) return backendNotSet();                     \
        return asHandleCtx(qorBackend->OP(request));                 \
    }

KESTRUN_ROUTE_QOR_OP(archiveDir, BeArchiveDirRequest)
KESTRUN_ROUTE_QOR_OP(unarchiveDir, BeUnarchiveDirRequest)
KESTRUN_ROUTE_QOR_OP(restoreDir, BeRestoreDirRequest)
#undef KESTRUN_ROUTE_QOR_OP

HandleCtxPtr FsBackend::open(std::shared_ptr<BeOpenRequest> request,
                             BackendFileInputStreamPtr& stream) {
    switch (schemeOf(request)) {
        case Scheme::Qor:
            if (!qorBackend) return backendNotSet();
            // The object backends receive only the path and context, not the record; only the HDFS
            // route sees the whole request. The stream comes back through the reference.
            return qorBackend->open(request->path, request->context, stream);
        case Scheme::S3:
            if (!s3Backend) return backendNotSet();
            return s3Backend->open(request->path, request->context, stream);
        case Scheme::Hdfs:
            if (!hdfsBackend) return backendNotSet();
            return hdfsOpen(request, stream);
        default:
            return request ? notSupported() : backendNotSet();
    }
}

HandleCtxPtr FsBackend::create(std::shared_ptr<BeCreateRequest> request,
                               BackendFileOutputStreamPtr& stream) {
    // Only HDFS can create. The null check comes first because schemeOf maps a null request to
    // Other, which would otherwise produce notSupported instead of backendNotSet.
    if (!request) return backendNotSet();
    if (schemeOf(request) != Scheme::Hdfs) return notSupported();
    if (!hdfsBackend) return backendNotSet();
    return hdfsCreate(request, stream);
}

HandleCtxPtr FsBackend::getStatus(std::shared_ptr<BeGetStatusRequest> request) {
    switch (schemeOf(request)) {
        case Scheme::Qor:
            if (!qorBackend) return backendNotSet();
            // metaOnly selects getMeta over getStatus. Both results pass through the same
            // conversion as the other routes: asHandleCtx for the object store, asS3HandleCtx for
            // S3.
            return asHandleCtx(request->metaOnly != 0 ? qorBackend->getMeta(request)
                                                      : qorBackend->getStatus(request));
        case Scheme::S3:
            if (!s3Backend) return backendNotSet();
            return asS3HandleCtx(request->metaOnly != 0 ? s3Backend->getMeta(request)
                                                        : s3Backend->getStatus(request));
        case Scheme::Hdfs:
            if (!hdfsBackend) return backendNotSet();
            return hdfsGetStatus(request);
        default:
            return request ? notSupported() : backendNotSet();
    }
}

// Unlike the other routes, an unknown scheme and a null request both get kOperationNotSupported
// with the scheme text. The object schemes get their own fixed answer whether or not a backend is
// set.
HandleCtxPtr FsBackend::truncate(std::shared_ptr<BeTruncateRequest> request) {
    switch (schemeOf(request)) {
        case Scheme::Qor:
        case Scheme::S3:
            return answer(ErrorCode::kOperationNotSupported, "Not suppored");
        case Scheme::Hdfs:
            if (!hdfsBackend) return backendNotSet();
            return hdfsTruncate(request);
        default:
            return answer(ErrorCode::kOperationNotSupported, kSchemeNotSupported);
    }
}

// No backend is called on any scheme. Object-store and S3 paths get kOperationNotSupported, HDFS
// paths get kInvalidArguments, and other schemes get the usual router answers, whether or not a
// backend is set.
HandleCtxPtr FsBackend::renameBatch(std::shared_ptr<BeRenameRequest> request) {
    switch (schemeOf(request)) {
        case Scheme::Qor:
        case Scheme::S3:
            return answer(ErrorCode::kOperationNotSupported, "Batch rename not supported");
        case Scheme::Hdfs:
            return answer(ErrorCode::kInvalidArguments, "not support");
        default:
            return request ? notSupported() : backendNotSet();
    }
}
