#pragma once

// Where the key provider's master keys live. KeyProviderTorrimoBackend keeps each master key as a
// secret of the key-management service: the key name is the secret's name, each version a
// version of the secret, the material (Base64 of the raw bytes) its value. No cache, no lock, no
// retries: those are the provider's and the client's.

#include <functional>
#include <memory>
#include <vector>

#include "crypto/crypto_context.h"
#include "crypto/encryption_key.h"
#include "crypto/kestrun_status.h"

class KmsClient;

class KeyProviderBackend {
  public:
    explicit KeyProviderBackend(const CryptoContextPtr& context) : context_(context) {}
    virtual ~KeyProviderBackend() = default;

    virtual bool init() = 0;
    virtual KestrunStatusPtr getMasterKey(const StringPtr& name, const StringPtr& version,
                                          EncryptionKeyPtr& key) = 0;
    virtual KestrunStatusPtr createMasterKey(const EncryptionKeyPtr& key) = 0;
    virtual KestrunStatusPtr listMasterKeys(
        std::shared_ptr<std::vector<EncryptionKeySummaryPtr>>& list) = 0;
    virtual KestrunStatusPtr rollingMasterKey(const StringPtr& name,
                                              EncryptionKeySummaryPtr& summary) = 0;

    // A ready backend (the key-management one), or null after "Failed to init Storage Backend.".
    static std::shared_ptr<KeyProviderBackend> create(const CryptoContextPtr& context);

  protected:
    CryptoContextPtr context_;
};

class KeyProviderTorrimoBackend : public KeyProviderBackend {
  public:
    // The texts of a master-key secret.
    static constexpr const char* kDescription =
        "Encryption Key for VornelFS File Encryption.(VornelKMS generated)";
    // Code of a fetched key whose material, name or version is not what was asked for.
    static constexpr int32_t kInvalidKeyCode = 23001;
    // Secrets asked for per ListSecrets page.
    static constexpr int32_t kListPageSize = 100;

    explicit KeyProviderTorrimoBackend(const CryptoContextPtr& context);
    ~KeyProviderTorrimoBackend() override;

    bool init() override;
    KestrunStatusPtr getMasterKey(const StringPtr& name, const StringPtr& version,
                                  EncryptionKeyPtr& key) override;
    KestrunStatusPtr createMasterKey(const EncryptionKeyPtr& key) override;
    KestrunStatusPtr listMasterKeys(
        std::shared_ptr<std::vector<EncryptionKeySummaryPtr>>& list) override;
    KestrunStatusPtr rollingMasterKey(const StringPtr& name,
                                      EncryptionKeySummaryPtr& summary) override;

    std::shared_ptr<KmsClient> getClient() const { return client_; }
    // The clock of new key versions (seconds since the epoch); tests set it.
    void setClock(std::function<int64_t()> clock) { clock_ = std::move(clock); }

  private:
    std::string newVersion() const;

    DezevCredentialInfoPtr credential_;
    std::shared_ptr<KmsClient> client_;
    std::function<int64_t()> clock_;
};
