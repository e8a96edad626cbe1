// S3 backend: status, metadata, listings, content summary, namespace changes, ranged reads, puts,
// multipart uploads and checksums.

#include "backend/s3_backend.h"

#include "backend/object_backend_common.h"
#include "backend/object_backend_data_flow.h"
#include "backend/object_backend_flow.h"
#include "backend/object_input_streams.h"
#include "backend/s3_backend_sdk.h"

namespace {

using S3Flow = object_backend::Flow<S3Sdk>;
using S3DataFlow = object_backend::DataFlow<S3Sdk>;

}  // namespace

// Only the four request settings are kept from the conf, as defaults for getRequestOptions.
// renameConcurrency and renameGuardLockFactory are not stored.
S3Backend::S3Backend(S3BackendConf conf)
    : retryCount(conf.retryCount),
      timeout(conf.timeout),
      connectionTimeout(conf.connectionTimeout),
      idleTimeout(conf.idleTimeout) {}

// With a null context the options get an empty endpoint, the empty credential and these defaults.
// With a context, each setting of 0 or below falls back to these values. For example, a context
// timeout of 0 with a conf timeout of 60000 gives 60000.
std::shared_ptr<S3RequestOptions> S3Backend::getRequestOptions(
    const QorOpContextPtr& context) const {
    S3OptionDefaults defaults;
    defaults.retryCount = retryCount;
    defaults.timeout = timeout;
    defaults.connectionTimeout = connectionTimeout;
    defaults.idleTimeout = idleTimeout;
    return makeS3RequestOptions(context, context ? context->getEndpoint() : nullptr, defaults);
}

// stream is assigned before init runs, so the caller holds the stream even when the returned
// status reports a failure.
HandleCtxPtr S3Backend::open(const StringPtr& path, const QorOpContextPtr& context,
                             BackendFileInputStreamPtr& stream) {
    stream = std::make_shared<S3FileInputStream>(path, context);
    return stream->init();
}

// These methods hand the request to Flow<S3Sdk>, which reaches the S3 calls only through the hooks
// and call types of S3Sdk.
S3Backend::S3StatusPtr S3Backend::getStatus(std::shared_ptr<BeGetStatusRequest> request) {
    return S3Flow::getStatus(*this, *request);
}

S3Backend::S3StatusPtr S3Backend::getMeta(std::shared_ptr<BeGetStatusRequest> request) {
    return S3Flow::getMeta(*this, *request);
}

// listS3Status is passed as a template argument, so the shared walk fetches each page through this
// backend's own listing.
S3Backend::S3StatusPtr S3Backend::getContentSummary(
    std::shared_ptr<BeGetContentSummaryRequest> request) {
    return object_backend::contentSummary<S3Status, &S3Backend::listS3Status>(
        *this, request, 0, "S3ContentSummaryTask", 99);
}

S3Backend::S3StatusPtr S3Backend::list(std::shared_ptr<BeListRequest> request) {
    return S3Flow::list(*this, *request);
}

// Delegates to the shared page lister under the name listS3Status; getContentSummary reaches it
// through its template argument.
S3Backend::S3StatusPtr S3Backend::listS3Status(const StringPtr& path, bool recursive,
                                               const QorOpContextPtr& context, int32_t maxKeys,
                                               const StringPtr& marker,
                                               std::shared_ptr<FileletStatusProtoList>& out,
                                               ListPage* page) {
    return object_backend::listStatusPage(*this, "listS3Status", path, recursive, context, maxKeys,
                                          marker, out, page);
}

S3Backend::S3StatusPtr S3Backend::listPath(std::shared_ptr<BeListPathRequest> request) {
    return S3Flow::listPath(*this, *request);
}

S3Backend::S3StatusPtr S3Backend::mkdir(std::shared_ptr<BeMkdirRequest> request) {
    return S3Flow::mkdir(*this, *request);
}

S3Backend::S3StatusPtr S3Backend::remove(std::shared_ptr<BeRemoveRequest> request) {
    return S3Flow::remove(*this, *request);
}

