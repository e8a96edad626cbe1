#pragma once

// CryptoKeyService: owns the process's encryption-key provider. Encryption is optional: with no
// "crypto.provider.type" configured the service holds no provider and `getCryptoKeyProvider`
// returns null; with any non-empty type the provider is made once, at construction, by the
// provider factory that the encryption layer installs. Without an installed factory a
// configured type is reported once and the service holds no provider.
//
// Threading: the provider is set during construction and only read afterwards.

#include <functional>
#include <memory>

class CryptoKeyProvider;
class LibclientMain;
class LibclientOptions;

class CryptoKeyService {
  public:
    using ProviderFactory =
        std::function<std::shared_ptr<CryptoKeyProvider>(const std::shared_ptr<LibclientOptions>&)>;

    explicit CryptoKeyService(std::shared_ptr<LibclientMain> main);
    virtual ~CryptoKeyService();

    void start() {}
    // Logs only; the provider stays usable.
    void stop();

    std::shared_ptr<CryptoKeyProvider> getCryptoKeyProvider() const;

    // Installs the maker of providers (the encryption layer does, at start-up); null removes it.
    static void setProviderFactory(ProviderFactory factory);

    struct Impl;

  private:
    std::shared_ptr<Impl> impl;
};
