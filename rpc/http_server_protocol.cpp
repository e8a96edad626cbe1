/*
 * Serves HTTP/1.1 requests on a server socket and maps them onto protobuf service methods. Parse
 * recognizes a request by its method token, cuts off one head and its Content-Length body, and
 * numbers each request on the connection. Process resolves the path to a service and method,
 * admits the call and fills a Controller. The HttpCall closure, run by the method or directly on
 * error, builds the reply. ReplyOrder, shared by a connection's requests, holds each reply until
 * all earlier ones are written, so pipelined requests get their replies in order.
 */
#include "rpc/http_server_protocol.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/service.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rpc/controller.h"
#include "rpc/error_code.h"
#include "rpc/http_header.h"
#include "rpc/http_token.h"
#include "rpc/log.h"
#include "rpc/server.h"
#include "rpc/server_protocol.h"
#include "rpc/settings.h"
#include "rpc/vaviz_std_frame.h"

namespace rpc {
namespace {

// Limit on the request line and headers, blank line excluded; a longer head closes the connection.
constexpr size_t kMaxHeaderSize = 8 * 1024;

struct MethodName {
    std::string_view token;
    HttpMethod method;
};
// Used both for sniffing the first bytes and for parsing the request line; the longest token plus
// its space is 7 bytes, within the 8 that LooksLikeRequest copies.
constexpr MethodName kMethods[] = {
    {"GET", HTTP_METHOD_GET},   {"POST", HTTP_METHOD_POST},     {"PUT", HTTP_METHOD_PUT},
    {"HEAD", HTTP_METHOD_HEAD}, {"DELETE", HTTP_METHOD_DELETE},
};

// Replies of one connection leave in the order of its requests.
class ReplyOrder {
  public:
    // Replies are keyed by seq and written only when seq equals next_. If seq 1 arrives first it
    // waits; when seq 0 arrives, both go out and next_ becomes 2. The mutex serializes concurrent
    // Send calls.
    void Send(ServerSocket* socket, uint64_t seq, IOBuf&& bytes, bool close_after) {
        std::lock_guard<std::mutex> lock(mu_);
        ready_.emplace(seq, Ready{std::move(bytes), close_after});
        for (auto it = ready_.begin(); it != ready_.end() && it->first == next_; ++next_) {
            bool close = it->second.close_after;
            socket->Write(std::move(it->second.bytes));
            it = ready_.erase(it);
            // A reply that closes the connection ends the writing, and everything still waiting is
            // dropped.
            if (close) {
                socket->Close(kEClosed, "HTTP connection closed after reply");
                ready_.clear();
                return;
            }
        }
    }

  private:
    struct Ready {
        IOBuf bytes;
        bool close_after;
    };
    std::mutex mu_;
    uint64_t next_ = 0;
    std::map<uint64_t, Ready> ready_;
};

// Per-connection state, created on the first bytes that look like HTTP; next_seq numbers requests
// in arrival order for ReplyOrder.
struct HttpConnState : ProtocolConnectionState {
    uint64_t next_seq = 0;
    bool closing = false;  // the client asked to close after a request
    // Shared with each HttpInput, so every call on the connection reports to the same sequencer.
    std::shared_ptr<ReplyOrder> order = std::make_shared<ReplyOrder>();
};

struct HttpInput : InputMessage {
    HttpMethod method = HTTP_METHOD_GET;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    IOBuf body;
    // Set from the version (true for HTTP/1.1, false for HTTP/1.0), then overridden by a
    // Connection header.
    bool keep_alive = true;
    uint64_t seq = 0;
    std::shared_ptr<ReplyOrder> order;

    const std::string* Header(std::string_view name) const;
};

// Strips only spaces and tabs, the whitespace allowed around header values.
std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Folds case byte by byte, with unsigned casts so bytes above 0x7f never reach tolower as negative
// values.
bool EqualsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Returns the first header of that name in wire order; later duplicates are not seen.
const std::string* HttpInput::Header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (EqualsNoCase(n, name)) return &v;
    }
    return nullptr;
}

