#pragma once

// What the HDFS-mode calls share. They sit on the object-store cache-mode calls' frame
// (CacheCallChecks, clCacheCallCommon's forwarding and bounded waits): the HDFS helpers below
// differ only in the permission call they put the question through and in their log texts.
//
// Unlike the object-store calls, the HDFS calls other than truncate do not check the request
// header's credentials (the cluster is reached with the process's own identity); the helpers
// still refuse a request without header (25030) rather than speak for a built-in user.

#include <cstdint>
#include <memory>
#include <string>

#include "client/client_call_base.h"
#include "common/string_ptr.h"
#include "modes/qor/call/cache/cache_call_common.h"
#include "modes/qor/call/cache/cache_tree_calls.h"

class InodeInfo;
class LibHdfsMain;

namespace kestrun::modes::hdfs {

using kestrun::modes::qor::CacheCallChecks;
using kestrun::modes::qor::CheckedRequest;

class clHdfsCallCommon {
  public:
    // Asks (through clHdfsCheckPermissionCall) whether the calling request's user may act on
    // `path`; the returned call's request holds code 0 when allowed.
    static std::shared_ptr<ClientCallBase> checkPermission(
        const std::shared_ptr<ClientCallBase>& call, const StringPtr& path, bool flag,
        int16_t parentAccess, int16_t access, const StringPtr& operation);
    // The calling request's bytes sent as a status request (method 3009).
    static std::shared_ptr<ClientCallBase> getNssStatus(
        const std::shared_ptr<ClientCallBase>& call);
    // Registers a finished file or directory (method 3017); sets `info`'s name to `path`.
    static std::shared_ptr<ClientCallBase> nssFinalizeFile(
        const std::shared_ptr<ClientCallBase>& call, const std::string& path, InodeInfo& info);
};

// The runtime of an HDFS-mode root; throws std::invalid_argument for a root that has none.
std::shared_ptr<LibclientMain> runtimeOf(const std::shared_ptr<LibHdfsMain>& root);

// Decodes the call's request as `Proto` (23000 naming `typeName` when it does not decode) and,
// when `map` is set, maps its path to the backend URL (23000 "Url error for the path"). The
// request header is taken unchecked; permission questions go through the HDFS helper. False
// when the call was ended.
template <typename Proto>
bool readHdfsRequest(CacheCallChecks& checks, ClientCallBase& call, const char* typeName,
                     CheckedRequest<Proto>& out, bool map = true) {
    checks.takeHeader();
    checks.permissionCheck = &clHdfsCallCommon::checkPermission;
    out.message = Proto::fromData(call.prepareRequest());
    if (!checks.checkDecoded(out.message != nullptr, typeName)) return false;
    out.path = out.message->getPath();
    if (!map) return true;
    out.url = checks.mapPath(out.path, out.context);
    return out.url != nullptr;
}

inline int32_t codeOf(const std::shared_ptr<ClientCallBase>& call) {
    return call->getClientRequest()->_errorCode;
}

}  // namespace kestrun::modes::hdfs
