/*
 * Hands the controller's error code to the static rule: -1 and 27050 retry, while 0 and 4000 do
 * not.
 */
#include "common/kestrun_retry_policy.h"

#include "rpc/controller.h"

bool KestrunRetryPolicy::DoRetry(const rpc::Controller* cntl) const {
    return isRetriableCode(cntl->ErrorCode());
}

bool KestrunRetryPolicy::isRetriableCode(int32_t code) {
    return code != 0 && (code <= 3999 || (code >= 27000 && code <= 27099));
}
