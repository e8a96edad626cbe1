// Object-store backend: ranged reads, puts, multipart uploads, checksums and archive states.

#include <climits>

#include "backend/backend_url_parser.h"
#include "backend/qor_backend.h"
#include "common/kestrun_log_message.h"
#include "common/kestrun_time.h"
#include "common/str_util.h"
#include "qor/call/compose/qor_path_calls.h"
#include "qor/call/compose/qor_storage_class_dir_calls.h"
#include "qor/call/qor_multipart_calls.h"
#include "qor/call/qor_object_calls.h"
#include "qor/qor_constants.h"
#include "qor/qor_request_options.h"
#include "qor/qor_status.h"
#include "qor/qor_utils.h"
#include "rpc/iobuf.h"

namespace {

// Hands the caller's bytes to the request without copying them: `holder` refers to them for the
// synchronous call, which returns before the caller's buffer may go. Empty, negative and over-2-GiB
// sizes go through setBody, which sends nothing or refuses them as before.
void borrowBody(QorAbstractHttpRequest& request, rpc::IOBuf& holder, const char* data,
                int64_t size) {
    if (data == nullptr || size <= 0 || size > INT32_MAX) {
        request.setBody(data, static_cast<uint64_t>(size));
        return;
    }
    holder.append_user_data(const_cast<char*>(data), static_cast<size_t>(size), nullptr);
    request.setPortal(&holder);
}

// Present, not empty and not starting with a NUL character.
bool usable(const StringPtr& s) { return !StrUtil::isEmpty(s) && (*s)[0] != '\0'; }

template <class Pick>
QorBackend::QorStatusPtr headChecksum(const BeChecksumRequest& request, const char* entry,
                                      const char* success, Pick value) {
    const std::string shown = displayUrl(request.path);
    KVLOG(99) << entry << shown;
    KestrunTime watch;
    QorUrlParser parser(*request.path);
    if (!parser.ok()) return parser.status;
    HeadObjectCall call(QorBackend::getRequestOptions(request.context));
    call.getRequest()->setBucket(parser.bucket);
    call.getRequest()->setObject(parser.objectKey);
    auto status = call.execute();
    if (status->code != 0) return status;
    StringPtr checksum = value(*call.getResponse());
    *request.checksum = checksum ? checksum : std::make_shared<std::string>();
    KVLOG(99) << "Successfully get file " << shown << success << **request.checksum << " time "
              << watch.elapsed2();
    return status;
}

// Archive, unarchive and restore: one composed call, both result lists handed to the caller.
template <class Call, class Record, class SetRequest, class TakeLists>
QorBackend::QorStatusPtr storageClassDir(const Record& request, const char* entry,
                                         const char* resultName, SetRequest setRequest,
                                         TakeLists takeLists) {
    const std::string shown = displayUrl(request.path);
    KVLOG(99) << entry << shown;
    KestrunTime watch;
    QorUrlParser parser(*request.path);
    if (!parser.ok()) return parser.status;
    auto options = QorBackend::getRequestOptions(request.context);
    Call call(options);
    call.request->setEndpoint(options->getEndpoint());
    call.request->setBucket(parser.bucket);
    call.request->setPath(parser.objectKey);
    setRequest(*call.request);
    auto status = call.execute();
    if (status->code != 0) return status;
    StringPtrListPtr done;
    StringPtrListPtr skipped;
    takeLists(*call.response, done, skipped);
    if (request.donePaths) *request.donePaths = done;
    if (request.skippedPaths) *request.skippedPaths = skipped;
    KVLOG(99) << "Successfully get file " << shown << " " << resultName << " "
              << (done ? done->size() : 0) << " skipResultSize " << (skipped ? skipped->size() : 0)
              << " time " << watch.elapsed2();
    return status;
}

}  // namespace

