/*
 * Computes CRC-32C and zlib CRC-32, either over one buffer or chunk by chunk for bulk_crc, which
 * stores or verifies one word per chunk. The internal routines all work on a raw register (the
 * complemented CRC) and end in one of three engines: slicing-by-8 tables built at compile time,
 * the SSE4.2 crc32 instruction for CRC-32C, or crc_fold's carry-less-multiply folding for zlib
 * CRC-32 inputs of at least 128 bytes. Hardware support is probed once and cached. bulk_crc hands
 * chunks to the pipelined routines three at a time, then the last one or two whole chunks, then a
 * final short chunk.
 */
#include "client/bulk_crc.h"

#include <array>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client/byte_load.h"
#include "client/crc_fold.h"
#include "client/crc_gf.h"

#if defined(__x86_64__)
#include <nmmintrin.h>
// Marks only the builds where the instruction may be compiled in; whether it is used is still
// decided at run time by hasHardware.
#define KESTRUN_CRC32C_HW 1
#endif

namespace {

using byte_load::load32le;
using byte_load::load64le;

using Tables32 = std::array<std::array<uint32_t, 256>, 8>;

// Slicing-by-8 tables of a reflected CRC: table 0 is the byte-at-a-time table, table k advances a
// byte that sits k bytes before the end of an eight-byte group.
constexpr Tables32 makeTables32(uint32_t poly) {
    Tables32 t{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k) {
            // Each entry shifts its byte eight bits to the right, XORing in the reflected
            // polynomial whenever a 1 bit falls off the low end.
            c = (c & 1) ? (c >> 1) ^ poly : c >> 1;
        }
        t[0][n] = c;
    }
    for (int k = 1; k < 8; ++k) {
        for (int n = 0; n < 256; ++n) {
            // Table k is table k-1 advanced by one more zero byte, so a look-up in table k
            // accounts for k further bytes.
            t[k][n] = (t[k - 1][n] >> 8) ^ t[0][t[k - 1][n] & 0xFF];
        }
    }
    return t;
}

constexpr Tables32 CRC32C_T8 = makeTables32(kCrc32cPolynomial);
constexpr Tables32 CRC32_T8 = makeTables32(kCrc32ZlibPolynomial);

// These compile-time checks pin one entry of each table, so a wrong polynomial constant or a
// broken table builder fails the build.
static_assert(CRC32C_T8[0][1] == 0xF26B8303u);
static_assert(CRC32_T8[0][1] == 0x77073096u);

template <const Tables32& T>
inline uint32_t stepByte(uint32_t crc, uint8_t b) {
    return (crc >> 8) ^ T[0][(crc ^ b) & 0xFF];
}

template <const Tables32& T>
inline uint32_t step8(uint32_t crc, const uint8_t* p) {
    // The register is folded into the first four little-endian bytes. The first byte of the group
    // is the farthest from the end, so it uses table 7, and the last byte uses table 0.
    const uint32_t lo = load32le(p) ^ crc;
    const uint32_t hi = load32le(p + 4);
    return T[7][lo & 0xFF] ^ T[6][(lo >> 8) & 0xFF] ^ T[5][(lo >> 16) & 0xFF] ^ T[4][lo >> 24] ^
           T[3][hi & 0xFF] ^ T[2][(hi >> 8) & 0xFF] ^ T[1][(hi >> 16) & 0xFF] ^ T[0][hi >> 24];
}

template <const Tables32& T>
uint32_t sliceBy8(uint32_t crc, const uint8_t* p, size_t n) {
    // Single bytes are stepped until p is 8-byte aligned, so the eight-byte loads fall on aligned
    // addresses; an address ending in 0x5 takes three single steps.
    while (n > 0 && (reinterpret_cast<uintptr_t>(p) & 7) != 0) {
        crc = stepByte<T>(crc, *p++);
        --n;
    }
    for (; n >= 8; n -= 8, p += 8) {
        crc = step8<T>(crc, p);
    }
    while (n-- > 0) {
        crc = stepByte<T>(crc, *p++);
    }
    return crc;
}

