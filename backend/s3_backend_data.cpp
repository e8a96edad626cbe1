// S3 backend: ranged reads, puts, multipart uploads and checksums.

#include "backend/backend_url_parser.h"
#include "backend/s3_backend.h"
#include "backend/s3_request_options_builder.h"
#include "common/kestrun_log_message.h"
#include "common/kestrun_time.h"
#include "common/str_util.h"
#include "qor/qor_records.h"
#include "s3/call/base/s3_multipart_calls.h"
#include "s3/call/base/s3_object_calls.h"
#include "s3/common/s3_utils.h"

namespace {

// The head of the object behind the request's path; `value` picks what is handed out.
template <class Pick>
std::shared_ptr<S3Status> headChecksum(S3Backend& backend, const BeChecksumRequest& request,
                                       const char* entry, const char* success, Pick value) {
    const std::string shown = displayUrl(request.path);
    KVLOG(99) << entry << shown;
    KestrunTime watch;
    S3UrlParser parser(*request.path);
    if (!parser.ok()) return parser.status;
    S3HeadObjectCall call(backend.getRequestOptions(request.context));
    call.request->setBucket(parser.bucket);
    call.request->setObject(parser.objectKey);
    auto status = call.execute();
    if (status->code != 0) return status;
    StringPtr checksum = value(*call.response);
    *request.checksum = checksum ? checksum : std::make_shared<std::string>();
    KVLOG(99) << "Successfully get file " << shown << success << **request.checksum << " time "
              << watch.elapsed2();
    return status;
}

}  // namespace

S3Backend::S3StatusPtr S3Backend::read(std::shared_ptr<BeReadRequest> request) {
    const std::string shown = displayUrl(request->path);
    KVLOG(99) << "Read s3 path " << shown << " range " << request->offset << "~" << request->length;
    KestrunTime watch;
    S3UrlParser parser(*request->path);
    if (!parser.ok()) return parser.status;
    S3GetObjectCall call(getRequestOptions(request->context));
    call.request->setBucket(parser.bucket);
    call.request->setObject(parser.objectKey);
    setS3ReadRange(*call.request, request->offset, request->offset + request->length - 1);
    auto status = call.execute();
    if (s3ReadAtEnd(*status, *call.response, request->offset)) {
        // A read at the end (an empty object included) gives no bytes, as a file does.
        *request->data = std::make_shared<rpc::IOBuf>();
        return std::make_shared<S3Status>();
    }
    if (status->code != 0) return status;
    *request->data = call.response->getObjectData();
    KVLOG(99) << "Successfully read s3 path " << shown << " range " << request->offset << "~"
              << request->length << " time " << watch.elapsed2();
    return status;
}

S3Backend::S3StatusPtr S3Backend::put(std::shared_ptr<BePutRequest> request) {
    const std::string shown = displayUrl(request->path);
    KVLOG(99) << "Write s3 path " << shown << " len " << request->size;
    KestrunTime watch;
    S3UrlParser parser(*request->path);
    if (!parser.ok()) return parser.status;
    S3PutObjectCall call(getRequestOptions(request->context));
    call.request->setBucket(parser.bucket);
    call.request->setObject(parser.objectKey);
    call.request->setBody(request->buffer, static_cast<size_t>(request->size));
    if (!StrUtil::isEmpty(request->storageClass))
        call.request->setStorageClass(request->storageClass);
    if (!StrUtil::isEmpty(request->checksum)) call.request->setChecksum(request->checksum);
    auto status = call.execute();
    if (status->code != 0) return status;
    if (request->result) request->result->setEtag(call.response->getEtag());
    KVLOG(99) << "Successfully write s3 path " << shown << " len " << request->size << " time "
              << watch.elapsed2();
    return status;
}

S3Backend::S3StatusPtr S3Backend::initUpload(std::shared_ptr<BeInitUploadRequest> request) {
    const std::string shown = displayUrl(request->path);
    KVLOG(99) << "Init upload s3 path " << shown;
    KestrunTime watch;
    S3UrlParser parser(*request->path);
    if (!parser.ok()) return parser.status;
    S3CreateMultipartUploadCall call(getRequestOptions(request->context));
    call.request->setBucket(parser.bucket);
    call.request->setObject(parser.objectKey);
    auto usable = [](const StringPtr& s) { return !StrUtil::isEmpty(s) && (*s)[0] != '\0'; };
    if (usable(request->storageClass)) call.request->setStorageClass(request->storageClass);
    if (usable(request->checksum)) call.request->setCheckSum(request->checksum);
    auto status = call.execute();
    if (status->code != 0) return status;
    *request->uploadId = call.response->getUploadId();
    KVLOG(99) << "Successfully init upload s3 path " << shown << " upload id "
              << *call.response->getUploadId() << " time " << watch.elapsed2();
    return status;
}

S3Backend::S3StatusPtr S3Backend::uploadPart(std::shared_ptr<BeUploadPartRequest> request) {
    const std::string shown = displayUrl(request->path);
    const std::string uploadId = request->uploadId ? *request->uploadId : "";
    KVLOG(99) << "Upload part  " << request->partNumber << " of " << shown << ", upload id "
              << uploadId;
    KestrunTime watch;
    S3UrlParser parser(*request->path);
    if (!parser.ok()) return parser.status;
    S3UploadPartCall call(getRequestOptions(request->context));
    call.request->setBucket(parser.bucket);
    call.request->setObject(parser.objectKey);
    call.request->setUploadId(request->uploadId);
    call.request->setPartNum(request->partNumber);
    call.request->setBody(request->buffer, static_cast<size_t>(request->size));
    auto status = call.execute();
    if (status->code != 0) return status;
    *request->etag = call.response->getEtag();
    KVLOG(99) << "Successfully upload part  " << request->partNumber << " of " << shown
              << ", upload id " << uploadId << " time " << watch.elapsed2();
    return status;
}