QorBackend::QorStatusPtr QorBackend::read(std::shared_ptr<BeReadRequest> request) {
    const std::string shown = displayUrl(request->path);
    KVLOG(99) << "Read qor path " << shown << " range " << request->offset << "~"
              << request->length;
    KestrunTime watch;
    QorUrlParser parser(*request->path);
    if (!parser.ok()) return parser.status;
    GetObjectCall call(getRequestOptions(request->context));
    call.getRequest()->setBucket(parser.bucket);
    call.getRequest()->setObject(parser.objectKey);
    // A length of 0 or less reads to the end of the object (the request's open range).
    const int64_t last = request->length > 0 ? request->offset + request->length - 1 : -1;
    call.getRequest()->setRange(request->offset, last);
    auto status = call.execute();
    if (status->code != 0) return status;
    *request->data = call.getResponse()->getObjectData();
    KVLOG(99) << "Successfully read qor path " << shown << " range " << request->offset << "~"
              << request->length << " time " << watch.elapsed2();
    return status;
}

QorBackend::QorStatusPtr QorBackend::put(std::shared_ptr<BePutRequest> request) {
    const std::string shown = displayUrl(request->path);
    KVLOG(99) << "Write qor path " << shown << " len " << request->size;
    KestrunTime watch;
    QorUrlParser parser(*request->path);
    if (!parser.ok()) return parser.status;
    PutObjectCall call(getRequestOptions(request->context));
    call.getRequest()->setBucket(parser.bucket);
    call.getRequest()->setObject(parser.objectKey);
    rpc::IOBuf body;
    borrowBody(*call.getRequest(), body, request->buffer, request->size);
    if (!StrUtil::isEmpty(request->storageClass))
        call.getRequest()->setStorageClass(request->storageClass);
    if (!StrUtil::isEmpty(request->checksum)) call.getRequest()->setChecksum(request->checksum);
    auto status = call.execute();
    if (status->code != 0) return status;
    if (request->result) {
        request->result->setVersionId(call.getResponse()->getVersionId());
        request->result->setEtag(call.getResponse()->getEtag());
    }
    KVLOG(99) << "Successfully write qor path " << shown << " len " << request->size << " time "
              << watch.elapsed2();
    return status;
}

namespace {

// An upload start whose reply was lost (a cut connection, a time-out) may still have started an
// upload in the store, which the retry that succeeded does not know of: uploads of the key that
// began during this start and are not the one it returned are aborted, so none stays open.
void abortUnseenUploads(const std::shared_ptr<QorRequestOptions>& options, const StringPtr& bucket,
                        const StringPtr& key, const StringPtr& ours, int64_t startMs) {
    ListMultipartUploadsCall list(options);
    list.getRequest()->setBucket(bucket);
    list.getRequest()->setPrefix(key);
    if (list.execute()->code != 0) {
        KLOG(WARNING) << "Cannot list the uploads of " << StrUtil::orNull(key)
                      << " after a retried upload start";
        return;
    }
    for (const auto& u : list.getResponse()->getUploadList()) {
        if (!u.getKey() || !key || *u.getKey() != *key || !u.getInitiated() || !u.getUploadId() ||
            (ours && *u.getUploadId() == *ours)) {
            continue;
        }
        // Initiation times have whole seconds at least; allow for that and a little skew.
        const int64_t at =
            QorUtils::convertGMTtoTimeStamp(*u.getInitiated(), "%Y-%m-%dT%H:%M:%E*SZ") * 1000;
        if (at + 2000 < startMs) continue;
        AbortMultipartUploadCall abort(options);
        abort.getRequest()->setBucket(bucket);
        abort.getRequest()->setObject(key);
        abort.getRequest()->setUploadId(u.getUploadId());
        const bool aborted = abort.execute()->code == 0;
        KLOG(WARNING) << (aborted ? "Aborted" : "Failed to abort") << " upload " << *u.getUploadId()
                      << " of " << *key << ", started by an attempt whose reply was lost";
    }
}

}  // namespace

QorBackend::QorStatusPtr QorBackend::initUpload(std::shared_ptr<BeInitUploadRequest> request) {
    const std::string shown = displayUrl(request->path);
    KVLOG(99) << "Init upload qor path " << shown;
    KestrunTime watch;
    QorUrlParser parser(*request->path);
    if (!parser.ok()) return parser.status;
    InitiateMultipartUploadCall call(getRequestOptions(request->context));
    call.getRequest()->setBucket(parser.bucket);
    call.getRequest()->setObject(parser.objectKey);
    if (usable(request->storageClass)) call.getRequest()->setStorageClass(request->storageClass);
    if (usable(request->checksum)) call.getRequest()->setCheckSum(request->checksum);
    const int64_t startMs = KestrunTime::currentTimeMillis();
    auto status = call.execute();
    if (status->code != 0) return status;
    *request->uploadId = call.getResponse()->getUploadId();
    if (call.getResponse()->attempts() > 1) {
        abortUnseenUploads(getRequestOptions(request->context), parser.bucket, parser.objectKey,
                           *request->uploadId, startMs);
    }
    KVLOG(99) << "Successfully init upload qor path " << shown << " upload id "
              << **request->uploadId << " time " << watch.elapsed2();
    return status;
}

