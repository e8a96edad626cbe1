/*
 * Carries out the archive, unarchive and restore directory calls. Each runs one internal call on a
 * bucket and path, copies its result list and its skip list into the response, and returns the
 * inner status unchanged. Archive and unarchive share runClassChange, which takes the internal
 * call type as a template argument and a lambda that copies the two lists and returns their sizes
 * for the log. Restore does the same steps inline, without a storage class. The lists are copied
 * whatever the status, so a failed call still hands back what the inner response holds.
 */
#include "qor/call/compose/qor_storage_class_dir_calls.h"

#include "common/kestrun_time.h"
#include "qor/call/internal/qor_storage_class_calls.h"

using qor::show;

namespace {

// Archive and unarchive differ in their call, their lists and their words only.
template <class Inner, class Request, class Response, class Lists>
QorStatusPtr runClassChange(const std::shared_ptr<QorRequestOptions>& options, Request& request,
                            Response& response, const char* source, const char* verb,
                            const char* listWord, Lists lists) {
    const StringPtr path = request.getPath();
    const StringPtr bucket = request.getBucket();
    const StringPtr storageClass = request.getStorageClass();
    QOR_VLOG(source, 2) << verb << " dir " << show(path) << " from bucket " << show(bucket)
                        << " storageClass " << show(storageClass);
    KestrunTime watch;
    Inner call(options);
    call.setBucket(bucket);
    call.setPath(path);
    call.setStorageClass(storageClass);
    auto status = call.execute();
    // The lists are copied before the status is checked, so a failure still returns the inner
    // lists. The returned pair is used only in the success log.
    auto [work, skipped] = lists(*call.getResponse(), response);
    if (status->code == 0) {
        QOR_VLOG(source, 2) << "Successfully " << verb << " dir " << show(path) << " from bucket "
                            << show(bucket) << " storageClass " << show(storageClass) << " "
                            << listWord << " " << work << " skipListSize " << skipped << " dur "
                            << watch.elapsed2();
    } else {
        QOR_VLOG(source, 1) << "Failed to " << verb << " dir " << show(path) << " from bucket "
                            << show(bucket) << qor::failureText(*status);
    }
    return status;
}

}  // namespace

QorStatusPtr QorArchiveDirCall::execute() {
    return runClassChange<QorArchiveDirInternalCall>(
        options_, *request, *response, "call/compose/QorArchiveDirCall", "Archive",
        "archiveListSize", [](QorArchiveDirInnerResponse& inner, QorArchiveDirResponse& out) {
            out.setArchiveResultList(inner.getArchiveResultList());
            out.setSkipResultList(inner.getSkipResultList());
            // The sizes are read from the response after the copy: first the worked list, then the
            // skipped one.
            return std::make_pair(out.getArchiveResultList()->size(),
                                  out.getSkipResultList()->size());
        });
}

QorStatusPtr QorUnarchiveDirCall::execute() {
    return runClassChange<QorUnarchiveDirInternalCall>(
        options_, *request, *response, "call/compose/QorUnarchiveDirCall", "Unarchive",
        "unarchiveListSize", [](QorUnarchiveDirInnerResponse& inner, QorUnarchiveDirResponse& out) {
            out.setUnarchiveResultList(inner.getUnarchiveResultList());
            out.setSkipResultList(inner.getSkipResultList());
            return std::make_pair(out.getUnarchiveResultList()->size(),
                                  out.getSkipResultList()->size());
        });
}

QorStatusPtr QorRestoreDirCall::execute() {
    constexpr const char* kSource = "call/compose/QorRestoreDirCall";
    const StringPtr path = request->getPath();
    const StringPtr bucket = request->getBucket();
    QOR_VLOG(kSource, 2) << "Restore dir " << show(path) << " from bucket " << show(bucket);
    KestrunTime watch;
    QorRestoreDirInternalCall call(options_);
    call.setBucket(bucket);
    call.setPath(path);
    auto status = call.execute();
    // As with archive, both lists are copied even when the inner call failed.
    response->setRestoreResultList(call.getResponse()->getRestoreResultList());
    response->setSkipResultList(call.getResponse()->getSkipResultList());
    if (status->code == 0) {
        QOR_VLOG(kSource, 2) << "Successfully Restore dir " << show(path) << " from bucket "
                             << show(bucket) << " archiveListSize "
                             << response->getRestoreResultList()->size() << " skipListSize "
                             << response->getSkipResultList()->size() << " dur "
                             << watch.elapsed2();
    } else {
        QOR_VLOG(kSource, 1) << "Failed to Restore dir " << show(path) << " from bucket "
                             << show(bucket) << qor::failureText(*status);
    }
    return status;
}
