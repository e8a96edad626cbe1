// Object-store backend: ranged reads, puts, multipart uploads, checksums and archive states.

#include "backend/object_backend_data_flow.h"
#include "backend/qor_backend_sdk.h"
#include "qor/call/compose/qor_storage_class_dir_calls.h"
#include "qor/qor_constants.h"

namespace {

using QorDataFlow = object_backend::DataFlow<QorSdk>;
using QorDataFlowBase = object_backend::Flow<QorSdk>;

// Archive, unarchive and restore: one composed call, both result lists handed to the caller.
template <class Call, class Record, class SetRequest, class TakeLists>
QorBackend::QorStatusPtr storageClassDir(const Record& request, const char* entry,
                                         const char* resultName, SetRequest setRequest,
                                         TakeLists takeLists) {
    // Computed once and used by both log lines.
    const std::string shown = displayUrl(request.path);
    KVLOG(99) << entry << shown;
    KestrunTime watch;
    QorUrlParser parser(*request.path);
    // A bad URL returns the parser's status before any call, leaving donePaths and skippedPaths
    // untouched.
    if (!parser.ok()) return parser.status;
    auto options = QorBackend::getRequestOptions(request.context);
    Call call(options);
    // Composed calls are told the endpoint, the same way QorSdk::setEndpoint does for the shared
    // flow.
    call.request->setEndpoint(options->getEndpoint());
    call.request->setBucket(parser.bucket);
    call.request->setPath(parser.objectKey);
    // Adds the operation's own fields; restore adds none.
    setRequest(*call.request);
    auto status = call.execute();
    // On failure the caller's result holders are left as they were.
    if (status->code != 0) return status;
    StringPtrListPtr done;
    StringPtrListPtr skipped;
    // Either list may come back null; the log below counts a null list as 0.
    takeLists(*call.response, done, skipped);
    // Each holder is optional and is written only when the caller gave one, even with a null list.
    if (request.donePaths) *request.donePaths = done;
    if (request.skippedPaths) *request.skippedPaths = skipped;
    KVLOG(99) << "Successfully get file " << shown << " " << resultName << " "
              << (done ? done->size() : 0) << " skipResultSize " << (skipped ? skipped->size() : 0)
              << " time " << watch.elapsed2();
    return status;
}

// An upload start whose reply was lost (a cut connection, a time-out) may still have started an
// upload in the store, which the retry that succeeded does not know of: uploads of the key that
// began during this start and are not the one it returned are aborted, so none stays open.
void abortUnseenUploads(const std::shared_ptr<QorRequestOptions>& options, const StringPtr& bucket,
                        const StringPtr& key, const StringPtr& ours, int64_t startMs) {
    // Listing by prefix also returns other keys that start with this one (key "a/b" also matches
    // "a/bc"); the loop keeps only exact matches.
    ListMultipartUploadsCall list(options);
    list.getRequest()->setBucket(bucket);
    list.getRequest()->setPrefix(key);
    // A failed listing only logs: the upload start still succeeds, and any stray uploads stay
    // open.
    if (list.execute()->code != 0) {
        KLOG(WARNING) << "Cannot list the uploads of " << StrUtil::orNull(key)
                      << " after a retried upload start";
        return;
    }
    for (const auto& u : list.getResponse()->getUploadList()) {
        // Skipped: other keys, entries missing a key, time or id, and the upload this start
        // returned.
        if (!u.getKey() || !key || *u.getKey() != *key || !u.getInitiated() || !u.getUploadId() ||
            (ours && *u.getUploadId() == *ours)) {
            continue;
        }
        // Initiation times have whole seconds at least; allow for that and a little skew.
        const int64_t at =
            QorUtils::convertGMTtoTimeStamp(*u.getInitiated(), "%Y-%m-%dT%H:%M:%E*SZ") * 1000;
        // With startMs 100,000, an upload initiated at 98,000 ms gives 100,000, which is not less,
        // so it is aborted; one at 97,000 gives 99,000 and is left as an older upload.
        if (at + 2000 < startMs) continue;
        AbortMultipartUploadCall abort(options);
        abort.getRequest()->setBucket(bucket);
        abort.getRequest()->setObject(key);
        abort.getRequest()->setUploadId(u.getUploadId());
        // A failed abort is only logged, and the loop goes on to the remaining uploads.
        const bool aborted = abort.execute()->code == 0;
        KLOG(WARNING) << (aborted ? "Aborted" : "Failed to abort") << " upload " << *u.getUploadId()
                      << " of " << *key << ", started by an attempt whose reply was lost";
    }
}

}  // namespace

