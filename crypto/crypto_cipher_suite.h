#pragma once

// The cipher suite a file's crypto policy names by number: 0 AES in counter mode, 1 SM4 in
// counter mode; any other number is the "Unknown" suite with sizes 0. Immutable.

#include <cstdint>
#include <memory>
#include <string>

class CryptoCipherSuite {
  public:
    static constexpr uint8_t AES_CTR_NOPADDING = 0;
    static constexpr uint8_t SM4_CTR_NOPADDING = 1;

    explicit CryptoCipherSuite(uint8_t suite);
    virtual ~CryptoCipherSuite();

    uint8_t getEnum() const { return suite_; }
    std::string getName() const;
    int32_t getAlgorithmBlockSize() const;
    int32_t getAlgorithmKeySize() const;
    std::string toString() const;

  private:
    struct Description;
    uint8_t suite_;
    std::unique_ptr<Description> description_;
};
