#pragma once

// The counter-mode cipher behind both interfaces: encrypting and decrypting XOR the same
// keystream, so both run one operation, process. A transform that could not run over all its bytes
// sets contextReset ("process need reset"), which only init clears.

#include <memory>

#include "crypto/cipher_interfaces.h"
#include "crypto/openssl_cipher.h"

class OpensslCipherCtr : public Encryptor, public Decryptor {
  public:
    OpensslCipherCtr(int32_t mode, const StringPtr& transformation);
    ~OpensslCipherCtr() override = default;

    void init(const std::string& key, const std::string& iv) override;
    bool isContextReset() const override { return contextReset_; }
    int32_t encrypt(CryptoBuffer* input, CryptoBuffer* output) override {
        return process(input, output);
    }
    int32_t encrypt(uint8_t* bytes, uint64_t length) override { return process(bytes, length); }
    int32_t decrypt(CryptoBuffer* input, CryptoBuffer* output) override {
        return process(input, output);
    }
    int32_t decrypt(uint8_t* bytes, uint64_t length) override { return process(bytes, length); }

    // True while the cipher holds a keyed context.
    bool isKeyed() const { return cipher_->isKeyed(); }

  private:
    int32_t process(CryptoBuffer* input, CryptoBuffer* output);
    int32_t process(uint8_t* bytes, uint64_t length);

    std::shared_ptr<OpensslCipher> cipher_;
    int32_t mode_;
    bool contextReset_ = false;
};
