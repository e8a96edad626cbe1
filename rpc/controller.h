// Controller: the state of one RPC call on either side. The caller sets the time-out, the log id
// and the request attachment before the call and reads the failure, the remote side and the
// response attachment after it; a server method reads the request attachment and fills the
// response attachment or fails the call with a code and a text.
#pragma once

#include <google/protobuf/service.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "rpc/endpoint.h"
#include "rpc/iobuf.h"

namespace rpc {

class AuthContext;
class HttpHeader;

class Controller : public google::protobuf::RpcController {
  public:
    Controller();
    ~Controller() override;
    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;

    // Back to the state of a new controller: no failure, empty attachments, default settings.
    void Reset() override;

    bool Failed() const override { return error_code_ != 0; }
    std::string ErrorText() const override { return error_text_; }
    int ErrorCode() const { return error_code_; }
    // Fails the call with the layer's internal-error code (when no code is set yet).
    void SetFailed(const std::string& reason) override;
    // Fails the call with `code` and a printf-style text. A code of 0 becomes the internal error.
    void SetFailed(int code, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
    // Clears a failure (used between attempts of one call).
    void ClearFailure();

    void StartCancel() override;
    bool IsCanceled() const override;
    void NotifyOnCancel(google::protobuf::Closure* callback) override;

    IOBuf& request_attachment() { return request_attachment_; }
    const IOBuf& request_attachment() const { return request_attachment_; }
    IOBuf& response_attachment() { return response_attachment_; }
    const IOBuf& response_attachment() const { return response_attachment_; }

    // Time-out of the whole call in milliseconds; -1 (the default) takes the channel's.
    void set_timeout_ms(int64_t ms) { timeout_ms_ = ms; }
    int64_t timeout_ms() const { return timeout_ms_; }
    // Retries after the first attempt; -1 (the default) takes the channel's.
    void set_max_retry(int n) { max_retry_ = n; }
    // Largest reply body the call accepts, in bytes; -1 (the default) takes
    // Settings::max_body_size. A caller that asked for a body of known worth (an object's bytes)
    // may allow more; bodies that are parsed keep the setting.
    void set_max_response_body_size(int64_t n) { max_response_body_size_ = n; }
    int64_t max_response_body_size() const { return max_response_body_size_; }
    int max_retry() const { return max_retry_; }
    int retried_count() const { return retried_count_; }

    void set_log_id(uint64_t id) { log_id_ = id; }
    uint64_t log_id() const { return log_id_; }

    const EndPoint& remote_side() const { return remote_side_; }
    const EndPoint& local_side() const { return local_side_; }
    // Microseconds from the start of the call to its completion.
    int64_t latency_us() const { return latency_us_; }

    // HTTP request and reply headers (made on first use).
    HttpHeader& http_request();
    HttpHeader& http_response();
    // Read-only views; an empty header when none was made.
    const HttpHeader& http_request() const;
    const HttpHeader& http_response() const;
    bool has_http_request() const { return http_request_ != nullptr; }

    // On the server: who the connection's calls run for, as the protocol learnt it; null when the
    // protocol carries no user. It stays the same for the whole call.
    const AuthContext* auth_context() const { return auth_context_.get(); }

    // After a call through a SelectiveChannel: the controller of the sub-call that ended the
    // call (index 0). Null for other indexes, other channels, or when no sub-call was made.
    const Controller* sub(int index) const { return index == 0 ? sub_.get() : nullptr; }

    // --- Used by channels, transports and the server; not for callers. ---
    void set_remote_side(const EndPoint& ep) { remote_side_ = ep; }
    void set_local_side(const EndPoint& ep) { local_side_ = ep; }
    void set_latency_us(int64_t us) { latency_us_ = us; }
    void set_retried_count(int n) { retried_count_ = n; }
    void set_sub(std::unique_ptr<Controller> sub) { sub_ = std::move(sub); }
    void set_auth_context(std::shared_ptr<const AuthContext> ctx) {
        auth_context_ = std::move(ctx);
    }

  private:
    int error_code_ = 0;
    std::string error_text_;
    IOBuf request_attachment_;
    IOBuf response_attachment_;
    int64_t timeout_ms_ = -1;
    int max_retry_ = -1;
    int64_t max_response_body_size_ = -1;
    int retried_count_ = 0;
    uint64_t log_id_ = 0;
    int64_t latency_us_ = 0;
    EndPoint remote_side_;
    EndPoint local_side_;
    std::unique_ptr<HttpHeader> http_request_;
    std::unique_ptr<HttpHeader> http_response_;
    std::unique_ptr<Controller> sub_;
    std::shared_ptr<const AuthContext> auth_context_;
    mutable std::mutex cancel_mu_;
    bool canceled_ = false;
    google::protobuf::Closure* cancel_callback_ = nullptr;
};

}  // namespace rpc
