#pragma once

// CRC-64/XZ (ECMA-182 polynomial, reflected; register preset to all ones, result inverted), the
// 64-bit CRC the object store reports for stored objects. Computed incrementally (with carry-less
// multiply folding where the CPU has it, else slicing-by-8 tables) and combinable without the
// data.

#include <cstdint>

class CRC64 {
  public:
    static constexpr uint64_t kPolynomial = 0xC96C5795D7870F42ull;

    // The CRC of `length` bytes appended to whatever gave `crc` (0 to start). A length of 0
    // returns `crc` unchanged.
    static uint64_t CalcCRC(uint64_t crc, const void* data, uint64_t length);

    // The same value from the slicing-by-8 tables alone; `littleEndian` picks the word order of
    // the eight-byte steps (true: words read little-endian against the plain tables; false: words
    // read big-endian against byte-swapped tables). Both give the standard CRC on any host.
    static uint64_t CalcCRC(uint64_t crc, const void* data, uint64_t length, bool littleEndian);

    // The CRC of A followed by B from crc1 = CRC(A), crc2 = CRC(B) and the length of B, in
    // O(log length2) steps (one 64 x 64 matrix product over GF(2) per set bit of the length, with
    // the operators built once). A length of 0 returns crc1.
    static uint64_t CombineCRC(uint64_t crc1, uint64_t crc2, uint64_t length2);
};