QorBackend::QorStatusPtr QorBackend::uploadPart(std::shared_ptr<BeUploadPartRequest> request) {
    const std::string shown = displayUrl(request->path);
    const std::string uploadId = request->uploadId ? *request->uploadId : "";
    KVLOG(99) << "Upload part  " << request->partNumber << " of " << shown << ", upload id "
              << uploadId;
    KestrunTime watch;
    QorUrlParser parser(*request->path);
    if (!parser.ok()) return parser.status;
    UploadPartCall call(getRequestOptions(request->context));
    call.getRequest()->setBucket(parser.bucket);
    call.getRequest()->setObject(parser.objectKey);
    call.getRequest()->setUploadId(request->uploadId);
    call.getRequest()->setPartNum(request->partNumber);
    rpc::IOBuf body;
    borrowBody(*call.getRequest(), body, request->buffer, request->size);
    call.getRequest()->setEncodingType(std::make_shared<std::string>("url"));
    auto status = call.execute();
    if (status->code != 0) return status;
    *request->etag = call.getResponse()->getEtag();
    KVLOG(99) << "Successfully upload part  " << request->partNumber << " of " << shown
              << ", upload id " << uploadId << " time " << watch.elapsed2();
    return status;
}

QorBackend::QorStatusPtr QorBackend::copyPart(std::shared_ptr<BeCopyPartRequest> request) {
    const std::string src = displayUrl(request->path);
    const std::string dst = displayUrl(request->dstPath);
    KVLOG(99) << "Copy part " << request->partNumber << " range [" << request->rangeStart << "~"
              << request->rangeEnd << ") from " << src << " to " << dst;
    KestrunTime watch;
    QorUrlParser source(*request->path);
    if (!source.ok()) return source.status;
    QorUrlParser target(*request->dstPath);
    if (!target.ok()) return target.status;
    UploadPartCopyCall call(getRequestOptions(request->context));
    call.getRequest()->setSrcBucket(source.bucket);
    call.getRequest()->setSrcObject(source.objectKey);
    call.getRequest()->setBucket(target.bucket);
    call.getRequest()->setObject(target.objectKey);
    call.getRequest()->setUploadId(request->uploadId);
    call.getRequest()->setPartNumber(request->partNumber);
    call.getRequest()->setRange(request->rangeStart, request->rangeEnd);
    auto status = call.execute();
    if (status->code != 0) return status;
    *request->etag = call.getResponse()->getEtag();
    KVLOG(99) << "Successfully copy part " << request->partNumber << " range [ "
              << request->rangeStart << "~" << request->rangeEnd << " ) from " << src << " to "
              << dst << " time " << watch.elapsed2();
    return status;
}

QorBackend::QorStatusPtr QorBackend::completeUpload(
    std::shared_ptr<BeCompleteUploadRequest> request) {
    const std::string shown = displayUrl(request->path);
    const std::string uploadId = request->uploadId ? *request->uploadId : "";
    KVLOG(99) << "Complete upload " << shown << " upload id " << uploadId;
    KestrunTime watch;
    QorUrlParser parser(*request->path);
    if (!parser.ok()) return parser.status;
    CompleteMultipartUploadCall call(getRequestOptions(request->context));
    call.getRequest()->setBucket(parser.bucket);
    call.getRequest()->setObject(parser.objectKey);
    call.getRequest()->setUploadId(request->uploadId);
    call.getRequest()->setParts(request->parts ? request->parts
                                               : std::make_shared<QorPartInfoList>());
    auto status = call.execute();
    if (status->code != 0) return status;
    if (request->result) {
        request->result->setVersionId(call.getResponse()->getVersionId());
        request->result->setEtag(call.getResponse()->getEtag());
    }
    KVLOG(99) << "Successfully complete upload " << shown << " upload id " << uploadId << " time "
              << watch.elapsed2();
    return status;
}

