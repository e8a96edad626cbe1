#pragma once

// A call that may be ended from two sides: by its RPC (reply or error) and by a shutdown that
// does not wait for the RPC (the timer service ends a pending connect or heartbeat with 24007
// "process shutdown"). Only the first completion is stored and wakes the waiter; a later one is
// dropped, so the request is never written twice and a reader that woke sees a stable result.

#include <atomic>

#include "client/client_call_base.h"

// Code and text of a call ended by shutdown.
inline constexpr int32_t kProcessShutdown = 24007;
inline constexpr const char* kProcessShutdownText = "process shutdown";

class OnceCompletedCall : public ClientCallBase {
  public:
    using ClientCallBase::ClientCallBase;
    using ClientCallBase::processError;

    void processReply(StringPtr reply) override {
        if (!completed.exchange(true)) {
            ClientCallBase::processReply(std::move(reply));
        }
    }
    void processError(int32_t code, StringPtr message) override {
        if (!completed.exchange(true)) {
            ClientCallBase::processError(code, std::move(message));
        }
    }
    bool isCompleted() const { return completed.load(); }

  private:
    std::atomic<bool> completed{false};
};
