#pragma once

// Fakes of the namespace service and the storage service for tests: each is an rpc::Server on
// 127.0.0.1 with an ephemeral port, dispatching on the envelope's method id.
//
// Both record every call they receive (method, call id, request body) and answer from a script:
// per method, a queue of outcomes consumed one per call (a failure code and text, a reply body,
// compressed or not, and a delay before the answer), then the method's handler. Built-in
// handlers answer connect and heartbeat with the configured namespace table and node list:
// namespace service 1003 (CltConnectReply) and 1004 (CltHeartbeatReply), storage service 1001
// (StsConnectReply) and 1002 (StsHeartbeatReply). A connect or heartbeat whose body does not
// decode, or carries no request header, is refused with 23002 as the real services refuse it.
// An unknown method fails with 23002 too. The namespace service also keeps named locks: a lock
// (4100) is granted while no one holds its type and key and refused with kLockHeld otherwise;
// an unlock (4101) releases it. Later tests add handlers method by method; FakeBlockNamespace
// (fake_block_namespace.h) installs a whole block-mode namespace, and FakeNamespaceAdmin serves
// the administrative HTTP paths on the same port.
//
// Delayed answers are sent from a thread of the fake, never by sleeping on the RPC layer's
// threads; `stop` (and the destructor) waits for them.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/generated/message_enums.h"

namespace google::protobuf {
class Closure;
class Service;
}

namespace rpc {
class Controller;
}

namespace kestrun::testing {

struct ReceivedCall {
    int32_t method = 0;
    uint64_t callId = 0;
    bool hasCallId = false;
    std::string body;
};

struct FakeOutcome {
    int32_t errorCode = 0;  // non-zero fails the call with this code and errorText
    std::string errorText;
    std::string body;       // the reply body
    bool compress = false;  // zstd-compress the body and append the compression tail
    int delayMs = 0;        // answer this much later
    bool hold = false;      // a lost reply: never answered while the fake runs (`stop` ends it)

    static FakeOutcome failure(int32_t code, std::string text = "scripted failure") {
        FakeOutcome o;
        o.errorCode = code;
        o.errorText = std::move(text);
        return o;
    }
    static FakeOutcome lost() {
        FakeOutcome o;
        o.hold = true;
        return o;
    }
    static FakeOutcome reply(std::string body, bool compress = false) {
        FakeOutcome o;
        o.body = std::move(body);
        o.compress = compress;
        return o;
    }
};

// Namespace table and node list served by connect and heartbeat replies.
struct FakeClusterView {
    std::string configuration;  // a finished ConfigurationInfo buffer; empty sends none
    std::vector<std::string> storageNodes;
    int64_t startTime = 0;  // storage service start time
    int32_t clientId = 0;   // storage connect's client id
};

// One namespace of the namespace table (ConfigurationInfo) the connect and heartbeat replies
// carry.
struct FakeNamespaceConfig {
    std::string name;
    std::string uri;  // backend URI, e.g. "qor://demo.127.0.0.1:9000/vnf"
    protocol::type::NamespaceMode mode = protocol::type::NamespaceMode::BLOCK_MODE;
    std::string accessKey;
    std::string accessSecret;
};

class FakeService {
  public:
    using Handler = std::function<FakeOutcome(const ReceivedCall&)>;

    virtual ~FakeService();

    // "127.0.0.1:port".
    std::string address() const;
    int port() const;
    // Stops listening and waits for delayed answers. Idempotent.
    void stop();
    // A peer that is down: stops listening and closes the connections (later calls are refused;
    // replies of calls still running are dropped). `up` listens again on the same port with the
    // same scripts, handlers and journal; false when the port cannot be had again.
    void down();
    bool up();
    bool isUp() const;

    // Outcomes for the next calls of `method`, in order; after them the handler answers.
    void script(int32_t method, std::vector<FakeOutcome> outcomes);
    // Every later call of `method` (after its script) gets `outcome`.
    void always(int32_t method, FakeOutcome outcome);
    void setHandler(int32_t method, Handler handler);
    // The method's handler, or an empty function.
    Handler handler(int32_t method) const;
    // The namespace table and node list the connect and heartbeat replies carry.
    void setView(FakeClusterView view);
    FakeClusterView view() const;

    std::vector<ReceivedCall> received() const;
    std::vector<ReceivedCall> received(int32_t method) const;
    size_t count(int32_t method) const;
    void clearReceived();
    // Keeps at most the last `calls` calls in the journal (0 keeps none); unlimited by default.
    void setJournalLimit(size_t calls);

    // Journals `call`, picks its outcome and sends it through the controller and `done` (now, or
    // from a thread of the fake when the outcome is delayed). For the service objects of fakes
    // built on this one.
    void serve(rpc::Controller* controller, const ReceivedCall& call, google::protobuf::Closure* done);

    struct Impl;

  protected:
    FakeService();
    // Builds the server around the service's protobuf service object and starts it. An HTTP
    // master service answers the HTTP paths containing "q9_rest" on the same port; the fake
    // keeps it until the server has stopped.
    void startWith(std::unique_ptr<google::protobuf::Service> service,
                   std::unique_ptr<google::protobuf::Service> httpMaster = nullptr, int port = 0);
    // The same with several services on the one server (a cache node's storage and transfer
    // services); their calls share the scripts, handlers and journal, keyed by method id.
    void startWithServices(std::vector<std::unique_ptr<google::protobuf::Service>> services,
                           int port = 0);
    FakeOutcome dispatch(const ReceivedCall& call);

    std::shared_ptr<Impl> impl;
};

class FakeNamespaceService : public FakeService {
  public:
    // Code of a lock request for a lock someone holds.
    static constexpr int32_t kLockHeld = 23003;

    // `httpMaster` (optional) serves the administrative HTTP paths on the service's port, as
    // FakeNamespaceAdmin does. `port` 0 picks a free port on 127.0.0.1.
    FakeNamespaceService();
    explicit FakeNamespaceService(std::unique_ptr<google::protobuf::Service> httpMaster,
                                  int port = 0);
    ~FakeNamespaceService() override;

    // A finished ConfigurationInfo buffer with `version` and one namespace per (name, uri), in
    // cache mode.
    static std::string makeConfiguration(
        int32_t version, const std::vector<std::pair<std::string, std::string>>& ns);
    // The same with each namespace's mode, access key and secret.
    static std::string makeConfigurationOf(int32_t version,
                                           const std::vector<FakeNamespaceConfig>& ns);
};

class FakeStorageService : public FakeService {
  public:
    FakeStorageService();
    ~FakeStorageService() override;
};

}  // namespace kestrun::testing
