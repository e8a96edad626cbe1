#pragma once

// What the object-store cache-mode calls share: the checks every call runs before its own work
// (request decoding, request header and credentials, path mapping, permission), the blocking
// namespace-service helpers (permission, status, finalize, storage policy) and the plain
// forwarding call that sends a request's own bytes to the namespace service.
//
// The helpers wait for their inner call with a bound; an inner call that did not finish in time
// is reported through a finished stand-in call carrying `kNoAnswerCode`, so callers only ever
// read finished requests.

#include <cstdint>
#include <memory>
#include <string>

#include "client/client_call_base.h"
#include "client/simple_client2_nss_call.h"
#include "common/generated/message_enums.h"
#include "common/generated/protos_fwd.h"
#include "common/string_ptr.h"

class InodeInfo;
class KestrunUrl;
class QorOpContext;

namespace kestrun::modes::qor {

// Codes of the checks every call runs.
inline constexpr int32_t kNoRequestHeader = 25030;
inline constexpr int32_t kNoCredentials = 25031;
inline constexpr int32_t kBadTokenCredential = 25032;
inline constexpr int32_t kBadCredentialProvider = 25033;
inline constexpr int32_t kUrlError = 23000;
inline constexpr int32_t kFileNotFound = 25002;
inline constexpr int32_t kNoPermission = 25016;
// A namespace-service answer that did not come in time, or a request that cannot be read.
inline constexpr int32_t kNoAnswerCode = 23005;
inline constexpr int32_t kBadRequestCode = 23000;

// FsAction bits.
inline constexpr int16_t kActionNone = 0;
inline constexpr int16_t kActionExecute = 1;
inline constexpr int16_t kActionWriteExecute = 3;
inline constexpr int16_t kActionRead = 4;
inline constexpr int16_t kActionReadExecute = 5;

// Namespace-service method ids used by these calls.
enum CacheNssMethod : int32_t {
    kNssCacheDelete = 3002,
    kNssCacheOpen = 3004,
    kNssCacheContentSummary = 3007,
    kNssCacheCheckPermission = 3008,
    kNssCacheStatus = 3009,
    kNssCacheBlockLocations = 3011,
    kNssCacheFinalize = 3017,
    kNssCacheChecksum2 = 3021,
    kNssCacheSetStoragePolicy = 3032,
    kNssStreamCacheOpen = 5000,
};

// Sends its request's encoded bytes unchanged to the namespace service under its method id; one
// class for every mode.
using SimpleClient2NssCall = ::SimpleClient2NssCall;

// A call that is finished when built: its request holds the given error.
std::shared_ptr<ClientCallBase> failedCall(const std::shared_ptr<LibclientMain>& main, int32_t code,
                                           const std::string& message);

// Builds the permission call of a mode over its request and the namespace asked about; throws
// std::invalid_argument when the request's header names no namespace.
using PermissionCallFactory = std::shared_ptr<ClientCallBase> (*)(
    const std::shared_ptr<LibclientMain>& main, std::shared_ptr<ClientRequestBase> request,
    const StringPtr& nsName);

class clCacheCallCommon {
  public:
    // The permission question of `call`'s user on `path`, put through the permission call that
    // `factory` builds; `modeName` starts the verbose records ("Cache", "Hdfs").
    static std::shared_ptr<ClientCallBase> checkPermissionWith(
        PermissionCallFactory factory, const char* modeName,
        const std::shared_ptr<ClientCallBase>& call, const StringPtr& path, bool flag,
        int16_t parentAccess, int16_t access, const StringPtr& operation);
    // Asks whether the calling request's user may act on `path`; the returned call's request
    // holds code 0 when granted.
    static std::shared_ptr<ClientCallBase> checkPermission(
        const std::shared_ptr<ClientCallBase>& call, const StringPtr& path, bool flag,
        int16_t parentAccess, int16_t access, const StringPtr& operation);
    // The namespace service's status of the calling request's path (the request's own bytes
    // under method 3009).
    static std::shared_ptr<ClientCallBase> getNssStatus(
        const std::shared_ptr<ClientCallBase>& call);
    static std::shared_ptr<ClientCallBase> getNssStatus(
        const std::shared_ptr<ClientRequestBase>& request,
        const std::shared_ptr<LibclientMain>& main);
    // Registers a finished file; sets `info`'s file name to `path`.
    static std::shared_ptr<ClientCallBase> nssFinalizeFilelet(
        const std::shared_ptr<ClientCallBase>& call, const std::string& path, InodeInfo& info);
    static std::shared_ptr<ClientCallBase> nssSetStoragePolicy(
        const std::shared_ptr<ClientCallBase>& call, const std::string& path,
        kestrun::protocol::type::StoragePolicy policy, bool flag);

