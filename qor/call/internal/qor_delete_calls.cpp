/*
 * Deletes a bucket's objects at three levels that build on one another. QorDeletePathInternalCall
 * looks the path up and either deletes one object or hands the directory key to
 * QorDeleteDirInternalCall. That call lists everything under the key page by page and passes the
 * accumulated pages to QorDeleteFilesInternalCall. It splits its list into multi-object deletes of
 * kBatch keys through deleteBatch, whose per-key retries go through deleteOne. Failures of
 * parallel work collect in a shared QorFailureMap, and one of them is returned after all tasks
 * have been waited for.
 */
#include "qor/call/internal/qor_delete_calls.h"

#include <tbb/task_group.h>

#include "common/error_msg.h"
#include "common/kestrun_util.h"
#include "qor/call/internal/qor_file_status_call.h"
#include "qor/call/internal/qor_list_dir_call.h"
#include "qor/call/qor_list_calls.h"

namespace {
constexpr const char* kFilesSource = "call/internal/QorDeleteFilesInternalCall";
constexpr const char* kDirSource = "call/internal/QorDeleteDirInternalCall";
constexpr const char* kPathSource = "call/internal/QorDeletePathInternalCall";
// Children named in the record of a refused non-recursive delete.
constexpr int kShownDirChildren = 10;

// One single-object delete; a failure is recorded under its request id, host and message.
void deleteOne(const std::shared_ptr<QorRequestOptions>& options, const StringPtr& bucket,
               const StringPtr& key, const StringPtr& versionId, QorFailureMap& failures) {
    DeleteObjectCall call(options);
    call.getRequest()->setBucket(bucket);
    call.getRequest()->setObject(key);
    call.getRequest()->setVersionId(versionId);
    auto status = call.execute();
    if (status->code == 0) return;
    // Only a failure is recorded, keyed by the status's request id together with its code.
    failures.insert(status->getErrMsgRequestId(), status->code);
}

// One multi-object delete of a batch. Keys the store still reports as not deleted are retried
// once each, in parallel tasks; a failed retry is recorded. Returns the multi-delete's status
// when it failed as a whole (nothing retried), else null.
QorStatusPtr deleteBatch(const std::shared_ptr<QorRequestOptions>& options, const StringPtr& bucket,
                         const std::shared_ptr<ObjectSummaryList>& objects, bool deleteVersions,
                         const QorFailureMapPtr& failures) {
    DeleteMultipleObjectsCall call(options);
    call.getRequest()->setBucket(bucket);
    call.getRequest()->setObjects(objects);
    call.getRequest()->setDeleteVersions(deleteVersions);
    auto status = call.execute();
    const auto& errors = call.getResponse()->getDeleteErrors();
    // Full success leaves the caller nothing to record.
    if (status->code == 0 && errors.empty()) return nullptr;
    // With no per-key errors to retry, the whole request's failure goes back to the caller, which
    // records or returns it.
    if (errors.empty()) return status;
    KestrunLogMessage(kFilesSource, __LINE__, KLOG_SEVERITY_WARNING).stream()
        << "[ RequestId : " << qor::show(call.getResponse()->getRequestId()) << " ] "
        << "Failed to delete part of files from bucket " << qor::show(bucket)
        << ", the size of files to delete is: " << (objects ? objects->size() : 0) << " but "
        << errors.size() << " files failed to delete, will retry to delete them.";
    // When the reply lists per-key errors, those keys are retried and null is returned, even if
    // the request's own status was not 0. Only failed retries reach the map.
    tbb::task_group retries;
    for (const auto& e : errors) {
        // A versioned delete retries the very version; otherwise the key alone.
        StringPtr version = deleteVersions ? e.versionId : StringPtr();
        retries.run([options, bucket, key = e.key, version, failures] {
            deleteOne(options, bucket, key, version, *failures);
        });
    }
    // Waiting here keeps the batch from returning before its retries have recorded their outcome.
    retries.wait();
    return nullptr;
}

}  // namespace

