// The default retry strategy's decisions and pauses, and the text of a call's timeline.
#include <gtest/gtest.h>

#include "lodo/coreimpl/lodo_client_config.h"

namespace torrimo::cellvane {
namespace {

// The strategy is built with 3 allowed retries and a 500 ms base pause, and count is the attempt
// number. CreateTable is retried only on busy. GetRow is retried on any 5xx. A negative status
// means no reply, and here only PutRow retries it. A batch retries only when every row error is
// retryable. The quota error retries only with its too-frequent message. A strategy with 0 retries
// never retries.
TEST(KestrunRetryStrategyTest, Decisions) {
    struct Case {
        const char* action;
        std::vector<Error> errors;
        int32_t status;
        int32_t count;
        bool retry;
    } cases[] = {
        {"CreateTable", {{"LODOServerBusy", ""}}, 503, 1, true},
        {"CreateTable", {{"LODOServerBusy", ""}}, 503, 3, true},
        {"CreateTable", {{"LODOServerBusy", ""}}, 503, 4, false},  // at most 3 retries
        {"CreateTable", {}, 503, 1, false},
        {"CreateTable", {{"LODOInternalServerError", ""}}, 500, 1, false},
        {"GetRow", {{"LODOInternalServerError", ""}}, 500, 1, true},
        {"GetRow", {{"", ""}}, 502, 1, true},  // any 5xx of an idempotent action
        {"GetRow", {{"LODOAuthFailed", ""}}, 403, 1, false},
        {"CreateTable", {{"", "refused"}}, -111, 1, false},  // no reply: idempotent only
        {"PutRow", {{"", "refused"}}, -111, 1, true},
        {"DeleteTable", {{"LODOQuotaExhausted", "Too frequent table operations."}}, 403, 1, true},
        {"DeleteTable", {{"LODOQuotaExhausted", "Other."}}, 403, 1, false},
        {"BatchWriteRow", {{"LODOServerBusy", ""}, {"LODOConditionCheckFail", ""}}, 200, 1, false},
        {"BatchWriteRow", {{"LODOServerBusy", ""}, {"LODOTableNotReady", ""}}, 200, 1, true},
        {"UpdateTable", {{"LODOTimeout", ""}}, 500, 1, false},
        {"UpdateRow", {{"LODOTimeout", ""}}, 500, 1, true},
    };
    KestrunRetryStrategy strategy(3, 500);
    for (const auto& c : cases) {
        EXPECT_EQ(c.retry, strategy.ShouldRetry(c.action, c.errors, c.status, c.count))
            << c.action << " " << c.status << " " << c.count;
    }
    EXPECT_FALSE(
        KestrunRetryStrategy(0, 500).ShouldRetry("GetRow", {{"LODOServerBusy", ""}}, 503, 1));
}

// The pause is the base doubled once per earlier attempt: 500, 1000, 2000, 4000. Attempt 8 would
// give 64000, so it is capped at 60000, as is 1 << 30. A zero base always gives 0.
TEST(KestrunRetryStrategyTest, PausesDoubleAndAreCapped) {
    KestrunRetryStrategy strategy(3, 500);
    std::vector<int64_t> pauses;
    for (int32_t n : {1, 2, 3, 4, 8, 40, 1 << 30})
        pauses.push_back(strategy.GetPauseDelay("", {}, 0, n));
    EXPECT_EQ((std::vector<int64_t>{500, 1000, 2000, 4000, 60000, 60000, 60000}), pauses);
    EXPECT_EQ(0, KestrunRetryStrategy(3, 0).GetPauseDelay("", {}, 0, 5));
}

// A new Profiling already holds a START record. Total time is the last timestamp minus the first,
// and the text lists each state with its timestamp, then TotalTime.
TEST(ProfilingTest, TimelineText) {
    Profiling p;
    p.KeepTimeWithState("PRE_PROCESS");
    const auto& r = p.GetRecords();
    ASSERT_EQ(2u, r.size());
    EXPECT_EQ("START", r[0].state);
    EXPECT_EQ(r[1].timestampUs - r[0].timestampUs, p.GetTotalTime());
    EXPECT_EQ("START: " + std::to_string(r[0].timestampUs) +
                  " PRE_PROCESS: " + std::to_string(r[1].timestampUs) +
                  " TotalTime: " + std::to_string(p.GetTotalTime()),
              p.GetProfilingInfo());
}

}  // namespace
}  // namespace torrimo::cellvane
