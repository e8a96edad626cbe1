#pragma once

// AWSAuth: the process-wide credential manager of the S3 SDK. It fills a provider credential's
// keys from a credential service (through AWSMetaClient), keeps the last keys fetched from each
// service URL in a cache shared by all requests, and fetches again after the store rejected them.
// Token credentials pass untouched.
//
// Locking: one mutex guards everything and is held across a whole fetch, pauses included (up to
// six fetches and 55 seconds of pauses); no other lock of the SDK is taken under it.
// The pauses go through a sleep function that tests may replace.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "common/string_ptr.h"

struct DezevCredentialInfo;
struct DezevCredentialTokenInfo;
class KestrunUrl;

namespace kestrun::protocol::type {
class DezevCredentialProto;
}

class AWSAuth {
  public:
    static std::shared_ptr<AWSAuth> getInstance() { return _s3Auth; }
    static void Destroy(AWSAuth* auth);

    // The SDK's default endpoint; empty in this system.
    StringPtr S3Endpoint();
    // "PYX", "NOX_ROLE" ("NOX" too) or, after a warning, empty.
    void setDefaultProvider(const StringPtr& word);
    std::string getDefaultProvider();
    int getS3AuthType() const { return s3AuthType_; }

    // Keys in the URL's user info (a non-empty key id and secret) win over `credential`.
    std::shared_ptr<DezevCredentialInfo> getS3UrlCredential(
        KestrunUrl& url, const std::shared_ptr<DezevCredentialInfo>& credential);
    std::shared_ptr<DezevCredentialInfo> getS3UrlCredential(
        const std::shared_ptr<KestrunUrl>& url,
        const std::shared_ptr<kestrun::protocol::type::DezevCredentialProto>& message);
    // A token credential of the three, or null without a non-empty key id and secret.
    std::shared_ptr<DezevCredentialInfo> getS3Credential(const StringPtr& accessKeyId,
                                                         const StringPtr& accessKeySecret,
                                                         const StringPtr& securityToken);

    // Makes sure a provider credential holds keys: from the cache of its URL or by one fetch.
    void initAuth(const std::shared_ptr<DezevCredentialInfo>& credential, int authType);
    // Renews a provider credential whose keys (the three strings) did not work; takes the keys
    // another request renewed already when the cache holds others.
    void updateAuth(const std::string& accessKeyId, const std::string& accessKeySecret,
                    const std::string& securityToken,
                    const std::shared_ptr<DezevCredentialInfo>& credential, int authType,
                    bool credentialRejected);

    // Replaces how the manager pauses between fetches (milliseconds); null restores sleeping.
    void setSleepForTest(std::function<void(int64_t)> sleep);
    // Forgets every cached key (tests).
    void clearCacheForTest();

  private:
    AWSAuth();
    void fetchInitial(const std::shared_ptr<DezevCredentialInfo>& credential,
                      const std::string& url);
    void pause(int64_t ms);

    static std::shared_ptr<AWSAuth> _s3Auth;

    StringPtr s3Endpoint_;
    std::unordered_map<std::string, std::shared_ptr<DezevCredentialTokenInfo>> tokenCache_;
    int s3AuthType_ = 0;
    std::mutex authMutex_;
    std::string defaultProvider_;
    std::function<void(int64_t)> sleep_;
};
