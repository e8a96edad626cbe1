// Logging of the RPC layer. The layer writes through one process-wide sink: stderr until the
// process installs a function with SetLogFunction (and, for verbose records, a verbosity source
// with SetVerbosityFunction).
#pragma once

#include <sstream>
#include <string_view>

namespace rpc {

enum class LogSeverity { kInfo = 0, kWarning = 1, kError = 2, kFatal = 3 };

// Receives one finished record. `file` and `line` name the statement that made it.
using LogFunction = void (*)(LogSeverity severity, const char* file, int line,
                             std::string_view message);
// Returns the current verbosity level; verbose records of level n are made when it is >= n.
using VerbosityFunction = int (*)();

// Installs the sink (nullptr restores stderr). Safe to call from any thread.
void SetLogFunction(LogFunction fn);
void SetVerbosityFunction(VerbosityFunction fn);
int CurrentVerbosity();
void EmitLog(LogSeverity severity, const char* file, int line, std::string_view message);

class LogRecord {
  public:
    LogRecord(LogSeverity severity, const char* file, int line)
        : severity_(severity), file_(file), line_(line) {}
    ~LogRecord() { EmitLog(severity_, file_, line_, stream_.str()); }
    LogRecord(const LogRecord&) = delete;
    LogRecord& operator=(const LogRecord&) = delete;
    std::ostream& stream() { return stream_; }

  private:
    LogSeverity severity_;
    const char* file_;
    int line_;
    std::ostringstream stream_;
};

// Swallows the stream expression so the macros below can be used as a statement.
struct LogVoidify {
    void operator&(std::ostream&) {}
};

}  // namespace rpc

#define RPC_LOG_SEVERITY_INFO ::rpc::LogSeverity::kInfo
#define RPC_LOG_SEVERITY_WARNING ::rpc::LogSeverity::kWarning
#define RPC_LOG_SEVERITY_ERROR ::rpc::LogSeverity::kError
#define RPC_LOG_SEVERITY_FATAL ::rpc::LogSeverity::kFatal

#define RPC_LOG(sev) ::rpc::LogRecord(RPC_LOG_SEVERITY_##sev, __FILE__, __LINE__).stream()
#define RPC_VLOG(n)                   \
    (::rpc::CurrentVerbosity() < (n)) \
        ? (void)0                     \
        : ::rpc::LogVoidify() &       \
              ::rpc::LogRecord(::rpc::LogSeverity::kInfo, __FILE__, __LINE__).stream()
