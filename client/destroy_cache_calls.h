#pragma once

// Destroying the cache: an administrative operation that asks the namespace service of the
// request's namespace (at each of its addresses, one after the other) and every storage node the
// client knows to drop its cached data.
//
//   clDestroyCacheCall     the entry. It fetches the namespace list (starting the connectors and
//                          waiting for them); it refuses with 23001 when the list could not be
//                          had in time (nothing is known about block-mode namespaces then) or
//                          when a block-mode namespace exists; otherwise it runs both fan-outs,
//                          waits for every request, and completes with 0 when all succeeded or
//                          with 23001 naming every address and node that failed.
//   cl2nsDestroyCacheCall  method 1011 with an empty body to each namespace-service address, one
//                          attempt each, awaited one after the other.
//   cl2stDestroyCacheCall  method 1003 with an empty body to one storage node, one attempt; it
//                          keeps its storage client until it has completed.
//
// The entry runs entirely on the caller's thread and is complete when `execute` returns.

#include <memory>
#include <string>
#include <vector>

#include "client/once_completed_call.h"

class StorageRpcClient;

inline constexpr int32_t kDestroyCacheRefused = 23001;

class clDestroyCacheCall : public ClientCallBase {
  public:
    clDestroyCacheCall(std::shared_ptr<LibclientMain> main,
                       std::shared_ptr<ClientRequestBase> request);
    ~clDestroyCacheCall() override;

    void execute() override;

  private:
    // Null when the operation may go on; otherwise the refusal text.
    StringPtr refusal();
};

class cl2nsDestroyCacheCall : public ClientCallBase {
  public:
    cl2nsDestroyCacheCall(std::shared_ptr<LibclientMain> main, const RequestHeaderPtr& header);
    ~cl2nsDestroyCacheCall() override;

    // Sends to every address and waits for each. Failures are collected, not thrown.
    void execute() override;
    // One line per address whose request failed.
    const std::vector<std::string>& failures() const { return _failures; }
    // Addresses the request was sent to, in order.
    const std::vector<std::string>& addresses() const { return _addresses; }

  private:
    std::vector<std::string> _failures;
    std::vector<std::string> _addresses;
};

class cl2stDestroyCacheCall : public OnceCompletedCall {
  public:
    cl2stDestroyCacheCall(std::shared_ptr<LibclientMain> main, const RequestHeaderPtr& header,
                          StringPtr nodeAddress);
    ~cl2stDestroyCacheCall() override;

    // Sends without waiting.
    void execute() override;
    void rpcCall2Sts(const StringPtr& address);
    const StringPtr& getNodeAddress() const { return _nodeAddress; }

  private:
    StringPtr _nodeAddress;
    std::shared_ptr<StorageRpcClient> _client;
};
