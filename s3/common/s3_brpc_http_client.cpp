/*
 * Sends one S3 request as one HTTP call of the RPC layer, and keeps the process-wide pool of
 * channels that these calls use. doSendS3Request has the request signed and prepared. It then
 * copies method, headers, URL and body into the reused controller and asks gS3BrpcChannelPool for
 * the channel matching the request's root URL and TLS variant. After the call it writes status,
 * body and reply headers into the response. The pool builds a selective channel with one
 * sub-channel per comma-separated host and keeps it until it has been idle too long. The pool's
 * map and each of its entries are guarded by separate mutexes.
 */
#include "s3/common/s3_brpc_http_client.h"

#include <strings.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <thread>

#include "common/error_msg.h"
#include "common/kestrun_log_message.h"
#include "common/secret_mask.h"
#include "common/str_util.h"
#include "rpc/channel.h"
#include "rpc/controller.h"
#include "rpc/http_header.h"
#include "rpc/iobuf.h"
#include "rpc/selective_channel.h"
#include "rpc/settings.h"
#include "s3/common/s3_utils.h"
#include "s3/model/s3_abstract_http_request.h"
#include "s3/model/s3_abstract_http_response.h"

S3BrpcChannelPool& gS3BrpcChannelPool = *new S3BrpcChannelPool();

namespace {

constexpr const char* kUserAgent = "PYX VornelFS 3.7.3";
constexpr int kChannelBuildTries = 6;
constexpr int64_t kChannelBuildPauseMs = 3000;

// An absent header value is logged as "<null>" rather than being dereferenced.
const char* orNull(const StringPtr& s) { return s ? s->c_str() : "<null>"; }

// Matched without case because HTTP header names are case-insensitive; the values of both names
// are replaced by kSecretMask in every request and reply header log line.
bool isSecretHeader(const std::string& name) {
    return strcasecmp(name.c_str(), "Authorization") == 0 ||
           strcasecmp(name.c_str(), "X-Amz-Security-Token") == 0;
}

// Any value other than HEAD, PUT, POST and DELETE, S3_GET included, becomes a GET.
rpc::HttpMethod toRpcMethod(s3::HTTP_METHOD method) {
    switch (method) {
        case S3_HEAD:
            return rpc::HTTP_METHOD_HEAD;
        case S3_PUT:
            return rpc::HTTP_METHOD_PUT;
        case S3_POST:
            return rpc::HTTP_METHOD_POST;
        case S3_DELETE:
            return rpc::HTTP_METHOD_DELETE;
        default:
            return rpc::HTTP_METHOD_GET;
    }
}

}  // namespace

// --- Channel pool ---

void S3BrpcChannelPool::setSleepForTest(std::function<void(int64_t)> sleep) {
    std::lock_guard<std::mutex> lock(sleepMutex_);
    sleep_ = std::move(sleep);
}

void S3BrpcChannelPool::clearForTest() {
    std::lock_guard<std::mutex> lock(mutex_);
    items_.clear();
}

// The hook is copied under sleepMutex_ and called outside it, so a long pause never blocks
// setSleepForTest.
void S3BrpcChannelPool::pause(int64_t ms) {
    std::function<void(int64_t)> sleep;
    {
        std::lock_guard<std::mutex> lock(sleepMutex_);
        sleep = sleep_;
    }
    if (sleep) {
        sleep(ms);
    } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
}

