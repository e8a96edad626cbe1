/*
 * Implements the fake RPC services. A FakeService owns a shared Impl holding the server,
 * per-method scripts, fixed outcomes, handlers, the call journal, the cluster view and named
 * locks, all guarded by one mutex. A call travels from the protobuf service object
 * (NamespaceServiceImpl or StorageServiceImpl) through a Dispatch callback to dispatch, which
 * journals it and picks an outcome. Impl::answer then sends that outcome at once, from a delay
 * thread, or holds it. The derived constructors install handlers before startWith starts the
 * server, and stop drains delayed and held replies before joining the server.
 */
#include "testing/fake_services/fake_services.h"

#include <chrono>
#include <deque>
#include <set>
#include <stdexcept>
#include <thread>

#include "common/generated/clt_connect_reply_proto.h"
#include "common/generated/clt_connect_request_proto.h"
#include "common/generated/clt_heartbeat_reply_proto.h"
#include "common/generated/clt_heartbeat_request_proto.h"
#include "common/generated/configuration_info_proto.h"
#include "common/generated/namespace_info_proto.h"
#include "common/generated/nss_lock_request_proto.h"
#include "common/generated/nss_unlock_request_proto.h"
#include "common/generated/sts_connect_reply_proto.h"
#include "common/generated/sts_connect_request_proto.h"
#include "common/generated/sts_heartbeat_reply_proto.h"
#include "common/generated/sts_heartbeat_request_proto.h"
#include "common/proto/kestrun_rpc_namespace.pb.h"
#include "common/proto/kestrun_rpc_storage.pb.h"
#include "common/rpc_reply_body.h"
#include "common/string_ptr.h"
#include "common/zstd_compressor.h"
#include "rpc/controller.h"
#include "rpc/server.h"

namespace kestrun::testing {

namespace pt = kestrun::protocol::type;

namespace {

// Refusal code for unknown methods and for requests whose body does not decode or lacks a request
// header.
constexpr int32_t kRefused = 23002;
constexpr int32_t kLockHeld = FakeNamespaceService::kLockHeld;

std::shared_ptr<std::vector<std::shared_ptr<std::string>>> nodeList(
    const std::vector<std::string>& nodes) {
    auto list = std::make_shared<std::vector<std::shared_ptr<std::string>>>();
    for (const auto& n : nodes) {
        list->push_back(S(n));
    }
    return list;
}

// Allocates the compressor's worst-case bound for the input size, compresses into it, shrinks to
// the size actually written and appends RPC_COMPRESS_MAGIC_TAIL. A non-zero return from compress
// throws.
std::string compressBody(const std::string& body) {
    std::string frame(ZstdCompressor::getCompressedSize(body.size()), '\0');
    uint64_t size = 0;
    if (ZstdCompressor::compress(frame.data(), frame.size(), &size, body.data(), body.size()) !=
        0) {
        throw std::runtime_error("zstd compression failed");
    }
    frame.resize(size);
    return frame + RPC_COMPRESS_MAGIC_TAIL;
}

// True when the body decodes as `Proto` and carries a request header.
template <typename Proto>
bool hasHeader(const std::string& body) {
    // A body that fails to decode yields a null proto, so it counts as lacking a header.
    auto proto = Proto::fromData(S(body));
    return proto && proto->getRequestHeader() != nullptr;
}

}  // namespace

// State shared by the fake and its built-in handlers; the handlers reach it through weak_ptr, so
// they touch it only while the fake exists.
struct FakeService::Impl {
    mutable std::mutex mutex;
    std::map<int32_t, std::deque<FakeOutcome>> scripts;
    std::map<int32_t, FakeOutcome> always;
    std::map<int32_t, Handler> handlers;
    std::vector<ReceivedCall> received;
    // SIZE_MAX means no practical limit; dispatch drops the oldest call once the journal reaches
    // this size.
    size_t journalLimit = SIZE_MAX;
    std::vector<std::thread> delayed;
    std::vector<google::protobuf::Closure*> held;  // lost replies, released by stop()
    FakeClusterView view;
    std::set<std::string> heldLocks;  // "type\nkey" of the named locks granted
    // Declared before the server, so that it outlives it.
    std::unique_ptr<google::protobuf::Service> httpMaster;
    rpc::Server server;
    rpc::ServerOptions options;
    // Set once by stop under the mutex. After that, answer neither starts delay threads nor holds
    // closures, which lets stop's drains finish.
    bool stopped = false;