// Unlike the other namespace operations, rename issues the S3 rename call itself. Both URLs are
// parsed first, and a parse failure of either returns before any request is sent.
S3Backend::S3StatusPtr S3Backend::rename(std::shared_ptr<BeRenameRequest> request) {
    // The two display strings are built once and reused by the start log and the success log.
    const std::string src = displayUrl(request->path);
    const std::string dst = displayUrl(request->dstPath);
    KVLOG(99) << "Rename s3 path " << src << " to " << dst;
    KestrunTime watch;
    S3UrlParser source(*request->path);
    if (!source.ok()) return source.status;
    S3UrlParser target(*request->dstPath);
    if (!target.ok()) return target.status;
    // One options object, built from the request's context, serves both buckets: the same endpoint
    // and credential sign source and target.
    S3RenamePathCall call(getRequestOptions(request->context));
    call.request->setSrcBucket(source.bucket);
    call.request->setSrcPath(source.objectKey);
    call.request->setDstBucket(target.bucket);
    call.request->setDstPath(target.objectKey);
    call.request->setAppendName(request->appendName);
    call.request->setIgnoreHidden(request->ignoreHidden);
    // A failed call's status is returned unchanged and not logged here. Only success is logged,
    // with the time since watch was created.
    auto status = call.execute();
    if (status->code == 0) {
        KVLOG(99) << "Successfully rename s3 path " << src << " to " << dst << " time "
                  << watch.elapsed2() << ", code " << status->code << ", err msg "
                  << (status->message ? *status->message : "");
    }
    return status;
}

S3Backend::S3StatusPtr S3Backend::renameFile(std::shared_ptr<BeRenameRequest> request) {
    return S3Flow::renameFile(*this, *request);
}

S3Backend::S3StatusPtr S3Backend::read(std::shared_ptr<BeReadRequest> request) {
    return S3DataFlow::read(*this, *request);
}

S3Backend::S3StatusPtr S3Backend::put(std::shared_ptr<BePutRequest> request) {
    return S3DataFlow::put(*this, *request);
}

S3Backend::S3StatusPtr S3Backend::initUpload(std::shared_ptr<BeInitUploadRequest> request) {
    return S3DataFlow::initUpload(*this, *request);
}

S3Backend::S3StatusPtr S3Backend::uploadPart(std::shared_ptr<BeUploadPartRequest> request) {
    return S3DataFlow::uploadPart(*this, *request);
}

S3Backend::S3StatusPtr S3Backend::copyPart(std::shared_ptr<BeCopyPartRequest> request) {
    return S3DataFlow::copyPart(*this, *request);
}

S3Backend::S3StatusPtr S3Backend::completeUpload(std::shared_ptr<BeCompleteUploadRequest> request) {
    return S3DataFlow::completeUpload(*this, *request);
}

S3Backend::S3StatusPtr S3Backend::abortUpload(std::shared_ptr<BeAbortUploadRequest> request) {
    return S3DataFlow::abortUpload(*this, *request);
}

S3Backend::S3StatusPtr S3Backend::listMultipartUpload(
    std::shared_ptr<BeListMultipartUploadRequest> request) {
    return S3DataFlow::listMultipartUpload(*this, *request);
}

S3Backend::S3StatusPtr S3Backend::getFileChecksum(std::shared_ptr<BeChecksumRequest> request) {
    // Both checksum variants use one HEAD flow. They differ only in their log labels and in which
    // reply field the lambda returns.
    return S3Flow::headChecksum(*this, *request, "GetFileChecksum ", " checksum ",
                                [](const S3HeadObjectResponse& r) { return r.getEtag(); });
}

S3Backend::S3StatusPtr S3Backend::getFileChecksum2(std::shared_ptr<BeChecksumRequest> request) {
    return S3Flow::headChecksum(*this, *request, "GetFileChecksum2 ", " checksum2 ",
                                [](const S3HeadObjectResponse& r) { return r.getChecksumCrc32(); });
}
