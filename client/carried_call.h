#pragma once

// CarriedCall: the RPC that carries one KestrunClientCall (a namespace, storage or cache call) to
// its service: the call's request bytes go out as the request attachment, and its completion
// (reply bytes, or code and text) comes back through the call's processReply or processError,
// exactly once. The RPC holds the call until then, so a caller that stopped waiting may drop it.
//
// The envelope (method code, call id), the retry rule and the stub method are set by the client
// that makes the RPC (RpcClientCall).

#include <memory>
#include <string>

#include "client/client_call_base.h"
#include "client/rpc_client_call.h"

template <typename Stub, typename Request, typename Reply>
class CarriedCall : public RpcClientCall<Stub, Request, Reply> {
  public:
    using Base = RpcClientCall<Stub, Request, Reply>;
    CarriedCall(Stub& stub, std::shared_ptr<void> owner, std::shared_ptr<KestrunClientCall> call)
        : Base(stub, std::move(owner)), call_(std::move(call)) {}

  protected:
    void makeRequest() override {
        StringPtr bytes = call_->getRequest();
        if (bytes && !bytes->empty()) {
            this->_cntl.request_attachment().append(*bytes);
        }
    }
    void processReply() override { call_->processReply(this->_replyData); }
    void processError() override { call_->processError(this->_errorCode, this->_errorMsg); }

    std::shared_ptr<KestrunClientCall> call_;
};
