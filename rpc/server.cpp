/*
 * Runs an RPC server on the shared asio io context. Start binds an acceptor, Impl::Accept keeps
 * accepting, and each socket becomes a ServerConnection recorded in a set. Input that begins with
 * "PRPC" is read as vaviz frames: OnFrame admits the call, finds its service and method, parses
 * the request and runs the method on the completion pool, with a self-deleting ServerCall as done
 * that sends the reply. Other input goes to registered ServerProtocols in type order. Admission
 * counts calls in flight under Impl's mutex, which Stop and Join use before the destructor deletes
 * owned services.
 */
#include "rpc/server.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/service.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "rpc/completion_pool.h"
#include "rpc/controller.h"
#include "rpc/error_code.h"
#include "rpc/frame_connection.h"
#include "rpc/http_server_protocol.h"
#include "rpc/io_loop.h"
#include "rpc/log.h"
#include "rpc/server_protocol.h"
#include "rpc/settings.h"
#include "rpc/time_util.h"
#include "rpc/vaviz_std_frame.h"

namespace rpc {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {
class ServerConnection;
}

// Held by shared_ptr and captured by connections, calls and accept handlers, so it outlives the
// Server while any of them still runs.
struct Server::Impl : public std::enable_shared_from_this<Server::Impl>, public ServerAccess {
    struct ServiceEntry {
        google::protobuf::Service* service;
        bool owned;
    };

    // Keyed by full name; std::less<> allows lookup by string_view. The map changes only while not
    // running, because AddService refuses then, so lookups read it without a lock.
    std::map<std::string, ServiceEntry, std::less<>> services;
    ServerOptions options_;
    std::unique_ptr<tcp::acceptor> acceptor;
    EndPoint listen;
    std::atomic<bool> running{false};

    // mu guards in_flight and connections; cv wakes Join when in_flight drops to 0.
    std::mutex mu;
    std::condition_variable cv;
    int64_t in_flight = 0;
    // Counts every call AdmitCall turned away, whatever the reason.
    std::atomic<int64_t> refused{0};
    std::set<std::shared_ptr<ServerConnection>> connections;

    void Accept();
    void Forget(const std::shared_ptr<ServerConnection>& conn) {
        std::lock_guard<std::mutex> lock(mu);
        connections.erase(conn);
    }