// The pipelined routines return nothing, so a block count outside 1 to 3 cannot be reported and
// the process aborts instead.
[[noreturn]] void badBlockCount(int numBlocks) {
    std::fprintf(stderr, "pipelined crc: block count must be 1, 2 or 3, got %d\n", numBlocks);
    std::abort();
}

// Three blocks advanced side by side so that the table look-ups of one hide the latency of the
// others.
template <const Tables32& T>
void pipelinedSliceBy8(uint32_t* crc1, uint32_t* crc2, uint32_t* crc3, const uint8_t* p,
                       uint64_t blockSize, int numBlocks) {
    switch (numBlocks) {
        case 3: {
            // Blocks are contiguous, with block i at p + i * blockSize. Register pointers beyond
            // numBlocks are never touched, which is why bulk_crc may pass null for them.
            uint32_t a = *crc1, b = *crc2, c = *crc3;
            const uint8_t* pa = p;
            const uint8_t* pb = p + blockSize;
            const uint8_t* pc = p + 2 * blockSize;
            uint64_t n = blockSize;
            for (; n >= 8; n -= 8, pa += 8, pb += 8, pc += 8) {
                a = step8<T>(a, pa);
                b = step8<T>(b, pb);
                c = step8<T>(c, pc);
            }
            for (; n > 0; --n) {
                a = stepByte<T>(a, *pa++);
                b = stepByte<T>(b, *pb++);
                c = stepByte<T>(c, *pc++);
            }
            *crc1 = a;
            *crc2 = b;
            *crc3 = c;
            return;
        }
        case 2: {
            uint32_t a = *crc1, b = *crc2;
            const uint8_t* pa = p;
            const uint8_t* pb = p + blockSize;
            uint64_t n = blockSize;
            for (; n >= 8; n -= 8, pa += 8, pb += 8) {
                a = step8<T>(a, pa);
                b = step8<T>(b, pb);
            }
            for (; n > 0; --n) {
                a = stepByte<T>(a, *pa++);
                b = stepByte<T>(b, *pb++);
            }
            *crc1 = a;
            *crc2 = b;
            return;
        }
        case 1:
            *crc1 = sliceBy8<T>(*crc1, p, blockSize);
            return;
        default:
            badBlockCount(numBlocks);
    }
}

#ifdef KESTRUN_CRC32C_HW

// Multiplication of a raw register by a fixed x^(8n) mod P, byte by byte: the product is linear
// in the register, so four tables of 256 entries hold it.
using ShiftTable = std::array<std::array<uint32_t, 256>, 4>;

constexpr ShiftTable makeShiftTable(int64_t lengthBytes) {
    // Advancing a raw register past n zero bytes multiplies it by x^(8n) mod P. Because this
    // product is linear, it splits into four byte-indexed tables, where table j holds byte b at
    // byte position j times that constant.
    const uint32_t k = crc_gf::monomial(lengthBytes, kCrc32cPolynomial);
    ShiftTable t{};
    for (int j = 0; j < 4; ++j) {
        for (uint32_t b = 0; b < 256; ++b) {
            t[j][b] = crc_gf::multiply(b << (8 * j), k, kCrc32cPolynomial);
        }
    }
    return t;
}

inline uint32_t shift(const ShiftTable& t, uint32_t crc) {
    // XORing one look-up per register byte gives the whole register times the table's constant.
    return t[0][crc & 0xFF] ^ t[1][(crc >> 8) & 0xFF] ^ t[2][(crc >> 16) & 0xFF] ^ t[3][crc >> 24];
}

// Long inputs run as rounds of three lanes; the lanes' registers are joined by shifting.
constexpr size_t kLongLane = 8192;
constexpr size_t kShortLane = 256;
constexpr ShiftTable kShiftLong = makeShiftTable(kLongLane);
constexpr ShiftTable kShiftLong2 = makeShiftTable(2 * kLongLane);
constexpr ShiftTable kShiftShort = makeShiftTable(kShortLane);
constexpr ShiftTable kShiftShort2 = makeShiftTable(2 * kShortLane);

