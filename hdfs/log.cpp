/*
 * Keeps a process-wide log callback and a verbosity callback in atomics. Each message goes to the
 * callback or, when none is set, is formatted as one stderr line. Setting either callback to
 * nullptr restores the default.
 */
#include "hdfs/log.h"

#include <atomic>
#include <cstdio>
#include <string>

namespace Hdfs {
namespace {

std::atomic<LogFunction> g_log_function{nullptr};
std::atomic<VerbosityFunction> g_verbosity_function{nullptr};

const char* SeverityName(LogSeverity s) {
    switch (s) {
        case LogSeverity::kInfo:
            return "I";
        case LogSeverity::kWarning:
            return "W";
        case LogSeverity::kError:
            return "E";
        case LogSeverity::kFatal:
            return "F";
    }
    return "?";
}

}  // namespace

// These release stores pair with the acquire loads below, so a thread that sees the new pointer
// also sees everything written before it was set.
void SetLogFunction(LogFunction fn) { g_log_function.store(fn, std::memory_order_release); }

void SetVerbosityFunction(VerbosityFunction fn) {
    g_verbosity_function.store(fn, std::memory_order_release);
}

int CurrentVerbosity() {
    VerbosityFunction fn = g_verbosity_function.load(std::memory_order_acquire);
    // Without a verbosity function, the verbosity is 0.
    return fn ? fn() : 0;
}

void EmitLog(LogSeverity severity, const char* file, int line, std::string_view message) {
    LogFunction fn = g_log_function.load(std::memory_order_acquire);
    if (fn) {
        fn(severity, file, line, message);
        return;
    }
    // The default line is: severity letter, " hdfs ", file:line, "] ", then the message, e.g. "W
    // hdfs x.cpp:12] text". It is built as one string and written with a single fwrite.
    std::string text;
    text.reserve(message.size() + 64);
    text += SeverityName(severity);
    text += " hdfs ";
    text += file ? file : "?";
    text += ':';
    text += std::to_string(line);
    text += "] ";
    text += message;
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace Hdfs
