#pragma once

// Base of the internal RPC calls. Here: the pause between attempts of a retried call.

#include <cstdint>

class RpcCallBase {
  public:
    // Exponent above which the delay would no longer fit: 1000 * 2^53 * 1.5 is still below 2^64.
    static constexpr int kMaxBackoffExponent = 53;

    // Milliseconds to sleep before the next attempt after n attempts: a factor drawn from rand()
    // between 0.5 and 1.5 times 1000 * 2^n. Attempt numbers above kMaxBackoffExponent count as
    // kMaxBackoffExponent and negative ones as 0, so the delay never overflows.
    static uint64_t calculateSleepTime(int n);
    // The same with the random draw given (0 .. 2147483647).
    static uint64_t calculateSleepTime(int n, int randomValue);
};
