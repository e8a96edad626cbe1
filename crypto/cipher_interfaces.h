#pragma once

// The two cipher interfaces the crypto streams and the key provider hold. Keys and IVs are byte
// strings. Every transform returns 0 when all its bytes were transformed and -1 otherwise; after
// -1 the output is not to be used and isContextReset() stays true until the next init.

#include <cstdint>
#include <string>

#include "crypto/crypto_buffer.h"

class Encryptor {
  public:
    virtual ~Encryptor() = default;
    virtual void init(const std::string& key, const std::string& iv) = 0;
    virtual bool isContextReset() const = 0;
    virtual int32_t encrypt(CryptoBuffer* input, CryptoBuffer* output) = 0;
    virtual int32_t encrypt(uint8_t* bytes, uint64_t length) = 0;
};

class Decryptor {
  public:
    virtual ~Decryptor() = default;
    virtual void init(const std::string& key, const std::string& iv) = 0;
    virtual bool isContextReset() const = 0;
    virtual int32_t decrypt(CryptoBuffer* input, CryptoBuffer* output) = 0;
    virtual int32_t decrypt(uint8_t* bytes, uint64_t length) = 0;
};
