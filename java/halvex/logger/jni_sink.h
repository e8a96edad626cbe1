#pragma once

// The sink of "jni_logger": each record becomes "<file>:<line>] <text>" and goes to the
// "HalvexLogger" method of its level on the pool thread that delivers it (attached to the virtual
// machine as a daemon on its first record, detached when it ends). A Java exception raised by the
// logger is cleared and counted, never logged (that would come back here).

#include <spdlog/details/console_globals.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/sink.h>

#include <atomic>
#include <cstdint>
#include <memory>

class jni_sink : public spdlog::sinks::sink {
  public:
    jni_sink();
    ~jni_sink() override = default;

    void log(const spdlog::details::log_msg& msg) override;
    void flush() override {}
    void set_pattern(const std::string& pattern) override;
    void set_formatter(std::unique_ptr<spdlog::formatter> sink_formatter) override;

    // Java exceptions raised by the logger and cleared by the sink, over the process.
    static uint64_t clearedExceptions() { return cleared.load(); }

    // The virtual machine is shutting down (its shutdown hooks run): records made from now on go
    // to standard error, and records already inside the Java logger are waited for (a second or
    // two at most). A thread that entered Java after the machine stopped would block there for
    // good, and the exit would then wait forever for the logging thread.
    static void vmExiting();

  private:
    spdlog::details::console_mutex::mutex_t& mutex_;
    std::unique_ptr<spdlog::formatter> formatter_;
    static std::atomic<uint64_t> cleared;
    static std::atomic<bool> exiting;
    static std::atomic<int> inJava;  // records between their check of `exiting` and their return
};