std::shared_ptr<rpc::SelectiveChannel> S3BrpcChannelPool::getChannel(
    const std::string& rootUrl, const rpc::ChannelOptions& options, int64_t now,
    const std::string& variant) {
    std::shared_ptr<Item> item;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The key is the root URL alone for plain http, or the root URL, a newline and the
        // variant, so one https root with "verify:" and with "noverify:" gets two entries. The map
        // lock is held only to find or create the entry; building happens under the entry's own
        // lock, so a slow build for one key never stalls the others.
        auto& slot = items_[variant.empty() ? rootUrl : rootUrl + "\n" + variant];
        if (!slot) slot = std::make_shared<Item>();
        item = slot;
    }
    std::lock_guard<std::mutex> lock(item->mutex);
    // A channel is reused while it has been idle for at most idleTimeoutSeconds: with 30 and
    // lastUsed 100, now 130 reuses it and now 131 rebuilds it. Other callers for the same key wait
    // on item->mutex during a rebuild.
    if (item->channel && now - item->lastUsed <= idleTimeoutSeconds_.load()) {
        item->lastUsed = now;
        return item->channel;
    }
    for (int attempt = 1; attempt <= kChannelBuildTries; ++attempt) {
        std::shared_ptr<rpc::SelectiveChannel> channel = createSelectChannel(rootUrl, &options);
        if (channel) {
            item->lastUsed = now;
            item->channel = channel;
            return channel;
        }
        // A failed rebuild falls back to the expired channel at once. Only a key with no channel
        // at all goes through all six tries, waiting 5 × 3000 ms = 15 s in the worst case while
        // holding the entry's lock.
        if (item->channel) {
            KVLOG(1) << "Channel init failed " << rootUrl << " and reuse the cached one.";
            item->lastUsed = now;
            return item->channel;
        }
        if (attempt < kChannelBuildTries) pause(kChannelBuildPauseMs);
    }
    return nullptr;
}

std::shared_ptr<rpc::SelectiveChannel> S3BrpcChannelPool::createSelectChannel(
    const std::string& rootUrl, const rpc::ChannelOptions* options) {
    KVLOG(1) << "Create channel for " << rootUrl;
    const bool secure = StrUtil::startsWith(rootUrl.c_str(), "https");
    auto channel = std::make_shared<rpc::SelectiveChannel>();
    // The selective channel gets only the two timeouts and the retry policy; the full options,
    // protocol included, go to each sub-channel's Init.
    rpc::ChannelOptions selectiveOptions;
    selectiveOptions.connect_timeout_ms = options->connect_timeout_ms;
    selectiveOptions.timeout_ms = options->timeout_ms;
    selectiveOptions.retry_policy = options->retry_policy;
    const int ret = channel->Init("la", &selectiveOptions);
    if (ret != 0) {
        KVLOG(1) << "Failed to init channel for " << rootUrl << ", ret=" << ret;
        return nullptr;
    }
    // Hosts that fail Init or AddChannel are logged and skipped; the channel is returned if at
    // least one host was added.
    int added = 0;
    StringPtrListPtr pieces = StrUtil::splitString(rootUrl, ",");
    for (const StringPtr& piece : *pieces) {
        std::string address;
        if (secure) {
            address = StrUtil::startsWith(piece->c_str(), "https") ? *piece : "https://" + *piece;
        } else {
            // Any piece that already starts with "http" is kept as written.
            address = StrUtil::startsWith(piece->c_str(), "http") ? *piece : "http://" + *piece;
        }
        auto sub = std::make_unique<rpc::Channel>();
        const int initRet = sub->Init(address.c_str(), options);
        if (initRet != 0) {
            KVLOG(1) << "Failed to init sub channel for " << address << ", ret=" << initRet;
            continue;
        }
        const int addRet = channel->AddChannel(sub.release(), nullptr);
        if (addRet != 0) {
            KVLOG(1) << "Failed to add sub channel for " << address << ", ret=" << addRet;
            continue;
        }
        KVLOG(1) << "Successfully add sub channel for " << address;
        ++added;
    }
    if (added == 0) {
        KVLOG(1) << "No valid sub channel for " << rootUrl;
        return nullptr;
    }
    return channel;
}

// --- Transport client ---

