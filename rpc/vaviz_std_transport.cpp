/*
 * Client side of the vaviz_std protocol over asio. VavizStdTransport::IssueCall builds the request
 * meta with a fresh correlation id, packs the frame, picks a connection according to the
 * connection type through the process-wide ConnectionMap, and hands the call to
 * ClientConnection::AddCall. A ClientConnection keeps pending calls keyed by correlation id;
 * whichever of the reply (OnFrame), the deadline timer (FailCall) or the connection closing
 * (OnClosed) first removes a call from calls_ under calls_mu_ completes it, and the others find it
 * gone. Each path fills the controller before running the done callback, which for pooled and
 * short connections also returns or closes the connection.
 */
#include "rpc/vaviz_std_transport.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <map>
#include <mutex>
#include <unordered_map>

#include "rpc/channel_options.h"
#include "rpc/controller.h"
#include "rpc/deadline_timer.h"
#include "rpc/error_code.h"
#include "rpc/frame_connection.h"
#include "rpc/io_loop.h"
#include "rpc/log.h"
#include "rpc/settings.h"
#include "rpc/time_util.h"
#include "rpc/uri.h"
#include "rpc/vaviz_std_frame.h"

namespace rpc {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Shared by all connections so ids never repeat within the process; relaxed order suffices because
// only uniqueness matters.
std::atomic<int64_t> g_next_correlation_id{1};

// A client connection: many calls in flight, each waiting for the reply with its correlation id.
class ClientConnection : public FrameConnection {
  public:
    explicit ClientConnection(const EndPoint& server) : server_(server) {}

    // Connects in the background; calls may be added at once.
    void Connect(int64_t connect_timeout_ms) {
        // The handlers hold self, keeping the connection alive while the connect and the timer are
        // pending.
        auto self = std::static_pointer_cast<ClientConnection>(shared_from_this());
        tcp::endpoint ep(asio::ip::address_v4(server_.ip), static_cast<uint16_t>(server_.port));
        // A negative timeout means no connect timer at all.
        if (connect_timeout_ms >= 0) {
            connect_timer_ = std::make_unique<asio::steady_timer>(strand());
            connect_timer_->expires_after(std::chrono::milliseconds(connect_timeout_ms));
            connect_timer_->async_wait([self, connect_timeout_ms](boost::system::error_code ec) {
                if (ec) return;  // cancelled: connected or failed first
                // The timer was built on the strand, so connected_ is read on the strand as the
                // member requires.
                if (!self->connected_) {
                    self->Close(ETIMEDOUT, "Fail to connect " + self->server_.ToString() +
                                               " within " + std::to_string(connect_timeout_ms) +
                                               "ms");
                }
            });
        }
        // Started from the strand so every use of the socket stays on it.
        asio::post(strand(), [self, ep] {
            self->socket().async_connect(
                ep, asio::bind_executor(self->strand(), [self](boost::system::error_code ec) {
                    // Cancelling makes a pending timer handler see an error and return.
                    if (self->connect_timer_) self->connect_timer_->cancel();
                    // The connect timeout, or another close, may have won the race.
                    if (self->closed()) return;
                    if (ec) {
                        int code =
                            ec.value() > 0 && ec.value() < 4000 ? ec.value() : kEFailedSocket;
                        self->Close(code, "Fail to connect " + self->server_.ToString() + ": " +
                                              ec.message());
                        return;
                    }
                    // Set before Start so a timer handler already queued on the strand finds the
                    // connection up and does nothing.
                    self->connected_ = true;
                    self->Start();
                }));
        });
    }

