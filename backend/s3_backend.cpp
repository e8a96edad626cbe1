// S3 backend: status, metadata, listings, content summary and namespace changes.

#include "backend/s3_backend.h"

#include <algorithm>
#include <cctype>
#include <sstream>

#include "backend/backend_url_parser.h"
#include "backend/object_backend_common.h"
#include "backend/object_input_streams.h"
#include "backend/s3_request_options_builder.h"
#include "common/error_msg.h"
#include "common/inode_info.h"
#include "common/inode_info_summary.h"
#include "common/kestrun_log_message.h"
#include "common/kestrun_time.h"
#include "common/str_util.h"
#include "s3/call/base/s3_object_calls.h"
#include "s3/call/compose/s3_list_path_call.h"
#include "s3/call/compose/s3_path_change_calls.h"
#include "s3/call/internal/s3_dir_change_calls.h"
#include "s3/call/internal/s3_file_status_call.h"
#include "s3/common/s3_utils.h"

using kestrun::protocol::type::FileletType;
using kestrun::protocol::type::FsState;
using kestrun::protocol::type::StoragePolicy;

using object_backend::entryName;
using object_backend::fillBucketRoot;
using object_backend::printed;

namespace {

std::shared_ptr<S3Status> okS3Status() { return std::make_shared<S3Status>(); }

}  // namespace

S3Backend::S3Backend(S3BackendConf conf)
    : retryCount(conf.retryCount),
      timeout(conf.timeout),
      connectionTimeout(conf.connectionTimeout),
      idleTimeout(conf.idleTimeout) {}

std::shared_ptr<S3RequestOptions> S3Backend::getRequestOptions(
    const QorOpContextPtr& context) const {
    S3OptionDefaults defaults;
    defaults.retryCount = retryCount;
    defaults.timeout = timeout;
    defaults.connectionTimeout = connectionTimeout;
    defaults.idleTimeout = idleTimeout;
    return makeS3RequestOptions(context, context ? context->getEndpoint() : nullptr, defaults);
}

HandleCtxPtr S3Backend::open(const StringPtr& path, const QorOpContextPtr& context,
                             BackendFileInputStreamPtr& stream) {
    stream = std::make_shared<S3FileInputStream>(path, context);
    return stream->init();
}

S3Backend::S3StatusPtr S3Backend::getStatus(std::shared_ptr<BeGetStatusRequest> request) {
    const std::string shown = displayUrl(request->path);
    KVLOG(99) << "Get s3 status " << shown << ", lsExtended " << request->lsExtended;
    KestrunTime watch;
    S3UrlParser parser(*request->path);
    if (!parser.ok()) return parser.status;
    InodeInfo& info = *request->info;
    if (parser.isBucketRoot()) {
        fillBucketRoot(info, std::make_shared<std::string>(*parser.objectKey));
        return okS3Status();
    }
    S3GetFileStatusInternalCall call(getRequestOptions(request->context));
    call.setBucket(parser.bucket);
    call.setPath(parser.objectKey);
    call.setLsExtended(request->lsExtended);
    auto status = call.execute();
    if (status->code != 0) return status;
    const auto& response = *call.getResponse();
    info.etag = response.getEtag();
    info.size = response.getSize();
    info.mtime = response.getModifyTime();
    info.state = static_cast<int32_t>(FsState::Finalized);
    info.storagePolicy =
        static_cast<int32_t>(!StrUtil::isEmpty(response.getStorageClass())
                                 ? S3Utils::getStoragePolicy(response.getStorageClass())
                                 : StoragePolicy::WARM);
    info.dcLoaded = true;
    if (!StrUtil::isEmpty(response.getVersionId())) info.versionId = response.getVersionId();
    info.type =
        static_cast<int32_t>(response.getIsFolder() ? FileletType::Directory : FileletType::File);
    KVLOG(99) << "Finish get s3 status " << shown << " extend " << request->lsExtended << " "
              << printed(info) << " time " << watch.elapsed2();
    return status;
}

