#pragma once

// The object-store cache-mode calls that read and change the tree of a namespace: status,
// checksum, listing (direct, filelet and iterated), rename, truncate and directory creation.
//
// Each is built like every cache-mode call (over LibclientMain and a request, or over a namespace
// name and address with the request attached afterwards), owned by a shared pointer and run once
// with `execute`; the caller then waits on the call and reads its request: code 0 with the reply
// bytes, or the code and its message.
//
// Status and listing take the namespace service's answer when the metadata cache is on and ask
// the store (after a permission check) otherwise. Replies:
//  - clCacheGetObjectStatusCall: one finished FileletStatus;
//  - clCacheListObjectCall and clCacheListFileletCall: one finished FileletStatusList;
//  - clCacheGetFileChecksumCall: a CltGetFileChecksumReply;
//  - rename, truncate and mkdir: no bytes.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/client_call_base.h"
#include "common/generated/protos_fwd.h"
#include "common/string_ptr.h"

class HandleCtx;
class InodeInfoSummary;
class QorRenameOpContext;
struct BeRenameRequest;

namespace kestrun::modes::qor {

// Namespace-service method ids of these calls.
enum CacheTreeNssMethod : int32_t {
    kNssCacheRename = 3003,
    kNssCacheListFilelet = 3010,
    kNssCacheInitIterateList = 3025,
    kNssCacheIterateList = 3026,
    kNssCacheTruncate = 3027,
};

// The status of one path (CltStatusRequest).
class clCacheGetObjectStatusCall : public ClientCallBase {
  public:
    using ClientCallBase::ClientCallBase;
    void execute() override;
};

// The checksum text the store keeps for one object (CltGetFileChecksumRequest).
class clCacheGetFileChecksumCall : public ClientCallBase {
  public:
    using ClientCallBase::ClientCallBase;
    void execute() override;
};

// One directory (or every level below it) as a FileletStatusList (CltListRequest).
class clCacheListObjectCall : public ClientCallBase {
  public:
    using ClientCallBase::ClientCallBase;
    void execute() override;
};

// A call answered by the namespace service: sends its request under its method id and returns
// at once; the answer completes it on an RPC thread.
class CacheNssSendCall : public ClientCallBase {
  public:
    CacheNssSendCall(std::shared_ptr<LibclientMain> main,
                     std::shared_ptr<ClientRequestBase> request, int32_t method)
        : ClientCallBase(std::move(main), std::move(request)) {
        setMethodId(method);
    }
    void execute() override { rpcCall2Nss(); }
};

// A directory listed by the namespace service (NssFileletListRequest, method 3010).
class clCacheListFileletCall : public CacheNssSendCall {
  public:
    clCacheListFileletCall(std::shared_ptr<LibclientMain> main,
                           std::shared_ptr<ClientRequestBase> request)
        : CacheNssSendCall(std::move(main), std::move(request), kNssCacheListFilelet) {}
    void processReply(StringPtr reply) override;
};

// Opens an iterated listing at the namespace service (NssInitIterateListRequest, method 3025).
class clCacheInitIterateListCall : public CacheNssSendCall {
  public:
    clCacheInitIterateListCall(std::shared_ptr<LibclientMain> main,
                               std::shared_ptr<ClientRequestBase> request)
        : CacheNssSendCall(std::move(main), std::move(request), kNssCacheInitIterateList) {}
    void processReply(StringPtr reply) override;

    // Read after a success.
    StringPtr taskId;
    std::shared_ptr<InodeInfoSummary> pathSummary;
};

// The next batch of an iterated listing (NssIterateListRequest, method 3026).
class clCacheIterateListCall : public CacheNssSendCall {
  public:
    clCacheIterateListCall(std::shared_ptr<LibclientMain> main,
                           std::shared_ptr<ClientRequestBase> request)
        : CacheNssSendCall(std::move(main), std::move(request), kNssCacheIterateList) {}
    void processReply(StringPtr reply) override;

    // Read after a success.
    std::shared_ptr<std::vector<kestrun::protocol::type::FileletStatusProtoPtr>> fileStatuses;
    bool finished = false;
};

// Rename of a file or directory (CltRenameRequest), atomic when the request asks for it.
class clCacheRenameObjectCall : public ClientCallBase {
  public:
    using ClientCallBase::ClientCallBase;
    void execute() override;
};

// New length of a file (CltTruncateRequest).
class clCacheTruncateObjectCall : public ClientCallBase {
  public:
    using ClientCallBase::ClientCallBase;
    void execute() override;
};

// A new directory (CltMkdirRequest): in the store, then registered at the namespace service.
class clCacheWriteDirectoryCall : public ClientCallBase {
  public:
    using ClientCallBase::ClientCallBase;
    void execute() override;
};

struct CallModeTraits;

// What the rename calls of the modes differ in.
struct RenameRules {
    // Every failure of the namespace service's rename stops the call; otherwise "not known
    // there" (25002) lets the store rename go on alone.
    bool stopOnAnyServiceFailure = false;
    // The object store's own atomic rename (type QOR) is accepted besides the namespace-service
    // and table-service locks.
    bool objectStoreTypeAllowed = true;
    // The store rename (empty: the backend router's rename). A mode that guards the rename with
    // a lock of its own takes it here.
    std::function<std::shared_ptr<HandleCtx>(ClientCallBase& call,
                                             const std::shared_ptr<BeRenameRequest>& request)>
        storeRename;
};
// Rename: both paths mapped and checked (write on their parents), the atomic-rename context
// built, the namespace service first when the metadata cache is on, then the store; a failed
// store rename is turned back at the namespace service and the store's error reported.
void renameBody(ClientCallBase& call, const CallModeTraits& mode, const RenameRules& rules);

// A listed entry's path in the caller's terms. A namespace path ("vnf...") has its backend URL
// `urlText` replaced by `requestPath` (one slash between them); other paths stay as listed.
// Nothing for an entry that does not lie under `urlText`.
std::optional<std::string> rebaseListedPath(const std::string& requestPath,
                                            const std::string& urlText,
                                            const std::string& entryPath);
// True for the directory's own marker object among its listed entries.
bool isSelfMarker(const std::string& requestPath, const std::string& entryPath);

// A table-service endpoint taken apart: "http" or "https", a host, an optional port and path.
struct TableEndpoint {
    std::string scheme;
    std::string host;
    std::string instanceName;  // the host's first label
};
// Nothing for text that is not such a URL (no user info, no blanks, a non-empty first label).
std::optional<TableEndpoint> parseTableEndpoint(const std::string& text);
// True when `host` is one of the table-service hosts named in the client setting
// "client.lodo.endpoint.hosts" (comma-separated, compared without case).
bool tableHostConfigured(const std::shared_ptr<LibclientMain>& main, const std::string& host);

}  // namespace kestrun::modes::qor
