#pragma once

// What the S3-mode calls share. They sit on the object-store cache-mode calls' frame
// (CacheCallChecks, clCacheCallCommon's forwarding and bounded waits); the helpers below differ
// from the object-store ones only in the permission call the question goes through and in their
// log texts.

#include <cstdint>
#include <memory>
#include <string>

#include "client/client_call_base.h"
#include "common/string_ptr.h"
#include "modes/qor/call/cache/cache_call_common.h"

class InodeInfo;
class LibS3Main;

namespace kestrun::modes::s3 {

// A request that does not decode as its message: the S3 calls' own code (the object-store calls
// answer 23000).
inline constexpr int32_t kUndecodableRequest = 23007;

class clS3CallCommon {
  public:
    // Asks (through clS3CheckPermissionCall) whether the calling request's user may act on
    // `path`; the returned call's request holds code 0 when granted. A `vnf://` path is asked
    // about in the namespace it names. Without a request header: 25030. The wait is bounded by
    // the service time-out plus 5 s; no answer in time is 23005.
    static std::shared_ptr<ClientCallBase> checkPermission(
        const std::shared_ptr<ClientCallBase>& call, const StringPtr& path, bool flag,
        int16_t parentAccess, int16_t access, const StringPtr& operation);
    // The calling request's bytes and header sent as a status request (method 3009).
    static std::shared_ptr<ClientCallBase> getNssStatus(
        const std::shared_ptr<ClientCallBase>& call);
    // Registers a finished file (method 3017) under the calling request's own header; 25030
    // without one. Sets `info`'s name to `path`.
    static std::shared_ptr<ClientCallBase> nssFinalizeFilelet(
        const std::shared_ptr<ClientCallBase>& call, const std::string& path, InodeInfo& info);
};

// The encoded header of the process's super user in "cache_ns", for a caller that builds a
// request of its own on purpose. The helpers above never send it in place of a caller's header.
StringPtr makeRequestHeaderData();

// The runtime of an S3 root; throws std::invalid_argument for a root that has none.
std::shared_ptr<LibclientMain> runtimeOf(const std::shared_ptr<LibS3Main>& root);

}  // namespace kestrun::modes::s3