void QorSdk::afterUploadStart(const QorBackend& backend, const QorOpContextPtr& context,
                              const QorUrlParser& parser, const StringPtr& uploadId,
                              int64_t startMs, const QorInitiateMultipartUploadResponse& reply) {
    // Only a start that needed more than one attempt can have lost a reply; cleanup failures never
    // change the start's own result.
    if (reply.attempts() > 1) {
        abortUnseenUploads(backend.getRequestOptions(context), parser.bucket, parser.objectKey,
                           uploadId, startMs);
    }
}

// Reads, puts and multipart steps run the shared data flow instantiated with QorSdk; the request
// must not be null.
QorBackend::QorStatusPtr QorBackend::read(std::shared_ptr<BeReadRequest> request) {
    return QorDataFlow::read(*this, *request);
}

QorBackend::QorStatusPtr QorBackend::put(std::shared_ptr<BePutRequest> request) {
    return QorDataFlow::put(*this, *request);
}

QorBackend::QorStatusPtr QorBackend::initUpload(std::shared_ptr<BeInitUploadRequest> request) {
    return QorDataFlow::initUpload(*this, *request);
}

QorBackend::QorStatusPtr QorBackend::uploadPart(std::shared_ptr<BeUploadPartRequest> request) {
    return QorDataFlow::uploadPart(*this, *request);
}

QorBackend::QorStatusPtr QorBackend::copyPart(std::shared_ptr<BeCopyPartRequest> request) {
    return QorDataFlow::copyPart(*this, *request);
}

QorBackend::QorStatusPtr QorBackend::completeUpload(
    std::shared_ptr<BeCompleteUploadRequest> request) {
    return QorDataFlow::completeUpload(*this, *request);
}

QorBackend::QorStatusPtr QorBackend::abortUpload(std::shared_ptr<BeAbortUploadRequest> request) {
    return QorDataFlow::abortUpload(*this, *request);
}

QorBackend::QorStatusPtr QorBackend::listMultipartUpload(
    std::shared_ptr<BeListMultipartUploadRequest> request) {
    return QorDataFlow::listMultipartUpload(*this, *request);
}

QorBackend::QorStatusPtr QorBackend::getFileChecksum(std::shared_ptr<BeChecksumRequest> request) {
    // Both checksum methods share one HEAD flow and differ only in the field read from the reply:
    // CRC64 here, CRC32 in getFileChecksum2.
    return QorDataFlowBase::headChecksum(
        *this, *request, "GetFileChecksum ", " checksum ",
        [](const QorHeadObjectResponse& r) { return r.getChecksumCrc64(); });
}

QorBackend::QorStatusPtr QorBackend::getFileChecksum2(std::shared_ptr<BeChecksumRequest> request) {
    return QorDataFlowBase::headChecksum(
        *this, *request, "GetFileChecksum2 ", " checksum2 ",
        [](const QorHeadObjectResponse& r) { return r.getChecksumCrc32(); });
}

QorBackend::QorStatusPtr QorBackend::archiveDir(std::shared_ptr<BeArchiveDirRequest> request) {
    // The lambda captures `request` by reference, which is safe to use because storageClassDir
    // calls it synchronously before returning.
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
    // Restore sets no extra request field; only its result list getter differs.
    return storageClassDir<QorRestoreDirCall>(
        *request, "RestoreDir ", "restoreResultSize", [](QorRestoreDirRequest&) {},
        [](QorRestoreDirResponse& r, StringPtrListPtr& done, StringPtrListPtr& skipped) {
            done = r.getRestoreResultList();
            skipped = r.getSkipResultList();
        });
}
