/*
 * Lists a directory prefix once, sorts each non-directory object into the response's work or skip
 * list, and then sends one request per work key in parallel. normalisedPrefix gives the listing
 * its trailing slash. changeClass does the sorting and the per-key copy for archive and unarchive.
 * runPerKey runs the tasks and reduces their failures to one status. The restore call repeats the
 * listing step with its own rule and sends its restore requests through the same runPerKey. A
 * failed listing returns before any request is sent, whatever the two lists already hold.
 */
#include "qor/call/internal/qor_storage_class_calls.h"

#include <tbb/task_group.h>

#include "qor/call/qor_list_calls.h"
#include "qor/qor_utils.h"

namespace {

// Adds the trailing "/" to the caller's path string itself (the caller sees it).
StringPtr normalisedPrefix(const StringPtr& path) {
    // A null path yields a new text rather than a null prefix, so the listing always gets a value.
    if (!path) return qor::newText();
    // The empty path stays empty and so lists the whole bucket. "a/b" becomes "a/b/", so a sibling
    // such as "a/bc" does not match the prefix. A path already ending in "/" is left as it is.
    if (!path->empty() && path->back() != '/') path->push_back('/');
    return path;
}

// One request per work-list key in parallel tasks; one recorded failure, or success.
QorStatusPtr runPerKey(const StringPtrList& keys, const char* source, const char* what,
                       const std::function<QorStatusPtr(const StringPtr&)>& send) {
    // No work means no tasks and no failure map, so an empty work list is success.
    if (keys.empty()) return qor::okStatus();
    auto failures = std::make_shared<QorFailureMap>();
    tbb::task_group group;
    for (const auto& key : keys) {
        // Each task copies the key and the shared failure map but holds send by reference. The
        // wait below keeps send valid until every task has finished.
        group.run([key, failures, &send] {
            auto status = send(key);
            // Only non-zero codes are recorded. A success adds nothing, so an empty map after the
            // wait means every key succeeded.
            if (status->code != 0) qor::recordFailure(*failures, *status);
        });
    }
    // A failure does not stop the other tasks; every key is attempted before the result is read.
    group.wait();
    // One recorded failure is returned, and the log states how many entries the map held.
    auto failed = qor::firstFailure(*failures);
    if (!failed) return qor::okStatus();
    QOR_VLOG(source, 0) << what << failures->size() << " distinct failures, first: " << failed->code
                        << " " << qor::show(failed->message);
    return failed;
}

// Archive (raise) or unarchive (lower) every object under the path to the target class.
template <class Request, class Response>
QorStatusPtr changeClass(const std::shared_ptr<QorRequestOptions>& options, Request& request,
                         const StringPtrListPtr& work, const StringPtrListPtr& skipped, bool raise,
                         const char* source) {
    const StringPtr prefix = normalisedPrefix(request.getPath());
    const StringPtr bucket = request.getBucket();
    const StringPtr target = request.getStorageClass();
    // dst and src are compared as the numbers getStorageClass returns, so the class order is
    // whatever that mapping gives.
    const int dst = QorUtils::getStorageClass(target);
    auto listed =
        qor::listFlat(options, bucket, prefix, source, [&](const ObjectSummaryList& page) {
            for (const auto& o : page) {
                // The key is copied into a new text before the directory check, so list entries do
                // not share the listing's strings.
                const StringPtr entry = qor::newText(qor::text(o->getKey()));
                if (o->isDir()) continue;
                const int src = QorUtils::getStorageClass(o->getStorageClass());
                // Raise keeps objects strictly below the target and lower keeps those strictly
                // above it. An object already at the target class is skipped either way. Example:
                // with src 1 and dst 3, archive takes the object and unarchive skips it.
                const bool wanted = raise ? src < dst : src > dst;
                if (!wanted) {
                    QOR_VLOG(source, 98)
                        << "Skip FilePath:" << qor::show(o->getKey())
                        << " not support in this policy: " << qor::show(o->getStorageClass())
                        << "to policy: " << qor::show(target);
                    skipped->push_back(entry);
                } else if (src >= 2 && !o->isRestoreCompleted()) {
                    QOR_VLOG(source, 98)
                        << "Skip FilePath:" << qor::show(o->getKey())
                        << " not support in this policy: " << qor::show(o->getStorageClass())
                        << " and status " << static_cast<int>(o->getRestoreStatus());
                    skipped->push_back(entry);
                } else {
                    work->push_back(entry);
                }
            }
        });
    // A listing failure stops here, before any copy. Entries that earlier pages put into the lists
    // stay in the response.
    if (listed->code != 0) return listed;
    return runPerKey(*work, source,
                     raise ? "Failed to archive files " : "Failed to unarchive files ",
                     [&](const StringPtr& key) {
                         // Each task builds its own call. Source and destination are the same
                         // bucket and key, so the object is rewritten in place with the target
                         // class.
                         CopyObjectCall copy(options);
                         copy.getRequest()->setSrcBucket(bucket);
                         copy.getRequest()->setSrcObject(key);
                         copy.getRequest()->setDstBucket(bucket);
                         copy.getRequest()->setDstObject(key);
                         copy.getRequest()->setStorageClass(target);
                         return copy.execute();
                     });
}

}  // namespace

