/*
 * Fetches temporary credentials with an HTTP GET to a metadata URL and reads them from a JSON
 * reply. It makes up to three attempts, each on a new channel, and pauses 100 ms after every
 * failure. It returns false when a channel cannot be initialized or all attempts fail. It returns
 * true once a reply arrives, but writes the three outputs only when the JSON has all three string
 * members.
 */
#include "s3/common/aws_meta_client.h"

#include <rapidjson/document.h>

#include <chrono>
#include <thread>

#include "common/kestrun_log_message.h"
#include "rpc/channel.h"
#include "rpc/controller.h"
#include "rpc/http_header.h"

std::shared_ptr<AWSMetaClient> AWSMetaClient::instance() {
    // The function-local static is constructed once, and C++11 makes that first initialization
    // thread-safe.
    static std::shared_ptr<AWSMetaClient> client(new AWSMetaClient());
    return client;
}

bool AWSMetaClient::getTokenFromUrl(std::string& accessKeyId, std::string& accessKeySecret,
                                    std::string& securityToken, std::string& url) {
    KLOG(INFO) << "get the remote Nox metaService IP";
    rpc::ChannelOptions options;
    options.protocol = "http";
    options.connect_timeout_ms = 1000;
    options.timeout_ms = 5000;
    // The channel does not retry by itself; the loop below makes the attempts.
    options.max_retry = 0;
    options.retry_policy = &retryPolicy_;
    std::string body;
    bool got = false;
    for (int attempt = 0; attempt < 3 && !got; ++attempt) {
        rpc::Channel channel;
        // A channel that cannot be initialized ends the call at once, with no further attempt.
        if (channel.Init(url.c_str(), &options) != 0) {
            KLOG(INFO) << "Channel init failed " << url;
            return false;
        }
        rpc::Controller cntl;
        cntl.http_request().uri().SetHttpURL(url);
        cntl.http_request().set_method(rpc::HTTP_METHOD_GET);
        channel.CallMethod(nullptr, &cntl, nullptr, nullptr, nullptr);
        if (!cntl.Failed()) {
            body = cntl.response_attachment().to_string();
            got = true;
            break;
        }
        // The error text may quote the reply body, which can hold keys: it is not logged.
        KLOG(ERROR) << "get url error";
        // A set sleep_ takes the 100 ms pause instead of the thread sleeping; the pause also
        // follows the third failed attempt.
        if (sleep_) {
            sleep_(100);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    if (!got) return false;

    // One JSON value; only white space may surround it.
    rapidjson::Document doc;
    doc.Parse(body.c_str(), body.size());
    const bool parsed = !doc.HasParseError();
    if (!parsed) KLOG(ERROR) << "Json object from STS MetaService parse failed";
    const char* const names[] = {"AccessKeyId", "AccessKeySecret", "SecurityToken"};
    // The check stops at the first member that is missing or not a string.
    bool complete = parsed && doc.IsObject();
    for (const char* name : names) {
        if (!complete) break;
        auto it = doc.FindMember(name);
        complete = it != doc.MemberEnd() && it->value.IsString();
    }
    if (!complete) {
        KLOG(ERROR) << "Json object from STS MetaService hasn't all member";
        return true;
    }
    accessKeyId = doc["AccessKeyId"].GetString();
    accessKeySecret = doc["AccessKeySecret"].GetString();
    securityToken = doc["SecurityToken"].GetString();
    KLOG(INFO) << "get the key and secret successful-------";
    return true;
}
