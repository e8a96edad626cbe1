#pragma once

// Composite-CRC algebra of CRC-32 and CRC-32C: joining the CRCs of two pieces into the CRC of
// their concatenation without the data, big-endian word helpers, checksum file names, and the
// chunk sums of a buffer with logging.
//
// Polynomials are 32-bit values in reversed bit order (bit 31 is x^0, bit 0 is x^31); the
// modulus has its x^32 term implicit: kCrc32cPolynomial or kCrc32ZlibPolynomial.

#include <cstdint>
#include <memory>
#include <string>

#include "client/bulk_crc.h"

class CrcUtil {
  public:
    // p * q modulo m.
    static uint32_t galoisFieldMultiply(uint32_t p, uint32_t q, uint32_t m);

    // x^(8 * lengthBytes) modulo m; 0x80000000 for a length of 0. A negative length throws
    // std::runtime_error "lengthBytes must be positive, got <length>".
    static uint32_t getMonomial(int64_t lengthBytes, uint32_t m);

    // crcA * monomial XOR crcB: the CRC of A followed by B when the monomial is getMonomial of
    // the length of B.
    static uint32_t composeWithMonomial(uint32_t crcA, uint32_t crcB, uint32_t monomial,
                                        uint32_t m);

    // The CRC of A followed by B, from their CRCs and the length of B.
    static uint32_t compose(uint32_t crcA, uint32_t crcB, int64_t lengthB, uint32_t m);

    // The 32-bit value stored big-endian at buf + offset.
    static uint32_t readInt(const uint8_t* buf, int64_t offset);

    // The four bytes of a value, most significant first.
    static std::shared_ptr<std::string> intToBytes(uint32_t value);

    // "<path>.meta.<index>"; the path must be present.
    static std::shared_ptr<std::string> getChecksumFileName(
        const std::shared_ptr<std::string>& path, int32_t index);

    // Computes (verify false) or verifies (verify true) the chunk sums of `data`; 0 on success,
    // -1 on any failure, each failure logged as a warning.
    static int32_t computeChunkedSums(int32_t bytesPerChecksum, int32_t checksumType,
                                      uint32_t* sums, const uint8_t* data, int32_t dataLength,
                                      bool verify);
};
