/*
 * Builds the text that what() returns once, in the constructors, so the returned pointer stays
 * valid as long as the exception object.
 */
#include "lodo/coreimpl/lodo_exception.h"

#include "lodo/coreimpl/lodo_helper.h"

namespace torrimo::cellvane {

LODOException::LODOException(const std::string& errorCode, const std::string& message,
                             const std::string& requestId, const std::string& traceId,
                             int32_t httpStatus)
    : mErrorCode(errorCode),
      mMessage(message),
      mRequestId(requestId),
      mTraceId(traceId),
      mHttpStatus(httpStatus) {
    // The status is printed through the int64 decimal helper, e.g. 404 gives "HttpStatus: 404".
    mDescription = "ErrorCode: " + mErrorCode + ", Message: " + mMessage +
                   ", RequestId: " + mRequestId + ", TraceId: " + mTraceId +
                   ", HttpStatus: " + LODOHelper::Int64ToString(mHttpStatus);
}

LODOClientException::LODOClientException(const std::string& message)
    : mMessage(message), mDescription("Message: " + message) {}

LODOClientException::LODOClientException(const std::string& message, const std::string& traceId)
    : mMessage(message), mTraceId(traceId), mDescription("Message: " + message) {
    // An empty trace id leaves the description as "Message: ..." alone, the same as the
    // one-argument form.
    if (!traceId.empty()) {
        mDescription += ", TraceId: " + traceId;
    }
}

}  // namespace torrimo::cellvane