    bool IsRunning() const override { return running.load(); }
    const ServerOptions& options() const override { return options_; }
    google::protobuf::Service* FindServiceByFullName(std::string_view name) const override {
        auto it = services.find(name);
        return it == services.end() ? nullptr : it->second.service;
    }
    // Matches the short name and returns null when no service or more than one service has it:
    // services a.Echo and b.Echo both make "Echo" return null.
    google::protobuf::Service* FindServiceByName(std::string_view name) const override {
        google::protobuf::Service* found = nullptr;
        for (const auto& [full, entry] : services) {
            if (entry.service->GetDescriptor()->name() != name) continue;
            if (found) return nullptr;
            found = entry.service;
        }
        return found;
    }
    // Each 0 returned here must be matched by exactly one EndCall, or Join keeps waiting.
    int AdmitCall(const ServerSocket& socket, std::string* error_text) override {
        const int code = Admit(socket, error_text);
        if (code != 0) refused.fetch_add(1);
        return code;
    }
    int Admit(const ServerSocket& socket, std::string* error_text) {
        // The first check is made without the lock, so refusals while stopping are cheap.
        if (!running.load()) {
            *error_text = "Server is stopping";
            return kELogOff;
        }
        // The limit is read from the settings on each call, so a change applies to the next call.
        if (socket.unwritten_bytes() > GetSettings().socket_max_unwritten_bytes.load()) {
            *error_text = "Connection to " + socket.description() + " is overcrowded";
            return kEOvercrowded;
        }
        std::lock_guard<std::mutex> lock(mu);
        // Checked again under the lock that Join waits with: a call admitted here is one Join
        // waits for, and none is admitted once Join has seen the server idle after Stop.
        if (!running.load()) {
            *error_text = "Server is stopping";
            return kELogOff;
        }
        // A max_concurrency of 0 or less means no limit. With a limit of 8 and 8 calls in flight,
        // the ninth is refused with kELimit.
        if (options_.max_concurrency > 0 && in_flight >= options_.max_concurrency) {
            *error_text =
                "Reached server's max_concurrency=" + std::to_string(options_.max_concurrency);
            return kELimit;
        }
        ++in_flight;
        return 0;
    }
    void EndCall() override {
        std::lock_guard<std::mutex> lock(mu);
        // Only the end of the last call in flight wakes Join.
        if (--in_flight == 0) cv.notify_all();
    }
};

namespace {

// Writes one reply frame carrying the correlation id. An error code sends the meta alone. If
// packing a successful response fails, the frame is rebuilt as an error with no body, so a reply
// for cid is still written.
void SendReply(FrameConnection* conn, int64_t cid, int code, const std::string& text,
               const google::protobuf::Message* response, const IOBuf& attachment) {
    vaviz::RpcMeta meta;
    meta.set_correlation_id(cid);
    auto* rm = meta.mutable_response();
    IOBuf frame;
    int64_t max_body = GetSettings().max_body_size.load();
    if (code != 0) {
        rm->set_error_code(code);
        rm->set_error_text(text);
        PackVavizFrame(meta, nullptr, IOBuf(), max_body, &frame);
    } else {
        int rc = PackVavizFrame(meta, response, attachment, max_body, &frame);
        if (rc != 0) {
            // Only kETooBig passes through unchanged; any other packing failure is reported as
            // kEInternal.
            rm->set_error_code(rc == kETooBig ? kETooBig : kEInternal);
            rm->set_error_text(
                rc == kETooBig
                    ? "Reply body larger than max_body_size=" + std::to_string(max_body)
                    : "Fail to serialize response: " + response->InitializationErrorString());
            // Drops any partial output of the failed pack before the frame is rebuilt.
            frame.clear();
            PackVavizFrame(meta, nullptr, IOBuf(), max_body, &frame);
        }
    }
    conn->Write(std::move(frame));
}

// One call being served; deletes itself when the method runs `done`.
class ServerCall : public google::protobuf::Closure {
  public:
    ServerCall(std::shared_ptr<Server::Impl> server, std::shared_ptr<FrameConnection> conn,
               int64_t cid)
        : server_(std::move(server)), conn_(std::move(conn)), cid_(cid) {}

    Controller cntl;
    // Created from the method's request and response prototypes in OnFrame, and owned by the call.
    std::unique_ptr<google::protobuf::Message> request;
    std::unique_ptr<google::protobuf::Message> response;

    void Run() override {
        // The slot is free once the method is done, before the reply can reach the caller, so
        // a caller that sends its next call on the reply is never refused by this one.
        server_->EndCall();
        // A closed connection gets no reply, but the slot and the call object are still released.
        if (!conn_->closed()) {
            SendReply(conn_.get(), cid_, cntl.ErrorCode(), cntl.ErrorText(), response.get(),
                      cntl.response_attachment());
        }
        // The method must run done exactly once; nothing may touch the call after this.
        delete this;
    }

