// Status and listing of HDFS-mode paths.

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "backend/backend_requests.h"
#include "backend/fs_backend.h"
#include "backend/handle_ctx.h"
#include "client/client_backend_service.h"
#include "client/libclient_main.h"
#include "client/namespace_manager.h"
#include "common/generated/clt_list_request_proto.h"
#include "common/generated/clt_status_request_proto.h"
#include "common/generated/filelet_status_list_proto.h"
#include "common/generated/filelet_status_proto.h"
#include "common/generated/nss_filelet_list_request_proto.h"
#include "common/generated/nss_filelet_status_reply_proto.h"
#include "common/generated/request_header_proto.h"
#include "common/inode_info.h"
#include "common/kestrun_log_message.h"
#include "common/kestrun_url.h"
#include "common/str_util.h"
#include "modes/hdfs/call/hdfs_call_common.h"
#include "modes/hdfs/call/hdfs_calls.h"
#include "modes/hdfs/lib_hdfs_main.h"

namespace kestrun::modes::hdfs {

using namespace kestrun::modes::qor;
using namespace kestrun::protocol::type;

namespace {

// Entries asked of the backend per listing page (object-store URLs only).
constexpr int32_t kHdfsListPageKeys = 1000;

}  // namespace

// Asks the namespace service first when the metadata cache is on: a refusal ends the call, and a
// decodable success is returned as its status bytes. A reply that does not decode, or any other
// failure, falls through to an execute-permission check and one full status question to the
// cluster.
void clHdfsGetFileStatusCall::execute() {
    auto self = shared_from_this();
    CacheCallChecks checks(*this);
    CheckedRequest<CltStatusRequestProto> in;
    if (!readHdfsRequest(checks, *this, "CltStatusRequest", in)) return;
    const StringPtr& path = in.path;
    // Kept on the call; in this method it reaches the backend only when the metadata cache is off.
    lsExtended = in.message->getLsExtended();
    auto service = _main->getCacheService();
    const bool metaCache = service->supportMetadataCache();

    if (metaCache) {
        auto inner = clHdfsCallCommon::getNssStatus(self);
        const int32_t code = codeOf(inner);
        if (code == kNoPermission) {
            processError(inner);
            return;
        }
        if (code == 0) {
            auto reply = NssFileletStatusReplyProto::fromData(inner->getClientRequest()->_data);
            if (reply) {
                KVLOG(99) << "Successfully get hdfs status " << StrUtil::orNull(path);
                processReply(reply->getStatusData());
                return;
            }
        }
    }

    // The cluster answers only a user the permission check admits, also when the metadata
    // cache could not answer.
    if (!checks.permit(self, path, kActionExecute, kActionNone, "hdfsGetFileStatusRequest")) {
        return;
    }
    InodeInfo info;
    auto request = std::make_shared<BeGetStatusRequest>();
    request->path = textOf(in.url->toString());
    request->info = &info;
    request->context = in.context;
    // With the metadata cache on, the fallback question never asks for extended status.
    request->lsExtended = metaCache ? false : lsExtended;
    // metaOnly is 0 here, where the open call asks with 1.
    request->metaOnly = 0;
    auto done = service->getFsBackend()->getStatus(request);
    if (!checks.backendOk(done->code, done->message)) return;
    // The backend's request id is recorded on the client request before the reply goes out.
    getClientRequest()->setBackendRequestId(done->requestId);
    // The reply names the path as the caller gave it, not the backend URL.
    info.fileName = path;
    KVLOG(99) << "Successfully get hdfs status " << StrUtil::orNull(path);
    processReply(info.encodeForRpc());
}

// With the metadata cache on, builds a namespace list request from the client's header bytes, path
// and recursive flag, and runs clCacheListFileletCall to completion. A refusal ends the call, and
// a success returns the service's bytes unchanged. Every other outcome falls back to the cluster
// listing, which needs read and execute permission.
void clHdfsListFileCall::execute() {
    auto self = shared_from_this();
    CacheCallChecks checks(*this);
    CheckedRequest<CltListRequestProto> in;
    if (!readHdfsRequest(checks, *this, "CltListRequest", in, false)) return;
    const auto& message = in.message;
    const StringPtr& path = in.path;
    const bool recursive = message->getRecursive();
    auto service = _main->getCacheService();

    if (service->supportMetadataCache()) {
        auto list = std::make_shared<NssFileletListRequestProto>();
        list->setRequestHeaderData(message->getRequestHeaderData());
        list->setPath(path);
        list->setRecursive(recursive);
        auto header = message->getRequestHeader();
        // A missing header ends the call here rather than falling back to the cluster.
        if (!header) {
            processError(kNoRequestHeader, textOf("Client RequestHeader is null"));
            return;
        }
        auto request = std::make_shared<SimpleRequest>();
        request->_request = list->encode();
        request->_requestHeader = header;
        std::shared_ptr<ClientCallBase> done;
        try {
            auto inner =
                std::make_shared<clCacheListFileletCall>(root->getLibclientMain(), request);
            inner->setMethodId(kNssCacheListFilelet);
            done = clCacheCallCommon::runAndWait(inner);
        } catch (const std::invalid_argument&) {
            done = failedCall(_main, kBadRequestCode, "The request header names no namespace");
        }
        const int32_t code = codeOf(done);
        if (code == kNoPermission) {
            processError(done);
            return;
        }
        // clCacheListFileletCall turns a reply that does not decode into an error, which falls
        // back to the cluster like every other failure.
        if (code == 0) {
            processReply(done->getClientRequest()->_data);
            return;
        }
    }

    if (!checks.permit(self, path, kActionNone, kActionReadExecute, "hdfsListFileRequest")) {
        return;
    }
    StringPtr listing;
    auto done = listHdfsStatus(path, recursive, listing);
    if (!checks.backendOk(done->code, done->message)) return;
    processReply(listing);
}

// Maps the path to a backend URL through the namespace manager, lists it in one backend call and
// re-encodes the entries as a FileletStatusListProto in `listing`. A missing manager, a null path
// or an unmapped path yields a kUrlError handle, and a failed listing returns the backend's
// handle; in both cases `listing` is left untouched.
std::shared_ptr<HandleCtx> clHdfsListFileCall::listHdfsStatus(const StringPtr& path, bool recursive,
                                                              StringPtr& listing) {
    std::shared_ptr<QorOpContext> context;
    auto manager = _main->getNamespaceManager();
    auto url = manager && path
                   ? manager->formatCacheModeUrl(path, getClientRequest()->_requestHeader, context)
                   : nullptr;
    if (!url) return std::make_shared<HandleCtx>(kUrlError, "Url error for the path");
    const std::string urlText = url->toString();
    std::vector<InodeInfo> entries;
    auto request = std::make_shared<BeListRequest>();
    request->path = textOf(urlText);
    request->recursive = recursive;
    request->summary = false;
    request->maxKeys = kHdfsListPageKeys;
    request->entries = &entries;
    auto done = _main->getCacheService()->getFsBackend()->list(request);
    if (done->code != 0) return done;

    // path is non-null here, since a null path leaves url null and returns above.
    const std::string requestPath = *path;
    auto files = std::make_shared<std::vector<FileletStatusProtoPtr>>();
    files->reserve(entries.size());
    for (auto& entry : entries) {
        // An entry without a name is treated as the empty path.
        const std::string listedPath = entry.fileName ? *entry.fileName : std::string();
        // Each name comes back in the URL's form; rebaseListedPath turns it into the request
        // path's form. Entries it cannot place under the listed directory are dropped with a
        // warning rather than failing the listing.
        auto rebased = rebaseListedPath(requestPath, urlText, listedPath);
        if (!rebased) {
            KLOG(WARNING) << "Skip listed entry outside the listed directory " << requestPath;
            continue;
        }
        // The name is replaced only when rebasing changed it.
        if (*rebased != listedPath) entry.fileName = textOf(*rebased);
        files->push_back(entry.toFileletStatusProto());
    }
    auto list = std::make_shared<FileletStatusListProto>();
    list->setFiles(files);
    listing = list->encode();
    return done;
}

}  // namespace kestrun::modes::hdfs
