// Rename, truncate and directory creation of object-store cache-mode paths.

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>

#include "backend/backend_requests.h"
#include "backend/fs_backend.h"
#include "backend/handle_ctx.h"
#include "backend/qor_op_context.h"
#include "client/client_backend_service.h"
#include "client/libclient_main.h"
#include "client/libclient_options.h"
#include "common/dezev_credential_info.h"
#include "common/generated/atomic_rename_info_proto.h"
#include "common/generated/clt_mkdir_request_proto.h"
#include "common/generated/clt_rename_request_proto.h"
#include "common/generated/clt_truncate_request_proto.h"
#include "common/generated/dezev_credential_proto.h"
#include "common/generated/lodo_info_proto.h"
#include "common/generated/nss_filelet_rename_request_proto.h"
#include "common/inode_info.h"
#include "common/kestrun_log_message.h"
#include "common/kestrun_url.h"
#include "common/str_util.h"
#include "lodo/store/lodo_client_impl.h"
#include "modes/qor/call/cache/cache_call_common.h"
#include "modes/qor/call/cache/cache_tree_calls.h"

namespace kestrun::modes::qor {

using namespace kestrun::protocol::type;

namespace {

// 22001 ends a rename whose table-service settings are absent or unusable (no LODO info, a bad
// endpoint, no credential, an unconfigured host); 23005 ends one whose endpoint text or table name
// is empty.
constexpr int32_t kLodoConfigError = 22001;
constexpr int32_t kLodoMissing = 23005;
constexpr int32_t kAtomicTypeUnsupported = 25202;
constexpr int32_t kTruncateUnsupported = 28000;
// Client setting naming the table-service hosts that may receive the process's credential.
constexpr const char* kTableHostsKey = "client.lodo.endpoint.hosts";

// Takes the string by value and lowers it byte by byte. The cast to unsigned char keeps
// std::tolower defined for bytes above 127. Host comparisons use it, so "Tbl.Example" and
// "tbl.example" match.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// A null pointer and an empty text both count as empty, so callers test an absent setting and a
// blank one the same way.
bool empty(const StringPtr& s) { return !s || s->empty(); }

// Renames `src` to `dst` at the namespace service on behalf of `call`'s caller.
std::shared_ptr<ClientCallBase> nssRename(const std::shared_ptr<ClientCallBase>& call,
                                          const StringPtr& headerData, const StringPtr& src,
                                          const StringPtr& dst, bool appendName,
                                          bool ignoreHidden) {
    // The message carries the caller's encoded header bytes, and the inner request shares the
    // caller's decoded header, so the service judges the rename as the caller's.
    auto message = std::make_shared<NssFileletRenameRequestProto>();
    message->setRequestHeaderData(headerData);
    message->setSrcPath(src);
    message->setDstPath(dst);
    message->setAppendName(appendName);
    message->setIgnoreHidden(ignoreHidden);
    auto request = std::make_shared<SimpleRequest>(message);
    request->_requestHeader = call->getClientRequest()->_requestHeader;
    auto inner = std::make_shared<SimpleClient2NssCall>(call->_main, request);
    // The calling request's own method id is reused when it is set; only an id of 0 falls back to
    // the cache rename id. runAndWait turns a late answer into a finished call with kNoAnswerCode,
    // so the result always holds a code.
    inner->setMethodId(call->getMethodId() != 0 ? call->getMethodId() : kNssCacheRename);
    return clCacheCallCommon::runAndWait(inner);
}

// The code a finished call left on its request; 0 means success.
int32_t codeOf(const std::shared_ptr<ClientCallBase>& call) {
    return call->getClientRequest()->_errorCode;
}

}  // namespace

std::optional<TableEndpoint> parseTableEndpoint(const std::string& text) {
    const auto sep = text.find("://");
    if (sep == std::string::npos) return std::nullopt;
    TableEndpoint endpoint;
    endpoint.scheme = text.substr(0, sep);
    if (endpoint.scheme != "http" && endpoint.scheme != "https") return std::nullopt;
    const std::string rest = text.substr(sep + 3);
    // Whitespace anywhere after the scheme rejects the whole text, not only the authority.
    if (rest.find_first_of(" \t\r\n") != std::string::npos) return std::nullopt;
    // The authority ends at the first path, query or fragment separator; without one it is the
    // whole rest.
    const std::string authority = rest.substr(0, rest.find_first_of("/?#"));
    // User info in an endpoint would travel with every signed request.
    if (authority.find('@') != std::string::npos) return std::nullopt;
    std::string host = authority;
    // The text after the last colon must be one to five digits and is then cut off; the endpoint
    // keeps no port.
    if (const auto colon = host.rfind(':'); colon != std::string::npos) {
        const std::string port = host.substr(colon + 1);
        if (port.empty() || port.size() > 5 ||
            !std::all_of(port.begin(), port.end(),
                         [](unsigned char c) { return std::isdigit(c); })) {
            return std::nullopt;
        }
        host.resize(colon);
    }
    if (host.empty()) return std::nullopt;
    // The host may hold only letters, digits, hyphens and dots, so bracketed addresses and any
    // other characters are refused.
    for (unsigned char c : host) {
        if (!std::isalnum(c) && c != '-' && c != '.') return std::nullopt;
    }
    endpoint.host = lower(host);
    // The instance name is the label before the first dot, or the whole host when it has no dot. A
    // host starting with a dot gives an empty name and is refused.
    endpoint.instanceName = endpoint.host.substr(0, endpoint.host.find('.'));
    if (endpoint.instanceName.empty()) return std::nullopt;
    return endpoint;
}

// True only when the host appears, ignoring case, in the comma-separated setting. A missing main,
// missing options or an empty setting all give false, and null entries from the split are skipped.
bool tableHostConfigured(const std::shared_ptr<LibclientMain>& main, const std::string& host) {
    auto options = main ? main->getLibclientOptions() : nullptr;
    if (!options) return false;
    auto configured = options->getConfValue(HALVEX_SECTION, kTableHostsKey, "");
    if (empty(configured)) return false;
    for (const auto& name : *StrUtil::splitString(*configured, ",")) {
        if (name && lower(*name) == lower(host)) return true;
    }
    return false;
}

namespace {

// The rename context the request asks for; null after ending `call` with the reason.
std::shared_ptr<QorRenameOpContext> renameContext(ClientCallBase& call,
                                                  const AtomicRenameInfoProtoPtr& info,
                                                  bool objectStoreType) {
    // Missing info is not an error: the rename goes on without atomicity.
    if (!info) {
        KLOG(WARNING) << "atomic rename info is missing, using default atomicRename: " << false;
        return std::make_shared<QorRenameOpContext>(false);
    }
    // When atomic rename is off, the other fields of the info are never read.
    if (!info->getAtomicRename()) return std::make_shared<QorRenameOpContext>(false);
    const auto type = info->getAtomicRenameType();
    const int kind = static_cast<int>(type);
    // NS is always accepted, and QOR only when the mode allows the object-store type. Both carry
    // no table-service settings. Every other type except LODO ends the call with 25202.
    if (kind == static_cast<int>(AtomicRenameType::NS) ||
        (objectStoreType && kind == static_cast<int>(AtomicRenameType::QOR))) {
        return std::make_shared<QorRenameOpContext>(true, type);
    }
    if (kind != static_cast<int>(AtomicRenameType::LODO)) {
        call.processError(
            kAtomicTypeUnsupported,
            textOf("atomic rename failed, only NS or LODO atomic rename type is supported."));
        return nullptr;
    }
    // From here, each missing or malformed LODO setting ends the call and returns null. The order
    // of the checks decides the code: a request lacking both the endpoint and the table name gets
    // 23005 for the endpoint.
    auto lodo = info->getLodoInfo();
    if (!lodo) {
        call.processError(kLodoConfigError, textOf("atomic rename failed, LODO info is missing."));
        return nullptr;
    }
    const StringPtr& endpointText = lodo->getEndpoint();
    if (empty(endpointText)) {
        call.processError(kLodoMissing,
                          textOf("atomic rename failed, the endpoint of LODO is missing."));
        return nullptr;
    }
    auto endpoint = parseTableEndpoint(*endpointText);
    if (!endpoint) {
        call.processError(kLodoConfigError,
                          textOf("atomic rename failed, the endpoint of LODO is wrong."));
        return nullptr;
    }
    auto credential = lodo->getCredentials();
    if (!credential) {
        call.processError(kLodoConfigError,
                          textOf("atomic rename failed, the credential of LODO is missing."));
        return nullptr;
    }
    // The process's own credential is only ever presented to a configured table-service host;
    // a caller's own keys go where the caller names.
    if (!credential->getUseToken() && !tableHostConfigured(call._main, endpoint->host)) {
        call.processError(
            kLodoConfigError,
            textOf("atomic rename failed, the endpoint of LODO is not a configured host."));
        return nullptr;
    }
    // The options keep the endpoint text as sent, path included, while the instance name comes
    // from the parsed, lowered host.
    auto options = std::make_shared<torrimo::cellvane::LodoOptions>();
    options->instanceName = textOf(endpoint->instanceName);
    options->endpoint = textOf(*endpointText);
    KVLOG(99) << "LODO instance: " << endpoint->instanceName;
    // The table name is checked last. A request without one fails only after its endpoint and
    // credential have passed.
    if (empty(lodo->getTableName())) {
        call.processError(kLodoMissing,
                          textOf("atomic rename failed, the table name of LODO is missing."));
        return nullptr;
    }
    // The lock timeout is passed on as the request holds it, with no bound applied here.
    return std::make_shared<QorRenameOpContext>(
        true, AtomicRenameType::LODO, options, std::make_shared<DezevCredentialInfo>(credential),
        textOf(*lodo->getTableName()), info->getLockTimeout());
}

}  // namespace

// The object-store mode runs the shared body with its own traits and the default rename rules.
void clCacheRenameObjectCall::execute() { renameBody(*this, cacheModeTraits(), RenameRules{}); }

// The order is: decode and header, mapping of both paths, permissions, the atomic context, then
// the namespace service before the store. Both mappings write the same context variable, so the
// store gets it as the destination's mapping leaves it.
void renameBody(ClientCallBase& call, const CallModeTraits& mode, const RenameRules& rules) {
    auto self = call.shared_from_this();
    auto message = CltRenameRequestProto::fromData(call.prepareRequest());
    CacheCallChecks checks(call);
    applyMode(checks, mode);
    if (!checks.checkHeader() || !checks.checkDecoded(message != nullptr)) return;
    const StringPtr src = message->getSrcPath();
    const StringPtr dst = message->getDstPath();
    const AtomicRenameInfoProtoPtr atomicInfo = message->getAtomicRenameInfo();
    const bool appendName = message->getAppendName();
    const bool ignoreHidden = message->getIgnoreHidden();

    std::shared_ptr<QorOpContext> context;
    auto srcUrl = checks.mapPath(src, context);
    if (!srcUrl) return;
    auto dstUrl = checks.mapPath(dst, context);
    if (!dstUrl) return;
    // Write and execute are asked on the parent of each path, with no access on the paths
    // themselves. The source is checked first, so its refusal is the one reported.
    if (!checks.permit(self, src, kActionWriteExecute, kActionNone, "cacheRenameFileletRequest") ||
        !checks.permit(self, dst, kActionWriteExecute, kActionNone, "cacheRenameFileletRequest")) {
        return;
    }
    // The context is built after the permissions, so a forbidden rename never reaches the
    // table-service checks.
    auto lockContext = renameContext(call, atomicInfo, rules.objectStoreTypeAllowed);
    if (!lockContext) return;

    auto service = call._main->getCacheService();
    const StringPtr headerData = message->getRequestHeaderData();
    // The namespace service renames first: its refusal keeps the store untouched. When the store
    // then fails, the service's rename is turned back, so the two never disagree.
    bool renamedAtService = false;
    if (service->supportMetadataCache()) {
        auto inner = nssRename(self, headerData, src, dst, appendName, ignoreHidden);
        const int32_t code = codeOf(inner);
        // Unless stopOnAnyServiceFailure is set, 25002 ("not known there") lets the store rename
        // go on; every other failure, no answer included, ends the call. renamedAtService is true
        // only on code 0, so only then can a turn-back run.
        if (code != 0 && (rules.stopOnAnyServiceFailure || code != kFileNotFound)) {
            call.processError(inner);
            return;
        }
        renamedAtService = code == 0;
    }

    auto request = std::make_shared<BeRenameRequest>();
    request->path = textOf(srcUrl->toString());
    request->dstPath = textOf(dstUrl->toString());
    request->context = context;
    request->renameContext = lockContext;
    request->appendName = appendName;
    request->ignoreHidden = ignoreHidden;
    request->batchSize = message->getBatchSize();
    request->prefixLink = message->getPrefixLink();
    // A mode may supply its own store rename; otherwise the backend's rename is used.
    auto done = rules.storeRename ? rules.storeRename(call, request)
                                  : service->getFsBackend()->rename(request);
    if (done->code != 0) {
        if (renamedAtService) {
            // The turn-back swaps the paths and passes appendName as false. Its failure is only
            // logged; the call still reports the store's code and message.
            auto back = nssRename(self, headerData, dst, src, false, ignoreHidden);
            if (codeOf(back) != 0) {
                KLOG(ERROR) << "Rename of " << StrUtil::orNull(src)
                            << " failed in the store and could "
                            << "not be turned back at the namespace service: code " << codeOf(back);
            }
        }
        call.processError(done->code, done->message);
        return;
    }
    // Success answers with no reply bytes.
    call.ClientCallBase::processReply(StringPtr());
}

void clCacheTruncateObjectCall::execute() { truncateBody(*this, cacheModeTraits()); }

void truncateBody(ClientCallBase& call, const CallModeTraits& mode) {
    auto self = call.shared_from_this();
    CacheCallChecks checks(call);
    applyMode(checks, mode);
    CheckedRequest<CltTruncateRequestProto> in;
    // No access is passed here, because whether the client asks the permission depends on the
    // metadata cache below.
    if (!checkRequest(checks, self, nullptr, in)) return;
    const StringPtr& path = in.path;
    const int64_t length = in.message->getLength();
    KVLOG(99) << "Truncate " << StrUtil::orNull(path) << " to size " << length;
    const std::string urlText = in.url->toString();
    // Only the HDFS backend truncates; the metadata is not touched for a file whose data cannot
    // follow it.
    if (urlText.rfind("hdfs", 0) != 0) {
        call.processError(kTruncateUnsupported, textOf("Not suppored"));
        return;
    }
    auto service = call._main->getCacheService();
    // With the metadata cache, the service's verdict replaces the client's check. Only 25016 or
    // 25002 stop the call; other failures, no answer included, go on to the store.
    if (service->supportMetadataCache()) {
        auto inner = clCacheCallCommon::forwardToNss(self, call.getMethodId());
        const int32_t code = codeOf(inner);
        if (code == kNoPermission || code == kFileNotFound) {
            call.processError(inner);
            return;
        }
    } else if (!checks.permit(self, path, kActionWriteExecute, kActionNone, "truncateRequest")) {
        return;
    }
    // The data cache gets the same request bytes again, and only a refusal there stops the
    // truncation.
    if (call.getLibclientOptions()->get(&LibclientSettings::dataCacheEnable) &&
        namespaceServiceConfigured(call._main)) {
        KVLOG(99) << "Truncate filelet " << StrUtil::orNull(path) << " to " << length;
        auto inner = clCacheCallCommon::forwardToNss(self, call.getMethodId());
        if (codeOf(inner) == kNoPermission) {
            call.processError(inner);
            return;
        }
    }
    // The store truncation gets only the URL text and the length, with no context.
    auto request = std::make_shared<BeTruncateRequest>();
    request->path = textOf(urlText);
    request->length = length;
    auto done = service->getFsBackend()->truncate(request);
    if (!checks.backendOk(done->code, done->message)) return;
    call.ClientCallBase::processReply(StringPtr());
}

void clCacheWriteDirectoryCall::execute() { writeDirectoryBody(*this, cacheModeTraits()); }

void writeDirectoryBody(ClientCallBase& call, const CallModeTraits& mode) {
    auto self = call.shared_from_this();
    CacheCallChecks checks(call);
    applyMode(checks, mode);
    CheckedRequest<CltMkdirRequestProto> in;
    // Write and execute on the parent, no access on the new path itself.
    const CallAccess access{kActionWriteExecute, kActionNone, "cacheWriteDirectoryRequest"};
    if (!checkRequest(checks, self, &access, in)) return;
    const StringPtr& path = in.path;
    auto service = call._main->getCacheService();
    auto request = std::make_shared<BeMkdirRequest>();
    request->path = textOf(in.url->toString());
    request->context = in.context;
    // The store creates the directory first. If the namespace service then fails to register it,
    // the call ends with the service's code while the directory stays in the store.
    auto done = service->getFsBackend()->mkdir(request);
    if (!checks.backendOk(done->code, done->message)) return;
    if (service->supportMetadataCache()) {
        // An empty directory inode; nssFinalizeFilelet sets its file name to the path before it is
        // registered.
        InodeInfo info;
        info.type = 0;  // Directory
        info.size = 0;
        auto registered = clCacheCallCommon::nssFinalizeFilelet(self, *path, info);
        if (codeOf(registered) != 0) {
            call.processError(registered);
            return;
        }
    }
    call.ClientCallBase::processReply(StringPtr());
}

}  // namespace kestrun::modes::qor
