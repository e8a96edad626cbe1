// Create, delete, directory creation, rename and truncate of HDFS-mode paths.

#include <memory>
#include <string>

#include "backend/backend_requests.h"
#include "backend/fs_backend.h"
#include "backend/handle_ctx.h"
#include "client/client_backend_service.h"
#include "client/libclient_main.h"
#include "client/libclient_options.h"
#include "common/generated/clt_delete_request_proto.h"
#include "common/generated/clt_mkdir_request_proto.h"
#include "common/generated/clt_rename_request_proto.h"
#include "common/generated/clt_truncate_request_proto.h"
#include "common/generated/filelet_status_proto.h"
#include "common/generated/inode_status_proto.h"
#include "common/generated/nss_cache_filelet_create_request_proto.h"
#include "common/inode_info.h"
#include "common/kestrun_log_message.h"
#include "common/kestrun_url.h"
#include "common/str_util.h"
#include "modes/hdfs/call/hdfs_call_common.h"
#include "modes/hdfs/call/hdfs_calls.h"

namespace kestrun::modes::hdfs {

using namespace kestrun::modes::qor;
using namespace kestrun::protocol::type;

namespace {

// Wait of the data-cache step at the namespace service.
constexpr int64_t kDataCacheStepWaitSeconds = 5;

// The namespace service's step of a delete or truncate before the cluster is touched. With the
// metadata cache on, any failure stops the call (the service and the cluster must not drift
// apart); with the metadata cache off the permission check stands in. Then the data cache forgets
// the file: any answer but done or "not known" stops the call. False when the call was ended.
bool namespaceSteps(ClientCallBase& call, CacheCallChecks& checks, const StringPtr& path,
                    const char* label, const char* dataCacheText) {
    // shared_from_this throws std::bad_weak_ptr unless the call is owned by a std::shared_ptr.
    auto self = call.shared_from_this();
    auto service = call._main->getCacheService();
    // With the metadata cache on, the service's own answer replaces the permission check. The
    // request is forwarded under the call's method id, and any nonzero code ends the call with the
    // service's code and message.
    if (service->supportMetadataCache()) {
        auto inner = clCacheCallCommon::forwardToNss(self, call.getMethodId());
        if (codeOf(inner) != 0) {
            call.processError(inner);
            return false;
        }
    } else if (!checks.permit(self, path, kActionWriteExecute, kActionNone, label)) {
        return false;
    }
    // The data-cache step needs both the option and a configured namespace service. If either is
    // missing, the step is skipped and the cluster is touched directly.
    if (call.getLibclientOptions()->get(&LibclientSettings::dataCacheEnable) &&
        namespaceServiceConfigured(call._main)) {
        KVLOG(99) << dataCacheText << StrUtil::orNull(path);
        // The same request and method id go to the service again, this time waiting at most 5
        // seconds.
        auto inner =
            clCacheCallCommon::forwardToNss(self, call.getMethodId(), kDataCacheStepWaitSeconds);
        const int32_t code = codeOf(inner);
        // kFileNotFound lets the call go on, so a file the data cache never held does not block
        // its delete or truncate. Any other nonzero code, including a timeout's, stops the call.
        if (code != 0 && code != kFileNotFound) {
            call.processError(inner);
            return false;
        }
    }
    // True means the cluster may now be changed.
    return true;
}

}  // namespace

// Nothing is created on the cluster or at the namespace service here. The reply is only a status
// that names the path.
void clHdfsCreateCall::execute() {
    auto self = shared_from_this();
    CacheCallChecks checks(*this);
    CheckedRequest<NssCacheFileletCreateRequestProto> in;
    if (!readHdfsRequest(checks, *this, "NssCacheFileletCreateRequest", in)) return;
    if (!checks.permit(self, in.path, kActionWriteExecute, kActionNone,
                       "HdfsFileletCreateRequest")) {
        return;
    }
    // All inode fields but the file name keep the proto's defaults.
    auto inode = std::make_shared<InodeStatusProto>();
    inode->setFileName(in.path);
    auto status = std::make_shared<FileletStatusProto>();
    status->setInodeData(inode->encode());
    processReply(status->encode());
}

void clHdfsDeleteFileCall::execute() {
    CacheCallChecks checks(*this);
    CheckedRequest<CltDeleteRequestProto> in;
    if (!readHdfsRequest(checks, *this, "CltDeleteRequest", in)) return;
    // The backend request is built from the URL that readHdfsRequest mapped. A path that failed to
    // map has already ended the call.
    auto remove = std::make_shared<BeRemoveRequest>();
    remove->path = textOf(in.url->toString());
    remove->recursive = in.message->getRecursive();
    remove->ignoreHidden = in.message->getIgnoreHidden();
    remove->deleteWithVersions = in.message->getDeleteWithVersions();
    remove->context = in.context;
    // The namespace steps come first, so a failure at the service or the data cache leaves the
    // cluster untouched.
    if (!namespaceSteps(*this, checks, in.path, "deleteRequest", "Delete File ")) return;
    auto done = _main->getCacheService()->getFsBackend()->remove(remove);
    // A failing backend code ends the call with the backend's code and message.
    if (!checks.backendOk(done->code, done->message)) return;
    // A successful delete replies with no bytes.
    processReply(StringPtr());
}

void clHdfsTruncateFileCall::execute() {
    CacheCallChecks checks(*this);
    CheckedRequest<CltTruncateRequestProto> in;
    // The one HDFS call that checks the caller's header and credentials.
    checks.permissionCheck = &clHdfsCallCommon::checkPermission;
    // checkHeader, unlike the takeHeader of the other HDFS calls, ends the call when the header or
    // its credentials do not pass, before the body is decoded.
    if (!checks.checkHeader()) return;
    in.message = CltTruncateRequestProto::fromData(prepareRequest());
    if (!checks.checkDecoded(in.message != nullptr, "CltTruncateRequest")) return;
    in.path = in.message->getPath();
    const int64_t length = in.message->getLength();
    KVLOG(99) << "Truncate " << StrUtil::orNull(in.path) << " to size " << length;
    // Mapping comes after the length is logged, so even a path that fails to map leaves the
    // requested size in the log.
    in.url = checks.mapPath(in.path, in.context);
    if (!in.url) return;
    auto truncate = std::make_shared<BeTruncateRequest>();
    truncate->path = textOf(in.url->toString());
    truncate->length = length;
    // As in delete, the service and the data cache are handled before the cluster truncates.
    if (!namespaceSteps(*this, checks, in.path, "truncateRequest", "Truncate filelet ")) return;
    auto done = _main->getCacheService()->getFsBackend()->truncate(truncate);
    if (!checks.backendOk(done->code, done->message)) return;
    processReply(StringPtr());
}

void clHdfsWriteDirectoryCall::execute() {
    auto self = shared_from_this();
    CacheCallChecks checks(*this);
    CheckedRequest<CltMkdirRequestProto> in;
    if (!readHdfsRequest(checks, *this, "CltMkdirRequest", in)) return;
    if (!checks.permit(self, in.path, kActionWriteExecute, kActionNone,
                       "hdfsWriteDirectoryRequest")) {
        return;
    }
    auto service = _main->getCacheService();
    auto request = std::make_shared<BeMkdirRequest>();
    request->path = textOf(in.url->toString());
    request->context = in.context;
    // The cluster directory is made before the service hears of it, so a failed mkdir is never
    // registered.
    auto done = service->getFsBackend()->mkdir(request);
    if (!checks.backendOk(done->code, done->message)) return;
    if (service->supportMetadataCache()) {
        // Registered as what it is: a directory of no size.
        InodeInfo info;
        info.type = 0;
        info.size = 0;
        // If registration fails, the directory stays on the cluster and the call ends with the
        // service's code.
        auto registered = clHdfsCallCommon::nssFinalizeFile(self, *in.path, info);
        if (codeOf(registered) != 0) {
            processError(registered);
            return;
        }
    }
    processReply(StringPtr());
}

namespace {

// The namespace service's rename of `src` to `dst` in the caller's request form.
std::shared_ptr<ClientCallBase> renameBack(const std::shared_ptr<ClientCallBase>& call,
                                           CltRenameRequestProto& original) {
    // Source and destination are swapped, so the service renames dst back to src. The header data
    // and ignoreHidden are copied from the original request.
    auto back = std::make_shared<CltRenameRequestProto>();
    back->setRequestHeaderData(original.getRequestHeaderData());
    back->setSrcPath(original.getDstPath());
    back->setDstPath(original.getSrcPath());
    back->setIgnoreHidden(original.getIgnoreHidden());
    auto request = std::make_shared<SimpleRequest>();
    request->_request = back->encode();
    // The outer request's header object is reused as the inner request's header.
    request->_requestHeader = call->getClientRequest()->_requestHeader;
    auto inner = std::make_shared<SimpleClient2NssCall>(call->_main, request);
    inner->setMethodId(call->getMethodId());
    // runAndWait returns the inner call once it has ended; the caller reads its code.
    return clCacheCallCommon::runAndWait(inner);
}

}  // namespace

void clHdfsRenameFileCall::execute() {
    auto self = shared_from_this();
    CacheCallChecks checks(*this);
    checks.takeHeader();
    checks.permissionCheck = &clHdfsCallCommon::checkPermission;
    auto message = CltRenameRequestProto::fromData(prepareRequest());
    if (!checks.checkDecoded(message != nullptr, "CltRenameRequest")) return;
    const StringPtr src = message->getSrcPath();
    const StringPtr dst = message->getDstPath();
    std::shared_ptr<QorOpContext> context;
    // Both paths are mapped into one shared context. A path that fails to map ends the call before
    // any permission question is asked.
    auto srcUrl = checks.mapPath(src, context);
    if (!srcUrl) return;
    auto dstUrl = checks.mapPath(dst, context);
    if (!dstUrl) return;
    // Write and execute are asked on the parents of both source and destination; the first refusal
    // ends the call.
    if (!checks.permit(self, src, kActionWriteExecute, kActionNone, "hdfsRenameFileRequest") ||
        !checks.permit(self, dst, kActionWriteExecute, kActionNone, "hdfsRenameFileRequest")) {
        return;
    }
    auto service = _main->getCacheService();
    bool renamedAtService = false;
    // With the metadata cache on, the service renames first. renamedAtService records that an undo
    // is needed if the cluster then fails.
    if (service->supportMetadataCache()) {
        auto inner = clCacheCallCommon::forwardToNss(self, getMethodId());
        if (codeOf(inner) != 0) {
            processError(inner);
            return;
        }
        renamedAtService = true;
    }
    auto request = std::make_shared<BeRenameRequest>();
    request->path = textOf(srcUrl->toString());
    request->dstPath = textOf(dstUrl->toString());
    request->context = context;
    request->appendName = message->getAppendName();
    request->ignoreHidden = message->getIgnoreHidden();
    request->batchSize = message->getBatchSize();
    auto done = service->getFsBackend()->rename(request);
    // Any nonzero backend code fails the rename.
    if (done->code != 0) {
        // The namespace service renamed already: turn it back, so the two agree again.
        if (renamedAtService) {
            std::shared_ptr<ClientCallBase> back;
            try {
                back = renameBack(self, *message);
            } catch (const std::invalid_argument&) {
                // An invalid_argument from building or running the undo becomes an ended call with
                // kBadRequestCode, so the code check below treats it like any other failed undo.
                back = failedCall(_main, kBadRequestCode, "The request header names no namespace");
            }
            // A failed undo is only logged, with both the cluster's and the service's codes.
            if (codeOf(back) != 0) {
                const auto& m = back->getClientRequest()->_errorMsg;
                KLOG(ERROR) << "Rename of " << StrUtil::orNull(src) << " to "
                            << StrUtil::orNull(dst) << " failed on the cluster (code " << done->code
                            << ", " << StrUtil::orNull(done->message)
                            << ") and could not be turned back at the namespace service (code "
                            << codeOf(back) << ", " << StrUtil::orNull(m) << ")";
            }
        }
        // The caller sees the cluster's code and message whether or not the undo succeeded.
        processError(done->code, done->message);
        return;
    }
    // A successful rename replies with no bytes.
    processReply(StringPtr());
}

}  // namespace kestrun::modes::hdfs
