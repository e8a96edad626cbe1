#pragma once

// A runtime assembled for call tests (not run: no configuration, no logging set-up), a connector
// per fake service, a generic call, and a retry scheduler that records the pauses and goes on at
// once.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/client_call_base.h"
#include "client/libclient_main.h"
#include "client/namespace_connector.h"
#include "client/namespace_manager.h"
#include "client/rpc_client_call.h"
#include "client/service_rpc_client.h"
#include "common/generated/clt_connect_request_proto.h"
#include "common/generated/request_header_proto.h"

namespace kestrun::testing {

// A call that sends `body` with `method` to the namespace service, or to the storage service.
class GenericCall : public ClientCallBase {
  public:
    GenericCall(std::shared_ptr<LibclientMain> main,
                const std::shared_ptr<NamespaceConnector>& connector, int32_t method,
                StringPtr body, bool toStorage = false)
        : ClientCallBase(std::move(main), connector), toStorage_(toStorage) {
        auto request = std::make_shared<SimpleRequest>();
        request->_request = std::move(body);
        _clientRequest = request;
        _methodId = method;
    }
    void execute() override { toStorage_ ? rpcCall2Sts() : rpcCall2Nss(); }

  private:
    bool toStorage_;
};

// Records the pauses asked for and runs the next attempt at once on a thread of its own.
class RecordingScheduler : public RetryScheduler {
  public:
    uint64_t backoffMillis(int attemptCount) override {
        uint64_t ms = RetryScheduler::backoffMillis(attemptCount);
        std::lock_guard<std::mutex> lock(mutex);
        backoffs.emplace_back(attemptCount, ms);
        return ms;
    }
    void schedule(uint64_t delayMs, std::function<void()> task) override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            delays.push_back(delayMs);
        }
        std::thread(std::move(task)).detach();
    }
    std::vector<std::pair<int, uint64_t>> recordedBackoffs() {
        std::lock_guard<std::mutex> lock(mutex);
        return backoffs;
    }
    std::vector<uint64_t> recordedDelays() {
        std::lock_guard<std::mutex> lock(mutex);
        return delays;
    }

  private:
    std::mutex mutex;
    std::vector<std::pair<int, uint64_t>> backoffs;
    std::vector<uint64_t> delays;
};

// A runtime with a namespace manager and nothing else. As in a running client, services and
// calls hold the runtime's handle that owns nothing; `owner` owns it.
struct TestRuntime {
    TestRuntime()
        : owner(std::make_shared<LibclientMain>(nullptr)),
          main(std::static_pointer_cast<LibclientMain>(owner->shared_from_this())) {
        manager = std::make_shared<NamespaceManager>(main);
        main->setNamespaceManager(manager);
    }

    // A connector whose RPC clients go to the given addresses (empty: no such client).
    std::shared_ptr<NamespaceConnector> connector(const std::string& nsAddress,
                                                  const std::string& stsAddress,
                                                  std::shared_ptr<RetryScheduler> scheduler = {}) {
        // An address that does not parse is tried twice, not for a minute.
        NamespaceChannelSetup setup;
        setup.attempts = 2;
        setup.pause = std::chrono::milliseconds(1);
        auto c =
            std::make_shared<NamespaceConnector>(main, S(nsAddress), false, TimerSettings{}, setup);
        if (!nsAddress.empty()) {
            auto ns = std::make_shared<NamespaceRpcClient>(main, S(nsAddress), setup);
            if (scheduler) {
                ns->setRetryScheduler(scheduler);
            }
            c->setNamespaceRpcClient(ns);
        }
        if (!stsAddress.empty()) {
            c->setStorageRpcClient(std::make_shared<StorageRpcClient>(main, S(stsAddress)));
        }
        connectors.push_back(c);
        return c;
    }

    std::shared_ptr<LibclientMain> owner;
    std::shared_ptr<LibclientMain> main;
    std::shared_ptr<NamespaceManager> manager;
    std::vector<std::shared_ptr<NamespaceConnector>> connectors;
};

// A finished CltConnectRequest with a header naming `nsName`.
// Method codes of the namespace and storage services used by the call tests.
constexpr int32_t kNssConnect = 1003;
constexpr int32_t kNssHeartbeat = 1004;
constexpr int32_t kStsConnect = 1001;

// Waits for the call's completion with a bound; false when it did not complete.
inline bool completes(const std::shared_ptr<ClientCallBase>& call, int seconds = 10) {
    return !call->_waiter.wait_for(std::chrono::seconds(seconds));
}

inline StringPtr connectRequestBody(const std::string& nsName = "empty_ns") {
    auto request = std::make_shared<protocol::type::CltConnectRequestProto>();
    request->setRequestHeaderData(ClientCallBase::make_request_header_data(kSuperUser, S(nsName)));
    request->setClientletInfoData(S("client"));
    return request->encode();
}

}  // namespace kestrun::testing