S3Backend::S3StatusPtr S3Backend::copyPart(std::shared_ptr<BeCopyPartRequest> request) {
    const std::string src = displayUrl(request->path);
    const std::string dst = displayUrl(request->dstPath);
    KVLOG(99) << "Copy part " << request->partNumber << " range [" << request->rangeStart << "~"
              << request->rangeEnd << ") from " << src << " to " << dst;
    KestrunTime watch;
    S3UrlParser source(*request->path);
    if (!source.ok()) return source.status;
    S3UrlParser target(*request->dstPath);
    if (!target.ok()) return target.status;
    S3UploadPartCopyCall call(getRequestOptions(request->context));
    call.request->setSrcBucket(source.bucket);
    call.request->setSrcObject(source.objectKey);
    call.request->setBucket(target.bucket);
    call.request->setObject(target.objectKey);
    call.request->setUploadId(request->uploadId);
    call.request->setPartNum(request->partNumber);
    call.request->setRange(request->rangeStart, request->rangeEnd);
    auto status = call.execute();
    if (status->code != 0) return status;
    *request->etag = call.response->getEtag();
    KVLOG(99) << "Successfully copy part " << request->partNumber << " range [ "
              << request->rangeStart << "~" << request->rangeEnd << " ) from " << src << " to "
              << dst << " time " << watch.elapsed2();
    return status;
}

S3Backend::S3StatusPtr S3Backend::completeUpload(std::shared_ptr<BeCompleteUploadRequest> request) {
    const std::string shown = displayUrl(request->path);
    const std::string uploadId = request->uploadId ? *request->uploadId : "";
    KVLOG(99) << "Complete upload " << shown << " upload id " << uploadId;
    KestrunTime watch;
    S3UrlParser parser(*request->path);
    if (!parser.ok()) return parser.status;
    auto parts = std::make_shared<S3PartInfoList>();
    if (request->parts) {
        for (const auto& part : *request->parts) {
            auto s3Part = std::make_shared<S3PartInfo>();
            s3Part->setPartNum(part->getPartNum());
            s3Part->setPartEtag(part->getPartEtag());
            s3Part->setPartSize(part->getPartSize());
            parts->push_back(std::move(s3Part));
        }
    }
    S3CompleteMultipartUploadCall call(getRequestOptions(request->context));
    call.request->setBucket(parser.bucket);
    call.request->setObject(parser.objectKey);
    call.request->setUploadId(request->uploadId);
    call.request->setParts(parts);
    auto status = call.execute();
    if (status->code != 0) return status;
    if (request->result) request->result->setEtag(call.response->getEtag());
    KVLOG(99) << "Successfully complete upload " << shown << " upload id " << uploadId << " time "
              << watch.elapsed2();
    return status;
}

S3Backend::S3StatusPtr S3Backend::abortUpload(std::shared_ptr<BeAbortUploadRequest> request) {
    const std::string shown = displayUrl(request->path);
    const std::string uploadId = request->uploadId ? *request->uploadId : "";
    KVLOG(99) << "Abort upload " << shown << " upload id " << uploadId;
    KestrunTime watch;
    S3UrlParser parser(*request->path);
    if (!parser.ok()) return parser.status;
    S3AbortMultipartUploadCall call(getRequestOptions(request->context));
    call.request->setBucket(parser.bucket);
    call.request->setObject(parser.objectKey);
    call.request->setUploadId(request->uploadId);
    auto status = call.execute();
    if (status->code != 0) return status;
    KVLOG(99) << "Successfully abort upload " << shown << " upload id " << uploadId << " time "
              << watch.elapsed2();
    return status;
}

S3Backend::S3StatusPtr S3Backend::listMultipartUpload(
    std::shared_ptr<BeListMultipartUploadRequest> request) {
    const std::string shown = displayUrl(request->path);
    KVLOG(99) << "List multi upload parts under path " << shown;
    KestrunTime watch;
    S3UrlParser parser(*request->path);
    if (!parser.ok()) return parser.status;
    S3ListAllMultipartUploadsCall call(getRequestOptions(request->context));
    call.request->setBucket(parser.bucket);
    call.request->setPrefix(parser.objectKey);
    auto status = call.execute();
    if (status->code != 0) return status;
    request->uploads->clear();
    for (const auto& upload : call.response->getUploadList()) {
        QorListUploadInfo info;
        info.setKey(upload.getKey());
        info.setUploadId(upload.getUploadId());
        request->uploads->push_back(std::move(info));
    }
    KVLOG(99) << "Successfully list multi upload parts under path " << shown << " time "
              << watch.elapsed2();
    return status;
}

S3Backend::S3StatusPtr S3Backend::getFileChecksum(std::shared_ptr<BeChecksumRequest> request) {
    return headChecksum(*this, *request, "GetFileChecksum ", " checksum ",
                        [](const S3HeadObjectResponse& r) { return r.getEtag(); });
}

S3Backend::S3StatusPtr S3Backend::getFileChecksum2(std::shared_ptr<BeChecksumRequest> request) {
    return headChecksum(*this, *request, "GetFileChecksum2 ", " checksum2 ",
                        [](const S3HeadObjectResponse& r) { return r.getChecksumCrc32(); });
}
