#pragma once

// The client of the key-management service's secrets interface. Each operation borrows a
// transport object from a small pool, has the request signed, sends it over HTTPS through the
// rpc/ HTTP channel and repeats failed attempts with growing pauses ((i + 1) * 500 ms) and
// credential refreshes; a successful reply is parsed into the response. Every failure ends as a
// KmsStatus that is not OK; nothing throws. Any thread may call; the pool lock is never held
// across an exchange, a pause or a refresh.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "common/dezev_credential_info.h"
#include "kms/kms_messages.h"
#include "kms/kms_status.h"

class KmsBrpcClient;

class KmsClient {
  public:
    using Sleeper = std::function<void(std::chrono::milliseconds)>;

    KmsClient(const std::string& endpoint, const DezevCredentialInfoPtr& credential,
              int32_t attempts, int32_t timeoutMs, int32_t connectTimeoutMs);
    virtual ~KmsClient();

    KmsStatusPtr listSecrets(const std::shared_ptr<KmsListSecretsRequest>& request,
                             const std::shared_ptr<KmsListSecretsResponse>& response);
    KmsStatusPtr listSecretVersions(const std::shared_ptr<KmsListSecretVersionsRequest>& request,
                                    const std::shared_ptr<KmsListSecretVersionsResponse>& response);
    KmsStatusPtr createSecret(const std::shared_ptr<KmsCreateSecretRequest>& request,
                              const std::shared_ptr<KmsCreateSecretResponse>& response);
    KmsStatusPtr getSecret(const std::shared_ptr<KmsGetSecretRequest>& request,
                           const std::shared_ptr<KmsGetSecretResponse>& response);
    KmsStatusPtr putSecret(const std::shared_ptr<KmsPutSecretRequest>& request,
                           const std::shared_ptr<KmsPutSecretResponse>& response);

    // The pause between attempts; the default sleeps the calling thread.
    void setSleeper(Sleeper sleeper);
    // Idle transport objects kept for reuse.
    size_t pooledClients() const;

    class Impl;

  private:
    std::shared_ptr<Impl> impl_;
};
