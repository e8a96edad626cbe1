#pragma once

// The logging back ends: they turn a program's logging settings into spdlog's default logger at
// start-up and hand the previous one back at the end. The process keeps its one back end in
// KestrunLogging::_instance.

#include <cstdint>
#include <memory>
#include <string>

#include "common/string_ptr.h"

namespace spdlog {
class logger;
}  // namespace spdlog
class KestrunLogCleaner;

struct KestrunLoggingConf {
    StringPtr logDir = std::make_shared<std::string>("/tmp/kestrun-log");
    StringPtr programName = std::make_shared<std::string>("kestrun");
    int32_t logLevel = 2;     // 1 or less: warnings and above (file back end)
    int32_t logVerbose = 0;   // above 0: becomes FLAGS_v and lowers the level to debug
    bool logSync = false;     // synchronous logger flushed after every line
    bool asyncLogger = true;  // carried, not read by the back ends
    bool failureHandlerEnabled = false;
    bool logCleanerEnabled = false;  // file back end only
};

class KestrunLogging {
  public:
    static KestrunLogging* _instance;

    virtual ~KestrunLogging();
    // Sets the logger up once. False when the set-up failed: the caller ends the program.
    virtual bool logInit(const KestrunLoggingConf& conf) = 0;
    virtual bool isLogInited() = 0;
    virtual void logShutdown() = 0;
    virtual StringPtr& getCoreFileName() = 0;
    virtual StringPtr getLogName() = 0;

    // Installs the crash handler for SIGABRT, SIGFPE, SIGILL and SIGSEGV.
    void installSignalHandler();

    // Writes a crash report for sig (to standard error and the report file) and re-raises it
    // with its default action. Async-signal-safe.
    static void handler(int sig);
    static void InvokeDefaultSignalHandler(int sig);

    // Where crash reports go: the report path of the back end, and the log directory that holds
    // "minicore_" + pid when no back end has a report path (the working directory when that file
    // cannot be opened there). Paths that do not fit are dropped.
    static void setCrashReportPaths(const std::string& coreFile, const std::string& logDir);

    // Texts of the program's version records.
    static std::string versionText();
    static std::string revisionText();
};

class KestrunFileLogging : public KestrunLogging {
  public:
    static constexpr size_t kSyncFileSize = 201326592;   // 192 MiB
    static constexpr size_t kAsyncFileSize = 536870912;  // 512 MiB
    static constexpr size_t kRotatedFiles = 3;
    static constexpr size_t kAsyncQueue = 10000;

    KestrunFileLogging();
    ~KestrunFileLogging() override;

    bool logInit(const KestrunLoggingConf& conf) override;
    bool isLogInited() override { return logInited; }
    void logShutdown() override;
    StringPtr& getCoreFileName() override { return coreFileName; }
    StringPtr getLogName() override { return logFileName; }
    // The directory of the log files; null before logInit.
    const StringPtr& getLogDir() const { return logDir; }

    bool doLogInit(const KestrunLoggingConf& conf);
    bool doLogInitInternal(const KestrunLoggingConf& conf);

  private:
    StringPtr logFileName;
    StringPtr coreFileName;
    bool logInited = false;
    bool logInitOk = false;
    StringPtr logDir;
    std::shared_ptr<spdlog::logger> previousLogger;
    std::shared_ptr<spdlog::logger> fileLogger;
    KestrunLogCleaner* logCleaner = nullptr;
};

class KestrunStderrLogging : public KestrunLogging {
  public:
    static constexpr size_t kAsyncQueue = 8192;

    KestrunStderrLogging();
    ~KestrunStderrLogging() override;

    bool logInit(const KestrunLoggingConf& conf) override;
    bool isLogInited() override { return logInited; }
    void logShutdown() override;
    StringPtr& getCoreFileName() override { return coreFileName; }
    StringPtr getLogName() override { return nullptr; }

    bool doLogInit(const KestrunLoggingConf& conf);

  private:
    StringPtr coreFileName;
    bool logInited = false;
    bool logInitOk = false;
    std::shared_ptr<spdlog::logger> consoleLogger;
};
