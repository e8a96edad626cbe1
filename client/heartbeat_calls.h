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

#include "client/once_completed_call.h"

class clHeartbeat2NssCall : public OnceCompletedCall {
  public:
    clHeartbeat2NssCall(std::shared_ptr<LibclientMain> main,
                        const std::shared_ptr<NamespaceConnector>& connector, StringPtr report);
    ~clHeartbeat2NssCall() override;

    void execute() override { rpcCall2Nss(); }
    StringPtr prepareRequest() override;

  private:
    std::weak_ptr<NamespaceConnector> _connector;
    StringPtr _report;
};

class clHeartbeat2StsCall : public OnceCompletedCall {
  public:
    clHeartbeat2StsCall(std::shared_ptr<LibclientMain> main,
                        const std::shared_ptr<NamespaceConnector>& connector, StringPtr report);
    ~clHeartbeat2StsCall() override;

    void execute() override { rpcCall2Sts(); }
    StringPtr prepareRequest() override;

  private:
    std::weak_ptr<NamespaceConnector> _connector;
    StringPtr _report;
};
