// RetryPolicy: decides, after a failed attempt, whether a channel tries the call again (as long
// as the call's retry budget lasts).
#pragma once

namespace rpc {

class Controller;

class RetryPolicy {
  public:
    virtual ~RetryPolicy() = default;
    // True when the failed attempt described by `cntl` should be tried again.
    virtual bool DoRetry(const Controller* cntl) const = 0;
};

// The policy channels use when their options name none: retries failures to connect and
// connections that broke or were closed, never time-outs or server replies.
const RetryPolicy* DefaultRetryPolicy();

}  // namespace rpc
