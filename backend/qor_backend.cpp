// Object-store backend: open, status, metadata, listings, content summary and directory changes.

#include "backend/qor_backend.h"

#include <sstream>

#include "backend/backend_url_parser.h"
#include "backend/object_backend_common.h"
#include "backend/object_input_streams.h"
#include "common/error_msg.h"
#include "common/inode_info.h"
#include "common/inode_info_summary.h"
#include "common/kestrun_log_message.h"
#include "common/kestrun_time.h"
#include "common/str_util.h"
#include "qor/call/compose/qor_delete_path_call.h"
#include "qor/call/compose/qor_path_calls.h"
#include "qor/call/compose/qor_rename_call.h"
#include "qor/call/qor_object_calls.h"
#include "qor/qor_request_options.h"
#include "qor/qor_status.h"
#include "qor/qor_utils.h"

using kestrun::protocol::type::FileletType;
using kestrun::protocol::type::FsState;
using kestrun::protocol::type::StoragePolicy;

using object_backend::entryName;
using object_backend::fillBucketRoot;
using object_backend::printed;

namespace {

QorBackend::QorStatusPtr okStatus() { return std::make_shared<QorStatus>(); }

}  // namespace

std::shared_ptr<QorRequestOptions> QorBackend::getRequestOptions(const QorOpContextPtr& context) {
    if (context) return context->getRequestOptions();
    return QorOpContext(emptyCredential()).getRequestOptions();
}

HandleCtxPtr QorBackend::open(const StringPtr& path, const QorOpContextPtr& context,
                              BackendFileInputStreamPtr& stream) {
    stream = std::make_shared<QorFileInputStream>(path, context);
    return stream->init();
}

QorBackend::QorStatusPtr QorBackend::getStatus(std::shared_ptr<BeGetStatusRequest> request) {
    const std::string shown = displayUrl(request->path);
    KVLOG(99) << "Get qor status " << shown << ", lsExtended " << request->lsExtended;
    KestrunTime watch;
    QorUrlParser parser(*request->path);
    if (!parser.ok()) return parser.status;
    InodeInfo& info = *request->info;
    if (parser.isBucketRoot()) {
        fillBucketRoot(info, std::make_shared<std::string>());
        return okStatus();
    }
    auto options = getRequestOptions(request->context);
    QorGetFileStatusCall call(options);
    call.request->setEndpoint(options->getEndpoint());
    call.request->setBucket(parser.bucket);
    call.request->setPath(parser.objectKey);
    call.request->setLsExtended(request->lsExtended);
    auto status = call.execute();
    if (status->code != 0) return status;
    const auto& response = *call.response;
    info.type =
        static_cast<int32_t>(response.getIsFolder() ? FileletType::Directory : FileletType::File);
    info.size = response.getSize();
    info.mtime = response.getModifyTime();
    info.state = static_cast<int32_t>(FsState::Finalized);
    info.etag = response.getEtag();
    info.storagePolicy =
        static_cast<int32_t>(!StrUtil::isEmpty(response.getStorageClass())
                                 ? QorUtils::getStoragePolicy(response.getStorageClass())
                                 : StoragePolicy::WARM);
    info.restoreStatus = QorUtils::getRestoreStatus(response.getRestoreStatus());
    info.dcLoaded = true;
    if (!StrUtil::isEmpty(response.getVersionId())) info.versionId = response.getVersionId();
    KVLOG(99) << "Finish get qor status " << shown << " extend " << request->lsExtended << " "
              << printed(info) << " time " << watch.elapsed2();
    return status;
}

QorBackend::QorStatusPtr QorBackend::getMeta(std::shared_ptr<BeGetStatusRequest> request) {
    const std::string shown = displayUrl(request->path);
    KVLOG(99) << "Get qor metadata " << shown;
    KestrunTime watch;
    QorUrlParser parser(*request->path);
    if (!parser.ok()) return parser.status;
    InodeInfo& info = *request->info;
    if (parser.isBucketRoot()) {
        fillBucketRoot(info, request->path);
        return okStatus();
    }
    GetObjectMetaCall call(getRequestOptions(request->context));
    call.getRequest()->setBucket(parser.bucket);
    call.getRequest()->setObject(parser.objectKey);
    auto status = call.execute();
    if (status->code != 0) {
        if (status->message && status->message->find("404") != std::string::npos) {
            status->code = ErrorCode::kFileNotFound;
            status->message = std::make_shared<std::string>("File not found: " + shown);
        }
        return status;
    }
    KVLOG(99) << "Find path " << shown << " in bucket " << *parser.bucket;
    const auto& response = *call.getResponse();
    info.type = static_cast<int32_t>(FileletType::File);
    info.fileName = request->path;
    info.size = response.getSize();
    info.mtime = response.getModifyTime();
    info.state = static_cast<int32_t>(FsState::Finalized);
    info.etag = std::make_shared<std::string>(response.getEtag() ? *response.getEtag() : "");
    if (!StrUtil::isEmpty(response.getStorageClass())) {
        info.storagePolicy =
            static_cast<int32_t>(QorUtils::getStoragePolicy(response.getStorageClass()));
    }
    if (!StrUtil::isEmpty(response.getVersionId())) info.versionId = response.getVersionId();
    KVLOG(99) << "Successfully get qor metadata " << shown << " " << printed(info) << " time "
              << watch.elapsed2();
    return status;
}