// Raise mode: work entries are reported through the archive result list.
QorStatusPtr QorArchiveDirInternalCall::execute() {
    return changeClass<QorArchiveDirInnerRequest, QorArchiveDirInnerResponse>(
        options_, *request, response->getArchiveResultList(), response->getSkipResultList(), true,
        "call/internal/QorArchiveDirInternalCall");
}

// Lower mode: work entries are reported through the unarchive result list.
QorStatusPtr QorUnarchiveDirInternalCall::execute() {
    return changeClass<QorUnarchiveDirInnerRequest, QorUnarchiveDirInnerResponse>(
        options_, *request, response->getUnarchiveResultList(), response->getSkipResultList(),
        false, "call/internal/QorUnarchiveDirInternalCall");
}

QorStatusPtr QorRestoreDirInternalCall::execute() {
    constexpr const char* kSource = "call/internal/QorRestoreDirInternalCall";
    // The listing is the same as in changeClass; only the sorting rule differs.
    const StringPtr prefix = normalisedPrefix(request->getPath());
    const StringPtr bucket = request->getBucket();
    auto& work = *response->getRestoreResultList();
    auto& skipped = *response->getSkipResultList();
    auto listed =
        qor::listFlat(options_, bucket, prefix, kSource, [&](const ObjectSummaryList& page) {
            for (const auto& o : page) {
                const StringPtr entry = qor::newText(qor::text(o->getKey()));
                if (o->isDir()) continue;
                const std::string cls = qor::text(o->getStorageClass());
                // A null storage class counts as not archived, so the object lands in the skip
                // list.
                const bool archived =
                    o->getStorageClass() &&
                    (cls == *qor::STORAGE_CLASS_ARCHIVE || cls == *qor::STORAGE_CLASS_COLD_ARCHIVE);
                // An archived object is restored only when no restore has started on it. One whose
                // restore has already started is skipped.
                if (archived && !o->isRestoreStarted()) {
                    work.push_back(entry);
                } else if (archived) {
                    QOR_VLOG(kSource, 98) << "Skip FilePath:" << qor::show(o->getKey())
                                          << " is not support in this restoreStatus: "
                                          << static_cast<int>(o->getRestoreStatus());
                    skipped.push_back(entry);
                } else {
                    QOR_VLOG(kSource, 98) << "Skip FilePath:" << qor::show(o->getKey())
                                          << " is not support in this storageClass: "
                                          << qor::show(o->getStorageClass());
                    skipped.push_back(entry);
                }
            }
        });
    if (listed->code != 0) return listed;
    // The task lambda captures by reference, so each task reads this local copy of the options.
    auto options = options_;
    return runPerKey(work, kSource, "Failed to restore files ", [&](const StringPtr& key) {
        RestoreObjectCall restore(options);
        restore.getRequest()->setBucket(bucket);
        restore.getRequest()->setObject(key);
        return restore.execute();
    });
}
