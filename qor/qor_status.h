#pragma once

// The outcome of one object-store SDK call: code 0 while nothing failed, otherwise the HTTP
// status of an error reply or a code of the shared error table, with the failure text.

#include <cstdint>
#include <memory>
#include <string>

#include "common/string_ptr.h"

struct QorStatus {
    int32_t code = 0;
    StringPtr message;
    StringPtr requestId;
    StringPtr hostId;
    int64_t length = 0;

    bool ok() const { return code == 0; }
    // "code: message [RequestId]: id [HostId]: host", absent parts shown empty.
    std::string toString() const;
    // " [RequestId]: id [HostId]: host [ErrorMessage]: message", each part only when set, the
    // message without its line breaks; empty for an empty status.
    StringPtr getErrMsgRequestId() const;
    // Whether a failure came with an HTTP reply (the code is then the reply's status); a
    // time-out, a refused or broken connection or an unreadable reply did not. Follow-up
    // requests that only make sense after an answer (the next form of a name, the look for an
    // unseen upload) are left out after a failure without one: they would meet the same silent
    // peer and multiply the time a call takes.
    bool storeAnswered() const { return code >= 100 && code < 600; }
};
using QorStatusPtr = std::shared_ptr<QorStatus>;
