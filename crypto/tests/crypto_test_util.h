/*
 * Converts between raw byte strings and lowercase hex text, two digits per byte, for the crypto
 * test vectors.
 */
#pragma once

// Hex helpers for the crypto tests.

#include <string>

namespace kestrun::crypto_test {

inline std::string fromHex(const std::string& hex) {
    std::string out;
    // The i + 1 bound drops a trailing odd digit, so "abc" yields the single byte 0xab.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

inline std::string toHex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

}  // namespace kestrun::crypto_test