    // Sends `outcome` through the controller and `done`, now or from a thread of the fake.
    void answer(rpc::Controller* cntl, google::protobuf::Closure* done, FakeOutcome outcome) {
        // A held reply keeps its closure until stop runs it. If stopping has already begun, the
        // closure runs at once so the call still ends.
        if (outcome.hold) {
            std::unique_lock<std::mutex> lock(mutex);
            if (!stopped) {
                held.push_back(done);
                return;
            }
            lock.unlock();
            done->Run();
            return;
        }
        // Owns its own copy of the outcome, so a delay thread outlives the caller's. An error code
        // wins over a body, and an outcome with neither ends the call with an empty attachment.
        auto send = [cntl, done, outcome = std::move(outcome)] {
            if (outcome.errorCode != 0) {
                cntl->SetFailed(outcome.errorCode, "%s", outcome.errorText.c_str());
            } else if (!outcome.body.empty()) {
                // Appended without a temporary copy: download replies are megabytes.
                if (outcome.compress) {
                    cntl->response_attachment().append(compressBody(outcome.body));
                } else {
                    cntl->response_attachment().append(outcome.body);
                }
            }
            done->Run();
        };
        if (outcome.delayMs <= 0) {
            send();
            return;
        }
        const int delay = outcome.delayMs;
        std::unique_lock<std::mutex> lock(mutex);
        // A call journaled just before stop() drained the delayed replies would otherwise leave
        // a thread nobody joins; once stopping, the reply goes out at once (and nowhere).
        if (stopped) {
            lock.unlock();
            send();
            return;
        }
        // The thread is recorded under the mutex, so stop, which takes the list under the same
        // mutex, is sure to join it. With delayMs 500, the reply leaves about half a second after
        // answer was called.
        delayed.emplace_back([send = std::move(send), delay] {
            std::this_thread::sleep_for(std::chrono::milliseconds(delay));
            send();
        });
    }
};

namespace {

using Dispatch =
    std::function<void(rpc::Controller*, const ReceivedCall&, google::protobuf::Closure*)>;

// What every envelope call carries, taken from the request and the controller.
template <typename Request>
ReceivedCall receivedCall(const Request* request, rpc::Controller* cntl) {
    // The body is the request attachment, not a field of the protobuf request. hasCallId tells a
    // zero call id apart from an absent one.
    ReceivedCall call;
    call.method = request->method();
    call.hasCallId = request->has_callid();
    call.callId = request->callid();
    call.body = cntl->request_attachment().to_string();
    return call;
}

class NamespaceServiceImpl : public dozurovera::NamespaceService {
  public:
    explicit NamespaceServiceImpl(Dispatch d) : dispatch_(std::move(d)) {}
    void namespaceRpcCall(google::protobuf::RpcController* controller,
                          const dozurovera::NamespaceRequest* request, dozurovera::NamespaceReply*,
                          google::protobuf::Closure* done) override {
        auto* cntl = static_cast<rpc::Controller*>(controller);
        dispatch_(cntl, receivedCall(request, cntl), done);
    }

  private:
    Dispatch dispatch_;
};

class StorageServiceImpl : public dozurovera::StorageService {
  public:
    explicit StorageServiceImpl(Dispatch d) : dispatch_(std::move(d)) {}
    void storageRpcCall(google::protobuf::RpcController* controller,
                        const dozurovera::StorageRequest* request, dozurovera::StorageReply*,
                        google::protobuf::Closure* done) override {
        auto* cntl = static_cast<rpc::Controller*>(controller);
        dispatch_(cntl, receivedCall(request, cntl), done);
    }

