// The server side of HTTP/1.1, built into rpc::Server (internal header).
//
// Requests carry their body by Content-Length (a request with Transfer-Encoding closes the
// connection); the request line and headers may take up to 8 KiB, the body up to
// Settings::max_body_size; connections are kept alive unless the client asks otherwise, and
// replies leave in the order of the requests.
//
// Dispatch by path:
//   - a path containing "q9_rest", while ServerOptions::http_master_service is set: that
//     service's method "default_method";
//   - a path with no component ("" or "/"): method "default_method" of service
//     "dozurovera.vornel";
//   - "/Service/Method": the service by full name, else by its name without package.
// The body becomes the request attachment; with Content-Type "application/proto" it is parsed as
// the request message instead. The reply body is the response attachment, or the response
// message (as "application/proto") when the attachment is empty; a failed call answers with its
// text and a 4xx/5xx status.
#pragma once

namespace rpc {

class ServerProtocol;

ServerProtocol* BuiltinHttpServerProtocol();

}  // namespace rpc
