/*
 * Builds HandleCtx results: two constructors that give the request id a fresh "UNKNOWN" string,
 * and converters from object-store and S3 statuses.
 */
#include "backend/handle_ctx.h"

#include <algorithm>

#include "qor/qor_status.h"
#include "s3/model/s3_records.h"

namespace {
// A new string on each call, so no two results share one request-id object.
StringPtr unknownRequestId() { return std::make_shared<std::string>("UNKNOWN"); }
}  // namespace

HandleCtx::HandleCtx() : requestId(unknownRequestId()) {}

HandleCtx::HandleCtx(int c, char const* text)
    : code(c),
      message(std::make_shared<std::string>(text ? text : "")),
      requestId(unknownRequestId()) {}

// Example: request id "r1", no host id and message "a\nb" give " [RequestId]: r1 [ErrorMessage]:
// ab". Each part is skipped when absent or empty, so a bare status yields an empty message.
HandleCtxPtr asHandleCtx(const std::shared_ptr<QorStatus>& status) {
    std::string text;
    if (status->requestId && !status->requestId->empty()) {
        text += " [RequestId]: " + *status->requestId;
    }
    if (status->hostId && !status->hostId->empty()) {
        text += " [HostId]: " + *status->hostId;
    }
    if (status->message && !status->message->empty()) {
        std::string cleaned = *status->message;
        cleaned.erase(std::remove(cleaned.begin(), cleaned.end(), '\n'), cleaned.end());
        text += " [ErrorMessage]: " + cleaned;
    }
    auto ctx = std::make_shared<HandleCtx>();
    ctx->code = status->code;
    ctx->message = std::make_shared<std::string>(std::move(text));
    // The status's own pointer is taken, so it stays null when the status has none, unlike the
    // constructors' "UNKNOWN".
    ctx->requestId = status->requestId;
    return ctx;
}

HandleCtxPtr asS3HandleCtx(const std::shared_ptr<S3Status>& status) {
    auto ctx = std::make_shared<HandleCtx>();
    ctx->code = status->code;
    ctx->message = status->message;
    return ctx;
}
