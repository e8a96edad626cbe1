#pragma once

// clCacheCheckPermissionCall: whether the request's user may act on a path of an object-store
// namespace. Namespaces whose description asks for it (flag, or the text "ranger") are asked at
// the namespace service (method 3008); other namespaces, and the names that stand for no named
// namespace, are granted at once.
//
// When a namespace service is configured, a question that cannot be put to it (no connector, no
// namespace table received yet, no RPC client) is refused with 23005 rather than granted. With no
// namespace service configured (a bucket mounted directly) the store's own credentials decide
// and the question is granted.

#include <memory>

#include "client/client_call_base.h"
#include "common/string_ptr.h"

namespace kestrun::modes::qor {

class clCacheCheckPermissionCall : public ClientCallBase {
  public:
    // Built over a request; `nsName` is the namespace asked about (null: the request header's).
    clCacheCheckPermissionCall(std::shared_ptr<LibclientMain> main,
                               std::shared_ptr<ClientRequestBase> request, StringPtr nsName);
    // Built over a namespace name and service address; the request is attached afterwards.
    clCacheCheckPermissionCall(std::shared_ptr<LibclientMain> main, const StringPtr& nsName,
                               const StringPtr& nsAddress);

    void execute() override;

  private:
    void grant();
    StringPtr nsName;
};

}  // namespace kestrun::modes::qor
