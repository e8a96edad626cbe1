// Logging of our own client layers (rpc/, hdfs/). Each layer writes through one process-wide sink
// of its own: stderr, tagged with the layer's name, until the process installs a function with
// SetLogFunction (and, for verbose records, a verbosity source with SetVerbosityFunction). Header
// only, so a layer that uses it links nothing more.
#pragma once

#include <atomic>
#include <cstdio>
#include <sstream>
#include <string>
#include <string_view>

namespace layer_log {

enum class LogSeverity { kInfo = 0, kWarning = 1, kError = 2, kFatal = 3 };

// Receives one finished record. `file` and `line` name the statement that made it.
using LogFunction = void (*)(LogSeverity severity, const char* file, int line,
                             std::string_view message);
// Returns the current verbosity level; verbose records of level n are made when it is >= n.
using VerbosityFunction = int (*)();

// One layer's sink. Safe to set and use from any thread.
class LayerSink {
  public:
    explicit constexpr LayerSink(const char* tag) : tag_(tag) {}

    // nullptr restores stderr.
    void setLogFunction(LogFunction fn) { log_.store(fn, std::memory_order_release); }
    void setVerbosityFunction(VerbosityFunction fn) {
        verbosity_.store(fn, std::memory_order_release);
    }
    int currentVerbosity() const {
        VerbosityFunction fn = verbosity_.load(std::memory_order_acquire);
        return fn ? fn() : 0;
    }

    void emit(LogSeverity severity, const char* file, int line, std::string_view message) const {
        if (LogFunction fn = log_.load(std::memory_order_acquire)) {
            fn(severity, file, line, message);
            return;
        }
        static constexpr const char* kNames[] = {"I", "W", "E", "F"};
        const auto index = static_cast<unsigned>(severity);
        std::string text;
        text.reserve(message.size() + 64);
        text += index < 4 ? kNames[index] : "?";
        text += ' ';
        text += tag_;
        text += ' ';
        text += file ? file : "?";
        text += ':';
        text += std::to_string(line);
        text += "] ";
        text += message;
        text += '\n';
        std::fwrite(text.data(), 1, text.size(), stderr);
    }

  private:
    const char* tag_;
    std::atomic<LogFunction> log_{nullptr};
    std::atomic<VerbosityFunction> verbosity_{nullptr};
};

class LogRecord {
  public:
    LogRecord(const LayerSink& sink, LogSeverity severity, const char* file, int line)
        : sink_(sink), severity_(severity), file_(file), line_(line) {}
    ~LogRecord() { sink_.emit(severity_, file_, line_, stream_.str()); }
    LogRecord(const LogRecord&) = delete;
    LogRecord& operator=(const LogRecord&) = delete;
    std::ostream& stream() { return stream_; }

  private:
    const LayerSink& sink_;
    LogSeverity severity_;
    const char* file_;
    int line_;
    std::ostringstream stream_;
};

// Swallows the stream expression so the macros below can be used as a statement.
struct LogVoidify {
    void operator&(std::ostream&) {}
};

}  // namespace layer_log

#define LAYER_LOG_SEVERITY_INFO ::layer_log::LogSeverity::kInfo
#define LAYER_LOG_SEVERITY_WARNING ::layer_log::LogSeverity::kWarning
#define LAYER_LOG_SEVERITY_ERROR ::layer_log::LogSeverity::kError
#define LAYER_LOG_SEVERITY_FATAL ::layer_log::LogSeverity::kFatal

// LAYER_LOG(sink, WARNING) << ...; LAYER_VLOG(sink, 2) << ... (made only at verbosity 2 and up).
#define LAYER_LOG(sink, sev) \
    ::layer_log::LogRecord((sink), LAYER_LOG_SEVERITY_##sev, __FILE__, __LINE__).stream()
#define LAYER_VLOG(sink, n) \
    ((sink).currentVerbosity() < (n)) ? (void)0 : ::layer_log::LogVoidify() & LAYER_LOG(sink, INFO)