  private:
    Dispatch dispatch_;
};

// A handler that refuses a request without header and otherwise answers with the reply `fill`
// builds from the current view.
template <typename RequestProto, typename ReplyProto>
FakeService::Handler viewHandler(std::weak_ptr<FakeService::Impl> weak,
                                 std::function<void(ReplyProto&, const FakeClusterView&)> fill) {
    // Captures Impl weakly because the handler is stored in Impl's own handler map, so a
    // shared_ptr here would keep Impl alive forever. The view is copied under the lock and fill
    // runs outside it; if Impl is gone, the reply uses a default view.
    return [weak, fill](const ReceivedCall& call) {
        if (!hasHeader<RequestProto>(call.body)) {
            return FakeOutcome::failure(kRefused, "request without header");
        }
        FakeClusterView view;
        if (auto impl = weak.lock()) {
            std::lock_guard<std::mutex> lock(impl->mutex);
            view = impl->view;
        }
        ReplyProto reply;
        fill(reply, view);
        return FakeOutcome::reply(*reply.encode());
    };
}

// Configuration and node list, as the namespace table replies carry them.
template <typename ReplyProto>
void fillTable(ReplyProto& reply, const FakeClusterView& view) {
    // An empty configuration leaves the field unset rather than sending an empty buffer. The node
    // list is always set, possibly empty.
    if (!view.configuration.empty()) {
        reply.setConfigurationData(S(view.configuration));
    }
    reply.setStorageNodes(nodeList(view.storageNodes));
}

}  // namespace

FakeService::FakeService() : impl(std::make_shared<Impl>()) {}

// A no-op when a derived destructor has already stopped the fake, since stop returns early the
// second time.
FakeService::~FakeService() { stop(); }

void FakeService::startWith(std::unique_ptr<google::protobuf::Service> service,
                            std::unique_ptr<google::protobuf::Service> httpMaster, int port) {
    // The options must carry the HTTP master before Start reads them, and Impl keeps that object
    // alive as long as the server.
    impl->httpMaster = std::move(httpMaster);
    impl->options.http_master_service = impl->httpMaster.get();
    // The server takes ownership of the service object. Port 0 lets the listener pick a free port,
    // which port() reads back from the server.
    if (impl->server.AddService(service.release(), rpc::SERVER_OWNS_SERVICE) != 0 ||
        impl->server.Start(("127.0.0.1:" + std::to_string(port)).c_str(), &impl->options) != 0) {
        throw std::runtime_error("fake service failed to start");
    }
}

void FakeService::startWithServices(
    std::vector<std::unique_ptr<google::protobuf::Service>> services, int port) {
    for (auto& service : services) {
        if (impl->server.AddService(service.release(), rpc::SERVER_OWNS_SERVICE) != 0) {
            throw std::runtime_error("fake service failed to register a service");
        }
    }
    if (impl->server.Start(("127.0.0.1:" + std::to_string(port)).c_str(), &impl->options) != 0) {
        throw std::runtime_error("fake service failed to start");
    }
}

void FakeService::serve(rpc::Controller* controller, const ReceivedCall& call,
                        google::protobuf::Closure* done) {
    impl->answer(controller, done, dispatch(call));
}

// Stops without Join and keeps the scripts, handlers and journal in Impl, so up can restart the
// same server later.
void FakeService::down() { impl->server.Stop(0); }

bool FakeService::up() {
    if (impl->server.IsRunning()) {
        return true;
    }
    // Reuses port(), the address the server last listened on. Start fails, and up returns false,
    // if that port was taken meanwhile.
    return impl->server.Start(("127.0.0.1:" + std::to_string(port())).c_str(), &impl->options) ==
           0;
}

bool FakeService::isUp() const { return impl->server.IsRunning(); }

std::string FakeService::address() const { return "127.0.0.1:" + std::to_string(port()); }

int FakeService::port() const { return impl->server.listen_address().port; }

// Setting stopped first guarantees no new delay thread or held closure is added, so the drains
// below see them all. A second call returns at the first check.
void FakeService::stop() {
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(impl->mutex);
        if (impl->stopped) {
            return;
        }
        impl->stopped = true;
    }
    // Swaps the list out under the mutex and joins outside it, so calls reaching answer meanwhile
    // are not blocked. Repeats until a swap finds the list empty.
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(impl->mutex);
            threads.swap(impl->delayed);
        }
        if (threads.empty()) {
            break;
        }
        for (auto& t : threads) {
            t.join();
        }
        threads.clear();
    }
    impl->server.Stop(0);
    // The server is stopped, so these replies go nowhere; running them ends the calls.
    std::vector<google::protobuf::Closure*> held;
    {
        std::lock_guard<std::mutex> lock(impl->mutex);
        held.swap(impl->held);
    }
    for (auto* done : held) {
        done->Run();
    }
    impl->server.Join();
}

void FakeService::script(int32_t method, std::vector<FakeOutcome> outcomes) {
    std::lock_guard<std::mutex> lock(impl->mutex);
    // Appends to any outcomes still queued for the method, so two script calls play one after the
    // other.
    auto& queue = impl->scripts[method];
    for (auto& o : outcomes) {
        queue.push_back(std::move(o));
    }
}

void FakeService::always(int32_t method, FakeOutcome outcome) {
    std::lock_guard<std::mutex> lock(impl->mutex);
    // Replaces an earlier fixed outcome; a non-empty script for the method still comes first.
    impl->always[method] = std::move(outcome);
}

