/*
 * Implements percent-encoding and Base64 over raw bytes, using fixed upper-case hex digits and the
 * standard Base64 alphabet. The two url_encode overloads share one rule for which bytes stay
 * unchanged. Only the C-string overload enforces a length limit. base64_encode_max_length sizes
 * the buffer that base64_encode fills, and the std::string overload then trims the unused
 * terminator slot. base64_decode reads whole groups of four characters and reports errors through
 * negative return codes.
 */
#include "kms/kms_utils2.h"

#include <cstring>

namespace KmsUtils2 {

namespace {

// Upper-case digits, so a space is encoded as "%20" and never as "%2f"-style lower case.
const char kHex[] = "0123456789ABCDEF";
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The unreserved set of RFC 3986. Every other byte, including '*' and any byte of 0x80 or above,
// is percent-encoded.
bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

// The inverse of kAlphabet. It gives -1 for '=' and for any other byte, and the caller treats that
// as malformed text.
int decodeChar(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

int url_encode(char* dst, const char* src, int32_t limit) {
    char* out = dst;
    for (int64_t i = 0; src[i] != '\0'; ++i) {
        // Fails on reaching character limit + 1. For example, limit 2 with "abc" stops at i = 2,
        // leaving "ab" in dst and returning -1.
        if (i + 1 > limit) {
            *out = '\0';
            return -1;
        }
        auto c = static_cast<unsigned char>(src[i]);
        if (unreserved(c)) {
            *out++ = static_cast<char>(c);
        } else {
            *out++ = '%';
            *out++ = kHex[c >> 4];
            *out++ = kHex[c & 15];
        }
    }
    *out = '\0';
    return 0;
}

std::string url_encode(const std::string& text) {
    std::string out;
    out.reserve(text.size() * 3);
    for (unsigned char c : text) {
        if (unreserved(c)) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

// For example, n = 4 gives 6 / 3 * 4 + 1 = 9: eight Base64 characters plus room for a terminator.
int base64_encode_max_length(int n) { return (n + 2) / 3 * 4 + 1; }

int base64_encode(const unsigned char* bytes, int n, char* out) {
    int w = 0;
    int i = 0;
    // Each full group of three bytes becomes four characters, six bits each.
    for (; i + 2 < n; i += 3) {
        uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out[w++] = kAlphabet[(v >> 18) & 63];
        out[w++] = kAlphabet[(v >> 12) & 63];
        out[w++] = kAlphabet[(v >> 6) & 63];
        out[w++] = kAlphabet[v & 63];
    }
    // The one or two bytes left over are padded: one byte gives "XX==", two bytes give "XXX=".
    if (i < n) {
        uint32_t v = bytes[i] << 16;
        if (i + 1 < n) v |= bytes[i + 1] << 8;
        out[w++] = kAlphabet[(v >> 18) & 63];
        out[w++] = kAlphabet[(v >> 12) & 63];
        out[w++] = i + 1 < n ? kAlphabet[(v >> 6) & 63] : '=';
        out[w++] = '=';
    }
    return w;
}

std::string base64_encode(const std::string& bytes) {
    // Sized with the extra terminator slot, then resized to the exact count that was written.
    std::string out(static_cast<size_t>(base64_encode_max_length(static_cast<int>(bytes.size()))),
                    '\0');
    int n = base64_encode(reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()), out.data());
    out.resize(static_cast<size_t>(n));
    return out;
}

int base64_decode(unsigned char* out, const char* in, int n, int capacity) {
    // Zeroes the whole buffer first, so an early failure leaves no stale bytes behind.
    if (capacity > 0 && out != nullptr) {
        std::memset(out, 0, static_cast<size_t>(capacity));
    }
    if (in == nullptr) {
        return -1;
    }
    if (n <= 0) {
        return 0;
    }
    if (n < 4) {
        return -2;
    }
    // A capacity of 1 can hold only the terminating zero, so no byte would fit.
    if (capacity == 1) {
        return -3;
    }
    int count = 0;
    auto fail = [&](int code) {
        if (out != nullptr && capacity != 0) out[0] = 0;
        return code;
    };
    auto put = [&](unsigned char b) {
        // count + 2 reserves room for this byte and the final zero; a capacity of 0 skips the
        // check.
        if (capacity > 0 && count + 2 > capacity) return false;
        out[count++] = b;
        return true;
    };
    int i = 0;
    bool ended = false;
    // Decodes one group of four per pass. For example, values 19, 22, 4 give the bytes 77 and 97.
    for (; i + 3 < n && !ended; i += 4) {
        const auto* g = reinterpret_cast<const unsigned char*>(in + i);
        int a = decodeChar(g[0]);
        int b = decodeChar(g[1]);
        if (a < 0 || b < 0) return fail(-2);
        if (!put(static_cast<unsigned char>((a << 2) | (b >> 4)))) return fail(-3);
        // A '=' in the third place ends the text after one byte, and in the fourth after two. Any
        // characters after that group are not read.
        if (g[2] == '=') {
            ended = true;
            break;
        }
        int c = decodeChar(g[2]);
        if (c < 0) return fail(-2);
        if (!put(static_cast<unsigned char>(((b & 15) << 4) | (c >> 2)))) return fail(-3);
        if (g[3] == '=') {
            ended = true;
            break;
        }
        int d = decodeChar(g[3]);
        if (d < 0) return fail(-2);
        if (!put(static_cast<unsigned char>(((c & 3) << 6) | d))) return fail(-3);
    }
    if (!ended && i < n) {
        return fail(-2);  // characters left after the last complete group
    }
    // The zero written after the bytes also needs room, for example when the last group filled the
    // buffer exactly.
    if (capacity > 0 && count + 1 > capacity) return fail(-3);
    out[count] = 0;
    return count;
}

}  // namespace KmsUtils2