QorBackend::QorStatusPtr QorBackend::list(std::shared_ptr<BeListRequest> request) {
    const std::string shown = displayUrl(request->path);
    KVLOG(99) << "List qor path " << shown << " recursive " << request->recursive << " summary "
              << request->summary;
    KestrunTime watch;
    QorUrlParser parser(*request->path);
    if (!parser.ok()) return parser.status;
    QorListPathCall call(getRequestOptions(request->context));
    call.request->setBucket(parser.bucket);
    call.request->setPath(parser.objectKey);
    call.request->setRecursive(request->recursive);
    call.request->setSummary(request->summary);
    call.request->setMaxKeys(request->maxKeys);
    if (request->marker) call.request->setMarker(request->marker);
    auto status = call.execute();
    if (status->code != 0) return status;
    for (const auto& summary : *call.response->getObjectList()) {
        InodeInfo entry;
        entry.type =
            static_cast<int32_t>(summary->isDir() ? FileletType::Directory : FileletType::File);
        entry.fileName = entryName(request->path, parser.objectKey, summary->getKey());
        entry.size = summary->getSize();
        entry.mtime = summary->getLastModified();
        entry.state = static_cast<int32_t>(FsState::Finalized);
        entry.etag = summary->getEtag();
        entry.storagePolicy =
            static_cast<int32_t>(QorUtils::getStoragePolicy(summary->getStorageClass()));
        entry.restoreStatus = QorUtils::getRestoreStatus(summary->getRestoreStatus());
        request->entries->push_back(std::move(entry));
    }
    KVLOG(99) << "Successfully list qor path " << shown << " recursive " << request->recursive
              << " summary " << request->summary << " time " << watch.elapsed2();
    return status;
}

QorBackend::QorStatusPtr QorBackend::listQorStatus(const StringPtr& path, bool recursive,
                                                   const QorOpContextPtr& context, int32_t maxKeys,
                                                   const StringPtr& marker,
                                                   std::shared_ptr<FileletStatusProtoList>& out,
                                                   ListPage* page) {
    return object_backend::listStatusPage(*this, "listQorStatus", path, recursive, context, maxKeys,
                                          marker, out, page);
}

QorBackend::QorStatusPtr QorBackend::listPath(std::shared_ptr<BeListPathRequest> request) {
    const std::string shown = displayUrl(request->path);
    KVLOG(99) << "List qor path " << shown << " recursive " << request->recursive << " only paths ";
    KestrunTime watch;
    QorUrlParser parser(*request->path);
    if (!parser.ok()) return parser.status;
    QorListPathCall call(getRequestOptions(request->context));
    call.request->setBucket(parser.bucket);
    call.request->setPath(parser.objectKey);
    call.request->setRecursive(request->recursive);
    auto status = call.execute();
    if (status->code != 0) {
        KVLOG(1) << "Failed to list path " << shown << " recursive " << request->recursive;
        return status;
    }
    for (const auto& summary : *call.response->getObjectList()) {
        KVLOG(99) << *summary->getKey() << " isDir " << summary->isDir() << " qorKey "
                  << *parser.objectKey;
        request->paths->push_back(entryName(request->path, parser.objectKey, summary->getKey()));
    }
    KVLOG(99) << "Successfully list qor path with only paths for " << shown << " recursive "
              << request->recursive << ", time " << watch.elapsed2();
    return status;
}

QorBackend::QorStatusPtr QorBackend::getContentSummary(
    std::shared_ptr<BeGetContentSummaryRequest> request) {
    return object_backend::contentSummary<QorStatus, &QorBackend::listQorStatus>(
        *this, request, 1, "QorContentSummaryTask", 11);
}

