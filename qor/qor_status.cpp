#include "qor/qor_status.h"

std::string QorStatus::toString() const {
    std::string out = std::to_string(code);
    out += ": ";
    if (message) out += *message;
    out += " [RequestId]: ";
    if (requestId) out += *requestId;
    out += " [HostId]: ";
    if (hostId) out += *hostId;
    return out;
}
