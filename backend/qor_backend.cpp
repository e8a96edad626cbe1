// Object-store backend: open, status, metadata, listings, content summary and directory changes.

#include "backend/qor_backend.h"

#include "backend/object_backend_common.h"
#include "backend/object_backend_flow.h"
#include "backend/object_input_streams.h"
#include "backend/qor_backend_sdk.h"
#include "qor/call/compose/qor_rename_call.h"

namespace {

using QorFlow = object_backend::Flow<QorSdk>;

}  // namespace

// Each call builds new options; a null context is served by a temporary context made from
// emptyCredential(), so callers without a context still get options rather than a null pointer.
std::shared_ptr<QorRequestOptions> QorBackend::getRequestOptions(const QorOpContextPtr& context) {
    if (context) return context->getRequestOptions();
    return QorOpContext(emptyCredential()).getRequestOptions();
}

HandleCtxPtr QorBackend::open(const StringPtr& path, const QorOpContextPtr& context,
                              BackendFileInputStreamPtr& stream) {
    // `stream` is set before init() runs, so the caller holds the stream whatever init() returns;
    // the constructor only splits the URL and builds options, sending no request, so a bad path
    // shows up at the first read.
    stream = std::make_shared<QorFileInputStream>(path, context);
    return stream->init();
}

// These one-line operations run the shared object-backend flow instantiated with QorSdk, which
// supplies the Qor calls and hooks; the request is dereferenced, so it must not be null.
QorBackend::QorStatusPtr QorBackend::getStatus(std::shared_ptr<BeGetStatusRequest> request) {
    return QorFlow::getStatus(*this, *request);
}

QorBackend::QorStatusPtr QorBackend::getMeta(std::shared_ptr<BeGetStatusRequest> request) {
    return QorFlow::getMeta(*this, *request);
}

QorBackend::QorStatusPtr QorBackend::list(std::shared_ptr<BeListRequest> request) {
    return QorFlow::list(*this, *request);
}

QorBackend::QorStatusPtr QorBackend::listQorStatus(const StringPtr& path, bool recursive,
                                                   const QorOpContextPtr& context, int32_t maxKeys,
                                                   const StringPtr& marker,
                                                   std::shared_ptr<FileletStatusProtoList>& out,
                                                   ListPage* page) {
    // The string is passed to the shared helper as the operation's label; the helper fills `out`
    // and `page`.
    return object_backend::listStatusPage(*this, "listQorStatus", path, recursive, context, maxKeys,
                                          marker, out, page);
}

QorBackend::QorStatusPtr QorBackend::listPath(std::shared_ptr<BeListPathRequest> request) {
    return QorFlow::listPath(*this, *request);
}

QorBackend::QorStatusPtr QorBackend::getContentSummary(
    std::shared_ptr<BeGetContentSummaryRequest> request) {
    // The summary gets its listings by calling listQorStatus, so it pages through the store the
    // same way that method does; the remaining arguments are passed as they stand.
    return object_backend::contentSummary<QorStatus, &QorBackend::listQorStatus>(
        *this, request, 1, "QorContentSummaryTask", 11);
}

QorBackend::QorStatusPtr QorBackend::mkdir(std::shared_ptr<BeMkdirRequest> request) {
    return QorFlow::mkdir(*this, *request);
}

QorBackend::QorStatusPtr QorBackend::remove(std::shared_ptr<BeRemoveRequest> request) {
    return QorFlow::remove(*this, *request);
}

QorBackend::QorStatusPtr QorBackend::rename(std::shared_ptr<BeRenameRequest> request) {
    // A missing rename context means a plain rename.
    const bool atomic = request->renameContext && request->renameContext->isAtomicRename();
    // displayUrl keeps the URL's user info out of the log lines below.
    const std::string src = displayUrl(request->path);
    const std::string dst = displayUrl(request->dstPath);
    KVLOG(99) << "Rename qor path " << src << " to " << dst << " atomic rename " << atomic;
    // The lock is taken before anything else and held until this operation returns.
    std::shared_ptr<ClientGuardLock> lock;
    // With no factory, or one whose create is empty, `lock` stays null and the call runs unlocked.
    if (renameLockFactory_ && renameLockFactory_->create) {
        // The lock is taken on the destination path before either URL is parsed, so a malformed
        // URL still takes the lock and then releases it on return.
        lock = renameLockFactory_->create(
            renameLockFactory_->runtime, std::make_shared<std::string>("RENAME_QOR"),
            request->dstPath, CACHE_MODE_NS_NAME, request->renameContext);
    }
    // Started after the lock is taken, so the logged time leaves out any wait for the lock.
    KestrunTime watch;
    QorUrlParser source(*request->path);
    // Source is checked first: when both URLs are bad, the source's status is the one returned.
    if (!source.ok()) return source.status;
    QorUrlParser target(*request->dstPath);
    if (!target.ok()) return target.status;
    QorRenamePathCall call(getRequestOptions(request->context));
    call.request->setSrcBucket(source.bucket);
    call.request->setSrcPath(source.objectKey);
    call.request->setDstBucket(target.bucket);
    call.request->setDstPath(target.objectKey);
    call.request->setAppendName(request->appendName);
    call.request->setIgnoreHidden(request->ignoreHidden);
    // The call is given the lock, which may be null.
    call.request->setRenameLock(lock);
    call.request->setAtomic(atomic);
    call.request->setBatchSize(request->batchSize);
    call.request->setPrefixLink(request->prefixLink);
    auto status = call.execute();
    // Only success is logged here; a failed status goes back to the caller without a log line.
    if (status->code == 0) {
        KVLOG(99) << "Successfully rename qor path " << src << " to " << dst << " time "
                  << watch.elapsed2() << ", code " << status->code << ", err msg "
                  << (status->message ? *status->message : "<null>");
    }
    return status;
}

QorBackend::QorStatusPtr QorBackend::renameFile(std::shared_ptr<BeRenameRequest> request) {
    return QorFlow::renameFile(*this, *request);
}
