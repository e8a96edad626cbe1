#pragma once

// clS3CheckPermissionCall: whether the request's user may act on a path of an S3-mode namespace
// (method 3008). It takes the object-store permission call's decision: namespaces whose
// description asks for it (flag, or exactly "ranger") are asked at the namespace service; other
// namespaces, "cache_ns", "empty_ns" and a call without namespace are granted at once. When a
// namespace service is configured, a due question that cannot be put (no connector, no table,
// no RPC client) is refused with 23005 rather than granted; with none, the store's credentials
// decide.

#include <memory>

#include "modes/qor/call/cache/cache_check_permission_call.h"

class LibS3Main;

namespace kestrun::modes::s3 {

class clS3CheckPermissionCall : public kestrun::modes::qor::clCacheCheckPermissionCall {
  public:
    // Over the process's runtime and a request; `nsName` is the namespace asked about (null: the
    // request header's).
    clS3CheckPermissionCall(std::shared_ptr<LibclientMain> main,
                            std::shared_ptr<ClientRequestBase> request, StringPtr nsName = {});
    // Over the S3 root and a request (the Java binding's form); the header's namespace decides.
    clS3CheckPermissionCall(const std::shared_ptr<LibS3Main>& root,
                            std::shared_ptr<ClientRequestBase> request);
};

}  // namespace kestrun::modes::s3
