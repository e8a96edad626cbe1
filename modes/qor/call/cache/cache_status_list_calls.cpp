// Status, checksum and listing of object-store cache-mode paths, and the namespace service's
// filelet and iterated listings.

#include <memory>
#include <string>
#include <vector>

#include "backend/backend_requests.h"
#include "backend/fs_backend.h"
#include "backend/handle_ctx.h"
#include "backend/qor_op_context.h"
#include "client/client_backend_service.h"
#include "client/libclient_main.h"
#include "client/status_list_request.h"
#include "common/generated/clt_get_file_checksum_reply_proto.h"
#include "common/generated/clt_get_file_checksum_request_proto.h"
#include "common/generated/clt_list_request_proto.h"
#include "common/generated/clt_status_request_proto.h"
#include "common/generated/filelet_status_list_proto.h"
#include "common/generated/filelet_status_proto.h"
#include "common/generated/nss_filelet_list_reply_proto.h"
#include "common/generated/nss_filelet_list_request_proto.h"
#include "common/generated/nss_filelet_status_reply_proto.h"
#include "common/generated/nss_init_iterate_list_reply_proto.h"
#include "common/generated/nss_iterate_list_reply_proto.h"
#include "common/inode_info.h"
#include "common/inode_info_summary.h"
#include "common/kestrun_log_message.h"
#include "common/kestrun_url.h"
#include "modes/qor/call/cache/cache_call_common.h"
#include "modes/qor/call/cache/cache_tree_calls.h"

