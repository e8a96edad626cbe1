#pragma once

// S3AbstractHttpResponse: what one S3 exchange brought back: its status, the reply headers (by
// the exact names received), the reply body, the request id and the server time. It parses
// nothing itself; the operation responses derive from it and read its headers and body.
//
// The transport resets the status at the start of every attempt, sets a failure or hands over
// the body, and copies the reply headers; the HTTP client sets the request id and the server
// time after its last attempt. One thread at a time; no locks.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "common/string_ptr.h"
#include "s3/model/s3_records.h"

namespace rpc {
class IOBuf;
}

class S3AbstractHttpResponse {
  public:
    using HeaderMap = std::unordered_map<std::string, StringPtr>;

    S3AbstractHttpResponse();

    // Takes the buffer's content over (the argument is left empty); an earlier body is dropped.
    void setRespBody(rpc::IOBuf& body);
    // Null when no body was set.
    const std::shared_ptr<rpc::IOBuf>& getRespBody() const { return respBody_; }
    // The body as text; empty when there is none.
    std::string getRespBodyText() const;

    // Writes into the current status object (holders of the pointer see the change).
    void setStatus(int code, const StringPtr& message);
    const std::shared_ptr<S3Status>& getStatus() const { return status_; }
    // A new status object (code 0); headers and body stay.
    void reset() { status_ = std::make_shared<S3Status>(); }

    HeaderMap& getHeaders() { return headers_; }
    void setHeader(const std::string& name, const StringPtr& value) { headers_[name] = value; }
    // The stored value, or a new empty string when the name is absent.
    StringPtr getHeader(const std::string& name) const;

    void setRequestId(const StringPtr& id) { requestId_ = id; }
    const StringPtr& getRequestId() const { return requestId_; }
    void setServerTime(const StringPtr& t) { serverTime_ = t; }
    const StringPtr& getServerTime() const { return serverTime_; }

    // Turns a reply that came with a success status into a failure; used by responses whose
    // body shows that the operation failed after all.
    void failReply(int code, const std::string& message);

  private:
    std::shared_ptr<rpc::IOBuf> respBody_;
    std::shared_ptr<S3Status> status_;
    HeaderMap headers_;
    StringPtr requestId_;
    StringPtr serverTime_;
};
