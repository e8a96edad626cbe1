// Monotonic time in microseconds, the clock of call deadlines.
#pragma once

#include <chrono>
#include <cstdint>

namespace rpc {

inline int64_t MonotonicMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace rpc
