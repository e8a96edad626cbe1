#pragma once

// The retry rule of the internal RPCs to the namespace and storage services: a failed attempt is
// tried again when its error code is non-zero and either at most 3999 (system error numbers,
// negative codes and the RPC layer's own codes such as time-outs and refused connections) or in
// 27000..27099 (service-level errors worth another attempt). Every other code is final.

#include <cstdint>

#include "rpc/retry_policy.h"

class KestrunRetryPolicy : public rpc::RetryPolicy {
  public:
    ~KestrunRetryPolicy() override = default;

    // Reads only the controller's error code.
    bool DoRetry(const rpc::Controller* cntl) const override;

    // The rule itself, for retry loops that hold only a code.
    static bool isRetriableCode(int32_t code);
};
