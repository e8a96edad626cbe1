/*
 * Implements the default retry strategy and the per-call timeline. ShouldRetry first stops once
 * the count passes the limit or there are no errors. A status below 200 is then decided by
 * idempotence alone; otherwise every error must be retriable. GetPauseDelay doubles the configured
 * interval per finished attempt, capped at kMaxPauseInMs. Profiling appends a wall-clock
 * microsecond stamp per named state, and the total is the last stamp minus the first.
 */
#include "lodo/coreimpl/lodo_client_config.h"

#include <sys/time.h>

#include <set>

namespace torrimo::cellvane {

bool KestrunRetryStrategy::IsIdempotent(const std::string& action) {
    // Actions absent here, such as CreateTable, DeleteTable or the transaction calls, count as
    // non-idempotent. Only the unconditional codes below retry them. The names must match the kAPI
    // strings exactly.
    static const std::set<std::string> kIdempotent = {"ListTable",   "DescribeTable", "GetRow",
                                                      "BatchGetRow", "GetRange",      "PutRow",
                                                      "UpdateRow",   "BatchWriteRow", "DeleteRow"};
    return kIdempotent.count(action) != 0;
}

bool KestrunRetryStrategy::IsErrorRetriable(const Error& error, int32_t httpStatus,
                                            bool idempotent) const {
    const std::string& code = error.GetCode();
    if (code == "LODORowOperationConflict" || code == "LODONotEnoughCapacityUnit" ||
        code == "LODOTableNotReady" || code == "LODOPartitionUnavailable" ||
        code == "LODOServerBusy") {
        return true;
    }
    // Only this exact message makes the quota code retriable; any other quota message is final.
    if (code == "LODOQuotaExhausted" && error.GetMessage() == "Too frequent table operations.") {
        return true;
    }
    if (idempotent) {
        if (code == "LODOTimeout" || code == "LODOInternalServerError" ||
            code == "LODOServerUnavailable") {
            return true;
        }
        // For idempotent actions any 5xx status retries, whatever the error code.
        if (httpStatus >= 500 && httpStatus <= 599) return true;
    }
    return false;
}

bool KestrunRetryStrategy::ShouldRetry(const std::string& action, const std::vector<Error>& errors,
                                       int32_t httpStatus, int32_t retryCount) const {
    // With mMaxRetryTimes 3, counts 1 to 3 allow a retry and 4 stops, so at most 4 attempts. An
    // empty error list never retries.
    if (retryCount > mMaxRetryTimes || errors.empty()) return false;
    const bool idempotent = IsIdempotent(action);
    // Below 200 no reply arrived, so the error codes are not consulted.
    if (IsClientError(httpStatus)) return idempotent;
    for (const Error& e : errors) {
        // One non-retriable error in a batch reply stops the retry for the whole call.
        if (!IsErrorRetriable(e, httpStatus, idempotent)) return false;
    }
    return true;
}

int64_t KestrunRetryStrategy::GetPauseDelay(const std::string&, const std::vector<Error>&, int32_t,
                                            int32_t retryCount) const {
    if (mRetryIntervalInMs <= 0) return 0;
    // Counts 1, 2, 3 give exponents 0, 1, 2. Counts above 31 are held at 30.
    const int32_t exponent = retryCount < 1 ? 0 : (retryCount > 31 ? 30 : retryCount - 1);
    // Widened before the shift so a large exponent cannot overflow 32 bits. With 500 ms the pauses
    // are 500, 1000, 2000 ms; count 8 gives 500<<7 = 64000 ms, which is cut to 60000 ms.
    const int64_t pause = static_cast<int64_t>(mRetryIntervalInMs) << exponent;
    return pause > kMaxPauseInMs ? kMaxPauseInMs : pause;
}

void Profiling::KeepTimeWithState(const std::string& state) {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    // Seconds are widened before scaling to microseconds so the product fits.
    mRecords.push_back({state, static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec});
}

int64_t Profiling::GetTotalTime() const {
    if (mRecords.empty()) return 0;
    // With only the START record from the constructor, the total is 0.
    return mRecords.back().timestampUs - mRecords.front().timestampUs;
}

std::string Profiling::GetProfilingInfo() const {
    std::string out;
    for (const auto& r : mRecords) {
        // Produces, for example, "START: 1000 SEND: 1500 TotalTime: 500".
        out += r.state + ": " + std::to_string(r.timestampUs) + " ";
    }
    out += "TotalTime: " + std::to_string(GetTotalTime());
    return out;
}

}  // namespace torrimo::cellvane
