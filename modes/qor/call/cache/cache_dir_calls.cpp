// Directory archive, unarchive and restore: the storage class of every object below a directory,
// changed through the storage backend.

#include <type_traits>
#include <utility>

#include "backend/backend_requests.h"
#include "backend/fs_backend.h"
#include "backend/handle_ctx.h"
#include "backend/qor_op_context.h"
#include "client/client_backend_service.h"
#include "client/libclient_main.h"
#include "common/generated/clt_archive_dir_reply_proto.h"
#include "common/generated/clt_archive_dir_request_proto.h"
#include "common/generated/clt_restore_dir_reply_proto.h"
#include "common/generated/clt_restore_dir_request_proto.h"
#include "common/generated/clt_unarchive_dir_reply_proto.h"
#include "common/generated/clt_unarchive_dir_request_proto.h"
#include "common/kestrun_url.h"
#include "modes/qor/call/cache/cache_admin_calls.h"
#include "modes/qor/call/cache/cache_call_common.h"
#include "qor/qor_utils.h"

namespace kestrun::modes::qor {

using namespace kestrun::protocol::type;

namespace {

// What differs between the three directory calls.
struct ArchiveDirKind {
    using Request = CltArchiveDirRequestProto;
    using Reply = CltArchiveDirReplyProto;
    using BeRequest = BeArchiveDirRequest;
    // Passed to permit as the operation name for the access check.
    static constexpr const char* kOperation = "cacheArchiveDirectoryRequest";
    // Dispatches to the backend method that matches this kind.
    static HandleCtxPtr run(FsBackend& fs, std::shared_ptr<BeRequest> r) {
        return fs.archiveDir(r);
    }
    // Puts the paths the backend changed into this kind's own reply field.
    static void setDone(Reply& reply, const StringPtrListPtr& list) {
        reply.setArchiveResultList(list);
    }
};

// Same shape as ArchiveDirKind, for the unarchive backend call and reply.
struct UnarchiveDirKind {
    using Request = CltUnarchiveDirRequestProto;
    using Reply = CltUnarchiveDirReplyProto;
    using BeRequest = BeUnarchiveDirRequest;
    static constexpr const char* kOperation = "cacheUnarchiveDirectoryRequest";
    static HandleCtxPtr run(FsBackend& fs, std::shared_ptr<BeRequest> r) {
        return fs.unarchiveDir(r);
    }
    static void setDone(Reply& reply, const StringPtrListPtr& list) {
        reply.setUnarchiveResultList(list);
    }
};

// Same shape again, but kChangesPolicy excludes it, so it sets no storage class and records no
// policy.
struct RestoreDirKind {
    using Request = CltRestoreDirRequestProto;
    using Reply = CltRestoreDirReplyProto;
    using BeRequest = BeRestoreDirRequest;
    static constexpr const char* kOperation = "cacheRestoreDirectoryRequest";
    static HandleCtxPtr run(FsBackend& fs, std::shared_ptr<BeRequest> r) {
        return fs.restoreDir(r);
    }
    static void setDone(Reply& reply, const StringPtrListPtr& list) {
        reply.setRestoreResultList(list);
    }
};

// Only archive and unarchive carry a storage policy.
template <typename Kind>
constexpr bool kChangesPolicy = !std::is_same_v<Kind, RestoreDirKind>;

// The checks, the backend operation and the reply of one directory call. A request that does not
// decode goes through the header checks and ends at the path mapping, for it names no path.
template <typename Kind>
void runDirCall(ClientCallBase& call, const CallModeTraits& mode) {
    // Taken up front because permit and nssSetStoragePolicy both need an owning pointer to the
    // call.
    auto self = call.shared_from_this();
    auto message = Kind::Request::fromData(call.prepareRequest());
    CacheCallChecks checks(call);
    // The checks are configured for the mode before any of them runs.
    applyMode(checks, mode);
    if (!checks.checkHeader()) return;
    const StringPtr path = message ? message->getPath() : nullptr;
    std::shared_ptr<QorOpContext> context;
    // mapPath also fills context, which is handed on to the backend request.
    auto url = checks.mapPath(path, context);
    if (!url) return;
    // The store is changed for the caller only with write access to the directory.
    if (!checks.permit(self, path, kActionWriteExecute, kActionNone, Kind::kOperation)) return;

    // A missing service and a missing backend both end in the same kNoAnswerCode error.
    auto service = call._main ? call._main->getCacheService() : nullptr;
    auto fs = service ? service->getFsBackend() : nullptr;
    if (!fs) {
        call.processError(kNoAnswerCode, textOf("The storage backend is not initialized"));
        return;
    }
    // The backend receives the addresses of these locals. They are filled during Kind::run and
    // read right after it, so they must stay alive until then.
    StringPtrListPtr done = std::make_shared<StringPtrList>();
    StringPtrListPtr skipped = std::make_shared<StringPtrList>();
    auto request = std::make_shared<typename Kind::BeRequest>();
    // The backend works on the mapped URL's text, not on the client's path.
    request->path = textOf(url->toString());
    // For restore, the policy stays UNKNOWN and is never sent or recorded.
    StoragePolicy policy = StoragePolicy::UNKNOWN;
    if constexpr (kChangesPolicy<Kind>) {
        // The client's storage policy is converted to the backend's storage class.
        policy = message->getStoragePolicy();
        request->storageClass = QorUtils::fromStoragePolicy(policy);
    }
    request->donePaths = &done;
    request->skippedPaths = &skipped;
    request->context = context;
    auto result = Kind::run(*fs, request);
    // A null result is reported as code -1 with empty text. A nonzero code passes the backend's
    // code and message through.
    if (!result || result->code != 0) {
        call.processError(result ? result->code : -1,
                          result && result->message ? result->message : textOf(""));
        return;
    }

    // The reply is encoded before the policy is recorded, but it is sent only after recording
    // succeeds.
    typename Kind::Reply reply;
    Kind::setDone(reply, done);
    reply.setSkipResultList(skipped);
    const StringPtr bytes = reply.encode();
    // Only archive and unarchive, and only with the metadata cache on, record the new policy. It
    // is recorded under the client's path, not the mapped URL.
    if (kChangesPolicy<Kind> && service->supportMetadataCache()) {
        auto recorded = clCacheCallCommon::nssSetStoragePolicy(self, *path, policy, true);
        // A recording failure replaces the reply with the nested call's error, even though the
        // store has already been changed.
        if (recorded->getClientRequest()->_errorCode != 0) {
            call.processError(recorded);
            return;
        }
    }
    call.processReply(bytes);
}

}  // namespace

// The three entry points take a mode, so the same body can run under traits other than
// cacheModeTraits.
void archiveDirBody(ClientCallBase& call, const CallModeTraits& mode) {
    runDirCall<ArchiveDirKind>(call, mode);
}
void unarchiveDirBody(ClientCallBase& call, const CallModeTraits& mode) {
    runDirCall<UnarchiveDirKind>(call, mode);
}
void restoreDirBody(ClientCallBase& call, const CallModeTraits& mode) {
    runDirCall<RestoreDirKind>(call, mode);
}

// The cache-mode calls run the shared bodies with cacheModeTraits.
void clCacheArchiveDirCall::execute() { archiveDirBody(*this, cacheModeTraits()); }
void clCacheUnarchiveDirCall::execute() { unarchiveDirBody(*this, cacheModeTraits()); }
void clCacheRestoreDirCall::execute() { restoreDirBody(*this, cacheModeTraits()); }

}  // namespace kestrun::modes::qor
