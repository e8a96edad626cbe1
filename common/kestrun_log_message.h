#pragma once

// The log record of the whole system. A log statement is one expression:
//
//     KLOG(INFO) << "opened " << path;
//     KVLOG(99) << "rpc call " << id;   // built only when FLAGS_v >= 99
//
// The record collects its text in a per-thread buffer and hands it, with the base name of the
// source file and the line, to spdlog's default logger when the statement ends. A fatal record is
// written at the critical level and the process goes on.

#include <gflags/gflags_declare.h>

#include <cstdint>
#include <ostream>
#include <streambuf>

// The verbosity level; glog defines the flag, this header only declares it.
DECLARE_int32(v);

// Severities of a record.
inline constexpr int32_t KLOG_SEVERITY_INFO = 0;
inline constexpr int32_t KLOG_SEVERITY_WARNING = 1;
inline constexpr int32_t KLOG_SEVERITY_ERROR = 2;
inline constexpr int32_t KLOG_SEVERITY_FATAL = 3;

// Stream buffer over a fixed character array. It writes into the first size - 2 bytes and drops
// whatever does not fit, so a stream over it never enters an error state because of length.
class LogStreamBuf : public std::streambuf {
  public:
    LogStreamBuf(char* buf, int len);

    // Puts the write position back at the start of the buffer.
    void reset();
    char* pbase() const { return std::streambuf::pbase(); }
    char* pptr() const { return std::streambuf::pptr(); }

  protected:
    int_type overflow(int_type ch) override { return ch; }

  private:
    char* start_;
    int len_;
};

// Output stream with its own inline 8000-byte buffer; one per thread.
class LogStream : public std::ostream {
  public:
    static constexpr int kBufferSize = 8000;

    LogStream();
    LogStream(const LogStream&) = delete;
    LogStream& operator=(const LogStream&) = delete;

    // Clears the error state and formatting flags and puts the write position at the start.
    void reset();
    // Terminates the text at the write position and returns it with its length (up to the first
    // NUL byte of the text).
    const char* text(size_t* len);

  private:
    char buf_[kBufferSize];
    LogStreamBuf streambuf_;
};

class KestrunLogMessage {
  public:
    KestrunLogMessage(const char* file, int32_t line, int32_t severity)
        : file_(file), line_(line), severity_(severity) {}
    KestrunLogMessage(const KestrunLogMessage&) = delete;
    KestrunLogMessage& operator=(const KestrunLogMessage&) = delete;
    ~KestrunLogMessage();

    // The calling thread's stream, reset for a new line.
    std::ostream& stream();
    // The calling thread's stream as it is.
    std::ostream& logStream();

  private:
    const char* file_;
    int32_t line_;
    int32_t severity_;
};

// Turns a stream expression into void so that KVLOG can be a conditional expression.
struct KestrunLogVoidify {
    void operator&(std::ostream&) {}
};

// Shuts the spdlog registry down once (flusher, loggers, default logger, thread pool) and then
// sets the process-wide shut-down flag. Later calls do nothing. It also runs by itself when the
// registry would be destroyed at process exit.
void kestrunSpdlogShutdown();

namespace spdlog {
// True once the registry has been shut down through kestrunSpdlogShutdown or at process exit.
bool is_shutdown();
}  // namespace spdlog

#define KLOG(severity) KestrunLogMessage(__FILE__, __LINE__, KLOG_SEVERITY_##severity).stream()

#define KVLOG(n) !(FLAGS_v >= (n)) ? (void)0 : KestrunLogVoidify() & KLOG(INFO)