QorStatusPtr QorDeleteFilesInternalCall::execute() {
    auto objects =
        request->getObjects() ? request->getObjects() : std::make_shared<ObjectSummaryList>();
    const StringPtr bucket = request->getBucket();
    const bool versions = request->isDeleteVersions();
    auto failures = std::make_shared<QorFailureMap>();
    // A list of at most kBatch objects, the empty list included, goes out as one request on this
    // thread. Its whole failure is returned at once instead of through the map.
    if (objects->size() <= kBatch) {
        if (auto whole = deleteBatch(options_, bucket, objects, versions, failures)) {
            QOR_VLOG(kFilesSource, 0) << "Failed to delete files from bucket " << qor::show(bucket);
            return whole;
        }
    } else {
        std::vector<std::shared_ptr<ObjectSummaryList>> batches;
        // Example: 2500 objects give batches of 1000, 1000 and 500, each a copy of its slice.
        for (size_t i = 0; i < objects->size(); i += kBatch) {
            const size_t end = std::min(objects->size(), i + kBatch);
            batches.push_back(
                std::make_shared<ObjectSummaryList>(objects->begin() + i, objects->begin() + end));
        }
        tbb::task_group group;
        for (const auto& batch : batches) {
            // The tasks reach options_ through this, so the call object must stay alive until
            // group.wait() below returns.
            group.run([this, bucket, batch, versions, failures] {
                if (auto whole = deleteBatch(options_, bucket, batch, versions, failures)) {
                    qor::recordFailure(*failures, *whole);
                }
            });
        }
        group.wait();
    }
    // One recorded failure is returned, with the count of all of them in the log, only after every
    // batch and retry was attempted.
    if (auto failed = qor::firstFailure(*failures)) {
        QOR_VLOG(kFilesSource, 0) << "Failed to delete files " << qor::show(bucket)
                                  << ", failures: " << failures->size();
        return failed;
    }
    QOR_VLOG(kFilesSource, 98) << "Successful delete files from bucket " << qor::show(bucket);
    return qor::okStatus();
}

QorStatusPtr QorDeleteDirInternalCall::deleteFiles(std::shared_ptr<ObjectSummaryList>& pending) {
    QorDeleteFilesInternalCall call(options_);
    call.setObjects(pending);
    call.setBucket(request->getBucket());
    call.setDeleteVersions(request->isDeleteWithVersions());
    auto status = call.execute();
    // The list is replaced even when the deletion failed; both callers return on failure, so the
    // dropped entries are not used again.
    pending = std::make_shared<ObjectSummaryList>();
    return status;
}

