/*
 * Maps a suite number to a fixed description (name, block size, key size) kept behind a pointer to
 * a private struct, so the getters and toString only read it. Any number other than the two known
 * suites gets the "Unknown" description with sizes 0.
 */
#include "crypto/crypto_cipher_suite.h"

struct CryptoCipherSuite::Description {
    std::string name;
    int32_t blockSize;
    int32_t keySize;
};

CryptoCipherSuite::CryptoCipherSuite(uint8_t suite) : suite_(suite) {
    switch (suite) {
        case AES_CTR_NOPADDING:
            description_.reset(new Description{"AES/CTR/NoPadding", 16, 32});
            break;
        case SM4_CTR_NOPADDING:
            description_.reset(new Description{"SM4/CTR/NoPadding", 16, 16});
            break;
        default:
            // Sizes 0 here make CryptoStream fall back to a 16-byte block.
            description_.reset(new Description{"Unknown", 0, 0});
            break;
    }
}

CryptoCipherSuite::~CryptoCipherSuite() = default;

std::string CryptoCipherSuite::getName() const { return description_->name; }
int32_t CryptoCipherSuite::getAlgorithmBlockSize() const { return description_->blockSize; }
int32_t CryptoCipherSuite::getAlgorithmKeySize() const { return description_->keySize; }

std::string CryptoCipherSuite::toString() const {
    return "{name: " + description_->name +
           ", algorithmBlockSize: " + std::to_string(description_->blockSize) +
           ", algorithmKeySize: " + std::to_string(description_->keySize) + "}";
}
