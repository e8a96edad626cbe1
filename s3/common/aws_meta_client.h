#pragma once

// AWSMetaClient: the process-wide client of the credential service. One GET of a URL whose
// reply is a JSON object with the string members "AccessKeyId", "AccessKeySecret" and
// "SecurityToken". Up to 3 calls (1000 ms to connect, 5000 ms per call, 100 ms between calls);
// the RPC layer itself never retries.
//
// It takes no lock of its own: every caller holds the credential manager's mutex.

#include <functional>
#include <memory>
#include <string>

#include "s3/common/s3_brpc_retry_policy.h"

class AWSMetaClient {
  public:
    static std::shared_ptr<AWSMetaClient> instance();
    virtual ~AWSMetaClient() = default;

    // Overwrites the three out strings when the reply holds all three members. False when no
    // reply could be had; true when a reply body arrived, whether or not it held the members.
    bool getTokenFromUrl(std::string& accessKeyId, std::string& accessKeySecret,
                         std::string& securityToken, std::string& url);

    // Replaces the pause between failed calls (milliseconds); null restores sleeping.
    void setSleepForTest(std::function<void(int64_t)> sleep) { sleep_ = std::move(sleep); }

  private:
    S3BrpcRetryPolicy retryPolicy_;
    std::function<void(int64_t)> sleep_;
};
