#pragma once

// Helpers of the cache-management call tests: a runner that builds a call over the library root,
// executes it and waits for its one outcome, and a capture of the process log.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>

#include <spdlog/sinks/base_sink.h>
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

// A log sink that keeps the formatted records; read while other threads may log.
class KeptLogSink : public spdlog::sinks::base_sink<std::mutex> {
  public:
    std::string text() {
        std::lock_guard<std::mutex> lock(mutex_);
        return kept;
    }

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t formatted;
        formatter_->format(msg, formatted);
        kept.append(formatted.data(), formatted.size());
    }
    void flush_() override {}

  private:
    std::string kept;
};

// The records written to the process log from its construction on. The kept sink is added to
// the default logger once per process (call `install` before threads that log are started, as
// the logger's sink list is not guarded) and stays; each capture reads what came after its start.
class LogCapture {
  public:
    LogCapture() : start(install()->text().size()) {}

    static std::shared_ptr<KeptLogSink> install() {
        static const std::shared_ptr<KeptLogSink> sink = [] {
            auto kept = std::make_shared<KeptLogSink>();
            auto logger = spdlog::default_logger();
            logger->sinks().push_back(kept);
            if (logger->level() > spdlog::level::info) logger->set_level(spdlog::level::info);
            return kept;
        }();
        return sink;
    }

    std::string text() { return install()->text().substr(start); }
    bool has(const std::string& fragment) { return text().find(fragment) != std::string::npos; }

  private:
    size_t start;
};

}  // namespace kestrun::testing
