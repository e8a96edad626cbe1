#pragma once

// Polynomial arithmetic over GF(2) for reflected 32-bit CRCs.
//
// A 32-bit value stands for a polynomial of degree below 32 in reversed bit order: bit 31
// (0x80000000) is the coefficient of x^0 and bit 0 that of x^31. A modulus is given the same way
// with its x^32 term implicit (0x82F63B78 for CRC-32C, 0xEDB88320 for CRC-32). In this form a raw
// CRC register is itself such a polynomial, and advancing a register over n zero bytes is a
// multiplication by x^(8n).

#include <cstdint>

namespace crc_gf {

// p * q modulo m.
constexpr uint32_t multiply(uint32_t p, uint32_t q, uint32_t m) {
    uint32_t sum = 0;
    uint32_t px = p;
    for (uint32_t term = 0x80000000u; term != 0; term >>= 1) {
        if (q & term) {
            sum ^= px;
        }
        px = (px & 1) ? (px >> 1) ^ m : px >> 1;
    }
    return sum;
}

// x^(8 * lengthBytes) modulo m, for lengthBytes >= 0.
constexpr uint32_t monomial(int64_t lengthBytes, uint32_t m) {
    uint32_t multiplier = 0x00800000u;  // x^8
    uint32_t product = 0x80000000u;     // 1
    while (lengthBytes > 0) {
        if (lengthBytes & 1) {
            product = product == 0x80000000u ? multiplier : multiply(product, multiplier, m);
        }
        multiplier = multiply(multiplier, multiplier, m);
        lengthBytes >>= 1;
    }
    return product;
}

}  // namespace crc_gf