  private:
    std::shared_ptr<Server::Impl> server_;
    std::shared_ptr<FrameConnection> conn_;
    int64_t cid_;
};

// Guards the protocol map for both registration and the snapshots taken per new connection.
std::mutex g_protocols_mu;

// The protocols offered a new connection after "vaviz_std", by type.
std::map<int, ServerProtocol*>& Protocols() {
    // Allocated and never freed, so the map stays valid during static destruction. It starts with
    // HTTP; std::map orders entries by ascending type, which is the order protocols are offered
    // in.
    static auto* protocols =
        new std::map<int, ServerProtocol*>{{PROTOCOL_HTTP, BuiltinHttpServerProtocol()}};
    return *protocols;
}

std::vector<ServerProtocol*> ProtocolsInOrder() {
    std::lock_guard<std::mutex> lock(g_protocols_mu);
    // Copies the pointers under the lock, so parsing runs without holding it.
    std::vector<ServerProtocol*> out;
    for (auto& [type, p] : Protocols()) out.push_back(p);
    return out;
}

class ServerConnection : public FrameConnection, public ServerSocket {
  public:
    explicit ServerConnection(std::shared_ptr<Server::Impl> server) : server_(std::move(server)) {}

    // The idle state is set on the strand, ahead of the read loop that Start posts there, so
    // OnFrame and OnClosed never race with it.
    void StartServing() {
        // The copy held by the posted lambda keeps the connection alive until the lambda runs.
        auto self = std::static_pointer_cast<ServerConnection>(shared_from_this());
        asio::post(strand(), [self] {
            self->last_active_us_ = MonotonicMicros();
            // The idle timer runs only when idle_timeout_sec is positive and the connection is
            // still open.
            if (self->server_->options_.idle_timeout_sec > 0 && !self->closed()) {
                self->ArmIdleTimer();
            }
        });
        Start();
    }

    // ServerSocket
    bool Write(IOBuf&& bytes) override { return FrameConnection::Write(std::move(bytes)); }
    void Close(int code, const std::string& reason) override {
        FrameConnection::Close(code, reason);
    }
    bool closed() const override { return FrameConnection::closed(); }
    int64_t unwritten_bytes() const override { return FrameConnection::unwritten_bytes(); }
    EndPoint remote_side() const override { return remote_; }
    EndPoint local_side() const override { return local_; }
    ServerAccess& server() override { return *server_; }

  protected:
    // Returns false once the connection has been closed, and true to keep reading.
    bool ConsumeInput(IOBuf* in) override {
        last_active_us_ = MonotonicMicros();
        while (!in->empty()) {
            if (bound_ == nullptr && !vaviz_) {
                char head[4];
                // The buffer is not empty here, so n is between 1 and 4. A partial match of "PRPC"
                // waits for more bytes; a full match switches the connection to vaviz frames for
                // good; a mismatch goes to protocol selection.
                size_t n = in->copy_to(head, sizeof(head));
                if (std::memcmp(head, "PRPC", n) == 0) {
                    if (n < sizeof(head)) return true;
                    vaviz_ = true;
                }
            }
            // From now on all input goes to the frame parser, which calls OnFrame for each
            // complete frame.
            if (vaviz_) return FrameConnection::ConsumeInput(in);
            if (bound_ == nullptr) {
                if (!ChooseProtocol(in)) return false;
                if (bound_ == nullptr) return true;  // waits for more bytes
                continue;
            }
            std::unique_ptr<InputMessage> msg;
            // The bound protocol parses repeatedly until it needs more bytes; HandleParseResult
            // dispatches each complete message.
            ParseResult r = bound_->Parse(in, this, &msg);
            if (!HandleParseResult(bound_, r, std::move(msg))) return false;
            if (r == ParseResult::kNeedMore) return true;
        }
        return true;
    }