    // Registers a call and writes its frame. On failure the call completes at once.
    void AddCall(int64_t cid, const TransportCall& call, std::function<void()> done,
                 IOBuf&& frame) {
        // The deadline handler holds only a weak reference, so it does nothing once the connection
        // is gone.
        std::weak_ptr<ClientConnection> weak =
            std::static_pointer_cast<ClientConnection>(shared_from_this());
        int close_code = 0;
        std::string close_reason;
        {
            std::lock_guard<std::mutex> lock(calls_mu_);
            // After OnClosed no call is stored any more; the new one fails with the close code, or
            // kEFailedSocket when that code is 0.
            if (calls_closed_) {
                close_code = close_code_ ? close_code_ : kEFailedSocket;
                close_reason = close_reason_;
            } else {
                TimerId timer;
                // A negative deadline leaves the call without a timer.
                if (call.deadline_us >= 0) {
                    // Scheduled under calls_mu_, so a completed call always finds its timer.
                    timer = ScheduleTimer(call.deadline_us, [weak, cid] {
                        if (auto self = weak.lock()) {
                            self->FailCall(cid, kETimedOut,
                                           "Reached timeout @" + self->server_.ToString());
                        }
                    });
                }
                calls_.emplace(cid, Pending{call, std::move(done), timer});
            }
        }
        // The callback runs outside calls_mu_, so it may issue further calls on this connection.
        if (close_code != 0) {
            call.cntl->SetFailed(close_code, "%s", close_reason.c_str());
            done();
            return;
        }
        // Written only after the call is registered, so even an immediate reply finds it.
        Write(std::move(frame));
    }

    size_t pending_calls() {
        std::lock_guard<std::mutex> lock(calls_mu_);
        return calls_.size();
    }

  protected:
    void OnFrame(vaviz::RpcMeta& meta, IOBuf& message, IOBuf& attachment) override {
        Pending p;
        if (!TakeCall(meta.correlation_id(), &p)) return;  // timed out already
        Controller* cntl = p.call.cntl;
        // Checked in order: missing response meta, a server error, compression, then the response
        // parse; the first that applies decides the failure.
        cntl->set_remote_side(server_);
        cntl->set_local_side(local_);
        if (!meta.has_response()) {
            cntl->SetFailed(kEResponse, "Reply from %s has no response meta",
                            server_.ToString().c_str());
        } else if (meta.response().error_code() != 0) {
            // A server-side failure travels back unchanged.
            cntl->SetFailed(meta.response().error_code(), "%s",
                            meta.response().error_text().c_str());
        } else if (meta.compress_type() != 0) {
            cntl->SetFailed(kEResponse, "Unsupported compress type %d", meta.compress_type());
        } else if (p.call.response && !ParseMessageFromIOBuf(message, p.call.response)) {
            cntl->SetFailed(kEResponse, "Fail to parse response %s from %s",
                            p.call.response->GetTypeName().c_str(), server_.ToString().c_str());
        } else {
            // The attachment reaches the controller only on success.
            cntl->response_attachment().swap(attachment);
        }
        // TakeCall has released the lock, so done runs unlocked.
        p.done();
    }

    void OnClosed(int code, const std::string& reason) override {
        std::unordered_map<int64_t, Pending> calls;
        {
            std::lock_guard<std::mutex> lock(calls_mu_);
            // Set under the same lock as the swap, so AddCall cannot put a call into the map after
            // it has been emptied.
            calls_closed_ = true;
            close_code_ = code;
            close_reason_ = reason;
            calls.swap(calls_);
        }
        if (connect_timer_) connect_timer_->cancel();
        for (auto& [cid, p] : calls) {
            // The call is already out of the map, so a timer that fires anyway finds nothing in
            // FailCall.
            UnscheduleTimer(p.timer);
            p.call.cntl->set_remote_side(server_);
            p.call.cntl->SetFailed(code, "%s", reason.c_str());
            p.done();
        }
    }

  private:
    struct Pending {
        TransportCall call;
        std::function<void()> done;
        TimerId timer;
    };

    bool TakeCall(int64_t cid, Pending* out) {
        std::lock_guard<std::mutex> lock(calls_mu_);
        auto it = calls_.find(cid);
        if (it == calls_.end()) return false;
        *out = std::move(it->second);
        calls_.erase(it);
        // Unscheduled under calls_mu_, which together with AddCall scheduling under it means a
        // taken call's timer always exists to unschedule.
        UnscheduleTimer(out->timer);
        return true;
    }

