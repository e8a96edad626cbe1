#include "rpc/controller.h"

#include <cstdarg>
#include <cstdio>

#include "rpc/auth_context.h"
#include "rpc/error_code.h"
#include "rpc/http_header.h"

namespace rpc {

Controller::Controller() = default;

Controller::~Controller() {
    google::protobuf::Closure* cb = nullptr;
    {
        std::lock_guard<std::mutex> lock(cancel_mu_);
        cb = cancel_callback_;
        cancel_callback_ = nullptr;
    }
    // A cancel callback that never ran still has to run once, as the interface promises.
    if (cb) cb->Run();
}

void Controller::Reset() {
    error_code_ = 0;
    error_text_.clear();
    request_attachment_.clear();
    response_attachment_.clear();
    timeout_ms_ = -1;
    max_retry_ = -1;
    max_response_body_size_ = -1;
    retried_count_ = 0;
    log_id_ = 0;
    latency_us_ = 0;
    remote_side_ = EndPoint();
    local_side_ = EndPoint();
    http_request_.reset();
    http_response_.reset();
    sub_.reset();
    auth_context_.reset();
    google::protobuf::Closure* cb = nullptr;
    {
        std::lock_guard<std::mutex> lock(cancel_mu_);
        canceled_ = false;
        cb = cancel_callback_;
        cancel_callback_ = nullptr;
    }
    if (cb) cb->Run();
}

void Controller::SetFailed(const std::string& reason) {
    if (error_code_ == 0) error_code_ = kEInternal;
    error_text_ = reason;
}

void Controller::SetFailed(int code, const char* fmt, ...) {
    error_code_ = code == 0 ? kEInternal : code;
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    if (n < 0) {
        error_text_.clear();
    } else if (static_cast<size_t>(n) < sizeof(buf)) {
        error_text_.assign(buf, static_cast<size_t>(n));
    } else {
        error_text_.resize(static_cast<size_t>(n) + 1);
        va_start(ap, fmt);
        std::vsnprintf(error_text_.data(), error_text_.size(), fmt, ap);
        va_end(ap);
        error_text_.resize(static_cast<size_t>(n));
    }
}

void Controller::ClearFailure() {
    error_code_ = 0;
    error_text_.clear();
}

void Controller::StartCancel() {
    google::protobuf::Closure* cb = nullptr;
    {
        std::lock_guard<std::mutex> lock(cancel_mu_);
        canceled_ = true;
        cb = cancel_callback_;
        cancel_callback_ = nullptr;
    }
    if (cb) cb->Run();
}

bool Controller::IsCanceled() const {
    std::lock_guard<std::mutex> lock(cancel_mu_);
    return canceled_;
}

void Controller::NotifyOnCancel(google::protobuf::Closure* callback) {
    google::protobuf::Closure* replaced = nullptr;
    {
        std::lock_guard<std::mutex> lock(cancel_mu_);
        if (!canceled_) {
            replaced = cancel_callback_;
            cancel_callback_ = callback;
            callback = nullptr;
        }
    }
    if (replaced) replaced->Run();
    if (callback) callback->Run();
}

HttpHeader& Controller::http_request() {
    if (!http_request_) http_request_ = std::make_unique<HttpHeader>();
    return *http_request_;
}

HttpHeader& Controller::http_response() {
    if (!http_response_) http_response_ = std::make_unique<HttpHeader>();
    return *http_response_;
}

namespace {
const HttpHeader& EmptyHttpHeader() {
    static const HttpHeader empty;
    return empty;
}
}  // namespace

const HttpHeader& Controller::http_request() const {
    return http_request_ ? *http_request_ : EmptyHttpHeader();
}

const HttpHeader& Controller::http_response() const {
    return http_response_ ? *http_response_ : EmptyHttpHeader();
}

}  // namespace rpc
