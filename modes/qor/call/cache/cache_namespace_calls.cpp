// Delete, content summary, block locations and checksum of object-store cache-mode paths.

#include <memory>
#include <string>

#include "backend/backend_requests.h"
#include "backend/fs_backend.h"
#include "backend/handle_ctx.h"
#include "backend/qor_op_context.h"
#include "client/client_backend_service.h"
#include "client/libclient_main.h"
#include "client/libclient_options.h"
#include "common/generated/clt_delete_request_proto.h"
#include "common/generated/clt_get_file_checksum2_reply_proto.h"
#include "common/generated/clt_get_file_checksum2_request_proto.h"
#include "common/generated/filelet_summary_list_proto.h"
#include "common/generated/filelet_summary_proto.h"
#include "common/generated/nss_filelet_summary_reply_proto.h"
#include "common/generated/nss_filelet_summary_request_proto.h"
#include "common/generated/nss_get_cache_block_locations_reply_proto.h"
#include "common/generated/nss_get_cache_block_locations_request_proto.h"
#include "common/inode_info_summary.h"
#include "common/kestrun_log_message.h"
#include "common/kestrun_url.h"
#include "common/secret_mask.h"
#include "common/str_util.h"
#include "modes/qor/call/cache/cache_call_common.h"
#include "modes/qor/call/cache/cache_calls.h"

