/*
 * Formats a status for logs and error messages: toString always prints the code and all three
 * labels, while getErrMsgRequestId adds only the parts that are set and non-empty.
 */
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

StringPtr QorStatus::getErrMsgRequestId() const {
    auto out = std::make_shared<std::string>();
    if (requestId && !requestId->empty()) *out += " [RequestId]: " + *requestId;
    if (hostId && !hostId->empty()) *out += " [HostId]: " + *hostId;
    if (message && !message->empty()) {
        std::string m;
        for (char c : *message) {
            // Only '\n' is dropped, so "disk\nfull" becomes "diskfull", while a '\r' stays in the
            // text.
            if (c != '\n') m.push_back(c);
        }
        *out += " [ErrorMessage]: " + m;
    }
    return out;
}
