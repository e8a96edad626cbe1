/*
 * Reads 32- and 64-bit words from any byte address through memcpy, so the pointer needs no
 * alignment, and byte-swaps only when the host order differs from the order asked for, so each
 * load gives the same value on every host.
 */
#pragma once

// Unaligned loads of little- and big-endian words, for the table-driven checksum loops.

#include <bit>
#include <cstdint>
#include <cstring>

namespace byte_load {

inline uint32_t load32le(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof(v));
    if constexpr (std::endian::native == std::endian::big) {
        v = __builtin_bswap32(v);
    }
    return v;
}

inline uint64_t load64le(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof(v));
    if constexpr (std::endian::native == std::endian::big) {
        v = __builtin_bswap64(v);
    }
    return v;
}

// The byte at p[0] becomes the most significant byte of the result, so a little-endian host needs
// exactly one swap.
inline uint64_t load64be(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof(v));
    if constexpr (std::endian::native == std::endian::little) {
        v = __builtin_bswap64(v);
    }
    return v;
}

}  // namespace byte_load
