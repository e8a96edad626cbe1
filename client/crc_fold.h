#pragma once

// Carry-less multiply folding for reflected CRCs of up to 64 bits (CRC-32, CRC-64): 64 bytes per
// step in four 16-byte lanes, then one lane, leaving a 16-byte remainder whose CRC (from a zero
// register) is the CRC of everything folded. The caller finishes with its table code.

#include <cstddef>
#include <cstdint>

namespace crc_fold {

struct Constants {
    alignas(16) uint64_t fold512[2];  // x^575 mod P, x^511 mod P, bit-reflected
    alignas(16) uint64_t fold128[2];  // x^191 mod P, x^127 mod P, bit-reflected
};

// Constants for the polynomial of the given width in normal (non-reflected) form, its x^width
// term implicit: 0x04C11DB7 for CRC-32, 0x42F0E1EBA9EA3693 for CRC-64/XZ.
Constants makeConstants(uint64_t normalPolynomial, int width);

// True when the CPU has carry-less multiply.
bool available();

// Folds the whole 16-byte blocks of `data` (at least 64 bytes) starting from the raw register
// `reg` into `remainder`; returns the number of bytes folded (a multiple of 16). Call only when
// available() is true.
size_t fold(uint64_t reg, const uint8_t* data, size_t length, const Constants& k,
            uint8_t remainder[16]);

}  // namespace crc_fold
