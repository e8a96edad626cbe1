#include "client/crc_fold.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace crc_fold {

namespace {

// x^n mod P, P of degree `width` given without its top term; the result has degree < width.
uint64_t xPowModP(int n, uint64_t poly, int width) {
    const uint64_t top = width == 64 ? 0 : (uint64_t{1} << width);
    uint64_t r = 1;  // x^0
    for (int i = 0; i < n; ++i) {
        const bool carry = width == 64 ? (r >> 63) != 0 : (r & (top >> 1)) != 0;
        r <<= 1;
        if (width < 64) {
            r &= top - 1;
        }
        if (carry) {
            r ^= poly;
        }
    }
    return r;
}

// Bit i of the result is the coefficient of x^(63 - i).
uint64_t reflect64(uint64_t v) {
    uint64_t out = 0;
    for (int i = 0; i < 64; ++i) {
        if (v & (uint64_t{1} << i)) {
            out |= uint64_t{1} << (63 - i);
        }
    }
    return out;
}

}  // namespace

Constants makeConstants(uint64_t poly, int width) {
    // Multiplying reflected operands yields the product times x, so each constant is one power
    // lower than the distance it folds over.
    Constants k{};
    k.fold512[0] = reflect64(xPowModP(512 + 64 - 1, poly, width));
    k.fold512[1] = reflect64(xPowModP(512 - 1, poly, width));
    k.fold128[0] = reflect64(xPowModP(128 + 64 - 1, poly, width));
    k.fold128[1] = reflect64(xPowModP(128 - 1, poly, width));
    return k;
}

#if defined(__x86_64__)

bool available() {
    static const bool kHas = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    }();
    return kHas;
}

namespace {

__attribute__((target("pclmul,sse4.1"))) inline __m128i foldInto(__m128i x, __m128i k,
                                                                 __m128i data) {
    return _mm_xor_si128(
        _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)), data);
}

__attribute__((target("pclmul,sse4.1"))) inline __m128i load(const uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

}  // namespace

__attribute__((target("pclmul,sse4.1"))) size_t fold(uint64_t reg, const uint8_t* p, size_t n,
                                                     const Constants& k, uint8_t remainder[16]) {
    const __m128i k512 = _mm_load_si128(reinterpret_cast<const __m128i*>(k.fold512));
    const __m128i k128 = _mm_load_si128(reinterpret_cast<const __m128i*>(k.fold128));
    // The register joins the message's first bytes.
    __m128i x0 = _mm_xor_si128(load(p), _mm_cvtsi64_si128(static_cast<long long>(reg)));
    __m128i x1 = load(p + 16);
    __m128i x2 = load(p + 32);
    __m128i x3 = load(p + 48);
    size_t used = 64;
    for (; n - used >= 64; used += 64) {
        x0 = foldInto(x0, k512, load(p + used));
        x1 = foldInto(x1, k512, load(p + used + 16));
        x2 = foldInto(x2, k512, load(p + used + 32));
        x3 = foldInto(x3, k512, load(p + used + 48));
    }
    __m128i x = foldInto(x0, k128, x1);
    x = foldInto(x, k128, x2);
    x = foldInto(x, k128, x3);
    for (; n - used >= 16; used += 16) {
        x = foldInto(x, k128, load(p + used));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(remainder), x);
    return used;
}

#else

bool available() { return false; }

size_t fold(uint64_t, const uint8_t*, size_t, const Constants&, uint8_t*) { return 0; }

#endif

}  // namespace crc_fold
