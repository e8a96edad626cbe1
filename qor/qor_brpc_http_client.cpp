/*
 * Sends object-store requests over the RPC layer's HTTP channels, one synchronous call per
 * attempt. doSendQorRequest resets the response and lets checkKeys() and prepare() end the attempt
 * early. It then copies the method, headers, URL and body onto the client's reused controller,
 * takes the root URL's channel from the process-wide pool, and maps the sub controller's result
 * into the response. The pool holds its map lock only to find an item and builds under that item's
 * own lock.
 */
#include "qor/qor_brpc_http_client.h"

#include <algorithm>
#include <thread>

#include "common/error_msg.h"
#include "common/kestrun_log_message.h"
#include "common/str_util.h"
#include "qor/qor_abstract_http_request.h"
#include "qor/qor_abstract_http_response.h"
#include "qor/qor_utils.h"
#include "rpc/channel.h"
#include "rpc/controller.h"
#include "rpc/error_code.h"
#include "rpc/http_header.h"
#include "rpc/iobuf.h"
#include "rpc/selective_channel.h"
#include "rpc/settings.h"

namespace {

// Wall-clock seconds, compared with Item::lastUsed for the idle limit.
int64_t nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Any method other than HEAD, PUT, POST and DELETE is sent as GET.
rpc::HttpMethod toRpcMethod(HTTP_METHOD m) {
    switch (m) {
        case HEAD:
            return rpc::HTTP_METHOD_HEAD;
        case PUT:
            return rpc::HTTP_METHOD_PUT;
        case POST:
            return rpc::HTTP_METHOD_POST;
        case DELETE:
            return rpc::HTTP_METHOD_DELETE;
        default:
            return rpc::HTTP_METHOD_GET;
    }
}

// Steady-clock milliseconds for the failed-build hold, so a wall-clock step cannot lengthen or cut
// the hold.
int64_t channelPoolSteadyMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

QorBrpcChannelPool& qorBrpcChannelPool() {
    static QorBrpcChannelPool* pool = new QorBrpcChannelPool();  // lives to process exit
    return *pool;
}

QorBrpcChannelPool::QorBrpcChannelPool() = default;
QorBrpcChannelPool::~QorBrpcChannelPool() = default;

std::shared_ptr<rpc::SelectiveChannel> QorBrpcChannelPool::getChannel(
    const std::string& rootUrl, rpc::ChannelOptions* options) {
    // Every channel this pool builds uses the pool's retry policy; the caller's options are
    // changed in place.
    options->retry_policy = &retryPolicy_;
    const int64_t now = nowSeconds();
    std::shared_ptr<Item> item;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto& slot = items_[rootUrl];
        if (!slot) slot = std::make_shared<Item>();
        item = slot;
    }
    // Callers of the same root URL queue here, so one of them builds and the rest then find its
    // channel.
    std::lock_guard<std::mutex> lock(item->mutex);
    // Reuse while the idle gap is within the limit: with 30 s and lastUsed 100, a call at 130
    // reuses the channel and one at 131 rebuilds it. `now` was read before waiting for the lock.
    if (item->channel && now - item->lastUsed <= idleSeconds_.load()) {
        item->lastUsed = now;
        return item->channel;
    }
    const int64_t nowMs = channelPoolSteadyMillis();
    // The hold applies only when no channel is cached: with a 5000 ms hold and a failure at 10000
    // ms, a call at 12000 gets null at once and one at 15000 builds again.
    if (!item->channel && item->failedAtMs != 0 &&
        nowMs - item->failedAtMs < failedBuildHoldMs_.load()) {
        KVLOG(99) << "Channel for " << rootUrl << " failed " << nowMs - item->failedAtMs
                  << " ms ago; not built again yet";
        return nullptr;
    }
    auto channel = createSelectChannel(rootUrl, options);
    if (channel) {
        item->channel = channel;
        item->lastUsed = nowSeconds();
        // A success clears the failure mark, so a later failure starts a new hold.
        item->failedAtMs = 0;
        return channel;
    }
    // A failed rebuild of an idle channel keeps the old one and restarts its idle period, so the
    // next rebuild waits a full idle span.
    if (item->channel) {
        KVLOG(99) << "Channel init failed " << rootUrl << " and reuse the cached one.";
        item->lastUsed = nowSeconds();
        return item->channel;
    }
    item->failedAtMs = nowMs;
    return nullptr;
}

