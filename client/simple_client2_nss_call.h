#pragma once

// SimpleClient2NssCall: sends the encoded bytes its request holds, unchanged, to the namespace
// service of the request's connector under the method id its creator chose, and hands the reply
// bytes (or the error) to the request. Every mode uses it for requests it prepared itself; the
// creator executes it and waits on `_waiter`. Like every call it completes exactly once, with
// 23005 on the caller's thread when it cannot be sent.

#include <cstdint>
#include <memory>
#include <utility>

#include "client/client_call_base.h"

class SimpleClient2NssCall : public ClientCallBase {
  public:
    using ClientCallBase::ClientCallBase;
    SimpleClient2NssCall(std::shared_ptr<LibclientMain> main,
                         std::shared_ptr<ClientRequestBase> request, int32_t methodId)
        : ClientCallBase(std::move(main), std::move(request)) {
        _methodId = methodId;
    }

    void execute() override { rpcCall2Nss(); }
};
