#pragma once

// QorAbstractHttpResponse: the outcome of one object-store exchange: the status, the reply
// headers and the reply body, and the request id and server time the retry loop copies from the
// headers. The transports reset it before every attempt; used by one thread at a time.

#include <memory>
#include <string>
#include <unordered_map>

#include "common/string_ptr.h"
#include "qor/qor_status.h"

namespace rpc {
class IOBuf;
}

class QorAbstractHttpResponse {
  public:
    QorAbstractHttpResponse();

    // Takes the buffer's bytes without copying; the caller's buffer is left empty.
    void setRespBody(rpc::IOBuf& body);
    // Null before any attempt; an attempt whose reply has no body leaves an empty buffer.
    const std::shared_ptr<rpc::IOBuf>& getRespBody() const { return respBody_; }

    void setStatus(int code, const StringPtr& message);
    const QorStatusPtr& getStatus() const { return status_; }

    void setHeader(const std::string& name, const StringPtr& value) { headers_[name] = value; }
    // The value, or a new empty string when absent; exact, case-sensitive lookup.
    StringPtr getHeader(const std::string& name) const;
    std::unordered_map<std::string, StringPtr>& getHeaders() { return headers_; }

    void setRequestId(const StringPtr& id) { requestId_ = id; }
    const StringPtr& getRequestId() const { return requestId_; }
    void setServerTime(const StringPtr& t) { serverTime_ = t; }
    const StringPtr& getServerTime() const { return serverTime_; }

    // Starts an attempt: a new zeroed status and, when a body was held, an empty body, so that
    // an attempt whose reply has no body never shows the body of an earlier attempt.
    void reset();
    // Attempts started on this response (each begins with reset()); more than one means the
    // request was sent again, so an earlier attempt may have taken effect unseen.
    int attempts() const { return attempts_; }

  private:
    std::shared_ptr<rpc::IOBuf> respBody_;
    QorStatusPtr status_;
    std::unordered_map<std::string, StringPtr> headers_;
    StringPtr requestId_;
    StringPtr serverTime_;
    int attempts_ = 0;
};
using QorAbstractHttpResponsePtr = std::shared_ptr<QorAbstractHttpResponse>;