// Whether the bytes so far can start a request line of a method we serve.
enum class Start { kYes, kMaybe, kNo };
// Example: "PO" and "GET" are prefixes of "POST " and "GET " and give kMaybe, "POST /x" gives
// kYes, and "XYZ" gives kNo.
Start LooksLikeRequest(const IOBuf& in) {
    char head[8];
    size_t n = in.copy_to(head, sizeof(head));
    std::string_view got(head, n);
    bool maybe = false;
    for (const auto& m : kMethods) {
        std::string token = std::string(m.token) + " ";
        if (got.size() >= token.size() && got.substr(0, token.size()) == token) return Start::kYes;
        if (got.size() < token.size() && std::string_view(token).substr(0, got.size()) == got) {
            maybe = true;
        }
    }
    return maybe ? Start::kMaybe : Start::kNo;
}

// Parses the request line and headers in `head` (without the blank line). False when malformed.
bool ParseHead(std::string_view head, HttpInput* msg, int64_t* content_length) {
    // The request line runs to the first CRLF; the rest, if any, holds one header per line.
    size_t eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    std::string_view rest =
        eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
    // The method ends at the first space and the version starts after the last one, so "GET /a b
    // HTTP/1.1" gives target "/a b", which the byte check below refuses.
    size_t sp1 = line.find(' ');
    size_t sp2 = line.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 == sp1) return false;
    std::string_view method = line.substr(0, sp1);
    std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string_view version = line.substr(sp2 + 1);
    bool found = false;
    for (const auto& m : kMethods) {
        if (m.token == method) {
            msg->method = m.method;
            found = true;
        }
    }
    // Only targets starting with '/' are accepted.
    if (!found || target.empty() || target.front() != '/') return false;
    for (char c : target) {
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
    }
    if (version == "HTTP/1.1") {
        msg->keep_alive = true;
    } else if (version == "HTTP/1.0") {
        msg->keep_alive = false;
    } else {
        return false;
    }
    msg->target.assign(target);
    *content_length = -1;
    // Each header line needs a non-empty name of token bytes before a colon. Values may hold tabs
    // but no other control byte or DEL.
    while (!rest.empty()) {
        size_t e = rest.find("\r\n");
        std::string_view h = rest.substr(0, e);
        rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 2);
        size_t colon = h.find(':');
        if (colon == 0 || colon == std::string_view::npos) return false;
        std::string_view name = h.substr(0, colon);
        if (!std::all_of(name.begin(), name.end(), IsHttpTokenChar)) return false;
        std::string_view value = Trim(h.substr(colon + 1));
        for (char c : value) {
            if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) return false;
        }
        if (EqualsNoCase(name, "Transfer-Encoding")) return false;  // only Content-Length bodies
        // Content-Length must be all decimal digits and non-negative. Repeated headers must agree,
        // so "5" then "5" passes, while "5" then "6" is malformed.
        if (EqualsNoCase(name, "Content-Length")) {
            int64_t n = -1;
            auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
            if (ec != std::errc() || p != value.data() + value.size() || n < 0) return false;
            if (*content_length >= 0 && *content_length != n) return false;
            *content_length = n;
        }
        // A later Connection header overrides an earlier one; other values leave keep_alive as the
        // version set it.
        if (EqualsNoCase(name, "Connection")) {
            if (EqualsNoCase(value, "close")) msg->keep_alive = false;
            if (EqualsNoCase(value, "keep-alive")) msg->keep_alive = true;
        }
        msg->headers.emplace_back(std::string(name), std::string(value));
    }
    return true;
}

// Maps framework error codes to HTTP statuses; any code not listed becomes 500.
int StatusOf(int code) {
    switch (code) {
        case kENoService:
        case kENoMethod:
            return 404;
        case kERequest:
            return 400;
        case kELimit:
        case kELogOff:
        case kEOvercrowded:
            return 503;
        default:
            return 500;
    }
}

