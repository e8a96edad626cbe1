// Logging of the HDFS client layer. The layer writes through one process-wide sink: stderr until
// the process installs a function with SetLogFunction (and, for verbose records, a verbosity source
// with SetVerbosityFunction).
#pragma once

#include <sstream>
#include <string_view>

namespace Hdfs {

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

}  // namespace Hdfs

#define HDFS_LOG_SEVERITY_INFO ::Hdfs::LogSeverity::kInfo
#define HDFS_LOG_SEVERITY_WARNING ::Hdfs::LogSeverity::kWarning
#define HDFS_LOG_SEVERITY_ERROR ::Hdfs::LogSeverity::kError
#define HDFS_LOG_SEVERITY_FATAL ::Hdfs::LogSeverity::kFatal

#define HDFS_LOG(sev) ::Hdfs::LogRecord(HDFS_LOG_SEVERITY_##sev, __FILE__, __LINE__).stream()
#define HDFS_VLOG(n)                   \
    (::Hdfs::CurrentVerbosity() < (n)) \
        ? (void)0                      \
        : ::Hdfs::LogVoidify() &       \
              ::Hdfs::LogRecord(::Hdfs::LogSeverity::kInfo, __FILE__, __LINE__).stream()
