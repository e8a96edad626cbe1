#pragma once

// The RPC clients of the namespace service and of a storage service. `doCall` wraps a
// ClientCallBase call into the service's envelope (method code and call id), sends its request
// bytes as the request attachment and completes the call exactly once with the reply body or the
// final error; it never waits. The namespace client spreads its calls over every address given
// and moves away from addresses whose calls fail to reach them; it retries by the shared rule (up to 8
// attempts), the storage client sends once. A client whose channel could not be set up has no
// stub and completes every call at once with 23005.
//
// Each client applies the process-wide RPC settings of the client options when it is built (body
// size, unwritten bytes, completion threads) and limits received messages to the body size.
// An in-flight call holds the client's channel and stub alive, so a client may be released while
// its calls are still running.

#include <chrono>
#include <memory>

#include "client/rpc_service.h"
#include "common/string_ptr.h"

class ClientCallBase;
class LibclientMain;
class RetryScheduler;

// Text of a call sent through a client that has no stub.
inline constexpr const char* kNoNamespaceStubText = "Failed to get NamespaceVUredaz";
inline constexpr const char* kNoStorageStubText = "Failed to get StorageVUredaz";

// How persistently the namespace client sets up its channel: a server address that does not
// resolve yet (a name service still starting) is tried again after a pause.
struct NamespaceChannelSetup {
    int attempts = 60;
    std::chrono::milliseconds pause{1000};
};

namespace rpc {
class ActiveStandbyChannel;
struct ChannelOptions;
}  // namespace rpc

// An ActiveStandbyChannel with one sub channel per address of the comma-separated list (blanks
// around the addresses are dropped), in list order, each set up with `options` and tried
// `setup.attempts` times. An address that cannot be set up is logged and skipped; null when no
// address could be.
std::unique_ptr<rpc::ActiveStandbyChannel> makeActiveStandbyChannel(
    const StringPtr& addresses, const rpc::ChannelOptions& options,
    const NamespaceChannelSetup& setup);

class NamespaceRpcClient : public RpcService {
  public:
    // `addresses` is one "host:port" or several separated by ","; calls go round robin to the
    // addresses whose recent calls did not fail to reach them (rpc::ActiveStandbyChannel). An
    // address whose channel cannot be set up after every attempt is logged and skipped; with no
    // address left the client has no stub.
    NamespaceRpcClient(std::shared_ptr<LibclientMain> main, StringPtr addresses,
                       NamespaceChannelSetup setup = {});
    ~NamespaceRpcClient() override;

    void doCall(const std::shared_ptr<ClientCallBase>& call);
    bool hasStub() const;
    // Replaces the timer that spaces retries (tests use one that records the pauses).
    void setRetryScheduler(std::shared_ptr<RetryScheduler> scheduler);
    // With retries off every call is attempted once (administrative fan-outs).
    void setRetryEnabled(bool enabled);

    struct Impl;

  private:
    std::shared_ptr<Impl> impl;
};

class StorageRpcClient : public RpcService {
  public:
    // `address` is one "host:port".
    StorageRpcClient(std::shared_ptr<LibclientMain> main, StringPtr address);
    ~StorageRpcClient() override;

    void doCall(const std::shared_ptr<ClientCallBase>& call);
    bool hasStub() const;

    struct Impl;

  private:
    std::shared_ptr<Impl> impl;
};