// Statuses not listed get "OK" below 400 and "Internal Server Error" otherwise, e.g. 201 shows
// "OK" and 502 shows "Internal Server Error".
const char* ReasonOf(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 404:
            return "Not Found";
        case 503:
            return "Service Unavailable";
        default:
            return status < 400 ? "OK" : "Internal Server Error";
    }
}

// With name set, the text must be non-empty and made of token bytes. Any text with CR, LF or NUL
// is refused, so user-set headers cannot add lines to the reply.
bool SafeHeaderText(const std::string& s, bool name) {
    for (char c : s) {
        if (c == '\r' || c == '\n' || c == '\0') return false;
        if (name && !IsHttpTokenChar(c)) return false;
    }
    return !name || !s.empty();
}

// One HTTP call; writes the reply and deletes itself when the method runs `done`.
class HttpCall : public google::protobuf::Closure {
  public:
    // admitted records whether AdmitCall accepted the call; Run releases the slot with EndCall
    // only then.
    HttpCall(std::unique_ptr<HttpInput> in, bool admitted)
        : in_(std::move(in)), admitted_(admitted) {}

    Controller cntl;
    std::unique_ptr<google::protobuf::Message> request;
    std::unique_ptr<google::protobuf::Message> response;

    // On failure, the status comes from StatusOf and the error text is the body. On success, a
    // status other than 200 set on http_response overrides 200. The body is the response
    // attachment if non-empty, else the serialized response with content type application/proto.
    void Run() override {
        int status = 200;
        IOBuf body;
        std::string content_type = "text/plain";
        if (cntl.Failed()) {
            status = StatusOf(cntl.ErrorCode());
            body.append(cntl.ErrorText());
            body.append("\n");
        } else {
            if (cntl.http_response().status_code() != 200) {
                status = cntl.http_response().status_code();
            }
            if (!cntl.http_response().content_type().empty()) {
                content_type = cntl.http_response().content_type();
            }
            if (!cntl.response_attachment().empty()) {
                body.swap(cntl.response_attachment());
            } else if (response && response->ByteSizeLong() > 0) {
                body.append(response->SerializePartialAsString());
                content_type = "application/proto";
            }
        }
        std::string head = "HTTP/1.1 " + std::to_string(status) + " " + ReasonOf(status) + "\r\n";
        // The content type falls back to text/plain when it holds CR, LF or NUL.
        head += "Content-Type: " +
                (SafeHeaderText(content_type, false) ? content_type : std::string("text/plain"));
        head += "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
        if (cntl.has_http_request()) {
            const HttpHeader& h = std::as_const(cntl).http_response();
            for (auto it = h.HeaderBegin(); it != h.HeaderEnd(); ++it) {
                // Content-Length and Connection are written by this code, so user copies of them
                // are dropped, along with any field failing SafeHeaderText.
                if (EqualsNoCase(it->first, "Content-Length") ||
                    EqualsNoCase(it->first, "Connection") || !SafeHeaderText(it->first, true) ||
                    !SafeHeaderText(it->second, false)) {
                    continue;
                }
                head += it->first + ": " + it->second + "\r\n";
            }
        }
        if (!in_->keep_alive) head += "Connection: close\r\n";
        head += "\r\n";
        IOBuf out;
        out.append(head);
        // For HEAD, Content-Length still gives the size of the omitted body.
        if (in_->method != HTTP_METHOD_HEAD) out.append(std::move(body));
        // The slot is free before the reply can reach the caller.
        if (admitted_) in_->socket->server().EndCall();
        // close_after mirrors keep_alive, so ReplyOrder closes the socket once this reply is
        // written.
        in_->order->Send(in_->socket.get(), in_->seq, std::move(out), !in_->keep_alive);
        // Last step; nothing of the object is used after this.
        delete this;
    }

  private:
    std::unique_ptr<HttpInput> in_;
    bool admitted_;
};

class HttpServerProtocol : public ServerProtocol {
  public:
    const char* name() const override { return "http"; }

