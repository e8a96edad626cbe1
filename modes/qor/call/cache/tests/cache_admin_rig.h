#pragma once

// Helpers of the cache-management call tests: a runner that builds a call over the library root,
// executes it and waits for its one outcome, and a capture of the process log.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "modes/qor/call/cache/cache_admin_calls.h"
#include "modes/qor/call/cache/tests/cache_call_rig.h"

namespace kestrun::testing {

// Builds `Call` over the rig's library root and `request`, runs it and waits for its outcome.
// Every call ends exactly once: the request must have received one outcome.
template <typename Call>
std::shared_ptr<Call> runAdmin(CallRig& rig, const std::shared_ptr<RecordingRequest>& request) {
    auto call = std::make_shared<Call>(rig.root, request);
    call->execute();
    EXPECT_FALSE(call->_waiter.wait_for(30)) << "the call did not finish";
    EXPECT_EQ(request->outcomes.load(), 1) << "the call did not end exactly once";
    return call;
}

// The records written to the process log while it lives.
class LogCapture {
  public:
    LogCapture() : sink(std::make_shared<spdlog::sinks::ostream_sink_mt>(out)) {
        auto logger = spdlog::default_logger();
        level = logger->level();
        logger->set_level(spdlog::level::info);
        logger->sinks().push_back(sink);
    }
    ~LogCapture() {
        auto logger = spdlog::default_logger();
        auto& sinks = logger->sinks();
        for (auto it = sinks.begin(); it != sinks.end(); ++it) {
            if (*it == sink) {
                sinks.erase(it);
                break;
            }
        }
        logger->set_level(level);
    }
    std::string text() {
        sink->flush();
        return out.str();
    }
    bool has(const std::string& fragment) { return text().find(fragment) != std::string::npos; }

  private:
    std::ostringstream out;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink;
    spdlog::level::level_enum level;
};

}  // namespace kestrun::testing
