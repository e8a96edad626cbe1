/*
 * Wraps one rpc::Controller and a lazily built rpc::Channel into a repeatable POST. SendRequest
 * clears the previous reply, copies the stored headers and a fixed user-agent onto the
 * controller's request, builds the channel on first use from the URL and time-outs, sends the body
 * as the attachment and turns the outcome into a status, then copies the reply's trimmed headers
 * and body. Reset drops the channel as well, so the next send builds one for whatever URL is set
 * then.
 */
#include "lodo/http/http_connection.h"

#include "common/kestrun_log_message.h"
#include "rpc/channel.h"
#include "rpc/channel_options.h"
#include "rpc/controller.h"
#include "rpc/error_code.h"
#include "rpc/http_header.h"
#include "rpc/retry_policy.h"

namespace torrimo::cellvane {

namespace {

constexpr char kUserAgentHeader[] = "user-agent";
constexpr char kUserAgentValue[] = "Pyx VornelFS";

// Each send is one transport attempt; the client's retry strategy decides on more.
class LodoBrpcRetryPolicy : public rpc::RetryPolicy {
  public:
    bool DoRetry(const rpc::Controller*) const override { return false; }
};

// The channel options keep a pointer to this policy, so it is a namespace-scope object that
// outlives every channel.
const LodoBrpcRetryPolicy kNoRetry;

}  // namespace

HttpConnection::HttpConnection(int32_t connectTimeoutInMS, int32_t requestTimeoutInMS)
    : mConnectTimeoutInMS(connectTimeoutInMS),
      mRequestTimeoutInMS(requestTimeoutInMS),
      mController(std::make_unique<rpc::Controller>()) {}

HttpConnection::~HttpConnection() = default;

void HttpConnection::AddRequestHeader(const std::string& name, const std::string& value) {
    mRequestHeaders[name] = value;
}

void HttpConnection::SetRequestHeaders(const HeaderMap& headers) {
    // emplace leaves an existing name alone, unlike AddRequestHeader's operator[].
    for (const auto& [name, value] : headers) mRequestHeaders.emplace(name, value);
}

void HttpConnection::StringTrim(std::string* s) {
    if (s == nullptr) return;
    const char* ws = " \r\n";
    const size_t first = s->find_first_not_of(ws);
    // An all-whitespace string has no first non-space position and becomes empty.
    if (first == std::string::npos) {
        s->clear();
        return;
    }
    const size_t last = s->find_last_not_of(ws);
    *s = s->substr(first, last - first + 1);
}

void HttpConnection::Reset() {
    mResponseStatus = 0;
    mRequestHeaders.clear();
    mResponseHeaders.clear();
    mURL.clear();
    mRequestBody.clear();
    mResponseBody.clear();
    mErrorText.clear();
    mController->Reset();
    mChannel.reset();
}

int32_t HttpConnection::SendRequest() {
    mResponseHeaders.clear();
    mResponseBody.clear();
    mController->Reset();
    auto& request = mController->http_request();
    request.set_method(rpc::HTTP_METHOD_POST);
    for (const auto& [name, value] : mRequestHeaders) request.SetHeader(name, value);
    request.SetHeader(kUserAgentHeader, kUserAgentValue);

    if (!mChannel) {
        rpc::ChannelOptions options;
        options.connect_timeout_ms = mConnectTimeoutInMS;
        options.timeout_ms = mRequestTimeoutInMS;
        options.protocol = rpc::PROTOCOL_HTTP;
        options.connection_type = rpc::CONNECTION_TYPE_POOLED;
        options.max_retry = 0;
        options.retry_policy = &kNoRetry;
        auto channel = std::make_unique<rpc::Channel>();
        // On failure the channel stays unset, so the next send tries to build it again.
        if (mURL.empty() || channel->Init(mURL.c_str(), &options) != 0) {
            KLOG(WARNING) << "Channel init failed " << mURL;
            return -1;
        }
        mChannel = std::move(channel);
    }
    request.uri().SetHttpURL(mURL);
    mController->request_attachment().append(mRequestBody);

    mChannel->CallMethod(nullptr, mController.get(), nullptr, nullptr, nullptr);

    if (mController->Failed()) {
        // A rejected reply carries its status; anything else (a torn or missing reply) never
        // became an HTTP reply and stays below 200 whatever the transport's code is.
        const int replyStatus = mController->http_response().status_code();
        // Only an HTTP error with a real status of 200 or more keeps that status; other failures
        // map a positive transport code c to -c and anything else to -1, e.g. code 5 gives -5.
        if (mController->ErrorCode() == rpc::kEHttp && replyStatus >= 200) {
            mResponseStatus = replyStatus;
        } else {
            const int code = mController->ErrorCode();
            mResponseStatus = code > 0 ? -code : -1;
        }
        mErrorText = mController->ErrorText();
        KLOG(WARNING) << " Failed to send request to " << mURL << " Error " << mErrorText
                      << " code " << mResponseStatus;
    } else {
        // Any successful reply reads as 200, whatever its 2xx code.
        mResponseStatus = 200;
    }
    const auto& reply = mController->http_response();
    // Names and values are trimmed, and of repeated names only the first is kept.
    for (auto it = reply.HeaderBegin(); it != reply.HeaderEnd(); ++it) {
        std::string name = it->first;
        std::string value = it->second;
        StringTrim(&name);
        StringTrim(&value);
        mResponseHeaders.emplace(std::move(name), std::move(value));
    }
    mResponseBody = mController->response_attachment().to_string();
    return mResponseStatus;
}

}  // namespace torrimo::cellvane