    // Runs `inner` and waits for it at most `seconds` (0: the service time-out bound); returns
    // the finished inner call, or a stand-in with kNoAnswerCode when it did not finish.
    static std::shared_ptr<ClientCallBase> runAndWait(const std::shared_ptr<ClientCallBase>& inner,
                                                      int64_t seconds = 0);
    // The calling request's bytes and header sent under `method` (the forwarding form).
    static std::shared_ptr<ClientCallBase> forwardToNss(const std::shared_ptr<ClientCallBase>& call,
                                                        int32_t method, int64_t seconds = 0);
};

// The checks of a call, in the order the call chooses. Each failing check ends the call through
// processError and returns false.
class CacheCallChecks {
  public:
    explicit CacheCallChecks(ClientCallBase& call) : call(call) {}

    // Request header, credentials, and token or provider.
    bool checkHeader();
    // Takes the request header without checking it (it may be absent).
    void takeHeader();
    // Reports a request message that did not decode; `typeName` names the message in the error.
    bool checkDecoded(bool decoded, const char* typeName = nullptr);
    // The backend URL of `path` and the context to reach it; the endpoint of the context comes
    // from the configuration unless the caller brought its own credential.
    std::shared_ptr<KestrunUrl> mapPath(const StringPtr& path,
                                        std::shared_ptr<QorOpContext>& context);
    // Permission of the calling request's user on `path`.
    bool permit(const std::shared_ptr<ClientCallBase>& self, const StringPtr& path,
                int16_t parentAccess, int16_t access, const char* operation);
    // Ends the call with a backend outcome when it is a failure.
    bool backendOk(int32_t code, const StringPtr& message);

    kestrun::protocol::type::RequestHeaderProtoPtr header;
    // The code of a request message that does not decode.
    int32_t undecodableCode = kBadRequestCode;
    // The permission question `permit` puts (the object-store mode's unless a mode sets its own).
    std::shared_ptr<ClientCallBase> (*permissionCheck)(
        const std::shared_ptr<ClientCallBase>&, const StringPtr&, bool, int16_t, int16_t,
        const StringPtr&) = &clCacheCallCommon::checkPermission;

