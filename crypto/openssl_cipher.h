#pragma once

// AES and SM4 in counter mode through OpenSSL's EVP interface.
//
// OpensslCipherTransform parses a transformation text such as "AES/CTR/NoPadding".
// OpensslCipher holds one EVP context and keys it with init; update, doFinal and crypt then run
// the keystream on. Nothing here throws: every failure is one warning record and a result (0 bytes
// written, or -1). A cipher whose transformation is not supported, or that holds no keyed context,
// refuses every transform and leaves windows and bytes untouched. One thread at a time.

#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "common/string_ptr.h"
#include "crypto/crypto_buffer.h"

class OpensslCipherTransform {
  public:
    explicit OpensslCipherTransform(const StringPtr& transformation);

    // 0 for AES/CTR, 1 for SM4/CTR; -1 (with a warning) for anything else.
    int32_t getAlogMode() const;
    // 0 for "NoPadding"; -1 (with a warning) for anything else.
    int32_t getPadding() const;

  private:
    StringPtr algorithm_;
    StringPtr mode_;
    StringPtr padding_;
};

class OpensslCipher {
  public:
    static constexpr int32_t DECRYPT_MODE = 0;
    static constexpr int32_t ENCRYPT_MODE = 1;
    static constexpr int32_t IV_LENGTH = 16;
    static constexpr int32_t KEY_LENGTH_256 = 32;
    static constexpr int32_t KEY_LENGTH_128 = 16;
    // The most bytes handed to one EVP call; longer transforms are split.
    static constexpr int64_t kMaxChunk = int64_t{1} << 30;

    explicit OpensslCipher(const StringPtr& transformation);
    virtual ~OpensslCipher();
    OpensslCipher(const OpensslCipher&) = delete;
    OpensslCipher& operator=(const OpensslCipher&) = delete;

    // Keys the context; on failure the cipher holds no context.
    void init(int32_t mode, const std::string& key, const std::string& iv);
    // Transforms the input window into the output window; the bytes written. On any failure
    // (no keyed context, too little room, absent bytes) 0, with both windows untouched.
    int64_t update(CryptoBuffer* input, CryptoBuffer* output);
    int32_t doFinal(CryptoBuffer* output);
    // Transforms length bytes in place; 0 or -1.
    int32_t crypt(uint8_t* bytes, uint64_t length);
    // Cryptographically strong random bytes; 0 or -1.
    static int32_t randBytes(uint8_t* buffer, int32_t length);
    void clean();

    // True while the cipher holds a context keyed by a successful init.
    bool isKeyed() const { return context_ != nullptr && keyed_; }

    EVP_CIPHER_CTX* initContext(int32_t alg, int32_t padding);
    EVP_CIPHER_CTX* innerInit(EVP_CIPHER_CTX* context, int32_t mode, int32_t alg, int32_t padding,
                              const std::string& key, const std::string& iv);
    int64_t innerUpdate(EVP_CIPHER_CTX* context, const uint8_t* input, int64_t inputOffset,
                        int64_t length, uint8_t* output, int64_t outputOffset, int64_t room);
    int32_t innerDoFinal(EVP_CIPHER_CTX* context, uint8_t* output, int64_t outputOffset,
                         int64_t room);
    void innerClean(EVP_CIPHER_CTX* context);
    const EVP_CIPHER* getEvpCipher(int32_t alg, size_t keyLength);

  private:
    // The keyed context, or null with the warning "check cipher context state failed".
    EVP_CIPHER_CTX* keyedContext();
    // Resets the context after a failed EVP step: it carries no cipher until the next init.
    void resetContext();

    EVP_CIPHER_CTX* context_ = nullptr;
    int32_t alg_ = -1;
    int32_t padding_ = -1;
    bool keyed_ = false;
};