__attribute__((target("sse4.2"))) inline uint64_t hwTail(uint64_t c, const uint8_t* p, size_t n) {
    for (; n >= 8; n -= 8, p += 8) {
        c = _mm_crc32_u64(c, load64le(p));
    }
    // Eight bytes are consumed per instruction; only the final 0 to 7 bytes go one at a time on
    // the 32-bit register.
    uint32_t c32 = static_cast<uint32_t>(c);
    while (n-- > 0) {
        c32 = _mm_crc32_u8(c32, *p++);
    }
    return c32;
}

template <size_t L>
__attribute__((target("sse4.2"))) inline uint32_t hwRound(uint32_t crc, const uint8_t* p,
                                                          const ShiftTable& shiftL,
                                                          const ShiftTable& shift2L) {
    // Lanes b and c start from zero. Joining three consecutive lanes uses reg(A then B) =
    // shift(reg(A), |B|) XOR reg(B, 0), so lane a is moved forward 2L bytes and lane b L bytes
    // before being XORed with c. For L = 256, a is shifted by 512 bytes and b by 256.
    uint64_t a = crc, b = 0, c = 0;
    for (size_t i = 0; i < L; i += 8) {
        a = _mm_crc32_u64(a, load64le(p + i));
        b = _mm_crc32_u64(b, load64le(p + L + i));
        c = _mm_crc32_u64(c, load64le(p + 2 * L + i));
    }
    return shift(shift2L, static_cast<uint32_t>(a)) ^ shift(shiftL, static_cast<uint32_t>(b)) ^
           static_cast<uint32_t>(c);
}

__attribute__((target("sse4.2"))) void hwPipelined(uint32_t* crc1, uint32_t* crc2, uint32_t* crc3,
                                                   const uint8_t* p, uint64_t blockSize,
                                                   int numBlocks) {
    switch (numBlocks) {
        case 3: {
            uint64_t a = *crc1, b = *crc2, c = *crc3;
            const uint8_t* pa = p;
            const uint8_t* pb = p + blockSize;
            const uint8_t* pc = p + 2 * blockSize;
            uint64_t n = blockSize;
            for (; n >= 8; n -= 8, pa += 8, pb += 8, pc += 8) {
                a = _mm_crc32_u64(a, load64le(pa));
                b = _mm_crc32_u64(b, load64le(pb));
                c = _mm_crc32_u64(c, load64le(pc));
            }
            *crc1 = static_cast<uint32_t>(hwTail(a, pa, n));
            *crc2 = static_cast<uint32_t>(hwTail(b, pb, n));
            *crc3 = static_cast<uint32_t>(hwTail(c, pc, n));
            return;
        }
        case 2: {
            uint64_t a = *crc1, b = *crc2;
            const uint8_t* pa = p;
            const uint8_t* pb = p + blockSize;
            uint64_t n = blockSize;
            for (; n >= 8; n -= 8, pa += 8, pb += 8) {
                a = _mm_crc32_u64(a, load64le(pa));
                b = _mm_crc32_u64(b, load64le(pb));
            }
            *crc1 = static_cast<uint32_t>(hwTail(a, pa, n));
            *crc2 = static_cast<uint32_t>(hwTail(b, pb, n));
            return;
        }
        // A single block takes the three-lane path of crc32cHardware, not a single chain of
        // instructions.
        case 1:
            *crc1 = crc_detail::crc32cHardware(*crc1, p, blockSize);
            return;
        default:
            badBlockCount(numBlocks);
    }
}

#endif  // KESTRUN_CRC32C_HW

// CRC-32 (zlib) by carry-less multiply folding where the CPU has it; below this length, or
// without it, the tables.
constexpr size_t kFoldMinLength = 128;

uint32_t crc32ZlibFast(uint32_t crc, const uint8_t* p, size_t n) {
    if (n >= kFoldMinLength && crc_fold::available()) {
        // The constants are built once, on the first call that folds.
        static const crc_fold::Constants k = crc_fold::makeConstants(0x04C11DB7u, 32);
        uint8_t remainder[16];
        const size_t used = crc_fold::fold(crc, p, n, k, remainder);
        // The 16 folded bytes are run through the tables from a zero register, giving the register
        // after the folded prefix; the unfolded rest continues from it.
        crc = sliceBy8<CRC32_T8>(0, remainder, sizeof(remainder));
        p += used;
        n -= used;
    }
    return sliceBy8<CRC32_T8>(crc, p, n);
}