    // Does nothing when the reply or the close took the call first.
    void FailCall(int64_t cid, int code, const std::string& text) {
        Pending p;
        if (!TakeCall(cid, &p)) return;
        p.call.cntl->set_remote_side(server_);
        p.call.cntl->SetFailed(code, "%s", text.c_str());
        p.done();
    }

    EndPoint server_;
    bool connected_ = false;  // strand only
    std::unique_ptr<asio::steady_timer> connect_timer_;
    std::mutex calls_mu_;
    // Guarded by calls_mu_ together with close_code_, close_reason_ and calls_.
    bool calls_closed_ = false;
    int close_code_ = 0;
    std::string close_reason_;
    std::unordered_map<int64_t, Pending> calls_;
};

// Connections of the process by server address: one shared connection per address for
// CONNECTION_TYPE_SINGLE, and idle connections for CONNECTION_TYPE_POOLED.
class ConnectionMap {
  public:
    // Allocated and never destroyed, so connections are still reachable while the process exits.
    static ConnectionMap& Instance() {
        static ConnectionMap* map = new ConnectionMap();
        return *map;
    }

    std::shared_ptr<ClientConnection> GetSingle(const EndPoint& ep, int64_t connect_timeout_ms) {
        std::lock_guard<std::mutex> lock(mu_);
        // operator[] creates an empty slot on first use; a closed connection is replaced on the
        // next call.
        auto& slot = single_[ep];
        if (!slot || slot->closed()) {
            slot = std::make_shared<ClientConnection>(ep);
            slot->Connect(connect_timeout_ms);
        }
        return slot;
    }

    std::shared_ptr<ClientConnection> TakePooled(const EndPoint& ep, int64_t connect_timeout_ms) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            auto& idle = pooled_[ep];
            int64_t now = MonotonicMicros();
            int64_t idle_limit_us =
                static_cast<int64_t>(GetSettings().idle_timeout_s.load()) * 1000000;
            // The most recently returned connection is tried first.
            while (!idle.empty()) {
                Idle entry = std::move(idle.back());
                idle.pop_back();
                if (entry.conn->closed()) continue;
                // A limit of zero or below turns the check off; at 60 seconds, a connection idle
                // for more than 60,000,000 microseconds is closed and skipped.
                if (idle_limit_us > 0 && now - entry.since_us > idle_limit_us) {
                    entry.conn->Close(kEClosed, "idle connection closed");
                    continue;
                }
                return entry.conn;
            }
        }
        // With no usable idle connection a new one is made; the map only learns of it when it is
        // returned.
        auto conn = std::make_shared<ClientConnection>(ep);
        conn->Connect(connect_timeout_ms);
        return conn;
    }

    void ReturnPooled(const EndPoint& ep, std::shared_ptr<ClientConnection> conn) {
        // A connection closed during the call is dropped instead of being pooled.
        if (conn->closed()) return;
        std::lock_guard<std::mutex> lock(mu_);
        pooled_[ep].push_back(Idle{std::move(conn), MonotonicMicros()});
    }

  private:
    struct Idle {
        std::shared_ptr<ClientConnection> conn;
        int64_t since_us;
    };
    std::mutex mu_;
    std::map<EndPoint, std::shared_ptr<ClientConnection>> single_;
    std::map<EndPoint, std::vector<Idle>> pooled_;
};

class VavizStdTransport : public ChannelTransport {
  public:
    int Init(const std::string& address, const ChannelOptions& options,
             std::string* error) override {
        if (!ResolveEndPoint(address, &server_)) {
            // The text is logged: never with the user info an address may carry.
            *error = "invalid address \"" + StripUserInfo(address) + "\"";
            return kEChannel;
        }
        // An unknown type falls back to one shared connection per address.
        connection_type_ = options.connection_type.type();
        if (connection_type_ == CONNECTION_TYPE_UNKNOWN) connection_type_ = CONNECTION_TYPE_SINGLE;
        connect_timeout_ms_ = options.connect_timeout_ms;
        return 0;
    }