void FakeService::setHandler(int32_t method, Handler handler) {
    std::lock_guard<std::mutex> lock(impl->mutex);
    impl->handlers[method] = std::move(handler);
}

FakeService::Handler FakeService::handler(int32_t method) const {
    std::lock_guard<std::mutex> lock(impl->mutex);
    auto it = impl->handlers.find(method);
    return it == impl->handlers.end() ? Handler() : it->second;
}

std::vector<ReceivedCall> FakeService::received() const {
    std::lock_guard<std::mutex> lock(impl->mutex);
    return impl->received;
}

// Copies the journal under the lock, then filters outside it.
std::vector<ReceivedCall> FakeService::received(int32_t method) const {
    std::vector<ReceivedCall> out;
    for (auto& call : received()) {
        if (call.method == method) {
            out.push_back(call);
        }
    }
    return out;
}

size_t FakeService::count(int32_t method) const { return received(method).size(); }

void FakeService::clearReceived() {
    std::lock_guard<std::mutex> lock(impl->mutex);
    impl->received.clear();
}

// Trims at once from the oldest end: with 5 calls journaled and a limit of 2, the first 3 are
// erased. A limit of 0 empties the journal.
void FakeService::setJournalLimit(size_t calls) {
    std::lock_guard<std::mutex> lock(impl->mutex);
    impl->journalLimit = calls;
    if (impl->received.size() > calls) {
        impl->received.erase(impl->received.begin(),
                             impl->received.end() - static_cast<std::ptrdiff_t>(calls));
    }
}

// Journals the call, then picks its outcome in this order: the next scripted one, the fixed one
// from always, then the handler. With none of these the call is refused with kRefused. For
// example, a script of two failures plus an always reply gives two failures and then that reply
// for every later call.
FakeOutcome FakeService::dispatch(const ReceivedCall& call) {
    Handler handler;
    {
        std::lock_guard<std::mutex> lock(impl->mutex);
        if (impl->journalLimit > 0) {
            // With a limit of 2 and two calls journaled, a third call erases the first before
            // being appended, so the two newest remain.
            if (impl->received.size() >= impl->journalLimit) {
                impl->received.erase(impl->received.begin());
            }
            impl->received.push_back(call);
        }
        auto& queue = impl->scripts[call.method];
        if (!queue.empty()) {
            FakeOutcome o = std::move(queue.front());
            queue.pop_front();
            return o;
        }
        auto a = impl->always.find(call.method);
        if (a != impl->always.end()) {
            return a->second;
        }
        auto h = impl->handlers.find(call.method);
        if (h != impl->handlers.end()) {
            handler = h->second;
        }
    }
    // The handler is copied under the lock and called after releasing it, because the lock
    // handlers and viewHandler lock the same non-recursive mutex themselves.
    if (!handler) {
        return FakeOutcome::failure(kRefused, "unknown method " + std::to_string(call.method));
    }
    return handler(call);
}

FakeNamespaceService::FakeNamespaceService() : FakeNamespaceService(nullptr) {}

FakeNamespaceService::FakeNamespaceService(std::unique_ptr<google::protobuf::Service> httpMaster,
                                           int port) {
    // Installed before startWith starts the server, so no call can reach dispatch before these
    // handlers exist.
    setHandler(1003, viewHandler<pt::CltConnectRequestProto, pt::CltConnectReplyProto>(
                         impl, fillTable<pt::CltConnectReplyProto>));
    setHandler(1004, viewHandler<pt::CltHeartbeatRequestProto, pt::CltHeartbeatReplyProto>(
                         impl, fillTable<pt::CltHeartbeatReplyProto>));
    // Named locks: a lock is granted while nobody holds its type and key, else refused; an
    // unlock releases it (also one that is not held).
    std::weak_ptr<Impl> weak = impl;
    // The lock name joins type and key with a newline, an absent type counting as empty, and set
    // insertion reports whether the name was already held. For example, type "w" and key "k" give
    // "w\nk"; a second lock on it is refused with kLockHeld until a 4101 with the same type and
    // key erases it.
    setHandler(4100, [weak](const ReceivedCall& call) {
        auto request = pt::NssLockRequestProto::fromData(S(call.body));
        auto impl = weak.lock();
        if (!request || !request->getRequestHeader() || !request->getLockKey() || !impl) {
            return FakeOutcome::failure(kRefused, "bad lock request");
        }
        const auto& type = request->getLockType();
        const std::string name = (type ? *type : "") + "\n" + *request->getLockKey();
        std::lock_guard<std::mutex> lock(impl->mutex);
        if (!impl->heldLocks.insert(name).second) {
            return FakeOutcome::failure(kLockHeld, "lock is held: " + *request->getLockKey());
        }
        return FakeOutcome::reply("");
    });
    setHandler(4101, [weak](const ReceivedCall& call) {
        auto request = pt::NssUnlockRequestProto::fromData(S(call.body));
        auto impl = weak.lock();
        if (!request || !request->getRequestHeader() || !request->getLockKey() || !impl) {
            return FakeOutcome::failure(kRefused, "bad unlock request");
        }
        const auto& type = request->getLockType();
        std::lock_guard<std::mutex> lock(impl->mutex);
        // Erasing a name that is not held does nothing, so an unlock succeeds whenever the request
        // decodes with header and key.
        impl->heldLocks.erase((type ? *type : "") + "\n" + *request->getLockKey());
        return FakeOutcome::reply("");
    });
    Impl* raw = impl.get();
    // The callback captures this and a raw Impl pointer; the destructor's stop ends calls before
    // either goes away.
    startWith(std::make_unique<NamespaceServiceImpl>([this, raw](rpc::Controller* cntl,
                                                                 const ReceivedCall& call,
                                                                 google::protobuf::Closure* done) {
                  raw->answer(cntl, done, dispatch(call));
              }),
              std::move(httpMaster), port);
}