    void OnFrame(vaviz::RpcMeta& meta, IOBuf& message, IOBuf& attachment) override {
        int64_t cid = meta.correlation_id();
        if (!meta.has_request()) {
            // A frame without request meta closes the whole connection and gets no reply.
            DoClose(kEBadFrame, "frame without request meta");
            return;
        }
        const auto& req = meta.request();
        // Admitted first: the services may be looked at only by an admitted call, which the
        // server's Join waits for before the services are destroyed.
        std::string refusal;
        // From here on, each early return calls EndCall once to release the admitted slot; on
        // success ServerCall::Run releases it.
        if (int rc = server_->AdmitCall(*this, &refusal); rc != 0) {
            SendReply(this, cid, rc, refusal, nullptr, IOBuf());
            return;
        }
        google::protobuf::Service* service = server_->FindServiceByFullName(req.service_name());
        if (service == nullptr) {
            server_->EndCall();
            SendReply(this, cid, kENoService, "Fail to find service=" + req.service_name(), nullptr,
                      IOBuf());
            return;
        }
        const google::protobuf::MethodDescriptor* method =
            service->GetDescriptor()->FindMethodByName(req.method_name());
        if (!method) {
            server_->EndCall();
            SendReply(
                this, cid, kENoMethod,
                "Fail to find method=" + req.method_name() + " in service=" + req.service_name(),
                nullptr, IOBuf());
            return;
        }
        // Any nonzero compress type is refused.
        if (meta.compress_type() != 0) {
            server_->EndCall();
            SendReply(this, cid, kERequest,
                      "Unsupported compress type " + std::to_string(meta.compress_type()), nullptr,
                      IOBuf());
            return;
        }
        // The call holds the server and the connection, which keeps both alive until the method
        // runs done.
        auto* call = new ServerCall(server_, FrameConnection::shared_from_this(), cid);
        call->request.reset(service->GetRequestPrototype(method).New());
        call->response.reset(service->GetResponsePrototype(method).New());
        if (!ParseMessageFromIOBuf(message, call->request.get())) {
            SendReply(this, cid, kERequest, "Fail to parse request " + call->request->GetTypeName(),
                      nullptr, IOBuf());
            delete call;
            server_->EndCall();
            return;
        }
        // Swapping hands the attachment's blocks over without copying them.
        call->cntl.request_attachment().swap(attachment);
        call->cntl.set_remote_side(remote_);
        call->cntl.set_local_side(local_);
        if (req.has_log_id()) call->cntl.set_log_id(static_cast<uint64_t>(req.log_id()));
        // The method runs on the completion pool, off the connection's strand, and may run done
        // later from any thread.
        RunInCompletionPool([service, method, call] {
            service->CallMethod(method, &call->cntl, call->request.get(), call->response.get(),
                                call);
        });
    }

    void OnClosed(int, const std::string&) override {
        // Cancelling makes the pending wait complete with an error, which ends the timer chain.
        // Forget drops the server's reference to this connection.
        if (idle_timer_) idle_timer_->cancel();
        server_->Forget(Self());
    }

  private:
    std::shared_ptr<ServerConnection> Self() {
        return std::static_pointer_cast<ServerConnection>(FrameConnection::shared_from_this());
    }

    // Offers the bytes of a new connection to the protocols in order. False when it closed the
    // connection.
    bool ChooseProtocol(IOBuf* in) {
        for (ServerProtocol* p : ProtocolsInOrder()) {
            std::unique_ptr<InputMessage> msg;
            ParseResult r = p->Parse(in, this, &msg);
            // Resets any per-connection protocol state left by the protocol that declined. The
            // first protocol that does not answer kTryOthers stays bound for the connection's
            // lifetime; if it answered kClose, the connection is closed.
            if (r == ParseResult::kTryOthers) {
                protocol_state().reset();
                continue;
            }
            bound_ = p;
            return HandleParseResult(p, r, std::move(msg));
        }
        RPC_LOG(WARNING) << "Close connection to " << remote_.ToString()
                         << ": no protocol accepts its bytes";
        DoClose(kEBadFrame, "no protocol accepts the bytes");
        return false;
    }

