// The two exceptions of the table-service client. LODOClientException reports what the client
// finds itself (an unset field, a refused value, a malformed row encoding or reply, no
// connection); LODOException a call that the service or the reply checks reported as failed.
// Both are thrown by value and caught by reference; neither derives from the other.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace torrimo::cellvane {

class LODOException : public std::exception {
  public:
    LODOException(const std::string& errorCode, const std::string& message,
                  const std::string& requestId, const std::string& traceId, int32_t httpStatus);
    ~LODOException() override = default;

    const char* what() const noexcept override { return mDescription.c_str(); }

    std::string GetErrorCode() const { return mErrorCode; }
    std::string GetMessage() const { return mMessage; }
    std::string GetRequestId() const { return mRequestId; }
    std::string GetTraceId() const { return mTraceId; }
    int32_t GetHttpStatus() const { return mHttpStatus; }

  private:
    std::string mErrorCode;
    std::string mMessage;
    std::string mRequestId;
    std::string mTraceId;
    std::string mDescription;
    int32_t mHttpStatus;
};

class LODOClientException : public std::exception {
  public:
    explicit LODOClientException(const std::string& message);
    LODOClientException(const std::string& message, const std::string& traceId);
    ~LODOClientException() override = default;

    const char* what() const noexcept override { return mDescription.c_str(); }

    std::string GetMessage() const { return mMessage; }
    std::string GetTraceId() const { return mTraceId; }

  private:
    std::string mMessage;
    std::string mTraceId;
    std::string mDescription;
};

}  // namespace torrimo::cellvane