using PipelineFn = void (*)(uint32_t*, uint32_t*, uint32_t*, const uint8_t*, uint64_t, int);

bool detectHardware() {
#ifdef KESTRUN_CRC32C_HW
    __builtin_cpu_init();
    return __builtin_cpu_supports("sse4.2");
#else
    return false;
#endif
}

bool hasHardware() {
    // The CPU probe runs once, on first use; later calls read the cached flag.
    static const bool kHas = detectHardware();
    return kHas;
}

inline uint32_t storedWord(uint32_t crc) {
    if constexpr (std::endian::native == std::endian::little) {
        // On little-endian hosts the byte swap makes the stored word lie in memory with its most
        // significant byte first; big-endian hosts already store it that way.
        return __builtin_bswap32(crc);
    }
    return crc;
}

}  // namespace

namespace crc_detail {

bool crc32cHardwareAvailable() { return hasHardware(); }

uint32_t crc32cPortable(uint32_t crc, const uint8_t* buf, size_t length) {
    return sliceBy8<CRC32C_T8>(crc, buf, length);
}

uint32_t crc32ZlibPortable(uint32_t crc, const uint8_t* buf, size_t length) {
    return sliceBy8<CRC32_T8>(crc, buf, length);
}

#ifdef KESTRUN_CRC32C_HW
__attribute__((target("sse4.2"))) uint32_t crc32cHardware(uint32_t crc, const uint8_t* p,
                                                          size_t n) {
    // Long rounds come first, then short ones, then the tail. For n = 30000: one round of 24576
    // bytes, seven rounds of 768 bytes (5376), and a 48-byte tail.
    while (n >= 3 * kLongLane) {
        crc = hwRound<kLongLane>(crc, p, kShiftLong, kShiftLong2);
        p += 3 * kLongLane;
        n -= 3 * kLongLane;
    }
    while (n >= 3 * kShortLane) {
        crc = hwRound<kShortLane>(crc, p, kShiftShort, kShiftShort2);
        p += 3 * kShortLane;
        n -= 3 * kShortLane;
    }
    return static_cast<uint32_t>(hwTail(crc, p, n));
}
#else
uint32_t crc32cHardware(uint32_t crc, const uint8_t* buf, size_t length) {
    return crc32cPortable(crc, buf, length);
}
#endif

}  // namespace crc_detail

// The register is passed in and returned raw, with no complementing, so the caller supplies and
// finishes it.
uint32_t crc32c_sb8(uint32_t crc, const uint8_t* buf, uint32_t length) {
    return hasHardware() ? crc_detail::crc32cHardware(crc, buf, length)
                         : crc_detail::crc32cPortable(crc, buf, length);
}

uint32_t crc32_zlib_sb8(uint32_t crc, const uint8_t* buf, uint32_t length) {
    return crc32ZlibFast(crc, buf, length);
}

void pipelined_crc32c_sb8(uint32_t* crc1, uint32_t* crc2, uint32_t* crc3, const uint8_t* buf,
                          uint64_t blockSize, int numBlocks) {
#ifdef KESTRUN_CRC32C_HW
    if (hasHardware()) {
        hwPipelined(crc1, crc2, crc3, buf, blockSize, numBlocks);
        return;
    }
#endif
    pipelinedSliceBy8<CRC32C_T8>(crc1, crc2, crc3, buf, blockSize, numBlocks);
}

void pipelined_crc32_zlib_sb8(uint32_t* crc1, uint32_t* crc2, uint32_t* crc3, const uint8_t* buf,
                              uint64_t blockSize, int numBlocks) {
    // With folding available, blocks are done one after another rather than interleaved. An
    // invalid count falls through to the table path, which aborts.
    if (blockSize >= kFoldMinLength && crc_fold::available() && numBlocks >= 1 && numBlocks <= 3) {
        uint32_t* regs[3] = {crc1, crc2, crc3};
        for (int i = 0; i < numBlocks; ++i) {
            *regs[i] = crc32ZlibFast(*regs[i], buf + i * blockSize, blockSize);
        }
        return;
    }
    pipelinedSliceBy8<CRC32_T8>(crc1, crc2, crc3, buf, blockSize, numBlocks);
}