    bool HandleParseResult(ServerProtocol* p, ParseResult r, std::unique_ptr<InputMessage> msg) {
        switch (r) {
            case ParseResult::kNeedMore:
                return true;
            case ParseResult::kOk:
                if (msg) {
                    // The message gets a reference to this connection and a receive time, unless
                    // the parser set one, and is then processed on the completion pool.
                    msg->socket = Self();
                    if (msg->received_us == 0) msg->received_us = MonotonicMicros();
                    InputMessage* raw = msg.release();
                    RunInCompletionPool(
                        [p, raw] { p->Process(std::unique_ptr<InputMessage>(raw)); });
                }
                // Stops consuming if the connection has been closed.
                return !closed();
            case ParseResult::kTryOthers:
            case ParseResult::kClose:
                break;
        }
        RPC_LOG(WARNING) << "Close connection to " << remote_.ToString() << ": bad " << p->name()
                         << " input";
        DoClose(kEBadFrame, std::string("bad ") + p->name() + " input");
        return false;
    }

    void ArmIdleTimer() {
        if (!idle_timer_) idle_timer_ = std::make_unique<asio::steady_timer>(strand());
        auto self = Self();
        // Checked once a second, not at the deadline itself. With idle_timeout_sec 30, a
        // connection that last sent input at t is closed at the first check after t + 30 s, up to
        // a second late.
        idle_timer_->expires_after(std::chrono::seconds(1));
        idle_timer_->async_wait([self](boost::system::error_code ec) {
            // ec is set when OnClosed cancels the timer; a closed connection also ends the chain.
            if (ec || self->closed()) return;
            int64_t idle_us = MonotonicMicros() - self->last_active_us_;
            if (idle_us >
                static_cast<int64_t>(self->server_->options_.idle_timeout_sec) * 1000000) {
                self->Close(kEClosed, "idle connection closed");
                return;
            }
            self->ArmIdleTimer();
        });
    }

    std::shared_ptr<Server::Impl> server_;
    std::unique_ptr<asio::steady_timer> idle_timer_;
    // Refreshed on every input in ConsumeInput; reading output does not count as activity.
    int64_t last_active_us_ = 0;       // strand only
    bool vaviz_ = false;               // strand only
    ServerProtocol* bound_ = nullptr;  // strand only
};

}  // namespace

void Server::Impl::Accept() {
    auto self = shared_from_this();
    auto conn = std::make_shared<ServerConnection>(self);
    // The handler captures self and conn, so both live until it runs.
    acceptor->async_accept(conn->socket(), [self, conn](boost::system::error_code ec) {
        // After Stop, accepted sockets are not registered and the accept loop ends; the socket
        // goes away with conn.
        if (!self->running.load()) return;
        if (!ec) {
            {
                std::lock_guard<std::mutex> lock(self->mu);
                // Recorded before serving starts, so Stop can find the connection and close it.
                self->connections.insert(conn);
            }
            conn->StartServing();
        } else if (ec == asio::error::operation_aborted) {
            return;
        } else {
            RPC_LOG(WARNING) << "Fail to accept: " << ec.message();
        }
        self->Accept();
    });
}

Server::Server() : impl_(std::make_shared<Impl>()) {}

Server::~Server() {
    // Stop and then Join: owned services are deleted only after no admitted call can still reach
    // them.
    Stop();
    Join();
    for (auto& [name, entry] : impl_->services) {
        if (entry.owned) delete entry.service;
    }
}

int Server::AddService(google::protobuf::Service* service, ServiceOwnership ownership) {
    // Refused while running, which lets lookups read the map without a lock.
    if (!service || impl_->running.load()) return -1;
    const std::string& name = service->GetDescriptor()->full_name();
    // A second service with the same full name is refused.
    if (impl_->services.count(name)) {
        RPC_LOG(ERROR) << "Service " << name << " is already registered";
        return -1;
    }
    impl_->services.emplace(name, Impl::ServiceEntry{service, ownership == SERVER_OWNS_SERVICE});
    return 0;
}

int Server::Start(int port, const ServerOptions* options) {
    // The port-only form listens on loopback only.
    std::string addr = "127.0.0.1:" + std::to_string(port);
    return Start(addr.c_str(), options);
}

int Server::Start(const char* ip_and_port, const ServerOptions* options) {
    if (impl_->running.load()) return -1;
    EndPoint ep;
    if (!ip_and_port || !ResolveEndPoint(ip_and_port, &ep)) {
        RPC_LOG(ERROR) << "Invalid server address " << (ip_and_port ? ip_and_port : "(null)");
        return -1;
    }
    // Null options reset to the defaults, so options from an earlier Start are not kept.
    impl_->options_ = options ? *options : ServerOptions();
    boost::system::error_code ec;
    auto acceptor = std::make_unique<tcp::acceptor>(IoContext());
    // Listens over IPv4 only; ep.ip is taken as an IPv4 address.
    tcp::endpoint tep(asio::ip::address_v4(ep.ip), static_cast<uint16_t>(ep.port));
    acceptor->open(tep.protocol(), ec);
    if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor->bind(tep, ec);
    // Each step runs only if the one before succeeded, and the first error is logged.
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        RPC_LOG(ERROR) << "Fail to listen on " << ip_and_port << ": " << ec.message();
        return -1;
    }
    // Reads back the bound endpoint, so Start with port 0 makes listen_address report the port the
    // system assigned.
    auto local = acceptor->local_endpoint(ec);
    impl_->listen.ip = local.address().to_v4().to_uint();
    impl_->listen.port = local.port();
    impl_->acceptor = std::move(acceptor);
    // Set before Accept, or the first handler would return at once.
    impl_->running.store(true);
    impl_->Accept();
    return 0;
}

