#pragma once

// A window on bytes that somebody else owns: the ciphers consume an input window from position
// to limit and fill an output window from its position on.

#include <cstdint>

struct CryptoBuffer {
    uint8_t* data = nullptr;
    int64_t position = 0;
    int64_t limit = 0;

    int64_t remaining() const { return limit - position; }
};
