#pragma once

// The connect calls: the client registers with the namespace service (method 1003,
// CltConnectRequest) and with the storage service (method 1001, StsConnectRequest) of one
// connector, sending the super-user request header and its identity. The request is built once,
// at construction, from the identity as it is then; the caller decodes the reply. Only the
// first completion counts (a shutdown may end a pending connect).

#include <memory>

#include "client/once_completed_call.h"

class KestrunClient;

class clConnect2NssCall : public OnceCompletedCall {
  public:
    clConnect2NssCall(std::shared_ptr<LibclientMain> main,
                      const std::shared_ptr<NamespaceConnector>& connector,
                      std::shared_ptr<KestrunClient> client);
    ~clConnect2NssCall() override;
    void execute() override { rpcCall2Nss(); }

  private:
    std::shared_ptr<KestrunClient> _client;
};

class clConnect2StsCall : public OnceCompletedCall {
  public:
    clConnect2StsCall(std::shared_ptr<LibclientMain> main,
                      const std::shared_ptr<NamespaceConnector>& connector,
                      std::shared_ptr<KestrunClient> client);
    ~clConnect2StsCall() override;
    void execute() override { rpcCall2Sts(); }

  private:
    std::shared_ptr<KestrunClient> _client;
};
