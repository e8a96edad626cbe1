// The namespace-service forwards, the metadata diff and sync, the caching call and the atomic
// cache of the object-store cache mode.

#include "modes/qor/call/cache/cache_admin_calls.h"

#include <utility>

#include "backend/handle_ctx.h"
#include "client/cache_connector.h"
#include "client/libclient_main.h"
#include "client/libclient_options.h"
#include "client/namespace_connector.h"
#include "client/namespace_manager.h"
#include "common/error_msg.h"
#include "common/generated/clt_atomic_cache_request_proto.h"
#include "common/generated/nss_check_progress_reply_proto.h"
#include "common/generated/nss_check_progress_request_proto.h"
#include "common/generated/nss_filelet_archive_request_proto.h"
#include "common/generated/nss_filelet_diff_request_proto.h"
#include "common/generated/nss_filelet_sync_request_proto.h"
#include "common/generated/nss_filelet_unarchive_request_proto.h"
#include "common/generated/nss_filelet_uncache_request_proto.h"
#include "common/generated/request_header_proto.h"
#include "common/kestrun_log_message.h"
#include "modes/qor/call/cache/cache_call_common.h"
#include "modes/qor/call/cache/cache_filelet_run.h"
#include "modes/qor/lib_qor_main.h"

namespace kestrun::modes::qor {

using namespace kestrun::protocol::type;

namespace {

// Runs the cache-mode calls declared in the header. The forward calls decode their prepared bytes,
// may check the header, and then send the bytes to the namespace service. The metadata diff also
// asks for the caller's permission on the path before it sends. The metadata sync checks
// permission, then either forwards or runs the sync through the cache connector of the header's
// namespace. The atomic cache is gated on the meta-cache option and runs through the call's own
// namespace connector. Every early `return` follows a `processError`, so no later step runs for a
// call that has already ended.
constexpr int16_t kActionWrite = 2;
// One text serves as both the warning logged and the error message the caller receives.
constexpr const char* kNoCacheConnector = "Cache connector is not initialized for this namespace";

// Callers in `execute` pass their `undecodableCode`; `processReply` of the progress call relies on
// the default code.
void endCorrupted(ClientCallBase& call, int32_t code = ErrorCode::kFlatbufferCorrupted) {
    call.processError(code, textOf(errorMsgOf(code)));
}

// Ends `call` with a connector result: no reply bytes on success, else its code and message. A
// connector that handed back nothing has failed.
void endWith(ClientCallBase& call, const std::shared_ptr<HandleCtx>& result) {
    if (!result) {
        call.processError(-1, textOf("The cache connector returned no result"));
    } else if (result->code != 0) {
        // A result with no message still ends with a text, which is empty, so `processError`
        // always receives a string.
        call.processError(result->code, result->message ? result->message : textOf(""));
    } else {
        // A zero code ends the call with no reply bytes, even if the result carries a message.
        call.processReply(nullptr);
    }
}

// The permission of the calling request's user on `path`; false when refused (the call is then
// ended with the permission call's code and message).
bool permitted(PermissionCheckFn check, const std::shared_ptr<ClientCallBase>& call,
               const StringPtr& path, int16_t parentAccess, int16_t access, const char* operation) {
    // The flag is always false here, and the operation name is copied into a fresh string for the
    // check.
    auto permission = check(call, path, false, parentAccess, access, textOf(operation));
    // Any nonzero code counts as a refusal, including the finished failure calls the helper
    // returns when the header is missing or the service does not answer in time.
    if (permission->getClientRequest()->_errorCode != 0) {
        // Passing the permission call hands its code and message on unchanged as this call's
        // error.
        call->processError(permission);
        return false;
    }
    return true;
}

}  // namespace

std::shared_ptr<LibclientMain> runtimeOf(const std::shared_ptr<LibQorMain>& root) {
    // With a null root, every call built through the root constructors gets a null `_main`.
    return root ? root->getLibclientMain() : nullptr;
}

void CacheForwardCall::execute() {
    // `decodes` is chosen by each subclass, so the same `execute` serves archive, unarchive,
    // uncache and progress.
    if (!decodes(prepareRequest())) {
        endCorrupted(*this, undecodableCode);
        return;
    }
    // `checkHeader` has already ended the call with the precise credential error when it returns
    // false.
    if (checkHeader && !CacheCallChecks(*this).checkHeader()) return;
    rpcCall2Nss();
}

bool clCacheArchiveFileletCall::decodes(const StringPtr& data) const {
    return NssFileletArchiveRequestProto::fromData(data) != nullptr;
}

bool clCacheUnarchiveFileletCall::decodes(const StringPtr& data) const {
    return NssFileletUnarchiveRequestProto::fromData(data) != nullptr;
}

bool clCacheUncacheFileletCall::decodes(const StringPtr& data) const {
    return NssFileletUncacheRequestProto::fromData(data) != nullptr;
}

bool clCacheCheckProgressCall::decodes(const StringPtr& data) const {
    return NssCheckProgressRequestProto::fromData(data) != nullptr;
}

// The service reply is decoded here, and only its progress text is passed on to the caller instead
// of the raw bytes.
void clCacheCheckProgressCall::processReply(StringPtr reply) {
    auto decoded = NssCheckProgressReplyProto::fromData(reply);
    if (!decoded) {
        endCorrupted(*this);
        return;
    }
    const StringPtr& progress = decoded->getProgress();
    // The progress text is copied into a fresh string; a reply without progress text ends with a
    // null reply, not an error.
    ClientCallBase::processReply(progress ? textOf(*progress) : nullptr);
    KVLOG(99) << "Cache check progress succeeded";
}

clCacheMetaDiffCall::clCacheMetaDiffCall(std::shared_ptr<LibclientMain> main,
                                         std::shared_ptr<ClientRequestBase> request)
    : ClientCallBase(std::move(main), std::move(request)) {
    // The method id is set at construction, so `rpcCall2Nss` in `execute` already targets it.
    setMethodId(kNssBlockDiffFilelet);
}

// Steps run in the order decode, optional header check, permission, send; each failure ends the
// call and stops the rest.
void clCacheMetaDiffCall::execute() {
    auto message = NssFileletDiffRequestProto::fromData(prepareRequest());
    if (!message) {
        endCorrupted(*this, undecodableCode);
        return;
    }
    if (checkHeader && !CacheCallChecks(*this).checkHeader()) return;
    // `shared_from_this` requires that the call is already owned by a `shared_ptr`.
    auto self = shared_from_this();
    if (!permitted(permissionCheck, self, message->getPath(), access.parent, access.path,
                   access.operation)) {
        return;
    }
    rpcCall2Nss();
}

clCacheMetaSyncCall::clCacheMetaSyncCall(std::shared_ptr<LibclientMain> main,
                                         std::shared_ptr<ClientRequestBase> request)
    : ClientCallBase(std::move(main), std::move(request)) {
    setMethodId(kNssBlockSyncFilelet);
}

void clCacheMetaSyncCall::execute() {
    auto message = NssFileletSyncRequestProto::fromData(prepareRequest());
    if (!message) {
        endCorrupted(*this, undecodableCode);
        return;
    }
    // The path is kept before the permission check, so the path that was checked is the same one
    // the sync receives.
    const StringPtr path = message->getPath();
    auto self = shared_from_this();
    // The caller must be allowed to execute on the parent and write on the path.
    if (!permitted(permissionCheck, self, path, kActionExecute, kActionWrite, operation)) {
        return;
    }

    auto header = message->getRequestHeader();
    // This header is the one decoded from the sync message, not the request's `_requestHeader`
    // that `CacheCallChecks` reads.
    if (!header) {
        processError(kNoRequestHeader, textOf("Client RequestHeader is null"));
        return;
    }
    const bool syncFlag = message->getAttrFlag2();
    const bool progressable = message->getProgressable();
    // Each missing link in the manager, connector, cache chain yields a null cache; the caller
    // learns of it only if the connector path is taken.
    auto manager = _main ? _main->getNamespaceManager() : nullptr;
    auto connector =
        manager ? manager->getNamespaceConnector(header->getNsName(), nullptr) : nullptr;
    auto cache = connector ? connector->getCacheConnector() : nullptr;

    // When this flag is false, non-progressable requests also need a cache connector and never
    // reach the forward below.
    if (forwardsUnprogressable) {
        KLOG(INFO) << "receive progressbale " << (progressable ? 1 : 0);
        if (!progressable) {
            // The forward needs no cache connector.
            rpcCall2Nss();
            return;
        }
        KLOG(INFO) << "call progressable metaSync Method now";
    }
    if (!cache) {
        KLOG(WARNING) << kNoCacheConnector;
        processError(kNoAnswerCode, textOf(kNoCacheConnector));
        return;
    }
    // `metaSync` returns its result directly, so the call ends before `execute` returns.
    endWith(*this, cache->metaSync(path, syncFlag, header));
}

clCacheCacheFileletCall::clCacheCacheFileletCall(std::shared_ptr<LibclientMain> main,
                                                 std::shared_ptr<ClientRequestBase> request)
    : ClientCallBase(std::move(main), std::move(request)) {
    setMethodId(kNssCacheCacheFilelet);
}

void clCacheCacheFileletCall::execute() { runCacheFileletCall(shared_from_this()); }

void clCacheAtomicCacheCall::execute() {
    auto options = getLibclientOptions();
    // Missing options count as a disabled meta cache.
    const bool metaCache = options && options->get(&LibclientSettings::metaCacheEnable);
    // The gate comes before decoding, so an undecodable request is refused as a bad request while
    // the meta cache is off.
    if (!metaCache) {
        KLOG(WARNING) << "Failed to do atomic cache as meta cache is not enabled";
        processError(kBadRequestCode, textOf(refusalText));
        return;
    }
    auto message = CltAtomicCacheRequestProto::fromData(prepareRequest());
    if (!message) {
        endCorrupted(*this, undecodableCode);
        return;
    }
    // With `requireHeader` false (the default), a message without a header still reaches the
    // connector.
    if (requireHeader && !message->getRequestHeader()) {
        processError(kNoRequestHeader, textOf("Client RequestHeader is null"));
        return;
    }
    // Unlike the sync, this uses the call's own `_nsConnector` instead of looking one up by the
    // header's namespace name.
    auto cache = _nsConnector ? _nsConnector->getCacheConnector() : nullptr;
    if (!cache) {
        KLOG(WARNING) << kNoCacheConnector;
        processError(kNoAnswerCode, textOf(kNoCacheConnector));
        return;
    }
    endWith(*this, cache->atomicCache(message));
}

}  // namespace kestrun::modes::qor
