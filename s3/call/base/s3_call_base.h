#pragma once

// The S3 call layer: a call object wraps one REST operation. It owns one request and one
// response, fills in the region of the bucket when the options give none, sends the pair once
// through the HTTP client shared by all calls with equal options, logs the start and the
// outcome with the reply's request id and hands back the reply status. Retries, signing and
// connections belong to the HTTP client.
//
// A call object is built, filled, executed once and dropped, by one thread.

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/string_ptr.h"
#include "s3/call/s3_request_options.h"
#include "s3/model/s3_records.h"

class S3HttpClient;
class S3AbstractHttpRequest;
class S3AbstractHttpResponse;
class KestrunTime;

class S3CallBase {
  public:
    explicit S3CallBase(const std::shared_ptr<S3RequestOptions>& options);

    std::shared_ptr<S3RequestOptions> options;
    std::shared_ptr<S3HttpClient> httpClient;
};

namespace s3call {

// The text of a shared string for a log line; "<null>" when absent.
std::string text(const StringPtr& s);
// Whether a listing may go on from `next`: it is present and differs from where the page
// started. Stores may hand out opaque markers, so only a marker that stands still is refused.
inline bool markerMoves(const StringPtr& previous, const StringPtr& next) {
    return next && !next->empty() && (!previous || *next != *previous);
}
// Whether a failed request got an HTTP reply (its code is the reply's status); a time-out, a
// refused or broken connection or an unreadable reply did not. A lookup that tries several
// forms of a name goes on to the next form only after an answer: the next request would meet
// the same silent peer, and the call's time would grow with every form.
inline bool storeAnswered(const S3Status& status) {
    return status.code >= 100 && status.code < 600;
}
// The failure of a listing walk whose truncated page does not move on: reading on would return
// the same page without end, and stopping there would pass a partial listing off as whole.
std::shared_ptr<S3Status> stalledListing(const StringPtr& bucket, const StringPtr& prefix,
                                         const StringPtr& marker);
// The last component of a key (trailing "/" ignored), or the whole key when it has no "/".
StringPtr lastSection(const StringPtr& path);
std::shared_ptr<S3Status> makeStatus(int code, const std::string& message);
std::shared_ptr<S3Status> okStatus();
// Endpoint, region, path-style and https flags of the options onto a request.
void applyOptions(const S3RequestOptions& options, S3AbstractHttpRequest& request);
// When the request has no region, asks the bucket-region cache for the given bucket's. When
// that lookup got no reply from the store, the request is refused with its failure instead of
// being sent to the same silent store (which would double the call's time).
void fillRegion(const std::shared_ptr<S3RequestOptions>& options, S3AbstractHttpRequest& request,
                const StringPtr& bucket);
void send(S3CallBase& call, const std::shared_ptr<S3AbstractHttpRequest>& request,
          const std::shared_ptr<S3AbstractHttpResponse>& response);
// "[ RequestId : <id> ] " + what + ", errorCode: " + code + ", errorMessage: " + message.
std::string failureText(const S3AbstractHttpResponse& response, const std::string& what);
// "[ RequestId : <id> ] " + what + " dur " + elapsed.
std::string successText(const S3AbstractHttpResponse& response, const std::string& what,
                        const KestrunTime& watch);

}  // namespace s3call

// A base call over one request type and one response type.
template <class Req, class Resp>
class S3BaseCall : public S3CallBase {
  public:
    S3BaseCall(const std::shared_ptr<S3RequestOptions>& options, const char* label)
        : S3CallBase(options),
          request(std::make_shared<Req>(label)),
          response(std::make_shared<Resp>()) {
        s3call::applyOptions(*options, *request);
    }

    std::shared_ptr<Req> request;
    std::shared_ptr<Resp> response;

  protected:
    // prepareRequest, then one exchange; the reply's status.
    std::shared_ptr<S3Status> prepareAndSend() {
        request->prepareRequest();
        s3call::send(*this, request, response);
        return response->getStatus();
    }
};

class S3GetBucketLocationRequest;
class S3GetBucketLocationResponse;

// GetBucketLocation: always addressed to region "us-east-1"; never consults the region cache.
class S3GetBucketLocationCall
    : public S3BaseCall<S3GetBucketLocationRequest, S3GetBucketLocationResponse> {
  public:
    explicit S3GetBucketLocationCall(const std::shared_ptr<S3RequestOptions>& options);
    std::shared_ptr<S3Status> execute();
};

// The process-wide map from bucket name to region. The mutex is held across the lookup request,
// so two threads asking for one new bucket send one request when it succeeds. A failed lookup
// is not stored: the region derived from the endpoint is returned and the next Get asks again;
// when the lookup got no reply at all its status goes to `silent` (if given).
class S3GetBucketLocationCache {
  public:
    static S3GetBucketLocationCache& getInstance();
    StringPtr Get(const std::shared_ptr<S3RequestOptions>& options, const StringPtr& bucket,
                  std::shared_ptr<S3Status>* silent = nullptr);

    // For tests: forget every learned region.
    void clearForTest();

  private:
    std::mutex mutex_;
    std::map<std::string, StringPtr> regions_;
};