std::shared_ptr<rpc::SelectiveChannel> QorBrpcChannelPool::createSelectChannel(
    const std::string& rootUrl, const rpc::ChannelOptions* options) {
    KVLOG(99) << "Create channel for " << rootUrl;
    // Anything not starting with https is treated as plain HTTP.
    const bool https = rootUrl.rfind("https", 0) == 0;
    auto channel = std::make_shared<rpc::SelectiveChannel>();
    rpc::ChannelOptions lbOptions;
    lbOptions.connect_timeout_ms = options->connect_timeout_ms;
    lbOptions.timeout_ms = options->timeout_ms;
    lbOptions.max_retry = 0;
    lbOptions.retry_policy = &retryPolicy_;
    const int ret = channel->Init("la", &lbOptions);
    if (ret != 0) {
        KVLOG(99) << "Failed to init channel for " << rootUrl << ", ret=" << ret;
        return nullptr;
    }
    // "http://h1,h2" -> pieces "http://h1", "h2".
    std::string list = rootUrl;
    const char* scheme = https ? "https://" : "http://";
    if (list.rfind(scheme, 0) == 0) list = list.substr(strlen(scheme));
    auto pieces = StrUtil::splitString(list, ",");
    for (const auto& piece : *pieces) {
        std::string url;
        // Under a plain-HTTP root, a piece starting with https also passes the http test and is
        // kept as written.
        if ((https && piece->rfind("https", 0) == 0) || (!https && piece->rfind("http", 0) == 0)) {
            url = *piece;
        } else {
            url = scheme + *piece;
        }
        auto* sub = new rpc::Channel();
        const int rc = sub->Init(url.c_str(), options);
        if (rc != 0) {
            KVLOG(99) << "Failed to init sub channel for " << url << ", ret=" << rc;
            delete sub;
            continue;
        }
        const int added = channel->AddChannel(sub, nullptr);
        if (added != 0) {
            KVLOG(99) << "Failed to add sub channel for " << url << ", ret=" << added;
            continue;
        }
        KVLOG(99) << "Successfully add sub channel for " << url;
    }
    if (channel->channel_count() == 0) return nullptr;
    return channel;
}

QorBrpcHttpClient::QorBrpcHttpClient(int timeoutMs, int connectionTimeoutMs, int idleTimeoutMs)
    : controller_(std::make_unique<rpc::Controller>()) {
    options_.connect_timeout_ms = connectionTimeoutMs;
    options_.timeout_ms = timeoutMs;
    options_.protocol = "http";
    options_.max_retry = 0;
    // The idle limit is process-wide: the last client built sets it for every pooled channel and
    // for the RPC layer. 45000 ms gives 45 s; anything under 1000 ms gives 0, so a channel is
    // reused only within the same second.
    qorBrpcChannelPool().setIdleSeconds(idleTimeoutMs / 1000);
    rpc::GetSettings().idle_timeout_s.store(idleTimeoutMs / 1000);
}

QorBrpcHttpClient::~QorBrpcHttpClient() = default;

void QorBrpcHttpClient::reset() { controller_->Reset(); }

void QorBrpcHttpClient::sendQorRequest(const std::shared_ptr<QorAbstractHttpRequest>& request,
                                       std::shared_ptr<QorAbstractHttpResponse>& response) {
    doSendQorRequest(*request, *response);
}