QorBackend::QorStatusPtr QorBackend::abortUpload(std::shared_ptr<BeAbortUploadRequest> request) {
    const std::string shown = displayUrl(request->path);
    const std::string uploadId = request->uploadId ? *request->uploadId : "";
    KVLOG(99) << "Abort upload " << shown << " upload id " << uploadId;
    KestrunTime watch;
    QorUrlParser parser(*request->path);
    if (!parser.ok()) return parser.status;
    AbortMultipartUploadCall call(getRequestOptions(request->context));
    call.getRequest()->setBucket(parser.bucket);
    call.getRequest()->setObject(parser.objectKey);
    call.getRequest()->setUploadId(request->uploadId);
    auto status = call.execute();
    if (status->code != 0) return status;
    KVLOG(99) << "Successfully abort upload " << shown << " upload id " << uploadId << " time "
              << watch.elapsed2();
    return status;
}

QorBackend::QorStatusPtr QorBackend::listMultipartUpload(
    std::shared_ptr<BeListMultipartUploadRequest> request) {
    const std::string shown = displayUrl(request->path);
    KVLOG(99) << "List multi upload parts under path " << shown;
    KestrunTime watch;
    QorUrlParser parser(*request->path);
    if (!parser.ok()) return parser.status;
    auto options = getRequestOptions(request->context);
    QorListAllMultipartUploadsCall call(options);
    call.request->setEndpoint(options->getEndpoint());
    call.request->setBucket(parser.bucket);
    call.request->setPrefix(parser.objectKey);
    auto status = call.execute();
    if (status->code != 0) return status;
    *request->uploads = call.response->getUploadList();
    KVLOG(99) << "Successfully list multi upload parts under path " << shown << " time "
              << watch.elapsed2();
    return status;
}

QorBackend::QorStatusPtr QorBackend::getFileChecksum(std::shared_ptr<BeChecksumRequest> request) {
    return headChecksum(*request, "GetFileChecksum ", " checksum ",
                        [](const QorHeadObjectResponse& r) { return r.getChecksumCrc64(); });
}

QorBackend::QorStatusPtr QorBackend::getFileChecksum2(std::shared_ptr<BeChecksumRequest> request) {
    return headChecksum(*request, "GetFileChecksum2 ", " checksum2 ",
                        [](const QorHeadObjectResponse& r) { return r.getChecksumCrc32(); });
}

QorBackend::QorStatusPtr QorBackend::archiveDir(std::shared_ptr<BeArchiveDirRequest> request) {
    return storageClassDir<QorArchiveDirCall>(
        *request, "ArchiveDir ", "archiveResultSize",
        [&](QorArchiveDirRequest& r) { r.setStorageClass(request->storageClass); },
        [](QorArchiveDirResponse& r, StringPtrListPtr& done, StringPtrListPtr& skipped) {
            done = r.getArchiveResultList();
            skipped = r.getSkipResultList();
        });
}

QorBackend::QorStatusPtr QorBackend::unarchiveDir(std::shared_ptr<BeUnarchiveDirRequest> request) {
    return storageClassDir<QorUnarchiveDirCall>(
        *request, "UnarchiveDir ", "unarchiveResultSize",
        [&](QorUnarchiveDirRequest& r) { r.setStorageClass(request->storageClass); },
        [](QorUnarchiveDirResponse& r, StringPtrListPtr& done, StringPtrListPtr& skipped) {
            done = r.getUnarchiveResultList();
            skipped = r.getSkipResultList();
        });
}

QorBackend::QorStatusPtr QorBackend::restoreDir(std::shared_ptr<BeRestoreDirRequest> request) {
    return storageClassDir<QorRestoreDirCall>(
        *request, "RestoreDir ", "restoreResultSize", [](QorRestoreDirRequest&) {},
        [](QorRestoreDirResponse& r, StringPtrListPtr& done, StringPtrListPtr& skipped) {
            done = r.getRestoreResultList();
            skipped = r.getSkipResultList();
        });
}
