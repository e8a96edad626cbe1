/*
 * Computes the CRC-64 with tables built at compile time. It has an eight-table slicing loop over
 * an uninverted register, a byte-swapped variant that reads words big-endian, and a path that
 * hands long inputs to crc_fold and finishes the folded remainder and the tail through the tables.
 * CombineCRC advances crc1 over length2 zero bytes with precomputed GF(2) matrix powers, then XORs
 * in crc2.
 */
#include "client/crc64.h"

#include <array>
#include <bit>
#include <cstring>

#include "client/byte_load.h"
#include "client/crc_fold.h"

namespace {

using byte_load::load64be;
using byte_load::load64le;

using Tables64 = std::array<std::array<uint64_t, 256>, 8>;

// t[0] is the byte-at-a-time reflected table. t[k][n] is t[0][n] advanced by k more zero bytes,
// which lets one eight-byte step look up each of its bytes independently.
constexpr Tables64 makeTables(bool swapped) {
    Tables64 t{};
    for (uint64_t n = 0; n < 256; ++n) {
        uint64_t c = n;
        for (int k = 0; k < 8; ++k) {
            c = (c & 1) ? (c >> 1) ^ CRC64::kPolynomial : c >> 1;
        }
        t[0][n] = c;
    }
    for (int k = 1; k < 8; ++k) {
        for (int n = 0; n < 256; ++n) {
            t[k][n] = (t[k - 1][n] >> 8) ^ t[0][t[k - 1][n] & 0xFF];
        }
    }
    if (swapped) {
        for (auto& table : t) {
            for (auto& v : table) {
                v = __builtin_bswap64(v);
            }
        }
    }
    return t;
}

// crc64_table[k] advances a byte that sits k bytes before the end of an eight-byte group.
constexpr Tables64 crc64_table = makeTables(false);
constexpr Tables64 crc64_table_swapped = makeTables(true);

static_assert(crc64_table[0][1] == 0xB32E4CBE03A75F6Full);

// Advances a raw register (no inversion) eight bytes per step.
uint64_t rawTable(uint64_t r, const uint8_t* p, uint64_t n) {
    const auto& t = crc64_table;
    // Single bytes are taken until p is 8-aligned. An address ending in 5 takes 3 bytes here
    // before the word loop.
    while (n > 0 && (reinterpret_cast<uintptr_t>(p) & 7) != 0) {
        r = (r >> 8) ^ t[0][(r ^ *p++) & 0xFF];
        --n;
    }
    for (; n >= 8; n -= 8, p += 8) {
        // The low byte of the word is the first message byte, which has seven bytes after it in
        // the group, so it goes through t[7].
        r ^= load64le(p);
        r = t[7][r & 0xFF] ^ t[6][(r >> 8) & 0xFF] ^ t[5][(r >> 16) & 0xFF] ^
            t[4][(r >> 24) & 0xFF] ^ t[3][(r >> 32) & 0xFF] ^ t[2][(r >> 40) & 0xFF] ^
            t[1][(r >> 48) & 0xFF] ^ t[0][r >> 56];
    }
    while (n-- > 0) {
        r = (r >> 8) ^ t[0][(r ^ *p++) & 0xFF];
    }
    return r;
}

uint64_t calcLittle(uint64_t crc, const uint8_t* p, uint64_t n) { return ~rawTable(~crc, p, n); }

// Below this length folding does not pay.
constexpr uint64_t kFoldMinLength = 128;

// Carry-less multiply folding where the CPU has it, the tables for the rest.
uint64_t calcFast(uint64_t crc, const uint8_t* p, uint64_t n) {
    uint64_t r = ~crc;
    // fold loads 64 bytes before its loop, so it needs at least that many; the 128-byte threshold
    // covers this.
    if (n >= kFoldMinLength && crc_fold::available()) {
        static const crc_fold::Constants k = crc_fold::makeConstants(0x42F0E1EBA9EA3693ull, 64);
        uint8_t remainder[16];
        const size_t used = crc_fold::fold(r, p, n, k, remainder);
        // The 16 folded bytes still carry the state. Running them from a zero register through the
        // tables reduces them to the 64-bit register, and the bytes after `used` continue from
        // there.
        r = rawTable(0, remainder, sizeof(remainder));
        p += used;
        n -= used;
    }
    return ~rawTable(r, p, n);
}

// The register is kept byte-swapped, as a big-endian host holds it when it reads words natively.
uint64_t calcBig(uint64_t crc, const uint8_t* p, uint64_t n) {
    const auto& t = crc64_table_swapped;
    // Inverts, then swaps, so the register's low byte sits at the top, where this loop shifts
    // bytes out.
    uint64_t r = __builtin_bswap64(~crc);
    while (n > 0 && (reinterpret_cast<uintptr_t>(p) & 7) != 0) {
        r = t[0][(r >> 56) ^ *p++] ^ (r << 8);
        --n;
    }
    for (; n >= 8; n -= 8, p += 8) {
        r ^= load64be(p);
        r = t[0][r & 0xFF] ^ t[1][(r >> 8) & 0xFF] ^ t[2][(r >> 16) & 0xFF] ^
            t[3][(r >> 24) & 0xFF] ^ t[4][(r >> 32) & 0xFF] ^ t[5][(r >> 40) & 0xFF] ^
            t[6][(r >> 48) & 0xFF] ^ t[7][r >> 56];
    }
    while (n-- > 0) {
        r = t[0][(r >> 56) ^ *p++] ^ (r << 8);
    }
    return ~__builtin_bswap64(r);
}

// 64 x 64 matrices over GF(2), held as 64 column words.
using Matrix = std::array<uint64_t, 64>;

uint64_t times(const Matrix& m, uint64_t v) {
    uint64_t sum = 0;
    for (int i = 0; v != 0; ++i, v >>= 1) {
        if (v & 1) {
            sum ^= m[i];
        }
    }
    return sum;
}

Matrix square(const Matrix& m) {
    Matrix out;
    for (int n = 0; n < 64; ++n) {
        out[n] = times(m, m[n]);
    }
    return out;
}

}  // namespace

