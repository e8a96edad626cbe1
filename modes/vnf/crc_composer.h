#pragma once

// CrcComposer: joins the CRCs of adjacent pieces of data into the CRC of their concatenation,
// from the CRC values and the piece lengths alone, and emits one 4-byte big-endian CRC per stripe
// of input. The factories set the stripe length to INT64_MAX, so all input forms one stripe and
// `digest` yields one value (none when nothing was fed).
//
// Pieces of exactly `hintBytes` are joined with a monomial computed once; other lengths pay for a
// monomial of their own. Failures are logged as warnings and reported as -1; nothing throws.
//
// Threading: none; a composer is made, used and dropped on one thread.

#include <cstdint>
#include <memory>
#include <string>

class CrcComposer {
  public:
    // CRC-32C with `bytesPerCrcHint` as the usual piece length.
    static std::shared_ptr<CrcComposer> newCrcComposer(int64_t bytesPerCrcHint);
    static std::shared_ptr<CrcComposer> newCrcComposer(int32_t polynomial, int64_t bytesPerCrcHint);

    CrcComposer(uint32_t polynomial, uint32_t hintMonomial, int64_t hintBytes, int64_t stripeLength);

    // Adds one piece of `bytes` bytes whose CRC is `crc`. 0, or -1 on failure.
    int32_t update(uint32_t crc, int64_t bytes);

    // Adds length / 4 pieces of `bytesPerCrc` bytes each, their CRCs stored big-endian from
    // crcs + offset. A length that is not a multiple of 4 is refused (-1, nothing added).
    int32_t update(const char* crcs, int64_t offset, int64_t length, int64_t bytesPerCrc);

    // The finished stripes' CRCs, 4 big-endian bytes each, including a pending partial stripe.
    // The digest is emptied, so a second call starts from an empty digest.
    std::shared_ptr<std::string> digest();

  private:
    uint32_t _polynomial;
    uint32_t _hintMonomial;
    int64_t _hintBytes;
    int64_t _stripeLength;
    uint32_t _currentCrc = 0;
    int64_t _positionInStripe = 0;
    std::string _digestStream;
};