    ParseResult Parse(IOBuf* source, ServerSocket* socket,
                      std::unique_ptr<InputMessage>* out) override {
        // The state slot stays empty until this protocol claims the connection. Until then, a
        // start that cannot match lets other protocols try, and a partial method token waits for
        // more bytes.
        auto& state_slot = socket->protocol_state();
        if (!state_slot) {
            Start s = LooksLikeRequest(*source);
            if (s == Start::kNo) return ParseResult::kTryOthers;
            if (s == Start::kMaybe) return ParseResult::kNeedMore;
            state_slot = std::make_unique<HttpConnState>();
        }
        auto* state = static_cast<HttpConnState*>(state_slot.get());
        if (state->closing) {
            source->clear();  // nothing after a request that closes the connection is served
            return ParseResult::kNeedMore;
        }
        std::string head;
        // Copies at most kMaxHeaderSize + 4 bytes: a full-size head plus its CRLFCRLF terminator.
        source->copy_to(&head, kMaxHeaderSize + 4);
        size_t end = head.find("\r\n\r\n");
        if (end == std::string::npos) {
            // A full copy with no terminator means the head is too long.
            if (head.size() >= kMaxHeaderSize + 4) {
                RPC_LOG(WARNING) << "HTTP request head from " << socket->description()
                                 << " exceeds " << kMaxHeaderSize << " bytes";
                return ParseResult::kClose;
            }
            // Re-sniffs, so a request that does not start with a known method closes the
            // connection instead of waiting for more bytes.
            if (LooksLikeRequest(*source) == Start::kNo) return ParseResult::kClose;
            return ParseResult::kNeedMore;
        }
        if (end > kMaxHeaderSize) return ParseResult::kClose;
        auto msg = std::make_unique<HttpInput>();
        int64_t content_length = -1;
        if (!ParseHead(std::string_view(head).substr(0, end), msg.get(), &content_length)) {
            RPC_LOG(WARNING) << "Malformed HTTP request from " << socket->description();
            return ParseResult::kClose;
        }
        // A request without Content-Length has an empty body.
        if (content_length < 0) content_length = 0;
        if (content_length > GetSettings().max_body_size.load()) {
            RPC_LOG(WARNING) << "HTTP body of " << content_length << " bytes from "
                             << socket->description() << " exceeds max_body_size";
            return ParseResult::kClose;
        }
        // Example: end 100 and Content-Length 20 need 124 bytes: the 100-byte head, 4 for the
        // blank line and 20 of body. Nothing is consumed until all of them have arrived.
        size_t need = end + 4 + static_cast<size_t>(content_length);
        if (source->size() < need) return ParseResult::kNeedMore;
        source->pop_front(end + 4);
        source->cutn(&msg->body, static_cast<size_t>(content_length));
        // seq and the shared order tie this request's reply to its place on the connection.
        msg->seq = state->next_seq++;
        msg->order = state->order;
        // Later bytes on this connection are discarded by the closing check above.
        if (!msg->keep_alive) state->closing = true;
        *out = std::move(msg);
        return ParseResult::kOk;
    }

