// Small helpers of the local object-store server: encodings, digests, CRC-64, dates and XML text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrun::testing {

// Percent-encodes every byte but ASCII letters, digits and "-._~", with upper-case hex digits.
std::string PercentEncode(std::string_view in);
// Decodes "%XY" escapes; "+" becomes a blank only when plus_is_space. Malformed escapes fail.
std::optional<std::string> PercentDecode(std::string_view in, bool plus_is_space);

// One query parameter as received: decoded name and value, and whether "=" was present.
struct QueryParam {
    std::string name;
    std::string value;
};
// Splits a raw query string at "&" and decodes each side of "=". Fails on malformed escapes.
std::optional<std::vector<QueryParam>> ParseQuery(std::string_view raw);

std::string Base64(const unsigned char* data, size_t n);
std::string HexLower(const unsigned char* data, size_t n);
std::string HmacSha1Base64(std::string_view key, std::string_view data);
std::string Sha256Hex(std::string_view data);

// Streaming MD5 over OpenSSL's EVP interface.
class Md5 {
  public:
    Md5();
    ~Md5();
    Md5(const Md5&) = delete;
    Md5& operator=(const Md5&) = delete;
    void Update(const void* data, size_t n);
    // The 16 raw digest bytes; the object cannot be updated afterwards.
    std::string Final();

  private:
    void* ctx_;
};
std::string Md5Raw(std::string_view data);

// CRC-64/XZ (ECMA-182 polynomial, reflected, preset and inverted), continued from crc.
uint64_t Crc64(uint64_t crc, const void* data, size_t n);

// "Tue, 05 Mar 2024 07:08:09 GMT" for a time in milliseconds since the epoch.
std::string HttpDate(int64_t ms);
// "2024-03-05T07:08:09.000Z".
std::string IsoDate(int64_t ms);
// Parses an HTTP date in the form above; nullopt when it does not parse.
std::optional<int64_t> ParseHttpDate(std::string_view text);

// Escapes the five XML special characters of element text.
std::string XmlEscape(std::string_view in);
// Escapes a text as a JSON string body (without the quotes).
std::string JsonEscape(std::string_view in);

// Random lower-case hex text of n bytes of entropy (2n characters).
std::string RandomHex(size_t n);
int64_t WallClockMs();

// Strict decimal parse of a non-negative 64-bit number: digits only, no sign, no blanks.
std::optional<int64_t> ParseDecimal(std::string_view text);

}  // namespace kestrun::testing
