/*
 * Computes randomised exponential backoff delays, in milliseconds, for retried RPC calls.
 */
#include "common/rpc_call_base.h"

#include <cstdlib>

uint64_t RpcCallBase::calculateSleepTime(int n) { return calculateSleepTime(n, std::rand()); }

uint64_t RpcCallBase::calculateSleepTime(int n, int randomValue) {
    if (n < 0) n = 0;
    if (n > kMaxBackoffExponent) n = kMaxBackoffExponent;
    // A draw of 0 gives a factor of 0.5 and 2147483647 gives 1.5; for n = 3 and a draw of
    // 1073741823 the factor is about 1.0, giving about 8000 ms.
    double factor = static_cast<double>(randomValue) / 2147483647.0 + 0.5;
    uint64_t base = static_cast<uint64_t>(1000) << n;
    return static_cast<uint64_t>(factor * static_cast<double>(base));
}
