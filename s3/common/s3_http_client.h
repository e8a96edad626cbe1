#pragma once

// S3HttpClient: sends one prepared S3 request and fills its response, with the SDK's own
// attempts, waits and credential refresh around the transport. One client serves every caller
// whose options share a cache key, from many threads at once; it lends each call a transport
// client (S3BrpcHttpClient) from a small idle stack (at most 10 kept).
//
// After a failed attempt the failure text decides: "404 Not Found" and "NoSuchKey" stop at once;
// with a token credential "SignatureDoesNotMatch", "InvalidAccessKeyId" and "403 Forbidden" stop
// too, and so does 416 (a range outside the object); anything else, while attempts remain,
// waits (n + 1) * 500 ms, refreshes the keys (a provider credential through AWSAuth, forced when
// the text names a key error) and tries again. The retry count is the number of attempts; one
// below 1 is taken as 1, so a call never ends without an attempt. No pause follows the last
// attempt: against a peer that never answers a call takes at most attempts x the request
// time-out + 500 ms x (1 + 2 + ... + (attempts - 1)). A request that carries a refusal is not
// sent at all.
//
// Locks: the client's mutex guards the idle stack and the set-up of a new transport client,
// which may take the credential manager's mutex (never the reverse).

#include <cstdint>
#include <functional>
#include <memory>

#include "common/string_ptr.h"
#include "s3/common/s3_tls_options.h"

struct DezevCredentialInfo;
class S3RequestOptions;
class S3AbstractHttpRequest;
class S3AbstractHttpResponse;
class S3BrpcHttpClient;

class S3HttpClient {
  public:
    explicit S3HttpClient(const std::shared_ptr<S3RequestOptions>& options);
    S3HttpClient(const StringPtr& endpoint, const std::shared_ptr<DezevCredentialInfo>& credential,
                 int retryCount, int timeout, int connectionTimeout, int idleTimeout, int authType);
    S3HttpClient(const StringPtr& endpoint, const std::shared_ptr<DezevCredentialInfo>& credential,
                 int retryCount, int timeout, int connectionTimeout, int idleTimeout);
    virtual ~S3HttpClient();

    void sendS3Request(std::shared_ptr<S3AbstractHttpRequest> request,
                       std::shared_ptr<S3AbstractHttpResponse> response);

    // How many transport clients are idle (tests and diagnostics).
    size_t idleClientCount() const;
    int retryCount() const;
    // Replaces the wait between attempts (milliseconds); null restores sleeping.
    void setSleepForTest(std::function<void(int64_t)> sleep);

    class Impl;

  private:
    std::shared_ptr<Impl> impl_;
};