QorStatusPtr QorDeleteDirInternalCall::execute() {
    const StringPtr bucket = request->getBucket();
    const StringPtr path = request->getPath();
    const bool versions = request->isDeleteWithVersions();
    QOR_VLOG(kDirSource, 0) << "Delete directory " << qor::show(path) << " from bucket "
                            << qor::show(bucket);
    const std::string key = qor::text(path);
    // The empty key names the whole bucket: never deleted wholesale.
    if (key.empty()) {
        return qor::makeStatus(ErrorCode::kDeleteNotAllowed, "Cannot delete root directory ");
    }
    // Without a trailing slash the prefix listing would also match sibling keys, such as "a/bc"
    // for "a/b".
    if (key.back() != '/') return qor::makeStatus(-1, "directory path should endswith /");
    // The listing starts from empty positions; each page's next positions replace them.
    StringPtr marker = qor::newText(), keyMarker = qor::newText(), versionMarker = qor::newText();
    auto pending = std::make_shared<ObjectSummaryList>();
    int pages = 0;
    for (;;) {
        bool truncated = false;
        std::shared_ptr<ObjectSummaryList> page;
        // With versions, every version and delete marker under the prefix is listed using key and
        // version-id positions; no page size is set.
        if (versions) {
            ListObjectVersionsCall list(options_);
            list.getRequest()->setBucket(bucket);
            list.getRequest()->setPrefix(path);
            list.getRequest()->setKeyMarker(keyMarker);
            list.getRequest()->setVersionIdMarker(versionMarker);
            auto status = list.execute();
            if (status->code != 0) return status;
            truncated = list.getResponse()->getIsTruncated();
            const StringPtr previousKey = keyMarker, previousVersion = versionMarker;
            // New texts are made so that a null next position becomes empty text and the
            // comparison with the previous position below stays defined.
            keyMarker = qor::newText(qor::text(list.getResponse()->getNextKeyMarker()));
            versionMarker = qor::newText(qor::text(list.getResponse()->getNextVersionIdMarker()));
            page = list.getResponse()->getObjectList();
            if (!page || page->empty()) {
                QOR_VLOG(kDirSource, 0)
                    << "List objects in prefix " << key << " to delete is empty.";
            }
            // Deleting only what a stalled listing showed would report a partial delete as done.
            if (truncated && ((keyMarker->empty() && versionMarker->empty()) ||
                              (*keyMarker == *previousKey && *versionMarker == *previousVersion))) {
                return qor::stalledListing(bucket, path, previousKey);
            }
        } else {
            ListObjectsCall list(options_);
            list.getRequest()->setBucket(bucket);
            list.getRequest()->setPrefix(path);
            list.getRequest()->setMarker(marker);
            // A plain listing takes 100 keys per page.
            list.getRequest()->setMaxKeys(100);
            auto status = list.execute();
            if (status->code != 0) return status;
            const StringPtr previous = marker;
            marker = qor::newText(qor::text(list.getResponse()->getNextMarker()));
            truncated = list.getResponse()->getIsTruncated();
            page = list.getResponse()->getObjectList();
            // The same stall guard as above, for the single marker.
            if (truncated && (marker->empty() || *marker == *previous)) {
                return qor::stalledListing(bucket, path, previous);
            }
        }
        if (page && !page->empty()) pending->insert(pending->end(), page->begin(), page->end());
        ++pages;
        // Pages pile up in pending until kPagesBeforeFirstDelete pages have been listed; from then
        // on each page's objects are deleted right after it is listed. Example: at 100 keys per
        // page, the first pass deletes up to 10000 objects after page 100.
        if (pages >= kPagesBeforeFirstDelete && !pending->empty()) {
            auto status = deleteFiles(pending);
            if (status->code != 0) {
                QOR_VLOG(kDirSource, 1)
                    << "Failed to delete directory " << key << " in " << qor::show(bucket);
                return status;
            }
        }
        if (!truncated) break;
    }
    // Whatever is still pending, which is everything for a listing shorter than the threshold, is
    // deleted after the loop.
    if (!pending->empty()) {
        auto status = deleteFiles(pending);
        if (status->code != 0) {
            QOR_VLOG(kDirSource, 0)
                << "Failed to delete directory " << key << " in " << qor::show(bucket);
            return status;
        }
    }
    return qor::okStatus();
}