// Stops the server while the derived object is still whole, since the service callback calls
// dispatch through this.
FakeNamespaceService::~FakeNamespaceService() { stop(); }

void FakeService::setView(FakeClusterView view) {
    std::lock_guard<std::mutex> lock(impl->mutex);
    impl->view = std::move(view);
}

FakeClusterView FakeService::view() const {
    std::lock_guard<std::mutex> lock(impl->mutex);
    return impl->view;
}

std::string FakeNamespaceService::makeConfiguration(
    int32_t version, const std::vector<std::pair<std::string, std::string>>& ns) {
    std::vector<FakeNamespaceConfig> table;
    for (const auto& [name, uri] : ns) {
        // Cache mode with empty access key and secret.
        table.push_back({name, uri, pt::NamespaceMode::CACHE_MODE, "", ""});
    }
    return makeConfigurationOf(version, table);
}

std::string FakeNamespaceService::makeConfigurationOf(int32_t version,
                                                      const std::vector<FakeNamespaceConfig>& ns) {
    auto config = std::make_shared<pt::ConfigurationInfoProto>();
    config->setVersion(version);
    auto list = std::make_shared<std::vector<pt::NamespaceInfoProtoPtr>>();
    for (const auto& n : ns) {
        auto info = std::make_shared<pt::NamespaceInfoProto>();
        info->setName(S(n.name));
        info->setUri(S(n.uri));
        info->setMode(n.mode);
        // An empty key or secret leaves the field unset rather than encoding an empty string.
        if (!n.accessKey.empty()) {
            info->setAccessKey(S(n.accessKey));
        }
        if (!n.accessSecret.empty()) {
            info->setAccessSecret(S(n.accessSecret));
        }
        list->push_back(info);
    }
    config->setNamespaces(list);
    // The encoded bytes are what FakeClusterView::configuration expects.
    return *config->encode();
}

FakeStorageService::FakeStorageService() {
    // Storage connect carries client id, start time and nodes; heartbeat carries start time plus
    // the namespace table via fillTable.
    setHandler(1001, viewHandler<pt::StsConnectRequestProto, pt::StsConnectReplyProto>(
                         impl, [](pt::StsConnectReplyProto& reply, const FakeClusterView& view) {
                             reply.setClientId(view.clientId);
                             reply.setStartTime(view.startTime);
                             reply.setStorageNodes(nodeList(view.storageNodes));
                         }));
    setHandler(1002, viewHandler<pt::StsHeartbeatRequestProto, pt::StsHeartbeatReplyProto>(
                         impl, [](pt::StsHeartbeatReplyProto& reply, const FakeClusterView& view) {
                             reply.setStartTime(view.startTime);
                             fillTable(reply, view);
                         }));
    Impl* raw = impl.get();
    startWith(std::make_unique<StorageServiceImpl>(
        [this, raw](rpc::Controller* cntl, const ReceivedCall& call,
                    google::protobuf::Closure* done) { raw->answer(cntl, done, dispatch(call)); }));
}

// Stops for the same reason as the namespace fake's destructor: the callback calls dispatch
// through this.
FakeStorageService::~FakeStorageService() { stop(); }

}  // namespace kestrun::testing