int Server::Stop(int) {
    // The exchange lets only the first Stop of a running server go on; later calls return 0. From
    // now on Admit refuses new calls with kELogOff.
    if (!impl_->running.exchange(false)) return 0;
    // Closing the acceptor must not race with its handler: do it on the event loop.
    std::mutex m;
    std::condition_variable cv;
    bool closed = false;
    // Blocks until the posted lambda has run, because m, cv and closed live in this stack frame.
    asio::post(IoContext(), [this, &m, &cv, &closed] {
        boost::system::error_code ec;
        impl_->acceptor->close(ec);
        std::lock_guard<std::mutex> lock(m);
        closed = true;
        cv.notify_all();
    });
    {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return closed; });
    }
    // Copies the set under mu and closes the connections outside it, so Close runs without mu
    // held; Forget, reached from OnClosed, takes mu.
    std::set<std::shared_ptr<ServerConnection>> conns;
    {
        std::lock_guard<std::mutex> lock(impl_->mu);
        conns = impl_->connections;
    }
    for (auto& c : conns) c->Close(kELogOff, "server stopped");
    return 0;
}

int Server::Join() {
    std::unique_lock<std::mutex> lock(impl_->mu);
    // After Stop, the check Admit repeats under mu means no call is admitted once this wait has
    // seen in_flight reach 0.
    impl_->cv.wait(lock, [this] { return impl_->in_flight == 0; });
    return 0;
}

int RegisterServerProtocol(ProtocolType type, ServerProtocol* protocol) {
    // vaviz_std is detected before any registered protocol and cannot be registered; a type that
    // is already registered is refused. A new protocol is offered only to connections that choose
    // a protocol afterwards.
    if (protocol == nullptr || type == PROTOCOL_VAVIZ_STD) return -1;
    std::lock_guard<std::mutex> lock(g_protocols_mu);
    if (!Protocols().emplace(static_cast<int>(type), protocol).second) {
        RPC_LOG(ERROR) << "Protocol type " << static_cast<int>(type) << " is already registered";
        return -1;
    }
    return 0;
}

bool Server::IsRunning() const { return impl_->running.load(); }

EndPoint Server::listen_address() const { return impl_->listen; }

// Counts calls refused since construction, including those refused while stopping.
int64_t Server::refused_calls() const { return impl_->refused.load(); }

}  // namespace rpc
