/*
 * Computes MurmurHash64A over a byte buffer. Bytes are taken eight at a time, each group mixed
 * into the running hash; a final group of one to seven bytes is folded in before the closing mix.
 */
#include "common/file_id_hash.h"

#include <cstring>

namespace kestrun {

uint64_t murmurHash64A(const void* data, size_t length, uint64_t seed) {
    constexpr uint64_t kMul = 0xc6a4a7935bd1e995ULL;
    constexpr int kShift = 47;
    const auto* bytes = static_cast<const unsigned char*>(data);
    uint64_t h = seed ^ (static_cast<uint64_t>(length) * kMul);
    const size_t whole = length & ~static_cast<size_t>(7);
    for (size_t i = 0; i < whole; i += 8) {
        uint64_t k = 0;
        for (int b = 7; b >= 0; --b) {
            // The byte at the highest index is shifted in first, so each word is read
            // little-endian whatever the host byte order.
            k = (k << 8) | bytes[i + static_cast<size_t>(b)];
        }
        k *= kMul;
        k ^= k >> kShift;
        k *= kMul;
        h ^= k;
        h *= kMul;
    }
    const size_t tail = length & 7;
    if (tail != 0) {
        uint64_t k = 0;
        // For a length of 11, whole is 8 and tail is 3, so bytes 8 to 10 form the last word, with
        // byte 10 as its high byte.
        for (size_t b = tail; b-- > 0;) {
            k = (k << 8) | bytes[whole + b];
        }
        h ^= k;
        h *= kMul;
    }
    // The final shift, multiply and shift spread the high bits into the low bits.
    h ^= h >> kShift;
    h *= kMul;
    h ^= h >> kShift;
    return h;
}

}  // namespace kestrun
