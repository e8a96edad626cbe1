// The open-for-read calls of the mount front end and of the Java binding.

#include <memory>
#include <string>

#include "backend/backend_requests.h"
#include "backend/fs_backend.h"
#include "backend/handle_ctx.h"
#include "backend/qor_op_context.h"
#include "client/client_backend_service.h"
#include "client/libclient_main.h"
#include "client/namespace_connector.h"
#include "client/namespace_manager.h"
#include "common/generated/nss_cache_filelet_open_reply_proto.h"
#include "common/generated/nss_cache_filelet_open_request_proto.h"
#include "common/generated/request_header_proto.h"
#include "common/inode_info.h"
#include "common/kestrun_log_message.h"
#include "common/kestrun_time.h"
#include "common/kestrun_url.h"
#include "modes/qor/call/cache/cache_call_common.h"
#include "modes/qor/call/cache/cache_calls.h"

namespace kestrun::modes::qor {

using kestrun::protocol::type::NssCacheFileletOpenReplyProto;
using kestrun::protocol::type::NssCacheFileletOpenRequestProto;

// Gives the opened file its cache file id. On a missing header, this step ends the call with
// kBadRequestCode and returns false. Otherwise it returns whatever assignCacheFileId returns.
bool openDataCacheStep(ClientCallBase& call, NssCacheFileletOpenRequestProto& message,
                       const std::shared_ptr<InodeInfo>& info, const StringPtr& path) {
    auto header = message.getRequestHeader();
    if (!header) {
        call.processError(kBadRequestCode,
                          textOf("The NssCacheFileletOpenRequest carries no readable header"));
        return false;
    }
    return assignCacheFileId(call, info, path, header);
}

// Has two paths. With the metadata cache, the namespace service's file status is answered as it
// came, and no local permission or store query is made. Without it, read permission is asked, the
// store's status is fetched, a cache file id is added when the data cache is on, and the encoded
// status is answered.
void openObjectBody(ClientCallBase& call, const CallModeTraits& mode, bool logMetaCacheAnswer) {
    auto self = call.shared_from_this();
    CacheCallChecks checks(call);
    applyMode(checks, mode);
    CheckedRequest<NssCacheFileletOpenRequestProto> in;
    if (!checkRequest(checks, self, nullptr, in)) return;
    const StringPtr& path = in.path;
    const std::string urlText = in.url->toString();
    auto service = call._main->getCacheService();

    if (service->supportMetadataCache()) {
        // The timer starts before the forward, so the logged duration covers the whole
        // namespace-service round trip.
        KestrunTime watch;
        auto inner = clCacheCallCommon::forwardToNss(self, call.getMethodId());
        const auto& result = inner->getClientRequest();
        if (result->_errorCode != 0) {
            call.processError(inner);
            return;
        }
        if (logMetaCacheAnswer) {
            KLOG(INFO) << "Successfully get status from meta cache for path "
                       << (path ? *path : std::string("<null>")) << ", dur " << watch.elapsed2();
        }
        auto reply = NssCacheFileletOpenReplyProto::fromData(result->_data);
        const StringPtr status = reply ? reply->getStatusData() : nullptr;
        // An empty status is treated the same as a missing one, because the caller needs a status
        // to open the file.
        if (!status || status->empty()) {
            call.processError(kBadRequestCode, textOf("The namespace service sent no file status"));
            return;
        }
        call.processReply(status);
        return;
    }

    const bool dataCache = service->supportCache();
    if (!checks.permit(self, path, mode.readParentAccess, kActionRead, "cacheOpenObjectRequest")) {
        return;
    }
    auto info = std::make_shared<InodeInfo>();
    auto status = std::make_shared<BeGetStatusRequest>();
    status->path = textOf(urlText);
    status->info = info.get();
    status->context = in.context;
    status->lsExtended = false;
    // These settings ask the store for a plain status of the object.
    status->metaOnly = 0;
    auto done = service->getFsBackend()->getStatus(status);
    // The store's id of the status request goes with the answer, failed or not.
    call.getClientRequest()->setBackendRequestId(done->requestId);
    if (!checks.backendOk(done->code, done->message)) return;

    if (dataCache && !openDataCacheStep(call, *in.message, info, path)) return;
    // The answer names the file by the caller's path, not by the store URL that was queried.
    info->fileName = path;
    call.processReply(info->encodeForRpc());
}

// The mount front end skips the meta-cache timing log line; the Java binding writes it.
void clCacheOpenObjectCall4Fuse::execute() { openObjectBody(*this, cacheModeTraits(), false); }

void clCacheOpenObjectCall::execute() { openObjectBody(*this, cacheModeTraits(), true); }

}  // namespace kestrun::modes::qor
