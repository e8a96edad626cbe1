#pragma once

// The outcome of a key-management exchange: 0 for a reply in 200-299, the HTTP status for any
// other reply, 25201 for an exchange that failed without a status, -1 when no channel could be
// set up or the request was refused before it was signed.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "rpc/iobuf.h"

class KmsStatus {
  public:
    KmsStatus() = default;
    KmsStatus(int32_t code, std::shared_ptr<std::string> message)
        : code_(code), message_(std::move(message)) {}

    bool OK() const { return code_ == 0; }
    int32_t getCode() const { return code_; }
    const std::shared_ptr<std::string>& getMessage() const { return message_; }
    void set(int32_t code, std::shared_ptr<std::string> message) {
        code_ = code;
        message_ = std::move(message);
    }

  private:
    int32_t code_ = 0;
    std::shared_ptr<std::string> message_;
};

using KmsStatusPtr = std::shared_ptr<KmsStatus>;

class KmsHttpResponse {
  public:
    KmsHttpResponse() : status_(std::make_shared<KmsStatus>()) {}

    // Moves the buffer's contents into a new body; the given buffer is left empty.
    void setRespBody(rpc::IOBuf& body) {
        body_ = std::make_shared<rpc::IOBuf>();
        body_->append(std::move(body));
        body.clear();
    }
    const std::shared_ptr<rpc::IOBuf>& getRespBody() const { return body_; }
    void setStatus(int32_t code, std::shared_ptr<std::string> message) {
        status_->set(code, std::move(message));
    }
    const KmsStatusPtr& getStatus() const { return status_; }
    // The first value of a name is kept.
    void setHeader(const std::string& name, const std::string& value) {
        headers_.emplace(name, value);
    }
    std::string& getHeader(const std::string& name) { return headers_[name]; }
    const std::unordered_map<std::string, std::string>& getHeaders() const { return headers_; }

    // Set when the request was refused before sending (a bad endpoint or parameter): trying it
    // again cannot help.
    bool refused = false;

  private:
    std::shared_ptr<rpc::IOBuf> body_;
    KmsStatusPtr status_;
    std::unordered_map<std::string, std::string> headers_;
};

using KmsHttpResponsePtr = std::shared_ptr<KmsHttpResponse>;
