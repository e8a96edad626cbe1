/*
 * Turns a code of the layer or a system error number into a short English text for logs and error
 * messages.
 */
#include "rpc/error_code.h"

#include <cstring>

namespace rpc {

const char* ErrorCodeName(int code) {
    switch (code) {
        // kOk gets "OK" here rather than the system's text for 0.
        case kOk:
            return "OK";
        case kENoService:
            return "No such service";
        case kENoMethod:
            return "No such method";
        case kERequest:
            return "Bad request";
        case kEAuth:
            return "Authentication failed";
        case kETimedOut:
            return "Reached timeout";
        case kEFailedSocket:
            return "Broken connection";
        case kEHttp:
            return "Bad http call";
        case kEOvercrowded:
            return "Connection is overcrowded";
        case kEInternal:
            return "Internal error";
        case kEResponse:
            return "Bad response";
        case kELogOff:
            return "Server is stopping";
        case kELimit:
            return "Reached concurrency limit";
        case kEClosed:
            return "Connection closed by peer";
        case kETooBig:
            return "Body exceeds the maximum body size";
        case kEBadFrame:
            return "Malformed frame";
        case kECanceled:
            return "Call canceled";
        case kEChannel:
            return "Channel not usable";
        default:
            // Any code the layer does not define is treated as an operating-system error number,
            // so e.g. ECONNREFUSED gets the system's own text.
            return strerror(code);
    }
}

}  // namespace rpc
