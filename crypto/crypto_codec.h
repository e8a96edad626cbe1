#pragma once

// A codec stands for one cipher suite and makes its counter-mode ciphers. Codecs hold no data;
// every call makes a new object, so one codec may serve any number of threads.

#include <memory>

#include "crypto/cipher_interfaces.h"
#include "crypto/crypto_cipher_suite.h"

class CryptoCodec {
  public:
    virtual ~CryptoCodec() = default;
    virtual std::shared_ptr<CryptoCipherSuite> getCipherSuite() = 0;
    virtual std::shared_ptr<Encryptor> createEncryptor() = 0;
    virtual std::shared_ptr<Decryptor> createDecryptor() = 0;

    // The codec of a suite number: AES for 0, SM4 for 1, null for any other.
    static std::shared_ptr<CryptoCodec> forSuite(uint8_t suite);
};

class AesCtrCryptoCodec : public CryptoCodec {
  public:
    std::shared_ptr<CryptoCipherSuite> getCipherSuite() override;
    std::shared_ptr<Encryptor> createEncryptor() override;
    std::shared_ptr<Decryptor> createDecryptor() override;
};

class Sm4CtrCryptoCodec : public CryptoCodec {
  public:
    std::shared_ptr<CryptoCipherSuite> getCipherSuite() override;
    std::shared_ptr<Encryptor> createEncryptor() override;
    std::shared_ptr<Decryptor> createDecryptor() override;
};