    void Process(std::unique_ptr<InputMessage> base) override {
        std::unique_ptr<HttpInput> in(static_cast<HttpInput*>(base.release()));
        ServerSocket* socket = in->socket.get();
        ServerAccess& server = socket->server();
        // Query and fragment are cut off, so "/Svc/Do?x=1" resolves on "/Svc/Do".
        std::string path = in->target.substr(0, in->target.find_first_of("?#"));

        google::protobuf::Service* service = nullptr;
        const google::protobuf::MethodDescriptor* method = nullptr;
        int code = 0;
        std::string text;
        Resolve(server, path, &service, &method, &code, &text);
        bool admitted = false;
        // Admission is asked only for a resolved method; a resolution failure still gets a reply
        // through Run, without EndCall.
        if (code == 0) {
            code = server.AdmitCall(*socket, &text);
            admitted = code == 0;
        }
        // Request bodies for http_master_service are never parsed as protobuf.
        bool master = service != nullptr && service == server.options().http_master_service;
        // raw stays valid after in moves into the call, because the call then owns the HttpInput.
        HttpInput* raw = in.get();
        auto* call = new HttpCall(std::move(in), admitted);
        Controller& cntl = call->cntl;
        cntl.set_remote_side(socket->remote_side());
        cntl.set_local_side(socket->local_side());
        HttpHeader& req = cntl.http_request();
        req.set_method(raw->method);
        req.uri().SetHttpURL(raw->target);
        // Headers are copied through SetHeader, so a repeated name keeps only its last value.
        for (const auto& [n, v] : raw->headers) req.SetHeader(n, v);
        if (const std::string* ct = raw->Header("Content-Type")) req.set_content_type(*ct);
        // Errors skip CallMethod: Run replies with the error and deletes the call, with request
        // and response still null.
        if (code != 0) {
            cntl.SetFailed(code, "%s", text.c_str());
            call->Run();
            return;
        }
        call->request.reset(service->GetRequestPrototype(method).New());
        call->response.reset(service->GetResponsePrototype(method).New());
        const std::string* ct = raw->Header("Content-Type");
        // Only these two content types are parsed into the request message; any other body goes to
        // request_attachment unchanged.
        if (!master && ct && (*ct == "application/proto" || *ct == "application/x-protobuf")) {
            if (!ParseMessageFromIOBuf(raw->body, call->request.get())) {
                cntl.SetFailed(kERequest, "Fail to parse request message, request_size=%zu",
                               raw->body.size());
                call->Run();
                return;
            }
        } else {
            cntl.request_attachment().swap(raw->body);
        }
        // call is the done closure; the method must run it exactly once to send the reply and free
        // the call.
        service->CallMethod(method, &cntl, call->request.get(), call->response.get(), call);
    }

  private:
    // A running server with http_master_service sends every path containing "q9_rest" to that
    // service's default_method. Other paths need exactly two non-empty segments, service then
    // method, e.g. "/a.B/Get" and "//a.B//Get/" both give service "a.B" and method "Get". A path
    // with no segments uses the fixed default names.
    static void Resolve(ServerAccess& server, const std::string& path,
                        google::protobuf::Service** service,
                        const google::protobuf::MethodDescriptor** method, int* code,
                        std::string* text) {
        google::protobuf::Service* master = server.options().http_master_service;
        if (master && server.IsRunning() && path.find("q9_rest") != std::string::npos) {
            *service = master;
            *method = master->GetDescriptor()->FindMethodByName("default_method");
            if (!*method) {
                *code = kENoMethod;
                *text = "No default_method in http_master_service";
            }
            return;
        }
        std::vector<std::string> parts;
        for (size_t i = 0; i < path.size();) {
            size_t j = path.find('/', i);
            if (j == std::string::npos) j = path.size();
            if (j > i) parts.push_back(path.substr(i, j - i));
            i = j + 1;
        }
        std::string service_name, method_name;
        if (parts.empty()) {
            service_name = "dozurovera.vornel";
            method_name = "default_method";
        } else if (parts.size() == 2) {
            service_name = parts[0];
            method_name = parts[1];
        } else {
            *code = kENoService;
            *text = "Fail to find service for path=" + path;
            return;
        }
        *service = server.FindServiceByFullName(service_name);
        if (!*service && service_name.find('.') == std::string::npos) {
            *service = server.FindServiceByName(service_name);
        }
        if (!*service) {
            *code = kENoService;
            *text = "Fail to find service=" + service_name;
            return;
        }
        *method = (*service)->GetDescriptor()->FindMethodByName(method_name);
        if (!*method) {
            *code = kENoMethod;
            *text = "Fail to find method=" + method_name + " in service=" + service_name;
        }
    }
};

}  // namespace

// Each call returns the same instance, created on the first call.
ServerProtocol* BuiltinHttpServerProtocol() {
    static HttpServerProtocol* protocol = new HttpServerProtocol();
    return protocol;
}

}  // namespace rpc
