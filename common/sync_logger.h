#pragma once

// The safe log: a small logger that writes each line synchronously, without a background thread
// and without spdlog. It works before, beside and without the main log.

#include <cstdint>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "common/string_ptr.h"

// One output stream of the safe log; it owns its stream.
class LogBackend : public std::enable_shared_from_this<LogBackend> {
  public:
    LogBackend() = default;
    LogBackend(std::shared_ptr<std::ostream> stream, int32_t level, bool flushEachLine);
    LogBackend(const LogBackend&) = delete;
    LogBackend& operator=(const LogBackend&) = delete;
    virtual void flush();
    virtual ~LogBackend();

    std::ostream* stream = nullptr;
    std::shared_ptr<std::ostream> streamOwner;
    int32_t level = 0;
    bool flushEachLine = true;
};

// A back end over a file. The file is opened without following a symbolic link, with mode 0644,
// and refused (a failed stream) when it is not a regular file owned by the effective user.
class FileLogBackend : public LogBackend {
  public:
    FileLogBackend(const StringPtr& path, bool append, int32_t level, bool flushEachLine);
    void flush() override;
    ~FileLogBackend() override;

    // True when the file is open and usable.
    bool isOpen() const;

    StringPtr path;
    std::shared_ptr<std::ostream> file;
};

class SyncLoggerImpl {
  public:
    bool flushAlways = false;
    bool toBackends = false;
    int32_t minLevel = 0;
    std::vector<std::shared_ptr<LogBackend>> backends;
    std::mutex mutex;
};

class SyncLogger {
  public:
    static SyncLogger* getInstance();
    // Opens the safe log once per process; later calls do nothing. With file output, lines go to
    // "/tmp/q9safelog_" + euid + "_" + programName + "_info.log" (truncated).
    static void initWith(const char* file, int line, const StringPtr& programName, bool fileOutput);
    static void initWithIOStream(std::ostream* info, std::ostream* warn, bool flush);
    static void initWithFilePath(const StringPtr& path, int32_t level, bool flush);
    static void shutDown();
    // The safe-log path of a program.
    static std::string safeLogPath(const std::string& programName);

    void log(const char* file, int line, int32_t severity, const char* text);
    void log(const char* file, int line, int32_t severity, const std::string& text) {
        log(file, line, severity, text.c_str());
    }
    std::shared_ptr<LogBackend> addOutputStream(std::ostream* stream, int32_t level, bool flush);
    std::shared_ptr<LogBackend> addLogFileOutputStream(const StringPtr& path, bool append,
                                                       int32_t level, bool flush);
    void init(const StringPtr& path, int32_t level, bool flush);
    void flushAllStreams();
    void stop();
    void setImpl(std::shared_ptr<SyncLoggerImpl> impl);

    // Builds one line: "E3/05 09:07:02  opts.cpp:39 x\n". Secrets in URLs are masked.
    static std::string formatLine(const char* file, int line, int32_t severity, const char* text,
                                  time_t when);

  private:
    SyncLogger();

    static SyncLogger* _instance;
    bool inited = false;
    std::shared_ptr<SyncLoggerImpl> impl;
};