namespace kestrun::modes::qor {

using namespace kestrun::protocol::type;

namespace {

// Entries asked of the store per listing page.
constexpr int32_t kListPageKeys = 1000;

// False when `s` is shorter than `prefix`, because `compare` clamps the length it reads from `s`;
// an empty prefix always matches.
bool startsWith(const std::string& s, const std::string& prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

// Completes `call` from the finished namespace-service call `inner`: its failure, or `reply`.
void finishFrom(ClientCallBase& call, const std::shared_ptr<ClientCallBase>& inner,
                const StringPtr& reply) {
    // A nonzero error code on the inner call's request means that call failed, so its code and
    // message are passed on instead of `reply`.
    if (inner->getClientRequest()->_errorCode != 0) {
        call.processError(inner);
    } else {
        // The qualified call skips any `processReply` override in `call`'s own class, so the reply
        // goes out unchanged.
        call.ClientCallBase::processReply(reply);
    }
}

}  // namespace

std::optional<std::string> rebaseListedPath(const std::string& requestPath,
                                            const std::string& urlText,
                                            const std::string& entryPath) {
    if (!startsWith(requestPath, "vnf")) return entryPath;
    // The entry is not under the listed URL at all; the caller skips it with a warning.
    if (!startsWith(entryPath, urlText)) return std::nullopt;
    std::string rest = entryPath.substr(urlText.size());
    // A sibling that only shares the listed name's beginning ("dirx" beside "dir") is not below it.
    if (!urlText.empty() && urlText.back() != '/' && !rest.empty() && rest.front() != '/') {
        return std::nullopt;
    }
    if (!requestPath.empty() && requestPath.back() == '/' && !rest.empty() && rest.front() == '/') {
        rest.erase(0, 1);
    }
    return requestPath + rest;
}

// The store lists a directory's own marker key as the directory's name followed by "/". That entry
// is the listed directory itself, not a child.
bool isSelfMarker(const std::string& requestPath, const std::string& entryPath) {
    return entryPath == requestPath + "/";
}

// Takes one of two routes. With the metadata cache, the namespace service answers and no permit
// check is made here. Otherwise the read-parent permission is checked and the backend's status is
// returned.
void objectStatusBody(ClientCallBase& call, const CallModeTraits& mode) {
    auto self = call.shared_from_this();
    CacheCallChecks checks(call);
    applyMode(checks, mode);
    CheckedRequest<CltStatusRequestProto> in;
    // When `checkRequest` returns false, this body returns without replying here.
    if (!checkRequest(checks, self, nullptr, in)) return;
    const StringPtr& path = in.path;
    const bool lsExtended = in.message->getLsExtended();
    auto service = call._main->getCacheService();

    if (service->supportMetadataCache()) {
        auto inner = clCacheCallCommon::getNssStatus(self);
        if (inner->getClientRequest()->_errorCode != 0) {
            call.processError(inner);
            return;
        }
        // A null result from `fromData` means the reply data was missing or could not be decoded.
        auto reply = NssFileletStatusReplyProto::fromData(inner->getClientRequest()->_data);
        if (!reply) {
            call.processError(kBadRequestCode, textOf("The status reply is missing or invalid"));
            return;
        }
        call.ClientCallBase::processReply(reply->getStatusData());
        return;
    }

    // On a denied check, `permit` returns false and this body stops without calling the backend.
    if (!checks.permit(self, path, mode.readParentAccess, kActionNone,
                       "cacheGetObjectStatusRequest")) {
        return;
    }
    InodeInfo info;
    auto request = std::make_shared<BeGetStatusRequest>();
    request->path = textOf(in.url->toString());
    // `info` lives on this stack frame and is read right after `getStatus` returns. The backend
    // must therefore fill it during that call.
    request->info = &info;
    request->context = in.context;
    request->lsExtended = lsExtended;
    request->metaOnly = 0;
    auto done = service->getFsBackend()->getStatus(request);
    if (!checks.backendOk(done->code, done->message)) return;
    // Keeps the backend's request id on the client request, which ties this reply to the backend
    // operation.
    call.getClientRequest()->setBackendRequestId(done->requestId);
    // The reply names the path as the caller gave it, not the backend URL.
    info.fileName = path;
    call.ClientCallBase::processReply(info.encodeForRpc());
}

void clCacheGetObjectStatusCall::execute() { objectStatusBody(*this, cacheModeTraits()); }

void clCacheGetFileChecksumCall::execute() { fileChecksumBody(*this, cacheModeTraits()); }

// Passing `access` makes `checkRequest` apply the read check itself, unlike the status and list
// bodies, which call `permit` separately.
void fileChecksumBody(ClientCallBase& call, const CallModeTraits& mode) {
    CacheCallChecks checks(call);
    applyMode(checks, mode);
    CheckedRequest<CltGetFileChecksumRequestProto> in;
    // The checksum tells of the object's bytes: the same check as reading them.
    const CallAccess access{mode.readParentAccess, kActionRead, "cacheGetFileChecksumRequest"};
    if (!checkRequest(checks, call.shared_from_this(), &access, in)) return;
    // The backend writes through `checksum`. A null left there becomes an empty checksum in the
    // reply.
    StringPtr checksum = textOf("");
    auto request = std::make_shared<BeChecksumRequest>();
    request->path = textOf(in.url->toString());
    request->checksum = &checksum;
    request->context = in.context;
    auto done = call._main->getCacheService()->getFsBackend()->getFileChecksum(request);
    if (!checks.backendOk(done->code, done->message)) return;
    auto reply = std::make_shared<CltGetFileChecksumReplyProto>();
    reply->setChecksum(textOf(checksum ? *checksum : std::string()));
    call.ClientCallBase::processReply(reply->encode());
}

namespace {

// The store's entries below `urlText` as the caller names them, the directory's own marker left
// out, as FileletStatus records. The entries are renamed in place.
std::shared_ptr<StatusListRequest::StatusList> listedStatuses(const std::string& requestPath,
                                                              const std::string& urlText,
                                                              std::vector<InodeInfo>& entries) {
    // Reserves space for every entry, an upper bound since skipped entries are not added.
    auto files = std::make_shared<StatusListRequest::StatusList>();
    files->reserve(entries.size());
    for (auto& entry : entries) {
        // A null file name is treated as empty. Under a "vnf" request with a non-empty URL, such
        // an entry is then skipped as outside the directory.
        const std::string listedPath = entry.fileName ? *entry.fileName : std::string();
        auto rebased = rebaseListedPath(requestPath, urlText, listedPath);
        if (!rebased) {
            KLOG(WARNING) << "Skip listed entry outside the listed directory " << requestPath;
            continue;
        }
        if (isSelfMarker(requestPath, *rebased)) {
            KVLOG(99) << "Skip self " << requestPath << " listed path " << *rebased;
            continue;
        }
        // Only entries whose name changed are given a new string; the rest keep their listed name.
        if (*rebased != listedPath) entry.fileName = textOf(std::move(*rebased));
        files->push_back(entry.toFileletStatusProto());
    }
    return files;
}

}  // namespace

void clCacheListObjectCall::execute() { listObjectBody(*this, cacheModeTraits()); }

// With the metadata cache, the listing is delegated to a filelet-list call on the namespace
// service. Otherwise the permission is checked and the backend lists the URL, and its entries are
// renamed and filtered before the reply.
void listObjectBody(ClientCallBase& call, const CallModeTraits& mode) {
    auto self = call.shared_from_this();
    CacheCallChecks checks(call);
    applyMode(checks, mode);
    CheckedRequest<CltListRequestProto> in;
    if (!checkRequest(checks, self, nullptr, in)) return;
    const auto& message = in.message;
    const StringPtr& path = in.path;
    const bool recursive = message->getRecursive();
    const bool summary = message->getSummary();
    auto service = call._main->getCacheService();

    if (service->supportMetadataCache()) {
        auto list = std::make_shared<NssFileletListRequestProto>();
        list->setRequestHeaderData(message->getRequestHeaderData());
        list->setPath(path);
        list->setRecursive(recursive);
        list->setAttrFlag5(true);
        auto request = std::make_shared<SimpleRequest>(list);
        // The inner call carries the caller's request header as well as the header data inside the
        // message.
        request->_requestHeader = call.getClientRequest()->_requestHeader;
        auto inner = std::make_shared<clCacheListFileletCall>(call._main, request);
        auto done = clCacheCallCommon::runAndWait(inner);
        // `runAndWait` returns only when the inner call has finished, so its error code and data
        // can be read here.
        finishFrom(call, done, done->getClientRequest()->_data);
        return;
    }

    if (!checks.permit(self, path, mode.readParentAccess, kActionReadExecute,
                       "cacheListObjectRequest")) {
        return;
    }
    std::vector<InodeInfo> entries;
    const std::string urlText = in.url->toString();
    auto request = std::make_shared<BeListRequest>();
    request->path = textOf(urlText);
    request->recursive = recursive;
    request->summary = summary;
    request->maxKeys = kListPageKeys;
    request->entries = &entries;
    request->context = in.context;
    auto done = service->getFsBackend()->list(request);
    if (!checks.backendOk(done->code, done->message)) return;
    // A null request path is treated as empty, and every entry then passes through
    // `rebaseListedPath` unchanged.
    auto files = listedStatuses(path ? *path : std::string(), urlText, entries);
    // A caller in this process takes the records as they are; others get them encoded.
    if (auto* taker = dynamic_cast<StatusListRequest*>(call.getClientRequest().get())) {
        taker->statuses = std::move(files);
        call.ClientCallBase::processReply(nullptr);
        return;
    }
    auto list = std::make_shared<FileletStatusListProto>();
    list->setFiles(files);
    call.ClientCallBase::processReply(list->encode());
}

// The namespace service's list reply is unwrapped, and only its status-list data is passed on as
// this call's reply.
void clCacheListFileletCall::processReply(StringPtr reply) {
    auto decoded = NssFileletListReplyProto::fromData(reply);
    if (!decoded) {
        processError(kBadRequestCode, textOf("The filelet list reply is missing or invalid"));
        return;
    }
    ClientCallBase::processReply(decoded->getStatusListData());
    KVLOG(99) << "Cache list filelet succeeded";
}

void clCacheInitIterateListCall::processReply(StringPtr reply) {
    auto decoded = NssInitIterateListReplyProto::fromData(reply);
    const StringPtr summary = decoded ? decoded->getSummaryData() : nullptr;
    auto decodedSummary = std::make_shared<InodeInfoSummary>();
    // The caller reads the summary after a success: a reply without one is a failure.
    if (!summary || !decodedSummary->decode(*summary)) {
        processError(kBadRequestCode, textOf("The iterate list reply is missing or invalid"));
        return;
    }
    const StringPtr& id = decoded->getTaskId();
    // The task id is copied into a new string and is null when the reply has none.
    taskId = id ? textOf(*id) : nullptr;
    // The task id and summary are set before the base `processReply` is handed the whole reply.
    pathSummary = decodedSummary;
    ClientCallBase::processReply(reply);
}

void clCacheIterateListCall::processReply(StringPtr reply) {
    auto decoded = NssIterateListReplyProto::fromData(reply);
    // A reply that fails to decode and a reply with no file list both fail the batch.
    auto list = decoded ? decoded->getFiles() : nullptr;
    if (!list) {
        processError(kBadRequestCode, textOf("The iterate list batch is missing or invalid"));
        return;
    }
    finished = decoded->getFinished();
    auto statuses = std::make_shared<std::vector<FileletStatusProtoPtr>>();
    // A list object without entries yields an empty vector rather than a null one.
    if (const auto& files = list->getFiles()) statuses->assign(files->begin(), files->end());
    fileStatuses = statuses;
    ClientCallBase::processReply(reply);
}

}  // namespace kestrun::modes::qor
