// The S3 namespace calls over the object-store calls' bodies.

#include "modes/s3/call/s3_ns_calls.h"

#include <utility>

#include "backend/backend_requests.h"
#include "backend/fs_backend.h"
#include "backend/handle_ctx.h"
#include "backend/qor_op_context.h"
#include "client/client_backend_service.h"
#include "client/client_guard_lock.h"
#include "client/client_rename_lock.h"
#include "client/libclient_main.h"
#include "client/libclient_options.h"
#include "common/error_msg.h"
#include "common/generated/nss_filelet_summary_request_proto.h"
#include "common/kestrun_log_message.h"
#include "common/str_util.h"
#include "modes/qor/call/cache/cache_call_common.h"
#include "modes/s3/call/s3_call_common.h"
#include "modes/s3/call/s3_calls.h"
#include "modes/s3/lib_s3_main.h"

namespace kestrun::modes::s3 {

namespace mq = kestrun::modes::qor;
using namespace kestrun::protocol::type;

namespace {

// The lock category of an S3 rename.
constexpr const char* kS3RenameLockCategory = "RENAME_S3";

// The store rename of an S3 call: an atomic rename holds its lock (at the namespace service or
// in the table service, by the rename context) for as long as the store renames; without the
// lock nothing is renamed and the lock's code ends the call. The lock is the one the
// object-store backend takes for its own renames (same factory, keyed by the destination URL).
std::shared_ptr<HandleCtx> lockedStoreRename(ClientCallBase& call,
                                             const std::shared_ptr<BeRenameRequest>& request) {
    // Every store rename, locked or not, goes through the cache service's file-system backend.
    auto fs = call._main->getCacheService()->getFsBackend();
    const auto& context = request->renameContext;
    // The object-store backend takes the same lock itself.
    const bool objectStore = request->path && request->path->rfind("qor://", 0) == 0;
    if (!context || !context->isAtomicRename() || objectStore) return fs->rename(request);
    auto factory = makeClientRenameLockFactory(call._main);
    // The lock is keyed by the destination path in CACHE_MODE_NS_NAME under the RENAME_S3
    // category. The rename context decides whether the namespace service or the table service
    // holds it.
    auto lock = factory->create(factory->runtime, mq::textOf(kS3RenameLockCategory),
                                request->dstPath, CACHE_MODE_NS_NAME, context);
    // A null lock and a lock that reports it was not taken both end the call without renaming.
    if (!lock || !lock->isLocked()) {
        // The lock's own code is used when it is non-zero, otherwise mq::kNoAnswerCode. For
        // example, a lock that failed with getErrorCode() == 0 ends the call with kNoAnswerCode
        // rather than 0, which would read as success.
        const int32_t code =
            lock && lock->getErrorCode() != 0 ? lock->getErrorCode() : mq::kNoAnswerCode;
        const StringPtr message = lock ? lock->getErrorMessage() : nullptr;
        KLOG(WARNING) << "Rename lock of " << StrUtil::orNull(request->dstPath)
                      << " was not taken: code " << code;
        // The lock's message is used when it is present and non-empty; a null lock or an empty
        // message falls back to the fixed text.
        return std::make_shared<HandleCtx>(code, message && !message->empty()
                                                     ? message->c_str()
                                                     : "Failed to take the rename lock");
    }
    // The lock stays held for the whole store rename. It is dropped only after rename returns, and
    // the shared pointer's destructor also drops it if rename throws.
    auto done = fs->rename(request);
    lock.reset();
    return done;
}

}  // namespace

// Unlike the file calls, both forms set a non-zero method id here. Delete, rename and truncate
// therefore carry their cache method ids whichever constructor builds them.
#define KESTRUN_S3_NS_CONSTRUCTORS(Name, Method)                                             \
    Name::Name(const std::shared_ptr<LibS3Main>& root, std::shared_ptr<ClientRequestBase> r) \
        : ClientCallBase(runtimeOf(root), std::move(r)) {                                    \
        if (Method != 0) setMethodId(Method);                                                \
    }                                                                                        \
    Name::Name(std::shared_ptr<LibclientMain> main, std::shared_ptr<ClientRequestBase> r)    \
        : ClientCallBase(std::move(main), std::move(r)) {                                    \
        if (Method != 0) setMethodId(Method);                                                \
    }

// An id of 0 leaves the request's own method id untouched.
KESTRUN_S3_NS_CONSTRUCTORS(clS3GetObjectStatusCall, 0)
KESTRUN_S3_NS_CONSTRUCTORS(clS3ListObjectCall, 0)
KESTRUN_S3_NS_CONSTRUCTORS(clS3WriteDirectoryCall, 0)
KESTRUN_S3_NS_CONSTRUCTORS(clS3DeleteObjectCall, mq::kNssCacheDelete)
KESTRUN_S3_NS_CONSTRUCTORS(clS3RenameObjectCall, mq::kNssCacheRename)
KESTRUN_S3_NS_CONSTRUCTORS(clS3TruncateObjectCall, mq::kNssCacheTruncate)
KESTRUN_S3_NS_CONSTRUCTORS(clS3GetFileChecksumCall, 0)
KESTRUN_S3_NS_CONSTRUCTORS(clS3GetFileChecksum2Call, 0)

#undef KESTRUN_S3_NS_CONSTRUCTORS

void clS3GetObjectStatusCall::execute() { mq::objectStatusBody(*this, s3ModeTraits()); }

// The list and directory-write calls run their shared bodies with the S3 traits and no extra
// rules.
void clS3ListObjectCall::execute() { mq::listObjectBody(*this, s3ModeTraits()); }

void clS3WriteDirectoryCall::execute() { mq::writeDirectoryBody(*this, s3ModeTraits()); }

void clS3DeleteObjectCall::execute() {
    // The rules start from their defaults; the two fields below are set for S3 before the shared
    // delete body reads them.
    mq::DeleteRules rules;
    rules.permitWithMetaCache = false;
    rules.dataCacheStopsOnRefusalOnly = true;
    mq::deleteBody(*this, s3ModeTraits(), rules);
}

void clS3RenameObjectCall::execute() {
    mq::RenameRules rules;
    // The shared rename body reads these rules; any service failure ends the S3 rename.
    rules.stopOnAnyServiceFailure = true;
    // Only the object store renames atomically by itself.
    rules.objectStoreTypeAllowed = false;
    // The shared body's store step calls lockedStoreRename above instead of renaming directly, so
    // an atomic rename is held under the RENAME_S3 lock.
    rules.storeRename = &lockedStoreRename;
    mq::renameBody(*this, s3ModeTraits(), rules);
}

void clS3TruncateObjectCall::execute() { mq::truncateBody(*this, s3ModeTraits()); }

void clS3GetFileChecksumCall::execute() { mq::fileChecksumBody(*this, s3ModeTraits()); }

void clS3GetFileChecksum2Call::execute() { mq::fileChecksum2Body(*this, s3ModeTraits()); }

// The list and iterate calls take only the root form here; runtimeOf throws when the root has no
// runtime, and the base keeps its own settings.
clS3ListFileletCall::clS3ListFileletCall(const std::shared_ptr<LibS3Main>& root,
                                         std::shared_ptr<ClientRequestBase> request)
    : clCacheListFileletCall(runtimeOf(root), std::move(request)) {}

clS3InitIterateListCall::clS3InitIterateListCall(const std::shared_ptr<LibS3Main>& root,
                                                 std::shared_ptr<ClientRequestBase> request)
    : clCacheInitIterateListCall(runtimeOf(root), std::move(request)) {}

clS3IterateListCall::clS3IterateListCall(const std::shared_ptr<LibS3Main>& root,
                                         std::shared_ptr<ClientRequestBase> request)
    : clCacheIterateListCall(runtimeOf(root), std::move(request)) {}

// Delegating means the content-summary method id is set whichever form builds the call.
clS3GetContentSummaryCall::clS3GetContentSummaryCall(const std::shared_ptr<LibS3Main>& root,
                                                     std::shared_ptr<ClientRequestBase> request)
    : clS3GetContentSummaryCall(runtimeOf(root), std::move(request)) {}

clS3GetContentSummaryCall::clS3GetContentSummaryCall(std::shared_ptr<LibclientMain> main,
                                                     std::shared_ptr<ClientRequestBase> request)
    : clCacheGetContentSummaryCall(std::move(main), std::move(request)) {
    setMethodId(mq::kNssCacheContentSummary);
}

void clS3GetContentSummaryCall::execute() {
    // With the S3 traits applied, an undecodable message is answered with 23007 and permission
    // goes through the S3 helper.
    mq::CacheCallChecks checks(*this);
    mq::applyMode(checks, s3ModeTraits());
    // Each check that fails returns at once, so nothing is decoded or counted after a failed
    // header check.
    if (!checks.checkHeader()) return;
    auto message = NssFileletSummaryRequestProto::fromData(prepareRequest());
    if (!checks.checkDecoded(message != nullptr, "NssFileletSummaryRequest")) return;
    const StringPtr path = message->getPath();
    // With the metadata cache on, the request is sent on as it is through executeServerMode, and
    // the backend count below never runs.
    if (getLibclientOptions()->get(&LibclientSettings::metaCacheEnable)) {
        KVLOG(99) << "Start to get content summary for " << StrUtil::orNull(path)
                  << " from meta cache";
        executeServerMode();
        return;
    }
    KVLOG(99) << "Start to get content summary for " << StrUtil::orNull(path) << " from S3 backend";
    mq::ContentSummaryMode mode;
    // The caller's path, not the backend URL that may carry the caller's keys.
    mode.permitOnUrl = false;
    // Reading the summary asks for execute access on the parent, as the other S3 reads do.
    mode.parentAccess = s3ModeTraits().readParentAccess;
    mode.traits = &s3ModeTraits();
    mode.requestLog = "clS3GetContentSummaryCall req ";
    // The count runs on the backend with these settings; the mode's log prefix labels its request
    // lines.
    countInBackend(mode);
}

clS3GetBlockLocatonsCall::clS3GetBlockLocatonsCall(const std::shared_ptr<LibS3Main>& root,
                                                   std::shared_ptr<ClientRequestBase> request)
    : clS3GetBlockLocatonsCall(runtimeOf(root), std::move(request)) {}

clS3GetBlockLocatonsCall::clS3GetBlockLocatonsCall(std::shared_ptr<LibclientMain> main,
                                                   std::shared_ptr<ClientRequestBase> request)
    : clCacheGetBlockLocatonsCall(std::move(main), std::move(request)) {
    // Both forms reach this constructor, so the method id is always set.
    setMethodId(mq::kNssCacheBlockLocations);
    // No permission question is asked for block locations. The S3 traits still supply the
    // undecodable-request code.
    askPermission = false;
    traits = &s3ModeTraits();
}

}  // namespace kestrun::modes::s3
