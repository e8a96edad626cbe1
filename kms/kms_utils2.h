#pragma once

// Encoding helpers of the key-management requests: the percent-encoding the signature rests on
// (unreserved characters kept, every other byte as %XX with upper-case digits; a space is "%20")
// and standard Base64 with "=" padding and no line breaks.

#include <cstdint>
#include <string>

namespace KmsUtils2 {

// Writes the encoding of src (zero-terminated) into dst, which has room for 3 * limit + 1 bytes.
// 0, or -1 when src has more than limit characters (dst then holds the part encoded so far).
int url_encode(char* dst, const char* src, int32_t limit);
std::string url_encode(const std::string& text);

// (n + 2) / 3 * 4 + 1.
int base64_encode_max_length(int n);
// Writes 4 * ceil(n / 3) characters into out, without a terminating zero; returns that count.
int base64_encode(const unsigned char* bytes, int n, char* out);
std::string base64_encode(const std::string& bytes);
// Decodes n characters into out and writes a zero byte after the bytes; the count of bytes, or
// -1 for a null input, -2 for malformed text, -3 when capacity (bytes plus the zero) is too
// small. A capacity of 0 means the caller vouches for the room.
int base64_decode(unsigned char* out, const char* in, int n, int capacity);

}  // namespace KmsUtils2