S3BrpcHttpClient::S3BrpcHttpClient(int timeout, int connectionTimeout, int idleTimeout)
    : cntl_(std::make_unique<rpc::Controller>()),
      accessKeyId_(std::make_shared<std::string>()),
      accessKeySecret_(std::make_shared<std::string>()),
      securityToken_(std::make_shared<std::string>()) {
    options_.protocol = "http";
    options_.timeout_ms = timeout;
    options_.connect_timeout_ms = connectionTimeout;
    options_.retry_policy = gS3BrpcChannelPool.retryPolicy();
    // Milliseconds become whole seconds: 60000 gives 60, and anything under 1000 gives 0. Both
    // settings are process-wide, so the last client constructed sets them for all clients.
    gS3BrpcChannelPool.setIdleTimeoutSeconds(idleTimeout / 1000);
    rpc::GetSettings().idle_timeout_s = idleTimeout / 1000;
}

S3BrpcHttpClient::~S3BrpcHttpClient() = default;

void S3BrpcHttpClient::updateAuth(const std::string& accessKeyId,
                                  const std::string& accessKeySecret,
                                  const std::string& securityToken, int authType) {
    // New strings are made rather than assigning into the old ones, so any holder of the previous
    // pointers keeps seeing the previous keys.
    accessKeyId_ = std::make_shared<std::string>(accessKeyId);
    accessKeySecret_ = std::make_shared<std::string>(accessKeySecret);
    securityToken_ = std::make_shared<std::string>(securityToken);
    authType_ = authType;
}

// Owners call this before an idle client is pooled and after its keys are refreshed between
// attempts.
void S3BrpcHttpClient::reset() { cntl_->Reset(); }

void S3BrpcHttpClient::sendS3Request(std::shared_ptr<S3AbstractHttpRequest> request,
                                     const std::shared_ptr<S3AbstractHttpResponse>& response) {
    doSendS3Request(request, response);
}

// Reads the three characters after "HTTP/1.1 " in an error text, so "... HTTP/1.1 404 Not Found"
// gives 404. Without that marker, or when no digit follows it, the result is kQorOpError.
int S3BrpcHttpClient::parseHttpRetCode(const std::string& text) {
    const size_t pos = text.find("HTTP/1.1");
    if (pos == std::string::npos || pos + 9 > text.size()) return ErrorCode::kQorOpError;
    const std::string digits = text.substr(pos + 9, 3);
    try {
        return std::stoi(digits);
    } catch (const std::exception&) {
        return ErrorCode::kQorOpError;
    }
}

