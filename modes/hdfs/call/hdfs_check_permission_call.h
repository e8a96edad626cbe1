#pragma once

// clHdfsCheckPermissionCall: whether the request's user may act on a path of an HDFS-mode
// namespace. It takes the object-store permission call's decision: namespaces whose description
// asks for it (flag, or the text "ranger") are asked at the namespace service (method 3008);
// other namespaces, "cache_ns", "empty_ns" and a call without namespace are allowed at once.
// Without a creator-given name the request header's namespace decides. When a namespace service
// is configured, a due question that cannot be put (no connector, no table, no RPC client) is
// refused with 23005 rather than allowed.

#include <memory>

#include "modes/qor/call/cache/cache_check_permission_call.h"

class LibHdfsMain;

namespace kestrun::modes::hdfs {

class clHdfsCheckPermissionCall : public kestrun::modes::qor::clCacheCheckPermissionCall {
  public:
    // Over the process's runtime and a request; `nsName` is the namespace asked about.
    clHdfsCheckPermissionCall(std::shared_ptr<LibclientMain> main,
                              std::shared_ptr<ClientRequestBase> request, StringPtr nsName);
    // Over an HDFS-mode root and a request (the Java binding's form).
    clHdfsCheckPermissionCall(const std::shared_ptr<LibHdfsMain>& root,
                              std::shared_ptr<ClientRequestBase> request);
    // Over an HDFS-mode root, a namespace name and service address; the request is attached
    // afterwards (the mount client's form).
    clHdfsCheckPermissionCall(const std::shared_ptr<LibHdfsMain>& root, const StringPtr& nsName,
                              const StringPtr& nsAddress);
};

}  // namespace kestrun::modes::hdfs