void QorBrpcHttpClient::doSendQorRequest(QorAbstractHttpRequest& request,
                                         QorAbstractHttpResponse& response) {
    // Every call starts a new attempt on the response, even one that checkKeys() or prepare()
    // stops before sending.
    response.reset();
    if (!checkKeys(response) || !prepare(request, response)) return;
    // Resetting drops the previous call's attachments, including its borrowed body string.
    controller_->Reset();
    rpc::Controller& cntl = *controller_;
    auto& header = cntl.http_request();
    header.set_method(toRpcMethod(request.getMethod()));
    for (const auto& [name, value] : request.getHeaders()) {
        // Secret headers are logged by name only; a null value is sent as an empty header.
        if (QorUtils::isSecretHeaderName(name)) {
            KVLOG(99) << "Request header " << name;
        } else {
            KVLOG(99) << "Request header " << name << ", value " << (value ? *value : "");
        }
        header.SetHeader(name, value ? *value : "");
    }
    header.SetHeader("user-agent", qor::kUserAgent);
    header.SetHeader("Host", *request.getHost());
    const std::string& url = *request.getUrl();
    header.uri().SetHttpURL(url);
    KVLOG(99) << "Send request to " << url << " method "
              << QorUtils::httpMethodToString(request.getMethod());
    if (request.isPortalBody()) {
        cntl.request_attachment().append(*request.getPortal());
    } else if (const StringPtr& body = request.getBody(); body && !body->empty()) {
        // Sent from the request's own string, which outlives this synchronous call; the
        // attachment lets go of it when the controller is reset.
        cntl.request_attachment().append_user_data(body->data(), body->size(), nullptr);
    }
    // Object data may be larger than any reply that is parsed.
    const int64_t dataBytes = request.getReplyDataBytes();
    // Object reads raise the reply limit but never below the default. With a 64 MiB default, 1 GiB
    // of data allows 1 GiB and 100 bytes keeps 64 MiB; parsed replies pass -1.
    cntl.set_max_response_body_size(
        dataBytes >= 0 ? std::max(dataBytes, rpc::GetSettings().max_body_size.load()) : -1);
    auto channel = qorBrpcChannelPool().getChannel(*request.getRootUrl(), &options_);
    // Null covers both a failed build and a call made within the hold; nothing is sent.
    if (!channel) {
        KVLOG(99) << "Channel init failed " << url;
        response.setStatus(ErrorCode::kOperationNotSupportedByStore,
                           std::make_shared<std::string>(
                               "Failed to connect QOR service: " + *request.getEndpoint() +
                               ": cannot resolve the host or set up its channel"));
        return;
    }
    channel->CallMethod(nullptr, &cntl, nullptr, nullptr, nullptr);
    // The controller of the sub channel that carried the call. Without one, only the parent's
    // error is known, and a zero code becomes kQorOpError.
    const rpc::Controller* sub = cntl.sub(0);
    if (!sub) {
        KVLOG(99) << "Sub controller failed for " << cntl.ErrorText();
        response.setStatus(cntl.ErrorCode() ? cntl.ErrorCode() : ErrorCode::kQorOpError,
                           std::make_shared<std::string>(cntl.ErrorText()));
        return;
    }
    if (sub->Failed()) {
        KVLOG(99) << "Failed to send request to " << url << ", Error " << cntl.ErrorText();
        // An HTTP error reply is judged by its status; other failures by their text.
        int code = parseHttpRetCode(sub->ErrorText());
        // Example: an HTTP error reply with status 404 gives code 404; under 300, the code parsed
        // from the text stays.
        if (sub->ErrorCode() == rpc::kEHttp && sub->http_response().status_code() >= 300) {
            code = sub->http_response().status_code();
        }
        response.setStatus(code, std::make_shared<std::string>(sub->ErrorText() + " ERROR_CODE : " +
                                                               std::to_string(sub->ErrorCode())));
    } else {
        KVLOG(99) << "Successful send request to " << url;
        // A local IOBuf built from the attachment is swapped into the response by setRespBody.
        rpc::IOBuf body(sub->response_attachment());
        response.setRespBody(body);
        if (FLAGS_v >= 99) KVLOG(99) << "Response " << response.getRespBody()->to_string();
    }
    // Reply headers are copied after failures too, so an error reply's request id and server time
    // still reach the response.
    const auto& reply = sub->http_response();
    for (auto it = reply.HeaderBegin(); it != reply.HeaderEnd(); ++it) {
        KVLOG(99) << "Response header " << it->first << ", value " << it->second;
        response.setHeader(it->first, std::make_shared<std::string>(it->second));
    }
}
