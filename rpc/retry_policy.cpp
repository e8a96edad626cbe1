/*
 * Supplies the default retry policy, a single function-local static instance that retries only
 * when the error code is ECONNREFUSED, ECONNRESET, EPIPE, kEFailedSocket, kEClosed or kELogOff.
 */
#include "rpc/retry_policy.h"

#include <cerrno>

#include "rpc/controller.h"
#include "rpc/error_code.h"

namespace rpc {
namespace {

class ConnectionRetryPolicy : public RetryPolicy {
  public:
    bool DoRetry(const Controller* cntl) const override {
        switch (cntl->ErrorCode()) {
            case ECONNREFUSED:
            case ECONNRESET:
            case EPIPE:
            case kEFailedSocket:
            case kEClosed:
            case kELogOff:
                return true;
            default:
                return false;
        }
    }
};

}  // namespace

const RetryPolicy* DefaultRetryPolicy() {
    static const ConnectionRetryPolicy policy;
    return &policy;
}

}  // namespace rpc