QorBackend::QorStatusPtr QorBackend::mkdir(std::shared_ptr<BeMkdirRequest> request) {
    const std::string shown = displayUrl(request->path);
    KVLOG(99) << "Create qor directory " << shown;
    KestrunTime watch;
    QorUrlParser parser(*request->path);
    if (!parser.ok()) return parser.status;
    auto options = getRequestOptions(request->context);
    QorCreateDirCall call(options);
    call.request->setEndpoint(options->getEndpoint());
    call.request->setBucket(parser.bucket);
    call.request->setPath(parser.objectKey);
    auto status = call.execute();
    if (status->code == 0) {
        KVLOG(99) << "Successfully create qor directory " << shown << " time " << watch.elapsed2();
    }
    return status;
}

QorBackend::QorStatusPtr QorBackend::remove(std::shared_ptr<BeRemoveRequest> request) {
    const std::string shown = displayUrl(request->path);
    KVLOG(99) << "Remove qor path " << shown << " recursive " << request->recursive
              << " ignoreHidden " << request->ignoreHidden;
    KestrunTime watch;
    QorUrlParser parser(*request->path);
    if (!parser.ok()) return parser.status;
    auto options = getRequestOptions(request->context);
    QorDeletePathCall call(options);
    call.request->setEndpoint(options->getEndpoint());
    call.request->setBucket(parser.bucket);
    call.request->setPath(parser.objectKey);
    call.request->setRecursive(request->recursive);
    call.request->setIgnoreHidden(request->ignoreHidden);
    call.request->setDeleteWithVersions(request->deleteWithVersions);
    auto status = call.execute();
    if (status->code != 0) {
        KVLOG(1) << "Failed to delete path " << shown;
        return status;
    }
    KVLOG(99) << "Successfully remove qor path " << shown << " recursive " << request->recursive
              << " ignoreHidden " << request->ignoreHidden << " time " << watch.elapsed2();
    return status;
}

QorBackend::QorStatusPtr QorBackend::rename(std::shared_ptr<BeRenameRequest> request) {
    const bool atomic = request->renameContext && request->renameContext->isAtomicRename();
    const std::string src = displayUrl(request->path);
    const std::string dst = displayUrl(request->dstPath);
    KVLOG(99) << "Rename qor path " << src << " to " << dst << " atomic rename " << atomic;
    // The lock is taken before anything else and held until this operation returns.
    std::shared_ptr<ClientGuardLock> lock;
    if (renameLockFactory_ && renameLockFactory_->create) {
        lock = renameLockFactory_->create(
            renameLockFactory_->runtime, std::make_shared<std::string>("RENAME_QOR"),
            request->dstPath, CACHE_MODE_NS_NAME, request->renameContext);
    }
    KestrunTime watch;
    QorUrlParser source(*request->path);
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
    call.request->setRenameLock(lock);
    call.request->setAtomic(atomic);
    call.request->setBatchSize(request->batchSize);
    call.request->setPrefixLink(request->prefixLink);
    auto status = call.execute();
    if (status->code == 0) {
        KVLOG(99) << "Successfully rename qor path " << src << " to " << dst << " time "
                  << watch.elapsed2() << ", code " << status->code << ", err msg "
                  << (status->message ? *status->message : "<null>");
    }
    return status;
}

QorBackend::QorStatusPtr QorBackend::renameFile(std::shared_ptr<BeRenameRequest> request) {
    const std::string src = displayUrl(request->path);
    const std::string dst = displayUrl(request->dstPath);
    KVLOG(99) << "Rename qor path " << src << " to " << dst;
    KestrunTime watch;
    QorUrlParser source(*request->path);
    if (!source.ok()) return source.status;
    QorUrlParser target(*request->dstPath);
    if (!target.ok()) return target.status;
    CopyObjectCall call(getRequestOptions(request->context));
    call.getRequest()->setSrcBucket(source.bucket);
    call.getRequest()->setDstBucket(target.bucket);
    call.getRequest()->setSrcObject(source.objectKey);
    call.getRequest()->setDstObject(target.objectKey);
    auto status = call.execute();
    if (status->code == 409) {
        status->code = ErrorCode::kFileExistsAsFile;
        status->message = std::make_shared<std::string>("File already exists: " + dst);
        return status;
    }
    if (status->code == 0) {
        KVLOG(99) << "Successfully rename file " << src << " to " << dst << " time "
                  << watch.elapsed2();
    }
    return status;
}
