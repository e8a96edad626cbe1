#pragma once

// The crypto layer's single door to keys. It unwraps the data key of an encrypted file from the
// file's crypto policy (AES counter mode keyed with the master key, from the policy's IV), and
// creates, lists and rolls master keys through its backend. Fetched master keys are cached by
// name (one version per name, no expiry).
//
// Threading: any thread may call. The lock guards only the cache; a fetch from the service runs
// outside it, one fetch per key name at a time (callers of the same name wait for its outcome,
// callers of other names go on).

#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <vector>

#include "crypto/crypto_codec.h"
#include "crypto/key_provider_backend.h"

namespace kestrun::protocol::type {
class CryptoPolicyProto;
}

class CryptoKeyProvider {
  public:
    using CryptoPolicyProtoPtr = std::shared_ptr<kestrun::protocol::type::CryptoPolicyProto>;

    // Code of the failures found here (no backend, no random bytes).
    static constexpr int32_t kNoKeyCode = 23001;

    explicit CryptoKeyProvider(const CryptoContextPtr& context);
    // Over a backend made elsewhere (tests).
    explicit CryptoKeyProvider(std::shared_ptr<KeyProviderBackend> backend);

    // The data key (16 or 32 bytes) of the policy, or null.
    StringPtr decryptEncryptedKey(const CryptoPolicyProtoPtr& policy);
    // A new policy with a new data key wrapped under the current master key, or null.
    CryptoPolicyProtoPtr generateEncryptedKey(const CryptoPolicyProtoPtr& policy);

    KestrunStatusPtr createMasterKey(const EncryptionKeyPtr& key);
    KestrunStatusPtr listMasterKeys(std::shared_ptr<std::vector<EncryptionKeySummaryPtr>>& list);
    KestrunStatusPtr rollingMasterKey(const StringPtr& name, EncryptionKeySummaryPtr& summary);
    KestrunStatusPtr getMasterKey(const StringPtr& name, const StringPtr& version,
                                  EncryptionKeyPtr& key);
    void unCacheMasterKey(const StringPtr& name);
    // Fills the record's material and version from the cache or the service. An absent version
    // takes the cached one, an empty one the current one.
    void initCryptoKeyProvider(const EncryptionKeyPtr& key);
    bool exists(const StringPtr& name);

    std::shared_ptr<KeyProviderBackend> getBackend() const { return backend_; }

  private:
    KestrunStatusPtr noBackend() const;

    std::mutex lock_;
    std::condition_variable fetched_;
    std::set<std::string> fetching_;
    std::unordered_map<std::string, EncryptionKeyPtr> cache_;
    std::shared_ptr<KeyProviderBackend> backend_;
    std::shared_ptr<CryptoCodec> codec_;
};
