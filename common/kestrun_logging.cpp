/*
 * Sets up spdlog as the process's logger, either as a rotating file in a log directory or on
 * standard error, and records where crash reports go. logInit runs the set-up at most once and
 * keeps its result. The file back end saves the previous default logger so that a failed set-up or
 * logShutdown can restore it. Both back ends compute the crash report path from the log directory,
 * program name, start time and pid, and install the signal handler only when the configuration
 * asks for it.
 */
#include "common/kestrun_logging.h"

#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <iostream>

#include "common/build_info.h"
#include "common/file_util.h"
#include "common/kestrun_log_cleaner.h"
#include "common/kestrun_log_message.h"
#include "common/kestrun_time.h"
#include "common/log_file_sink.h"

// Starts null; KestrunMainBaseImpl::doInit creates the back end on first use, and stop deletes it
// and sets this back to null.
KestrunLogging* KestrunLogging::_instance = nullptr;

namespace {

// spdlog pattern for the file: short level letter, month and day, time with microseconds, thread
// id, source location, then the message.
constexpr const char* kFilePattern = "%L%m%d %H:%M:%S.%f %t %@] %v";
// The stderr pattern drops the level letter and the date.
constexpr const char* kStderrPattern = "%H:%M:%S.%f %t %@] %v";

// Local start time in year-month-day, dash, hour-minute-second form; it is shared by the log file
// name and the core path so both carry the same stamp.
std::string startTimeText() { return *KestrunTime::currentTime("%Y%m%d-%H%M%S"); }

// Example: dir "/tmp/kestrun-log", program "kestrun", pid 4242 gives
// "/tmp/kestrun-log/core-kestrun-" + t + "-4242.core".
std::string corePath(const std::string& dir, const std::string& program, const std::string& t,
                     pid_t pid) {
    return dir + "/core-" + program + "-" + t + "-" + std::to_string(pid) + ".core";
}

}  // namespace

KestrunLogging::~KestrunLogging() = default;

std::string KestrunLogging::versionText() { return kestrun::buildVersion(); }

std::string KestrunLogging::revisionText() { return kestrun::buildRevision(); }

KestrunFileLogging::KestrunFileLogging() = default;

KestrunFileLogging::~KestrunFileLogging() = default;

// A second call returns the first call's result without reading conf again, even when conf
// differs.
bool KestrunFileLogging::logInit(const KestrunLoggingConf& conf) {
    if (logInited) {
        return logInitOk;
    }
    logInitOk = doLogInit(conf);
    logInited = true;
    return logInitOk;
}

bool KestrunFileLogging::doLogInit(const KestrunLoggingConf& conf) {
    // Saved before any change so that a failure, or logShutdown, can put it back.
    previousLogger = spdlog::default_logger();
    bool ok = false;
    try {
        ok = doLogInitInternal(conf);
    } catch (const std::exception& e) {
        std::cerr << e.what() << std::endl;
        ok = false;
    }
    if (!ok) {
        // On failure the old default logger comes back and all spdlog logging is turned off.
        spdlog::set_default_logger(previousLogger);
        spdlog::set_level(spdlog::level::off);
    }
    return ok;
}

