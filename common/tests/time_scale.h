#pragma once

// Time-outs and delays of timing tests, stretched for slow builds: scripts/test.sh sets
// KESTRUN_TEST_TIME_SCALE in the sanitizer modes, where every call takes several times longer.
// Tests that race a time-out against a delay scale both, so the race keeps its meaning.

#include <chrono>
#include <cstdlib>

namespace kestrun::testing {

inline int timeScale() {
    const char* text = std::getenv("KESTRUN_TEST_TIME_SCALE");
    const int value = text ? std::atoi(text) : 1;
    return value < 1 ? 1 : (value > 50 ? 50 : value);
}

inline int scaledMs(int ms) { return ms * timeScale(); }

}  // namespace kestrun::testing
