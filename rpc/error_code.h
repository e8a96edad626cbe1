// Error codes of the RPC layer itself. They all lie between 1 and 3999 (like the operating
// system's error numbers, which the layer also reports as they are, e.g. ECONNREFUSED), so that
// callers can tell transport failures from the codes a server sends back.
#pragma once

namespace rpc {

enum ErrorCode : int {
    kOk = 0,
    // The server has no service of that name.
    kENoService = 1001,
    // The service has no method of that name.
    kENoMethod = 1002,
    // The request could not be serialised, or the server could not parse it.
    kERequest = 1003,
    // Authentication failed.
    kEAuth = 1004,
    // The deadline of the call passed before a reply arrived.
    kETimedOut = 1008,
    // The connection could not be made or broke while the call was in flight.
    kEFailedSocket = 1009,
    // An HTTP reply with a status outside 2xx.
    kEHttp = 1010,
    // Too many bytes wait to be written on the connection.
    kEOvercrowded = 1011,
    // A failure inside the layer or an unspecified server-side failure.
    kEInternal = 2001,
    // The reply could not be parsed.
    kEResponse = 2002,
    // The server is shutting down.
    kELogOff = 2003,
    // The server, or one of its limits, refused the call: too many calls running at once.
    kELimit = 2004,
    // The connection was closed by the peer.
    kEClosed = 2005,
    // A frame or body larger than the configured maximum body size.
    kETooBig = 2006,
    // A frame that does not follow the protocol.
    kEBadFrame = 2007,
    // The call was cancelled.
    kECanceled = 2008,
    // The channel was not initialised, or its options are unusable.
    kEChannel = 2009,
};

// Describes a code of the layer or a system error number.
const char* ErrorCodeName(int code);

}  // namespace rpc