    void IssueCall(const TransportCall& call, std::function<void()> on_done) override {
        Controller* cntl = call.cntl;
        cntl->set_remote_side(server_);
        if (!call.method) {
            cntl->SetFailed(kERequest, "vaviz_std calls need a method");
            on_done();
            return;
        }
        int64_t connect_timeout = connect_timeout_ms_;
        if (call.deadline_us >= 0) {
            // Integer division truncates: 250,900 microseconds left give 250 ms, and less than a
            // millisecond left counts as already expired.
            int64_t left_ms = (call.deadline_us - MonotonicMicros()) / 1000;
            if (left_ms <= 0) {
                cntl->SetFailed(kETimedOut, "Reached timeout before the call was sent");
                on_done();
                return;
            }
            // The connect timeout is capped by the time left; a negative value (no limit) is
            // replaced as well.
            if (connect_timeout < 0 || connect_timeout > left_ms) connect_timeout = left_ms;
        }
        // Taken only after the early exits above, so failed calls use no id.
        int64_t cid = g_next_correlation_id.fetch_add(1, std::memory_order_relaxed);
        vaviz::RpcMeta meta;
        meta.mutable_request()->set_service_name(call.method->service()->full_name());
        meta.mutable_request()->set_method_name(call.method->name());
        if (cntl->log_id() != 0) {
            meta.mutable_request()->set_log_id(static_cast<int64_t>(cntl->log_id()));
        }
        meta.set_correlation_id(cid);
        IOBuf frame;
        // Packed before a connection is chosen, so a request that cannot be packed never takes or
        // opens one.
        int rc = PackVavizFrame(meta, call.request, cntl->request_attachment(),
                                GetSettings().max_body_size.load(), &frame);
        if (rc != 0) {
            if (rc == kETooBig) {
                cntl->SetFailed(kETooBig, "Request body larger than max_body_size=%ld",
                                static_cast<long>(GetSettings().max_body_size.load()));
            } else {
                // PackVavizFrame returns kERequest only for a non-null message, so call.request is
                // non-null here.
                cntl->SetFailed(kERequest, "Fail to serialize request %s: %s",
                                call.request->GetTypeName().c_str(),
                                call.request->InitializationErrorString().c_str());
            }
            on_done();
            return;
        }
        std::shared_ptr<ClientConnection> conn;
        switch (connection_type_) {
            case CONNECTION_TYPE_POOLED:
                conn = ConnectionMap::Instance().TakePooled(server_, connect_timeout);
                // The connection goes back to the pool before the caller's callback runs;
                // ReturnPooled drops it if it has closed meanwhile.
                on_done = [conn, server = server_, done = std::move(on_done)] {
                    ConnectionMap::Instance().ReturnPooled(server, conn);
                    done();
                };
                break;
            case CONNECTION_TYPE_SHORT:
                conn = std::make_shared<ClientConnection>(server_);
                conn->Connect(connect_timeout);
                // The callback's copy keeps the connection alive until the call is over, and then
                // closes it.
                on_done = [conn, done = std::move(on_done)] {
                    conn->Close(kEClosed, "short connection done");
                    done();
                };
                break;
            default:
                conn = ConnectionMap::Instance().GetSingle(server_, connect_timeout);
                break;
        }
        // Failing through on_done still returns a pooled connection or closes a short one.
        if (conn->unwritten_bytes() > GetSettings().socket_max_unwritten_bytes.load()) {
            cntl->SetFailed(kEOvercrowded, "Too many unwritten bytes on connection to %s",
                            server_.ToString().c_str());
            on_done();
            return;
        }
        conn->AddCall(cid, call, std::move(on_done), std::move(frame));
    }

    std::string Describe() const override { return "vaviz_std " + server_.ToString(); }

  private:
    EndPoint server_;
    ConnectionType connection_type_ = CONNECTION_TYPE_SINGLE;
    // Used until Init replaces it with the channel option.
    int64_t connect_timeout_ms_ = 200;
};

}  // namespace

// Returns an uninitialized transport; Init must resolve an address before IssueCall is used.
std::unique_ptr<ChannelTransport> NewVavizStdTransport() {
    return std::make_unique<VavizStdTransport>();
}

}  // namespace rpc
