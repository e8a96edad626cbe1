#pragma once

// CRC-32 (zlib / IEEE 802.3) and CRC-32C (Castagnoli) over buffers and over fixed-size chunks.
//
// The chunk sums of a buffer are one 32-bit word per chunk, in chunk order; each word holds the
// chunk's standard CRC (register preset to all ones, result inverted) with its bytes in big-endian
// order, so the word as stored in memory reads most significant byte first. A buffer of n bytes
// cut into chunks of c bytes has ceil(n / c) chunks, the last one possibly shorter.
//
// CRC-32C runs on the SSE4.2 crc32 instruction when the CPU has it, CRC-32 on carry-less multiply
// folding when the CPU has it; otherwise both run on slicing-by-8 tables. Every path gives the same
// values.

#include <cstddef>
#include <cstdint>

// Checksum type codes of the chunk sums.
inline constexpr int32_t kChecksumTypeCrc32c = 1;
inline constexpr int32_t kChecksumTypeCrc32Zlib = 2;
inline constexpr int32_t kChecksumTypeInvalid = -1;

// Results of bulk_crc besides 0 (success) and -1 (a chunk did not match).
inline constexpr int32_t kBulkCrcBadTypeVerify = -2;
inline constexpr int32_t kBulkCrcBadTypeCompute = -22;

// Reflected polynomials of the two CRC-32 variants (x^32 implicit).
inline constexpr uint32_t kCrc32cPolynomial = 0x82F63B78u;
inline constexpr uint32_t kCrc32ZlibPolynomial = 0xEDB88320u;

// Filled by a failed verification.
struct crc32_error {
    uint32_t computedSum;        // the computed sum word, in the stored byte order
    uint32_t storedSum;          // the word found in the sums array
    const uint8_t* failedChunk;  // first byte of the failing chunk
};

// Without `error` computes one sum word per chunk of `bytesPerChecksum` bytes into `sums` and
// returns 0. With `error` verifies each chunk against `sums` (left unchanged): 0 when all match,
// -1 at the first mismatch (filling `error`). An unknown type, or a chunk size that is not
// positive, returns -2 when verifying and -22 when computing, touching nothing.
int32_t bulk_crc(const uint8_t* data, uint64_t length, uint32_t* sums, int32_t checksumType,
                 int32_t bytesPerChecksum, crc32_error* error);

// Advance a raw CRC register over `length` bytes (no presetting, no inversion).
uint32_t crc32c_sb8(uint32_t crc, const uint8_t* buf, uint32_t length);
uint32_t crc32_zlib_sb8(uint32_t crc, const uint8_t* buf, uint32_t length);

// Advance one register per block for `numBlocks` (1, 2 or 3) consecutive blocks of `blockSize`
// bytes; block i starts at buf + i * blockSize. Registers of blocks not run are not touched.
void pipelined_crc32c_sb8(uint32_t* crc1, uint32_t* crc2, uint32_t* crc3, const uint8_t* buf,
                          uint64_t blockSize, int numBlocks);
void pipelined_crc32_zlib_sb8(uint32_t* crc1, uint32_t* crc2, uint32_t* crc3, const uint8_t* buf,
                              uint64_t blockSize, int numBlocks);

// Standard CRC values, continuable: crc32c(b, crc32c(a)) is the CRC-32C of a followed by b.
// A running value of 0 starts a new CRC.
uint32_t crc32c(const void* data, size_t length, uint32_t crc = 0);
uint32_t crc32Zlib(const void* data, size_t length, uint32_t crc = 0);

namespace crc_detail {
// The two ways of advancing a raw CRC-32C register, exposed so that tests can hold one against
// the other. crc32cHardware may be called only when crc32cHardwareAvailable() is true.
bool crc32cHardwareAvailable();
uint32_t crc32cHardware(uint32_t crc, const uint8_t* buf, size_t length);
uint32_t crc32cPortable(uint32_t crc, const uint8_t* buf, size_t length);
uint32_t crc32ZlibPortable(uint32_t crc, const uint8_t* buf, size_t length);
}  // namespace crc_detail
