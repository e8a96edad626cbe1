/*
 * Checks that the retry policy decides from the controller's error code alone and leaves that code
 * unchanged. It also checks that the backoff sleep is a doubling base scaled by a random factor,
 * with the exponent capped.
 */
#include "common/kestrun_retry_policy.h"

#include <gtest/gtest.h>

#include "common/rpc_call_base.h"
#include "rpc/controller.h"

namespace {

TEST(KestrunRetryPolicy, RetriesByErrorCode) {
    KestrunRetryPolicy policy;
    // These codes must not be retried: 0 (no failure set), and codes at and above 4000 outside
    // 27000–27099, up to the largest int.
    for (int code : {0, 4000, 23000, 23001, 23002, 25002, 26999, 27100, 2147483647}) {
        rpc::Controller cntl;
        if (code) cntl.SetFailed(code, "x");
        EXPECT_FALSE(policy.DoRetry(&cntl)) << code;
    }
    // These codes must be retried: negative codes, including the smallest int, codes from 1 to
    // 3999, and codes in 27000–27099.
    for (int code : {-1, -2147483647 - 1, 1, 111, 1008, 3999, 27000, 27050, 27099}) {
        rpc::Controller cntl;
        cntl.SetFailed(code, "x");
        EXPECT_TRUE(policy.DoRetry(&cntl)) << code;
        EXPECT_EQ(cntl.ErrorCode(), code);  // untouched
    }
}

TEST(RpcCallBase, SleepTimeBoundsAndCap) {
    for (int n = 0; n <= 20; ++n) {
        // The random argument sets the factor. With 0 the sleep is 500 << n, and with the largest
        // int it is 1500 << n, so at n = 3 the range is 4000 to 12000.
        EXPECT_EQ(RpcCallBase::calculateSleepTime(n, 0), 500ull << n) << n;
        EXPECT_EQ(RpcCallBase::calculateSleepTime(n, 2147483647), 1500ull << n) << n;
        uint64_t v = RpcCallBase::calculateSleepTime(n);
        EXPECT_GE(v, 500ull << n);
        EXPECT_LE(v, 1500ull << n);
    }
    EXPECT_EQ(RpcCallBase::calculateSleepTime(3, 1073741824), 8000u);  // factor ~1.0
    // The exponent is capped: large attempt numbers neither overflow nor wrap to small delays.
    uint64_t top = RpcCallBase::calculateSleepTime(RpcCallBase::kMaxBackoffExponent, 2147483647);
    // The top value exceeds 1000 << 52, so the capped exponent reaches at least 52 without
    // wrapping.
    EXPECT_GT(top, 1000ull << 52);
    for (int n : {54, 64, 100, 1 << 30}) {
        EXPECT_EQ(RpcCallBase::calculateSleepTime(n, 2147483647), top) << n;
        EXPECT_EQ(RpcCallBase::calculateSleepTime(n, 0),
                  RpcCallBase::calculateSleepTime(RpcCallBase::kMaxBackoffExponent, 0));
    }
    // A negative attempt gives the attempt-0 result of 500.
    EXPECT_EQ(RpcCallBase::calculateSleepTime(-5, 0), 500u);
}

}  // namespace
