#pragma once

// A retry policy that never lets the RPC layer try a call again: the S3 SDK keeps its own
// attempts and waits. Stateless; one instance may serve every channel.

#include "rpc/retry_policy.h"

class S3BrpcRetryPolicy : public rpc::RetryPolicy {
  public:
    bool DoRetry(const rpc::Controller* /*cntl*/) const override { return false; }
};
