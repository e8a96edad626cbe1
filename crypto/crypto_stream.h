#pragma once

// Position-addressed crypto streams: counter-mode encryption of a whole file from its initial IV,
// so that any byte range can be encrypted or decrypted on its own. The byte at file offset p is
// the plain byte XOR byte p mod 16 of the keystream block E(IV0 + p / 16), the IV read as one
// 128-bit big-endian number.
//
// A stream is keyed with init (offset, key, initial IV) and then transforms data that follows on
// from where it stands (position -1, or the offset it stands at); any other position re-positions
// the cipher there. Every operation returns 0 when all its bytes were transformed and -1
// otherwise; after -1 the data handed back must not be used, and the next transform re-positions
// the cipher before it goes on. One thread at a time; one stream per reader or writer.

#include <cstdint>
#include <memory>
#include <string>

#include "common/string_ptr.h"
#include "crypto/cipher_interfaces.h"
#include "crypto/crypto_codec.h"

class CryptoStream {
  public:
    explicit CryptoStream(const std::shared_ptr<CryptoCodec>& codec);
    virtual ~CryptoStream();

    uint64_t getCounter(uint64_t position) const { return position / blockSize_; }
    int32_t getPadding(uint64_t position) const {
        return static_cast<int32_t>(position % blockSize_);
    }
    // Writes the IV of block number counter into output: the 128-bit big-endian sum of the
    // initial IV and the counter, wrapping modulo 2^128. Both windows must be block-size long.
    void calculateIV(CryptoBuffer initIv, uint64_t counter, CryptoBuffer* output) const;
    // The IV of the block that holds position.
    StringPtr updateIV(uint64_t position, const std::string& initIv) const;

    // The file offset of the next byte the stream transforms.
    uint64_t getOffset() const { return offset_; }

  protected:
    // Keys the cipher for position and discards the keystream up to it; 0 or -1.
    int32_t position(uint64_t position);
    int32_t transform(CryptoBuffer* input, CryptoBuffer* output, int64_t position);
    int32_t transform(uint8_t* bytes, uint64_t length, int64_t position);
    int32_t discard(uint32_t count);
    int32_t start(uint64_t position, const StringPtr& key, const StringPtr& iv);

    virtual void keyCipher(const std::string& key, const std::string& iv) = 0;
    virtual int32_t cipherBytes(uint8_t* bytes, uint64_t length) = 0;
    virtual int32_t cipherWindow(CryptoBuffer* input, CryptoBuffer* output) = 0;
    virtual const char* notInitedMessage() const = 0;

    std::shared_ptr<CryptoCodec> codec_;
    int64_t blockSize_;
    uint64_t padding_ = 0;
    StringPtr scratch_;
    bool inited_ = false;
    StringPtr key_;
    StringPtr iv_;

  private:
    // Brings the cipher to position when it stands elsewhere or a failure left it unsure.
    int32_t prepare(int64_t position);
    void advance(uint64_t count);

    uint64_t offset_ = 0;
    bool positioned_ = false;
};

class CryptoInputStream : public CryptoStream {
  public:
    explicit CryptoInputStream(const std::shared_ptr<CryptoCodec>& codec);
    ~CryptoInputStream() override;

    int32_t init(uint64_t position, const StringPtr& key, const StringPtr& iv) {
        return start(position, key, iv);
    }
    int32_t updateDecryptor(uint64_t pos) { return position(pos); }
    int32_t decrypt(CryptoBuffer* input, CryptoBuffer* output, int64_t pos) {
        return transform(input, output, pos);
    }
    int32_t decrypt(uint8_t* bytes, uint64_t length, int64_t pos) {
        return transform(bytes, length, pos);
    }
    int32_t decryptPadding(uint32_t count) { return discard(count); }

  protected:
    void keyCipher(const std::string& key, const std::string& iv) override;
    int32_t cipherBytes(uint8_t* bytes, uint64_t length) override;
    int32_t cipherWindow(CryptoBuffer* input, CryptoBuffer* output) override;
    const char* notInitedMessage() const override { return "Crypto input stream not inited"; }

  private:
    std::shared_ptr<Decryptor> decryptor_;
};

class CryptoOutputStream : public CryptoStream {
  public:
    explicit CryptoOutputStream(const std::shared_ptr<CryptoCodec>& codec);
    ~CryptoOutputStream() override;

    int32_t init(uint64_t position, const StringPtr& key, const StringPtr& iv) {
        return start(position, key, iv);
    }
    int32_t updateEncryptor(uint64_t pos) { return position(pos); }
    int32_t encrypt(CryptoBuffer* input, CryptoBuffer* output, int64_t pos) {
        return transform(input, output, pos);
    }
    int32_t encrypt(uint8_t* bytes, uint64_t length, int64_t pos) {
        return transform(bytes, length, pos);
    }
    int32_t encryptPadding(uint32_t count) { return discard(count); }

  protected:
    void keyCipher(const std::string& key, const std::string& iv) override;
    int32_t cipherBytes(uint8_t* bytes, uint64_t length) override;
    int32_t cipherWindow(CryptoBuffer* input, CryptoBuffer* output) override;
    const char* notInitedMessage() const override { return "Crypto output stream not inited"; }

  private:
    std::shared_ptr<Encryptor> encryptor_;
};