  private:
    ClientCallBase& call;
};

// What differs between the modes whose calls share the bodies of this folder.
struct CallModeTraits {
    // The permission question of the mode's calls.
    std::shared_ptr<ClientCallBase> (*permission)(const std::shared_ptr<ClientCallBase>&,
                                                  const StringPtr&, bool, int16_t, int16_t,
                                                  const StringPtr&);
    // The code of a request message that does not decode.
    int32_t undecodableCode;
    // The parent access asked when reading a path (open, read, copy source, status, listing,
    // checksums, content summary).
    int16_t readParentAccess;
};

// The object-store cache mode's values.
const CallModeTraits& cacheModeTraits();

// Checks bound to a mode: its permission question and its undecodable code.
inline void applyMode(CacheCallChecks& checks, const CallModeTraits& mode) {
    checks.permissionCheck = mode.permission;
    checks.undecodableCode = mode.undecodableCode;
}

// The bodies of the file and upload calls, shared by the modes.
void readObjectBody(ClientCallBase& call, const CallModeTraits& mode);
void putObjectBody(ClientCallBase& call, const CallModeTraits& mode);
void createBody(ClientCallBase& call, const CallModeTraits& mode);
// Open: forwarded to the namespace service with the metadata cache, else the store's status
// (with the store's request id in the request) and, with the data cache, the cache's file id.
void openObjectBody(ClientCallBase& call, const CallModeTraits& mode, bool logMetaCacheAnswer);
void initUploadBody(ClientCallBase& call, const CallModeTraits& mode);
void abortUploadBody(ClientCallBase& call, const CallModeTraits& mode);
void uploadPartBody(ClientCallBase& call, const CallModeTraits& mode);
void copyPartBody(ClientCallBase& call, const CallModeTraits& mode);
void completeUploadBody(ClientCallBase& call, const CallModeTraits& mode);
void listMultipartUploadBody(ClientCallBase& call, const CallModeTraits& mode);
void streamCacheOpenBody(ClientCallBase& call, const CallModeTraits& mode);
void streamCacheCreateBody(ClientCallBase& call, const CallModeTraits& mode);

// The bodies of the namespace calls, shared by the modes (see cache_tree_calls.h).
// Status: the namespace service's status with the metadata cache, else the store's (with the
// store's request id in the request's backendRequestId).
void objectStatusBody(ClientCallBase& call, const CallModeTraits& mode);
// Listing: the namespace service's (3010) with the metadata cache, else the store's, walked page
// by page, re-rooted under the caller's path and without the directory's own marker.
void listObjectBody(ClientCallBase& call, const CallModeTraits& mode);
// The store's checksum text of an object (ETag, or its CRC-32 metadata header), after a read
// check.
void fileChecksumBody(ClientCallBase& call, const CallModeTraits& mode);
void fileChecksum2Body(ClientCallBase& call, const CallModeTraits& mode);
void truncateBody(ClientCallBase& call, const CallModeTraits& mode);
void writeDirectoryBody(ClientCallBase& call, const CallModeTraits& mode);
void archiveDirBody(ClientCallBase& call, const CallModeTraits& mode);
void unarchiveDirBody(ClientCallBase& call, const CallModeTraits& mode);
void restoreDirBody(ClientCallBase& call, const CallModeTraits& mode);

// What the delete calls of the modes differ in.
struct DeleteRules {
    // The client asks the permission also when the metadata cache is on (the namespace service's
    // own verdict comes first either way).
    bool permitWithMetaCache = true;
    // The data-cache delete at the namespace service (waited for 5 s) stops the call only on a
    // refusal (25016); otherwise on every failure but "not known there" (25002).
    bool dataCacheStopsOnRefusalOnly = false;
};
// Delete: with the metadata cache, any failure of the namespace service (no answer included)
// keeps the store untouched.
void deleteBody(ClientCallBase& call, const CallModeTraits& mode, const DeleteRules& rules);

// What a call asks of the permission check.
struct CallAccess {
    int16_t parent;
    int16_t path;
    const char* operation;
};

// A request that passed the checks: its message, its path, the backend URL and the context.
template <typename Proto>
struct CheckedRequest {
    std::shared_ptr<Proto> message;
    StringPtr path;
    std::shared_ptr<KestrunUrl> url;
    std::shared_ptr<QorOpContext> context;
};

// The checks before a call's own work, in the usual order: decode the message (every buffer is
// verified), request header and credentials, path mapping, and the permission when `access` is
// given. False when one failed; the call is then ended.
template <typename Proto>
bool checkRequest(CacheCallChecks& checks, const std::shared_ptr<ClientCallBase>& self,
                  const CallAccess* access, CheckedRequest<Proto>& out) {
    out.message = Proto::fromData(self->prepareRequest());
    if (!checks.checkHeader() || !checks.checkDecoded(out.message != nullptr)) return false;
    out.path = out.message->getPath();
    out.url = checks.mapPath(out.path, out.context);
    if (!out.url) return false;
    return !access ||
           checks.permit(self, out.path, access->parent, access->path, access->operation);
}

// The data-cache step of an open: the namespace's cache connector gives `info` (named `path`) the
// id under which the cache knows the file. A missing connector or cache connector ends `call`
// with -1 and returns false; a failed assignment only warns, and the open goes on without it.
bool assignCacheFileId(ClientCallBase& call, const std::shared_ptr<InodeInfo>& info,
                       const StringPtr& path,
                       const kestrun::protocol::type::RequestHeaderProtoPtr& header);

// The data-cache step of both modes' opens: `assignCacheFileId` with the open request's own
// header; a header that does not decode ends `call` with 23000.
bool openDataCacheStep(ClientCallBase& call,
                       kestrun::protocol::type::NssCacheFileletOpenRequestProto& message,
                       const std::shared_ptr<InodeInfo>& info, const StringPtr& path);

// True when the caller's header selects a token credential: the caller brought its own keys.
bool usesOwnCredential(kestrun::protocol::type::RequestHeaderProto& header);
// The endpoint configured for a namespace ("client.namespaces.<ns>.qor.access.endpoint"), else
// `fallback`.
std::string configuredEndpoint(const std::shared_ptr<LibclientMain>& main, const StringPtr& nsName,
                               const std::string& fallback);
// True when a namespace-service address is configured.
bool namespaceServiceConfigured(const std::shared_ptr<LibclientMain>& main);
StringPtr textOf(const std::string& s);

}  // namespace kestrun::modes::qor