bool KestrunFileLogging::doLogInitInternal(const KestrunLoggingConf& conf) {
    // A null directory or program name in conf falls back to "/tmp/kestrun-log" or an empty name;
    // with an empty name the file is "-" + t + "-" + pid + ".LOG".
    logDir = conf.logDir ? conf.logDir : std::make_shared<std::string>("/tmp/kestrun-log");
    const std::string program = conf.programName ? *conf.programName : std::string();
    // Until the core path is known, crash reports can only go to the log directory.
    setCrashReportPaths("", *logDir);
    // Logs are readable by all but writable only by the owner.
    if (!FileUtil::mkdirIfNotExists(logDir->c_str(), 0755)) {
        std::cerr << "WARN: failed to create configured log path " << *logDir << std::endl;
        return false;
    }
    pid_t pid = getpid();
    std::string t = startTimeText();
    // Example: program "kestrun", pid 4242 gives "kestrun-" + t + "-4242.LOG".
    std::string fileName = program + "-" + t + "-" + std::to_string(pid) + ".LOG";
    logFileName = std::make_shared<std::string>(*logDir + "/" + fileName);
    if (!FileUtil::isFolderWritable(logDir->c_str())) {
        std::cerr << "WARN: log dir " << *logDir << " is not writable." << std::endl;
        return false;
    }
    std::string link = *logDir + "/" + program + ".LOG";
    // symlink fails when the link name already exists, so the old link is removed first; the
    // target is the bare file name, so the link resolves inside the log directory.
    unlink(link.c_str());
    if (symlink(fileName.c_str(), link.c_str()) != 0) {
        // The link is a convenience; logging goes on without it.
    }

    // One worker thread with a 10000-record queue; it is created in synchronous mode too.
    spdlog::init_thread_pool(kAsyncQueue, 1);
    fileLogger.reset();
    // Registering a second logger under "file_logger" would throw, so any earlier one is released
    // and dropped first.
    spdlog::drop("file_logger");
    if (conf.logSync) {
        auto sink = std::make_shared<LogFileSink>(*logFileName, kSyncFileSize, kRotatedFiles);
        fileLogger = std::make_shared<spdlog::logger>("file_logger", sink);
        spdlog::register_logger(fileLogger);
        // Every record at debug or above is flushed at once; files rotate at 192 MiB and keep 3
        // old files.
        fileLogger->flush_on(spdlog::level::debug);
    } else {
        auto sink = std::make_shared<LogFileSink>(*logFileName, kAsyncFileSize, kRotatedFiles);
        // With the block policy a writer waits when the queue is full instead of losing records.
        fileLogger = std::make_shared<spdlog::async_logger>(
            "file_logger", sink, spdlog::thread_pool(), spdlog::async_overflow_policy::block);
        spdlog::register_logger(fileLogger);
    }
    spdlog::set_default_logger(fileLogger);
    // set_pattern applies to every registered logger, not only the file logger.
    spdlog::set_pattern(kFilePattern, spdlog::pattern_time_type::local);
    // Example: logLevel 2 and logVerbose 0 give info; logLevel 1 gives warn; any logVerbose above
    // 0 then lowers the level to debug.
    fileLogger->set_level(conf.logLevel <= 1 ? spdlog::level::warn : spdlog::level::info);
    if (conf.logVerbose > 0) {
        FLAGS_v = conf.logVerbose;
        fileLogger->set_level(spdlog::level::debug);
    }
    // Replaces the empty report path that was set earlier, now that the time stamp and pid are
    // known.
    coreFileName = std::make_shared<std::string>(corePath(*logDir, program, t, pid));
    setCrashReportPaths(*coreFileName, *logDir);
    if (conf.failureHandlerEnabled) {
        installSignalHandler();
    }
    // The first records of the new log name the build, the pid and the flush mode.
    KLOG(INFO) << "Kestrun Version " << versionText();
    KLOG(INFO) << "Git Revision " << revisionText();
    KLOG(INFO) << "The pid=" << pid;
    KLOG(INFO) << (conf.logSync ? "Sync flush log is ON" : "Sync flush log is OFF");
    if (FLAGS_v > 0) {
        KLOG(INFO) << "VLOG is enabled.";
    }
    if (conf.logCleanerEnabled) {
        // The cleaner receives the directory, the program name and the current file's path.
        logCleaner = new KestrunLogCleaner(*logDir, program, *logFileName);
        logCleaner->start();
    }
    return true;
}

void KestrunFileLogging::logShutdown() {
    // Once spdlog is shut down the previous logger is not restored.
    if (previousLogger && !spdlog::is_shutdown()) {
        spdlog::set_default_logger(previousLogger);
        previousLogger.reset();
    }
    if (fileLogger) {
        try {
            // A failing flush is ignored so that the shutdown still releases the logger.
            fileLogger->flush();
        } catch (const spdlog::spdlog_ex&) {
            // Shut-down goes on.
        }
        fileLogger.reset();
    }
}

KestrunStderrLogging::KestrunStderrLogging() = default;

KestrunStderrLogging::~KestrunStderrLogging() = default;

bool KestrunStderrLogging::logInit(const KestrunLoggingConf& conf) {
    if (logInited) {
        return logInitOk;
    }
    // Exceptions are caught here around the whole set-up; nothing restores an earlier default
    // logger on failure.
    try {
        logInitOk = doLogInit(conf);
    } catch (const std::exception& e) {
        std::cerr << e.what() << std::endl;
        logInitOk = false;
    }
    logInited = true;
    return logInitOk;
}

bool KestrunStderrLogging::doLogInit(const KestrunLoggingConf& conf) {
    // stderr_logger_mt throws when "stderr_logger" is registered already, so the name is dropped
    // first.
    spdlog::drop("stderr_logger");
    if (conf.logSync) {
        consoleLogger = spdlog::stderr_logger_mt("stderr_logger");
        consoleLogger->flush_on(spdlog::level::debug);
    } else {
        // Reuses an existing spdlog thread pool; only when there is none is one created with an
        // 8192-record queue.
        if (!spdlog::thread_pool()) {
            spdlog::init_thread_pool(kAsyncQueue, 1);
        }
        consoleLogger = spdlog::stderr_logger_mt<spdlog::async_factory>("stderr_logger");
    }
    spdlog::set_pattern(kStderrPattern, spdlog::pattern_time_type::local);
    // conf.logLevel is not read here; the level changes only when verbose logging is asked for.
    if (conf.logVerbose > 0) {
        FLAGS_v = conf.logVerbose;
        consoleLogger->set_level(spdlog::level::debug);
    }
    // The directory is only used to build paths; it is not created here.
    std::string dir = conf.logDir ? *conf.logDir : std::string("/tmp/kestrun-log");
    std::string program = conf.programName ? *conf.programName : std::string();
    coreFileName = std::make_shared<std::string>(corePath(dir, program, startTimeText(), getpid()));
    setCrashReportPaths(*coreFileName, dir);
    if (conf.failureHandlerEnabled) {
        installSignalHandler();
    }
    // The console logger becomes the default only after all set-up steps have succeeded.
    spdlog::set_default_logger(consoleLogger);
    return true;
}

void KestrunStderrLogging::logShutdown() {
    // Makes the console logger the default once more and drops this object's own reference to it.
    if (consoleLogger && !spdlog::is_shutdown()) {
        spdlog::set_default_logger(consoleLogger);
        consoleLogger.reset();
    }
}
