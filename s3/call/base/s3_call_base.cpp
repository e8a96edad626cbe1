/*
 * Implements the helpers shared by S3 call objects and the lookup of a bucket's region. Each call
 * takes its HTTP client from S3ClientFactory for its options. fillRegion asks
 * S3GetBucketLocationCache, which runs an S3GetBucketLocationCall under its mutex and remembers
 * only successful answers. A failed lookup returns the region derived from the endpoint, and
 * reports its status only when no HTTP answer came back. The remaining s3call functions build
 * statuses and the log texts.
 */
#include "s3/call/base/s3_call_base.h"

#include "common/error_msg.h"
#include "common/kestrun_log_message.h"
#include "common/kestrun_time.h"
#include "rpc/iobuf.h"
#include "s3/call/s3_client_factory.h"
#include "s3/common/s3_http_client.h"
#include "s3/common/s3_utils.h"
#include "s3/model/base/s3_object_operations.h"

// The HTTP client is chosen when the call is built, from the options alone.
S3CallBase::S3CallBase(const std::shared_ptr<S3RequestOptions>& opts)
    : options(opts), httpClient(S3ClientFactory::getInstance()->getHttpClient(opts)) {}

namespace s3call {

std::string text(const StringPtr& s) { return s ? *s : std::string("<null>"); }

// Examples: "a/b/c//" gives "c"; "c" gives "c"; "/" or null gives "".
StringPtr lastSection(const StringPtr& path) {
    std::string p = path ? *path : "";
    while (!p.empty() && p.back() == '/') p.pop_back();
    const size_t slash = p.rfind('/');
    return std::make_shared<std::string>(slash == std::string::npos ? p : p.substr(slash + 1));
}

std::shared_ptr<S3Status> stalledListing(const StringPtr& bucket, const StringPtr& prefix,
                                         const StringPtr& marker) {
    return makeStatus(ErrorCode::kQorOpError, "Listing of prefix " + text(prefix) + " in bucket " +
                                                  text(bucket) + " does not move on from marker " +
                                                  text(marker));
}

std::shared_ptr<S3Status> makeStatus(int code, const std::string& message) {
    auto status = std::make_shared<S3Status>();
    status->code = code;
    status->message = std::make_shared<std::string>(message);
    return status;
}

std::shared_ptr<S3Status> okStatus() { return std::make_shared<S3Status>(); }

void applyOptions(const S3RequestOptions& options, S3AbstractHttpRequest& request) {
    request.setEndpoint(options.getEndpoint());
    request.setLocation(options.getLocation());
    request.setSecondLevelDomain(options.getSecondLevelDomain());
    request.setEnableHttps(options.getEnableHttps());
}

void fillRegion(const std::shared_ptr<S3RequestOptions>& options, S3AbstractHttpRequest& request,
                const StringPtr& bucket) {
    // A region already set from the options is kept; only a null or empty region triggers the
    // lookup.
    const StringPtr& location = request.getLocation();
    if (location && !location->empty()) return;
    std::shared_ptr<S3Status> silent;
    // Get always returns a region, even on failure, so the request gets a location either way;
    // silent is set only when the store gave no HTTP answer.
    request.setLocation(S3GetBucketLocationCache::getInstance().Get(options, bucket, &silent));
    if (silent) {
        request.refuse(silent->code,
                       "No reply to the bucket region lookup: " + text(silent->message));
    }
}

void send(S3CallBase& call, const std::shared_ptr<S3AbstractHttpRequest>& request,
          const std::shared_ptr<S3AbstractHttpResponse>& response) {
    call.httpClient->sendS3Request(request, response);
}

std::string failureText(const S3AbstractHttpResponse& response, const std::string& what) {
    // The reply must carry a status, since it is dereferenced without a check.
    const auto& status = response.getStatus();
    return "[ RequestId : " + text(response.getRequestId()) + " ] " + what +
           ", errorCode: " + std::to_string(status->code) +
           ", errorMessage: " + text(status->message);
}

std::string successText(const S3AbstractHttpResponse& response, const std::string& what,
                        const KestrunTime& watch) {
    return "[ RequestId : " + text(response.getRequestId()) + " ] " + what + " dur " +
           watch.elapsed2();
}

}  // namespace s3call

S3GetBucketLocationCall::S3GetBucketLocationCall(const std::shared_ptr<S3RequestOptions>& opts)
    : S3BaseCall(opts, "GET") {
    // Set after applyOptions ran in the base constructor, so it overrides any region from the
    // options.
    request->setLocation(std::make_shared<std::string>("us-east-1"));
}

std::shared_ptr<S3Status> S3GetBucketLocationCall::execute() {
    const std::string bucket = s3call::text(request->getBucket());
    KLOG(INFO) << "GetBucketLocation for bucket " << bucket;
    KestrunTime watch;
    auto status = prepareAndSend();
    if (status->code != 0) {
        KLOG(ERROR) << s3call::failureText(*response,
                                           "Failed to GetBucketLocation from bucket " + bucket);
        return status;
    }
    // The body is parsed only on success; a failed reply returns before any parsing.
    std::string body = response->getRespBodyText();
    response->parseXml(body);
    KLOG(INFO) << s3call::successText(
        *response, "Successfully GetBucketLocation from bucket " + bucket, watch);
    return status;
}

S3GetBucketLocationCache& S3GetBucketLocationCache::getInstance() {
    static S3GetBucketLocationCache cache;
    return cache;
}

StringPtr S3GetBucketLocationCache::Get(const std::shared_ptr<S3RequestOptions>& options,
                                        const StringPtr& bucket,
                                        std::shared_ptr<S3Status>* silent) {
    auto fallback = std::make_shared<std::string>("us-east-1");
    // A null or empty bucket gets "us-east-1" before the lock is taken, and is never stored.
    if (!bucket || bucket->empty()) return fallback;
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = regions_.find(*bucket);
    // A hit returns the stored shared string itself.
    if (it != regions_.end()) return it->second;
    // The lookup runs while mutex_ is held, so every other Get, for any bucket, waits for it.
    S3GetBucketLocationCall call(options);
    call.request->setBucket(bucket);
    auto status = call.execute();
    if (status->code != 0) {
        // silent is written only when the caller passed a pointer, the store did not answer, and
        // the code is not kInvalidArguments; otherwise it is left as it was, so the caller starts
        // it as null, as fillRegion does.
        if (silent && !s3call::storeAnswered(*status) &&
            status->code != ErrorCode::kInvalidArguments) {
            *silent = status;
        }
        // Nothing is cached on failure, so the next Get for this bucket sends the lookup again.
        return S3Utils::getLocationFromEndpoint(options->getEndpoint());
    }
    StringPtr region = call.response->getLocation();
    // Whatever location the parsed reply holds is stored and returned, and reused from then on.
    regions_[*bucket] = region;
    return region;
}

void S3GetBucketLocationCache::clearForTest() {
    std::lock_guard<std::mutex> lock(mutex_);
    regions_.clear();
}
