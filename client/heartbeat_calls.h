#pragma once

// The heartbeat of one namespace connector: clHeartbeat2NssCall to its namespace service
// (method 1004, CltHeartbeatRequest) and clHeartbeat2StsCall to its storage service (method
// 1002, StsHeartbeatRequest). Both send the super-user header, the version of the connector's
// namespace table and the JSON text of metric increments (left out when there is none); the
// storage heartbeat also names the client by its id. The request is built afresh each time the
// RPC client asks for it, so a retry carries the current version. Replies are passed on
// unchanged; the timer service applies them.
//
// A call serves one heartbeat; only its first completion counts (see OnceCompletedCall).

#include <memory>
#include <mutex>

#include "client/once_completed_call.h"

// What both heartbeats share: the connector whose table version they send and the report text.
class HeartbeatCall : public OnceCompletedCall {
  public:
    HeartbeatCall(std::shared_ptr<LibclientMain> main,
                  const std::shared_ptr<NamespaceConnector>& connector, StringPtr report,
                  int32_t methodId);
    ~HeartbeatCall() override;

    // The request may be rebuilt by a retry on an RPC thread while a shutdown ends the call
    // from another; both go through one mutex.
    void processReply(StringPtr reply) override;
    void processError(int32_t code, StringPtr message) override;
    using OnceCompletedCall::processError;

  protected:
    // The version of the connector's namespace table (-1 before the first table).
    int32_t tableVersion() const;
    // Installs the request as the call's current request and returns its bytes.
    template <typename Proto>
    StringPtr install(const std::shared_ptr<Proto>& request) {
        if (_report) {
            request->setMetrics(_report);
        }
        auto simple = std::make_shared<SimpleRequest>(request);
        std::lock_guard<std::mutex> lock(_requestMutex);
        _clientRequest = simple;
        return simple->_request;
    }

    std::mutex _requestMutex;
    std::weak_ptr<NamespaceConnector> _connector;
    StringPtr _report;
};

class clHeartbeat2NssCall : public HeartbeatCall {
  public:
    clHeartbeat2NssCall(std::shared_ptr<LibclientMain> main,
                        const std::shared_ptr<NamespaceConnector>& connector, StringPtr report);

    void execute() override { rpcCall2Nss(); }
    StringPtr prepareRequest() override;
};

class clHeartbeat2StsCall : public HeartbeatCall {
  public:
    clHeartbeat2StsCall(std::shared_ptr<LibclientMain> main,
                        const std::shared_ptr<NamespaceConnector>& connector, StringPtr report);

    void execute() override { rpcCall2Sts(); }
    StringPtr prepareRequest() override;
};