S3Backend::S3StatusPtr S3Backend::getMeta(std::shared_ptr<BeGetStatusRequest> request) {
    const std::string shown = displayUrl(request->path);
    KVLOG(99) << "Get s3 metadata " << shown;
    KestrunTime watch;
    S3UrlParser parser(*request->path);
    if (!parser.ok()) return parser.status;
    InodeInfo& info = *request->info;
    if (parser.isBucketRoot()) {
        fillBucketRoot(info, request->path);
        return okS3Status();
    }
    S3HeadObjectCall call(getRequestOptions(request->context));
    call.request->setBucket(parser.bucket);
    call.request->setObject(parser.objectKey);
    auto status = call.execute();
    if (status->code != 0) {
        if (status->message && StrUtil::containsNoCase(*status->message, "404 not found")) {
            status->code = ErrorCode::kFileNotFound;
            status->message = std::make_shared<std::string>("File not found: " + shown);
        }
        return status;
    }
    KVLOG(99) << "Find path " << shown << " in bucket " << *parser.bucket;
    const auto& response = *call.response;
    info.etag = std::make_shared<std::string>(response.getEtag() ? *response.getEtag() : "");
    info.size = response.getSize();
    info.mtime = response.getModifyTime();
    info.type = static_cast<int32_t>(FileletType::File);
    info.state = static_cast<int32_t>(FsState::Finalized);
    info.fileName = request->path;
    if (!StrUtil::isEmpty(response.getStorageClass())) {
        info.storagePolicy =
            static_cast<int32_t>(S3Utils::getStoragePolicy(response.getStorageClass()));
    }
    KVLOG(99) << "Successfully get s3 metadata " << shown << " " << printed(info) << " time "
              << watch.elapsed2();
    return status;
}

S3Backend::S3StatusPtr S3Backend::getContentSummary(
    std::shared_ptr<BeGetContentSummaryRequest> request) {
    return object_backend::contentSummary<S3Status, &S3Backend::listS3Status>(
        *this, request, 0, "S3ContentSummaryTask", 99);
}

S3Backend::S3StatusPtr S3Backend::list(std::shared_ptr<BeListRequest> request) {
    const std::string shown = displayUrl(request->path);
    KVLOG(99) << "List s3 path " << shown << " recursive " << request->recursive << " summary "
              << request->summary;
    KestrunTime watch;
    S3UrlParser parser(*request->path);
    if (!parser.ok()) return parser.status;
    S3ListPathCall call(getRequestOptions(request->context));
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
        entry.mtime = summary->getLastModified();
        entry.size = summary->getSize();
        entry.etag = summary->getEtag();
        entry.storagePolicy =
            static_cast<int32_t>(S3Utils::getStoragePolicy(summary->getStorageClass()));
        entry.state = static_cast<int32_t>(FsState::Finalized);
        entry.type =
            static_cast<int32_t>(summary->isDir() ? FileletType::Directory : FileletType::File);
        entry.fileName = entryName(request->path, parser.objectKey, summary->getKey());
        request->entries->push_back(std::move(entry));
    }
    KVLOG(99) << "Successfully list s3 path " << shown << " recursive " << request->recursive
              << " summary " << request->summary << " time " << watch.elapsed2();
    return status;
}

S3Backend::S3StatusPtr S3Backend::listS3Status(const StringPtr& path, bool recursive,
                                               const QorOpContextPtr& context, int32_t maxKeys,
                                               const StringPtr& marker,
                                               std::shared_ptr<FileletStatusProtoList>& out,
                                               ListPage* page) {
    return object_backend::listStatusPage(*this, "listS3Status", path, recursive, context, maxKeys,
                                          marker, out, page);
}