uint32_t crc32c(const void* data, size_t length, uint32_t crc) {
    const auto* p = static_cast<const uint8_t*>(data);
    // `crc` is a finished CRC of earlier data, or 0 at the start. It is complemented into a
    // register and back, so calls chain: crc32c(b, nb, crc32c(a, na, 0)) equals the CRC of a
    // followed by b.
    const uint32_t reg = hasHardware() ? crc_detail::crc32cHardware(~crc, p, length)
                                       : crc_detail::crc32cPortable(~crc, p, length);
    return ~reg;
}

uint32_t crc32Zlib(const void* data, size_t length, uint32_t crc) {
    return ~crc32ZlibFast(~crc, static_cast<const uint8_t*>(data), length);
}

int32_t bulk_crc(const uint8_t* data, uint64_t length, uint32_t* sums, int32_t checksumType,
                 int32_t bytesPerChecksum, crc32_error* error) {
    const bool verify = error != nullptr;
    PipelineFn pipeline;
    switch (checksumType) {
        case kChecksumTypeCrc32c:
            pipeline = pipelined_crc32c_sb8;
            break;
        case kChecksumTypeCrc32Zlib:
            pipeline = pipelined_crc32_zlib_sb8;
            break;
        default:
            // An unknown type returns a code that differs between verifying and computing.
            return verify ? kBulkCrcBadTypeVerify : kBulkCrcBadTypeCompute;
    }
    // A chunk size that is not positive has no chunking; refuse it rather than divide by it.
    if (bytesPerChecksum <= 0) {
        return verify ? kBulkCrcBadTypeVerify : kBulkCrcBadTypeCompute;
    }

    const uint64_t chunk = static_cast<uint64_t>(bytesPerChecksum);
    // For length 10000 and 512 bytes per checksum: 19 whole chunks and a 272-byte remainder. That
    // gives six groups of three, one single chunk and the short chunk, so 20 words in total.
    uint64_t wholeChunks = length / chunk;
    const uint64_t remainder = length % chunk;

    // Stores or checks the word of one chunk; false on a mismatch.
    auto finish = [&](uint32_t reg, const uint8_t* chunkStart) {
        // The register is complemented to the finished CRC and put in stored order. In verify mode
        // it is compared with the stored word as given.
        const uint32_t word = storedWord(~reg);
        if (!verify) {
            *sums++ = word;
            return true;
        }
        // The first mismatch records the computed word, the stored word and the chunk start, then
        // stops; every earlier chunk has matched.
        if (*sums != word) {
            error->computedSum = word;
            error->storedSum = *sums;
            error->failedChunk = chunkStart;
            return false;
        }
        ++sums;
        return true;
    };

    while (wholeChunks >= 3) {
        // Every chunk starts from an all-ones register, so each word covers only its own chunk.
        uint32_t r[3] = {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu};
        pipeline(&r[0], &r[1], &r[2], data, chunk, 3);
        for (int i = 0; i < 3; ++i) {
            if (!finish(r[i], data + i * chunk)) {
                return -1;
            }
        }
        data += 3 * chunk;
        wholeChunks -= 3;
    }
    if (wholeChunks > 0) {
        uint32_t r[2] = {0xFFFFFFFFu, 0xFFFFFFFFu};
        const int n = static_cast<int>(wholeChunks);
        // n is 1 or 2 here, and the register pointers beyond it are null and never read.
        pipeline(&r[0], &r[1], nullptr, data, chunk, n);
        for (int i = 0; i < n; ++i) {
            if (!finish(r[i], data + i * chunk)) {
                return -1;
            }
        }
        data += wholeChunks * chunk;
    }
    if (remainder > 0) {
        uint32_t r = 0xFFFFFFFFu;
        // The short final chunk gets its own word, computed over fewer than bytesPerChecksum
        // bytes.
        pipeline(&r, nullptr, nullptr, data, remainder, 1);
        if (!finish(r, data)) {
            return -1;
        }
    }
    // An empty input writes or checks no words and returns 0.
    return 0;
}