namespace kestrun::modes::qor {

using namespace kestrun::protocol::type;

namespace {

// Wait of the data-cache delete at the namespace service.
constexpr int64_t kDataCacheDeleteWaitSeconds = 5;
// Requests at most this long are served by the slice cache without locations.
constexpr int64_t kSliceCacheThreshold = 1048576;

}  // namespace

// Cache mode deletes with the default rules: permission is asked locally only without the metadata
// cache, and the data-cache step stops on every failure except a missing file.
void clCacheDeleteObjectCall::execute() { deleteBody(*this, cacheModeTraits(), DeleteRules{}); }

// Runs in a fixed order: request check, optional permission, namespace-service forget, data-cache
// delete, then the store's remove. Each step that fails ends the call and skips the later ones, so
// the store is removed from last.
void deleteBody(ClientCallBase& call, const CallModeTraits& mode, const DeleteRules& rules) {
    auto self = call.shared_from_this();
    CacheCallChecks checks(call);
    applyMode(checks, mode);
    CheckedRequest<CltDeleteRequestProto> in;
    if (!checkRequest(checks, self, nullptr, in)) return;
    const auto& message = in.message;
    const StringPtr& path = in.path;
    auto service = call._main->getCacheService();
    const bool metaCache = service->supportMetadataCache();
    // With the metadata cache on, the local permission check runs only when
    // `rules.permitWithMetaCache` is set. Otherwise it always runs.
    if ((!metaCache || rules.permitWithMetaCache) &&
        !checks.permit(self, path, kActionWriteExecute, kActionNone, "deleteRequest")) {
        return;
    }
    auto remove = std::make_shared<BeRemoveRequest>();
    // The store is addressed by the mapped URL, not the caller's path.
    remove->path = textOf(in.url->toString());
    remove->recursive = message->getRecursive();
    remove->ignoreHidden = message->getIgnoreHidden();
    remove->deleteWithVersions = message->getDeleteWithVersions();
    remove->context = in.context;
    // The namespace service forgets the path first; any failure there, no answer included,
    // keeps the store untouched, so the service and the store do not drift apart.
    if (metaCache) {
        auto inner = clCacheCallCommon::forwardToNss(self, call.getMethodId());
        if (inner->getClientRequest()->_errorCode != 0) {
            call.processError(inner);
            return;
        }
    }
    const bool dataCache = call.getLibclientOptions()->get(&LibclientSettings::dataCacheEnable);
    // The data-cache delete is sent only when the data cache is enabled and a namespace service is
    // configured. It waits kDataCacheDeleteWaitSeconds.
    if (dataCache && namespaceServiceConfigured(call._main)) {
        KVLOG(99) << "Delete filelet " << StrUtil::orNull(path);
        auto inner =
            clCacheCallCommon::forwardToNss(self, call.getMethodId(), kDataCacheDeleteWaitSeconds);
        const int32_t code = inner->getClientRequest()->_errorCode;
        // Which answers stop the delete. With dataCacheStopsOnRefusalOnly set, only kNoPermission
        // stops it. Otherwise any nonzero code except kFileNotFound stops it; for example,
        // kFileNotFound under the default rules goes on to the store's remove.
        const bool stops = rules.dataCacheStopsOnRefusalOnly ? code == kNoPermission
                                                             : code != 0 && code != kFileNotFound;
        if (stops) {
            call.processError(inner);
            return;
        }
    }
    auto done = service->getFsBackend()->remove(remove);
    if (!checks.backendOk(done->code, done->message)) return;
    // Success answers with an empty body.
    call.processReply(StringPtr());
}

// With the metadata cache on, the summary comes from the namespace service and its reply passes
// through processReply below. Otherwise the backend client mode counts it.
void clCacheGetContentSummaryCall::execute() {
    CacheCallChecks checks(*this);
    if (!checks.checkHeader()) return;
    auto message = NssFileletSummaryRequestProto::fromData(prepareRequest());
    if (!checks.checkDecoded(message != nullptr)) return;
    const StringPtr path = message->getPath();
    if (getLibclientOptions()->get(&LibclientSettings::metaCacheEnable)) {
        KVLOG(99) << "Start to get content summary for " << StrUtil::orNull(path)
                  << " from meta cache";
        rpcCall2Nss();
        return;
    }
    KVLOG(99) << "Start to get content summary for " << StrUtil::orNull(path)
              << " from QOR backend";
    executeBackendClientMode();
}

// Counts a path's content in the store for one mode. The mode chooses between the checked and the
// unchecked header, and whether permission is asked on the mapped URL or on the caller's path.
void clCacheGetContentSummaryCall::countInBackend(const ContentSummaryMode& mode) {
    auto self = shared_from_this();
    CacheCallChecks checks(*this);
    if (mode.traits) applyMode(checks, *mode.traits);
    if (mode.checkHeader) {
        if (!checks.checkHeader()) return;
    } else {
        checks.takeHeader();
    }
    auto message = NssFileletSummaryRequestProto::fromData(prepareRequest());
    if (!checks.checkDecoded(message != nullptr)) return;
    // The request's second int attribute is used as the listing page size (maxKeys) of the count.
    const int32_t batchSize = message->getAttrInt2();
    std::shared_ptr<QorOpContext> context;
    auto url = checks.mapPath(message->getPath(), context);
    if (!url) return;
    const StringPtr urlText = textOf(url->toString());
    KVLOG(99) << mode.requestLog << maskUrlUserInfo(*urlText);
    if (!checks.permit(self, mode.permitOnUrl ? urlText : message->getPath(), mode.parentAccess,
                       kActionReadExecute, "CacheGetContentSummaryRequest")) {
        return;
    }
    // The backend fills this summary in place, and the reply is built from it afterwards.
    auto summary = std::make_shared<InodeInfoSummary>();
    auto request = std::make_shared<BeGetContentSummaryRequest>();
    request->path = urlText;
    request->maxKeys = batchSize;
    request->context = context;
    request->result = summary;
    auto done = _main->getCacheService()->getFsBackend()->getContentSummary(request);
    if (!checks.backendOk(done->code, done->message)) return;
    if (mode.finishLog) {
        KVLOG(99) << mode.finishLog << summary->fileSize.load() << " file count "
                  << summary->fileCount.load() << " dir count " << summary->dirCount.load();
    }
    // The base processReply is named explicitly so that this class's override is skipped. That
    // override expects a namespace-service reply, and this is an encoded FileletSummaryProto.
    ClientCallBase::processReply(summary->toFileletSummaryProto()->encode());
}

// Turns a namespace-service summary reply into one FileletSummaryProto. Only the first summary of
// the list is answered and any further ones are dropped. A reply with no summary list fails with
// kBadRequestCode.
void clCacheGetContentSummaryCall::processReply(StringPtr reply) {
    auto decoded = NssFileletSummaryReplyProto::fromData(reply);
    auto list = decoded ? decoded->getSummaryList() : nullptr;
    if (!list) {
        processError(kBadRequestCode, textOf("The content summary reply is missing or invalid"));
        return;
    }
    const auto& summaries = list->getSummaries();
    if (!summaries || summaries->empty()) {
        // No summary: a result without bytes, so every kind of request is completed.
        ClientCallBase::processReply(StringPtr());
    } else {
        const auto& first = summaries->front();
        auto alone = std::make_shared<FileletSummaryProto>();
        alone->setPath(first->getPath());
        alone->setLength(first->getLength());
        alone->setFileCount(first->getFileCount());
        alone->setDirectoryCount(first->getDirectoryCount());
        ClientCallBase::processReply(alone->encode());
    }
    KVLOG(99) << "Get file summary succeeded";
}

// With the data cache off, the call answers empty before any header or decode check. `checked`
// chooses between checkHeader and the unchecked takeHeader. Permission is asked only when both
// `checked` and `askPermission` hold.
void clCacheGetBlockLocatonsCall::answer(bool checked) {
    auto options = getLibclientOptions();
    if (!options->get(&LibclientSettings::dataCacheEnable)) {
        ClientCallBase::processReply(StringPtr());
        return;
    }
    auto message = NssGetCacheBlockLocationsRequestProto::fromData(prepareRequest());
    CacheCallChecks checks(*this);
    if (traits) applyMode(checks, *traits);
    if (checked) {
        if (!checks.checkHeader()) return;
    } else {
        checks.takeHeader();
    }
    if (!checks.checkDecoded(message != nullptr)) return;
    // The boundary is inclusive. A length of exactly 1048576 counts as small and, with the slice
    // cache on, gets an empty answer instead of locations.
    const bool small = message->getLength() <= kSliceCacheThreshold;
    if (options->get(&LibclientSettings::sliceCacheEnable) && small) {
        ClientCallBase::processReply(StringPtr());
        return;
    }
    // Locations tell where a file's data sits: the same read check as opening it.
    if (checked && askPermission &&
        !checks.permit(shared_from_this(), message->getPath(),
                       traits ? traits->readParentAccess : kActionNone, kActionRead,
                       "CacheGetBlockLocationsRequest")) {
        return;
    }
    // The locations come from the namespace service and arrive through processReply below.
    rpcCall2Nss();
}

void clCacheGetBlockLocatonsCall::processReply(StringPtr reply) {
    auto decoded = NssGetCacheBlockLocationsReplyProto::fromData(reply);
    if (!decoded) {
        processError(kBadRequestCode, textOf("The block locations reply is missing or invalid"));
        return;
    }
    const StringPtr& locations = decoded->getLocations();
    // An absent locations field gives an empty reply rather than an error. Only a reply that does
    // not decode fails.
    ClientCallBase::processReply(locations ? textOf(*locations) : StringPtr());
    KVLOG(99) << successLog;
}

void clCacheGetFileChecksum2Call::execute() { fileChecksum2Body(*this, cacheModeTraits()); }

// checkRequest maps the path and asks read permission through `access` before the store is asked.
void fileChecksum2Body(ClientCallBase& call, const CallModeTraits& mode) {
    CacheCallChecks checks(call);
    applyMode(checks, mode);
    CheckedRequest<CltGetFileChecksum2RequestProto> in;
    // Reading an object's checksum is reading the object.
    const CallAccess access{mode.readParentAccess, kActionRead, "CacheGetFileChecksum2Request"};
    if (!checkRequest(checks, call.shared_from_this(), &access, in)) return;
    // The checksum starts as an empty text that the backend fills through the pointer. A null
    // result is answered as an empty checksum.
    auto checksum = textOf("");
    auto request = std::make_shared<BeChecksumRequest>();
    request->path = textOf(in.url->toString());
    request->checksum = &checksum;
    request->context = in.context;
    auto done = call._main->getCacheService()->getFsBackend()->getFileChecksum2(request);
    if (!checks.backendOk(done->code, done->message)) return;
    auto reply = std::make_shared<CltGetFileChecksum2ReplyProto>();
    reply->setChecksum(textOf(checksum ? *checksum : std::string()));
    // The base processReply is named explicitly, so the reply goes out as the encoded
    // CltGetFileChecksum2ReplyProto.
    call.ClientCallBase::processReply(reply->encode());
}

}  // namespace kestrun::modes::qor