uint64_t CRC64::CalcCRC(uint64_t crc, const void* data, uint64_t length) {
    // Empty input returns crc as it is, skipping the inversion round trip.
    if (length == 0) {
        return crc;
    }
    return calcFast(crc, static_cast<const uint8_t*>(data), length);
}

uint64_t CRC64::CalcCRC(uint64_t crc, const void* data, uint64_t length, bool littleEndian) {
    if (length == 0) {
        return crc;
    }
    const auto* p = static_cast<const uint8_t*>(data);
    return littleEndian ? calcLittle(crc, p, length) : calcBig(crc, p, length);
}

uint64_t CRC64::CombineCRC(uint64_t crc1, uint64_t crc2, uint64_t length2) {
    if (length2 == 0) {
        return crc1;
    }
    // ops[k] appends 2^k zero bytes; built once by squaring, from the one-zero-bit operator.
    static const std::array<Matrix, 64> ops = [] {
        std::array<Matrix, 64> out;
        Matrix m;
        // The one-zero-bit operator: bit 0 shifts out and brings in the polynomial, and every
        // other bit moves down by one.
        m[0] = kPolynomial;
        for (int n = 1; n < 64; ++n) {
            m[n] = 1ull << (n - 1);
        }
        for (int i = 0; i < 3; ++i) {
            m = square(m);  // 2, 4, 8 zero bits
        }
        out[0] = m;
        for (int k = 1; k < 64; ++k) {
            out[k] = square(out[k - 1]);
        }
        return out;
    }();
    // For example, length2 = 5 (binary 101) applies ops[0] and ops[2], advancing crc1 over 1 + 4
    // zero bytes.
    for (int k = 0; length2 != 0; ++k, length2 >>= 1) {
        if (length2 & 1) {
            crc1 = times(ops[k], crc1);
        }
    }
    // The preset and the final inversion cancel in this form, so crc1 advanced over B's length,
    // XORed with crc2, is the CRC of A followed by B.
    return crc1 ^ crc2;
}
