#pragma once

// HandleCtx: the outcome of every backend operation and of every backend stream operation:
// a code (0 for success, else a code of the shared error table or an HTTP status), a message and
// the request id of the remote request that produced it. Built once and never changed after it
// is handed out, so it is shared freely between threads.

#include <cstdint>
#include <memory>

#include "common/string_ptr.h"

struct QorStatus;
struct S3Status;

class HandleCtx {
  public:
    // Code 0, no message, request id "UNKNOWN".
    HandleCtx();
    // The given code, a copy of the message (null reads as empty), request id "UNKNOWN".
    HandleCtx(int code, char const* message);
    virtual ~HandleCtx() = default;

    bool ok() const { return code == 0; }

    int32_t code = 0;
    StringPtr message;
    StringPtr requestId;
};
using HandleCtxPtr = std::shared_ptr<HandleCtx>;

// The object-store status as a result: the same code; as message the status's request id, host
// id and message (line feeds removed), each behind its own marker; the status's own request-id
// string (absent when the status has none).
HandleCtxPtr asHandleCtx(const std::shared_ptr<QorStatus>& status);
// The S3 status as a result: the same code, the status's own message string (absent when it has
// none), request id "UNKNOWN".
HandleCtxPtr asS3HandleCtx(const std::shared_ptr<S3Status>& status);
