#pragma once

// The result record of the JNI utilities and of dynamic loading: a code (0 is success) and a
// bounded, always NUL-terminated message.

#include <cstdint>
#include <cstring>
#include <string_view>

namespace kestrun {

struct KestrunStatus {
    static constexpr size_t kMessageSize = 200;

    int32_t code = 0;
    char message[kMessageSize] = {};

    static KestrunStatus ok() { return {}; }
    // A longer text keeps its first kMessageSize - 1 bytes.
    static KestrunStatus error(int32_t code, std::string_view text) {
        KestrunStatus status;
        status.code = code;
        size_t n = text.size() < kMessageSize - 1 ? text.size() : kMessageSize - 1;
        std::memcpy(status.message, text.data(), n);
        status.message[n] = '\0';
        return status;
    }
    bool isOk() const { return code == 0; }
};

}  // namespace kestrun