QorStatusPtr QorDeletePathInternalCall::execute() {
    const bool recursive = request->isRecursive();
    const StringPtr bucket = request->getBucket();
    const bool versions = request->isDeleteWithVersions();
    StringPtr path = KestrunUtil::pathToLegalPath(request->getPath());
    // The empty path and a path of slashes only name the bucket root, like "/".
    if (path->empty() || path->find_first_not_of('/') == std::string::npos)
        path = qor::newText("/");

    // The lookup decides between file and directory; its failure, not found included, is returned
    // unchanged.
    QorGetFileStatusInternalCall lookup(options_);
    lookup.setBucket(bucket);
    lookup.setPath(path);
    lookup.setVersions(versions);
    auto found = lookup.execute();
    if (found->code != 0) return found;
    const bool isDir = lookup.getResponse()->getIsFolder();
    const StringPtr dirKey = KestrunUtil::maybeAddTrailingSlash(KestrunUtil::pathToQorPath(path));

    // A non-recursive delete lists only the direct children (delimiter "/") and refuses a
    // directory holding anything besides its own marker.
    if (!recursive && isDir) {
        QorListDirInternalCall list(options_);
        list.setBucket(bucket);
        list.setPath(dirKey);
        list.setDelimiter(qor::newText("/"));
        auto listed = list.execute();
        if (listed->code != 0) {
            QOR_VLOG(kPathSource, 0) << "Failed to list objects with prefix " << *dirKey
                                     << " in bucket " << qor::show(bucket);
            return listed;
        }
        int children = 0;
        std::string names;
        auto consider = [&](const StringPtr& key) {
            // The directory's own marker object is not counted as a child.
            if (qor::text(key) == *dirKey) {
                QOR_VLOG(kPathSource, 0) << "Skip directory " << *dirKey;
                return;
            }
            // The record names a few children only: a directory may hold any number.
            if (++children <= kShownDirChildren) names += qor::text(key) + ";";
        };
        for (const auto& o : *list.getResponse()->getObjectList()) consider(o->getKey());
        for (const auto& p : *list.getResponse()->getCommonPrefix()) consider(p);
        if (children > 0) {
            // Example: 13 children name the first 10 and append " (3 more)".
            if (children > kShownDirChildren) {
                names += " (" + std::to_string(children - kShownDirChildren) + " more)";
            }
            QOR_VLOG(kPathSource, 0)
                << "Path " << *path << " is directory is not empty but recursive is 0 children "
                << names;
            return qor::makeStatus(ErrorCode::kDirectoryNotEmpty,
                                   "Dir is not empty but recursive is false: " + *path);
        }
    }
    // The root is refused only after the emptiness check, so a non-recursive delete of a non-empty
    // root reports kDirectoryNotEmpty rather than kDeleteNotAllowed.
    if (*path == "/") {
        return qor::makeStatus(ErrorCode::kDeleteNotAllowed, "Cannot delete root directory ");
    }

    const StringPtr parent = KestrunUtil::getParent(path);
    const StringPtr parentKey =
        KestrunUtil::maybeAddTrailingSlash(KestrunUtil::pathToQorPath(parent));
    // An empty parent key means the parent is the root, which needs no marker. A failed marker
    // write stops the call before anything is deleted.
    if (!parentKey->empty()) {
        PutObjectCall put(options_);
        put.getRequest()->setBucket(bucket);
        put.getRequest()->setObject(parentKey);
        auto status = put.execute();
        if (status->code != 0) {
            QOR_VLOG(kPathSource, 0) << "Failed to create parent " << *parent << " of " << *path;
            return status;
        }
    }

    if (!isDir) {
        DeleteObjectCall del(options_);
        del.getRequest()->setBucket(bucket);
        del.getRequest()->setObject(KestrunUtil::pathToQorPath(path));
        // A versioned delete removes the exact version the lookup found.
        if (versions) del.getRequest()->setVersionId(lookup.getResponse()->getVersionId());
        return del.execute();
    }

    // The directory deletion runs as one task in a group that is waited for at once; its failure
    // goes through the failure map and is returned from there.
    auto failures = std::make_shared<QorFailureMap>();
    const auto options = options_;
    tbb::task_group group;
    group.run([options, bucket, dirKey, versions, failures] {
        QorDeleteDirInternalCall dir(options);
        dir.setBucket(bucket);
        dir.setPath(dirKey);
        dir.setDeleteWithVersions(versions);
        auto status = dir.execute();
        if (status->code != 0) {
            QOR_VLOG(kPathSource, 0) << "Failed to delete directory " << *dirKey;
            qor::recordFailure(*failures, *status);
        }
    });
    group.wait();
    if (auto failed = qor::firstFailure(*failures)) {
        QOR_VLOG(kPathSource, 0) << "Failed to delete directory " << *dirKey << " in "
                                 << qor::show(bucket);
        return failed;
    }
    QOR_VLOG(kPathSource, 0) << "Successful delete directory " << *dirKey << " from bucket "
                             << qor::show(bucket);
    return qor::okStatus();
}