void S3BrpcHttpClient::doSendS3Request(std::shared_ptr<S3AbstractHttpRequest> request,
                                       const std::shared_ptr<S3AbstractHttpResponse>& response) {
    // Cleared first because the same response object is reused by every attempt of the owner's
    // retry loop.
    response->reset();
    request->setAuth(accessKeyId_, accessKeySecret_, securityToken_, authType_);
    if (!request->getRefusal()) request->internalPrepareRequest();
    // Preparing may itself set a refusal, so the refusal is checked again after it, and then
    // nothing is sent.
    if (const auto& refusal = request->getRefusal()) {
        response->setStatus(refusal->code, refusal->message);
        return;
    }

    rpc::HttpHeader& http = cntl_->http_request();
    http.set_method(toRpcMethod(request->getMethod()));
    for (const auto& [name, value] : request->getHeaders()) {
        KVLOG(3) << "Request header " << name << ", value "
                 << (isSecretHeader(name) ? std::string(kSecretMask) : std::string(orNull(value)));
        http.SetHeader(name, value ? *value : std::string());
    }
    http.SetHeader("user-agent", kUserAgent);
    http.SetHeader("Host", *request->getHost());
    if (http.uri().SetHttpURL(*request->getUrl()) != 0) {
        // Never send a request to a URL other than the one built.
        response->setStatus(ErrorCode::kInvalidArguments,
                            std::make_shared<std::string>("Invalid S3 request URL"));
        return;
    }
    KVLOG(3) << "Send request to " << *request->getUrl() << " method "
             << S3Utils::httpMethodToString(request->getMethod());
    // The controller is reused across attempts, so the previous attempt's body must be dropped
    // before this one is added.
    cntl_->request_attachment().clear();
    if (request->isPortalBody()) {
        cntl_->request_attachment().append(*static_cast<const rpc::IOBuf*>(request->getPortal()));
    } else if (const StringPtr& body = request->getBody(); body && !body->empty()) {
        // Sent from the request's own string, which outlives this synchronous call; the
        // attachment lets go of it when the controller is reset.
        cntl_->request_attachment().append_user_data(body->data(), body->size(), nullptr);
    }
    // Object data may be larger than any reply that is parsed.
    const int64_t dataBytes = request->getReplyDataBytes();
    // A known reply size raises the limit only when it is larger: 64 MiB of object data with a 2
    // MiB setting allows 64 MiB, and a smaller size keeps the setting. A negative size passes -1.
    cntl_->set_max_response_body_size(
        dataBytes >= 0 ? std::max(dataBytes, rpc::GetSettings().max_body_size.load()) : -1);

    // options_ is what getChannel hands to createSelectChannel whenever it builds a channel.
    options_.retry_policy = gS3BrpcChannelPool.retryPolicy();
    // Wall-clock seconds, the unit of Item::lastUsed and of the idle timeout.
    const int64_t now = static_cast<int64_t>(time(nullptr));
    // Channels of https endpoints carry the TLS settings; one root URL may be reached with
    // different ones.
    const std::string variant =
        StrUtil::startsWith(request->getRootUrl()->c_str(), "https")
            ? std::string(tls_.verifyPeer ? "verify:" : "noverify:") + tls_.caFile
            : std::string();
    std::shared_ptr<rpc::SelectiveChannel> channel =
        gS3BrpcChannelPool.getChannel(*request->getRootUrl(), options_, now, variant);
    if (!channel) {
        KVLOG(1) << "Channel init failed " << *request->getUrl();
        response->setStatus(ErrorCode::kOperationNotSupportedByStore,
                            std::make_shared<std::string>("Failed to connect S3 service: " +
                                                          *request->getEndpoint()));
        return;
    }
    // No method or messages are passed: the call is described by the controller's request header
    // and attachment, and the reply lands in the controller.
    channel->CallMethod(nullptr, cntl_.get(), nullptr, nullptr, nullptr);

    // The controller of the first sub-call; null when the selective channel made no sub-call.
    const rpc::Controller* sub = cntl_->sub(0);
    if (sub == nullptr) {
        KVLOG(1) << "Sub controller failed for " << cntl_->ErrorText();
        response->setStatus(cntl_->ErrorCode(), std::make_shared<std::string>(cntl_->ErrorText()));
        return;
    }
    // The status comes from the sub-call's error text, so an HTTP error maps to its status code
    // and other failures to kQorOpError. The message keeps the full text, which the retry loop
    // searches for keys such as "NoSuchKey".
    if (sub->Failed()) {
        const std::string text = sub->ErrorText();
        KVLOG(1) << "Failed to send request to " << *request->getUrl() << ", Error "
                 << cntl_->ErrorText();
        response->setStatus(parseHttpRetCode(text),
                            std::make_shared<std::string>(
                                text + " ERROR_CODE : " + std::to_string(sub->ErrorCode())));
    } else {
        KVLOG(1) << "Successful send request to " << *request->getUrl();
        // The call's controller shares the sub-call's reply blocks.
        response->setRespBody(cntl_->response_attachment());
        // Object bodies never reach the log: only their size does.
        KVLOG(1) << "Response " << (response->getRespBody() ? response->getRespBody()->size() : 0)
                 << " bytes";
    }
    // Reached on failure as well as on success, so error replies also hand their headers, such as
    // x-amz-request-id, to the response.
    const rpc::HttpHeader& reply = sub->http_response();
    for (auto it = reply.HeaderBegin(); it != reply.HeaderEnd(); ++it) {
        KVLOG(1) << "Response header " << it->first << ", value "
                 << (isSecretHeader(it->first) ? std::string(kSecretMask) : it->second);
        response->setHeader(it->first, std::make_shared<std::string>(it->second));
    }
}