S3Backend::S3StatusPtr S3Backend::listPath(std::shared_ptr<BeListPathRequest> request) {
    const std::string shown = displayUrl(request->path);
    KVLOG(99) << "List s3 path " << shown << " recursive " << request->recursive << " only paths ";
    KestrunTime watch;
    S3UrlParser parser(*request->path);
    if (!parser.ok()) return parser.status;
    S3ListPathCall call(getRequestOptions(request->context));
    call.request->setBucket(parser.bucket);
    call.request->setPath(parser.objectKey);
    call.request->setRecursive(request->recursive);
    auto status = call.execute();
    if (status->code != 0) {
        KVLOG(1) << "Failed to list path " << shown << " recursive " << request->recursive;
        return status;
    }
    for (const auto& summary : *call.response->getObjectList()) {
        request->paths->push_back(entryName(request->path, parser.objectKey, summary->getKey()));
    }
    KVLOG(99) << "Successfully list s3 path with only paths for " << shown << " recursive "
              << request->recursive << ", time " << watch.elapsed2();
    return status;
}

S3Backend::S3StatusPtr S3Backend::mkdir(std::shared_ptr<BeMkdirRequest> request) {
    const std::string shown = displayUrl(request->path);
    KVLOG(99) << "Create s3 directory " << shown;
    KestrunTime watch;
    S3UrlParser parser(*request->path);
    if (!parser.ok()) return parser.status;
    S3CreateDirInternalCall call(getRequestOptions(request->context));
    call.setBucket(parser.bucket);
    call.setPath(parser.objectKey);
    auto status = call.execute();
    if (status->code == 0) {
        KVLOG(99) << "Successfully create s3 directory " << shown << " time " << watch.elapsed2();
    }
    return status;
}

S3Backend::S3StatusPtr S3Backend::remove(std::shared_ptr<BeRemoveRequest> request) {
    const std::string shown = displayUrl(request->path);
    KVLOG(99) << "Remove s3 path " << shown << " recursive " << request->recursive
              << " ignoreHidden " << request->ignoreHidden;
    KestrunTime watch;
    S3UrlParser parser(*request->path);
    if (!parser.ok()) return parser.status;
    S3DeletePathCall call(getRequestOptions(request->context));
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
    KVLOG(99) << "Successfully remove s3 path " << shown << " recursive " << request->recursive
              << " ignoreHidden " << request->ignoreHidden << " time " << watch.elapsed2();
    return status;
}

S3Backend::S3StatusPtr S3Backend::rename(std::shared_ptr<BeRenameRequest> request) {
    const std::string src = displayUrl(request->path);
    const std::string dst = displayUrl(request->dstPath);
    KVLOG(99) << "Rename s3 path " << src << " to " << dst;
    KestrunTime watch;
    S3UrlParser source(*request->path);
    if (!source.ok()) return source.status;
    S3UrlParser target(*request->dstPath);
    if (!target.ok()) return target.status;
    S3RenamePathCall call(getRequestOptions(request->context));
    call.request->setSrcBucket(source.bucket);
    call.request->setSrcPath(source.objectKey);
    call.request->setDstBucket(target.bucket);
    call.request->setDstPath(target.objectKey);
    call.request->setAppendName(request->appendName);
    call.request->setIgnoreHidden(request->ignoreHidden);
    auto status = call.execute();
    if (status->code == 0) {
        KVLOG(99) << "Successfully rename s3 path " << src << " to " << dst << " time "
                  << watch.elapsed2() << ", code " << status->code << ", err msg "
                  << (status->message ? *status->message : "");
    }
    return status;
}

S3Backend::S3StatusPtr S3Backend::renameFile(std::shared_ptr<BeRenameRequest> request) {
    const std::string src = displayUrl(request->path);
    const std::string dst = displayUrl(request->dstPath);
    KVLOG(99) << "Rename s3 path " << src << " to " << dst;
    KestrunTime watch;
    S3UrlParser source(*request->path);
    if (!source.ok()) return source.status;
    S3UrlParser target(*request->dstPath);
    if (!target.ok()) return target.status;
    S3CopyObjectCall call(getRequestOptions(request->context));
    call.request->setSrcBucket(source.bucket);
    call.request->setSrcObject(source.objectKey);
    call.request->setDstBucket(target.bucket);
    call.request->setDstObject(target.objectKey);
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
