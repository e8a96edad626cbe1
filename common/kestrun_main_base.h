#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/string_ptr.h"

class KestrunLogging;
class KestrunOptions;

// Exit codes of a main object; the first non-zero code recorded wins.
enum KestrunExitCode : int {
    kExitOk = 0,
    kExitBadArguments = 5,
    kExitHelp = 6,
    kExitVersion = 7,
    kExitConfigFailed = 8,
    kExitValidateFailed = 9,
    kExitLoggingFailed = 10,
    kExitRunThrew = 11,
    kExitInitRefused = 12,
    kExitMainFailed = 13,
    kExitStopThrew = 14,
};

// The implementation of a main object: the start-up order (arguments, help or version,
// configuration, validation, the program's own initialisation, safe log, main log), the main
// body and stop, with every failure on that road turned into one exit code. Programs derive
// from it and override the hooks.
class KestrunMainBaseImpl {
  public:
    using CreateLoggingFunction = std::function<KestrunLogging*()>;

    explicit KestrunMainBaseImpl(std::shared_ptr<KestrunOptions> options);
    virtual ~KestrunMainBaseImpl();

    // Runs the program once: `runImpl` under `runMutex`. An exception is recorded as 11,
    // reported and rethrown; a later `run` then starts again.
    void run();
    // `doInit`, `doRun`, `stop`; records 12 when `doInit` refuses and 13 when `doRun` fails.
    virtual void runImpl();
    // The start-up sequence; true when the program may run.
    virtual bool doInit();
    virtual CreateLoggingFunction getCreateLoggingFunction() const;
    // `doStopImpl`, then shuts the process's logging back end down.
    virtual void stop();
    bool doRun();
    // Records `code` unless a code is recorded already or `code` is 0.
    void checkAndSetExitCode(int code, bool log);

    int getExitCode() const { return exitCode; }
    const std::shared_ptr<KestrunOptions>& getOptions() const { return options; }

    static KestrunLogging* createLoggingFunction();
    static KestrunLogging* createStdErrLoggingFunction();

  protected:
    // The program's initialisation after configuration and validation; false refuses to start.
    virtual bool doInitImpl() { return true; }
    // The main body; false is a failure.
    virtual bool doRunImpl() { return true; }
    virtual void doStopImpl() {}
    virtual void initSafeLog();
    virtual int doHandleSignalImpl(int /*signal*/) { return -1; }
    // True asks the logging set-up to install its crash handler.
    virtual bool failureHandlerEnabled() { return false; }

    std::shared_ptr<KestrunOptions> options;
    int32_t exitCode = 0;
    bool hasRun = false;
    std::mutex runMutex;
};

// A program's main object; every operation forwards to its implementation, which the subclass
// constructor creates.
class KestrunMainBase : public std::enable_shared_from_this<KestrunMainBase> {
  public:
    virtual ~KestrunMainBase();

    void run();
    void stop();
    int getExitCode() const;
    void setExitCode(int code, bool log);
    std::shared_ptr<KestrunOptions> getOptions() const;
    StringPtr getProgram() const;

  protected:
    KestrunMainBase() = default;
    explicit KestrunMainBase(std::shared_ptr<KestrunMainBaseImpl> impl) : impl(std::move(impl)) {}

    std::shared_ptr<KestrunMainBaseImpl> impl;
};
