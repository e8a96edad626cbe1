/*
 * Runs a program's start-up, main body and stop, and turns each failure on that path into one exit
 * code. run serialises calls under runMutex and calls runImpl, which runs doInit, then doRun, then
 * stop. doInit parses arguments, handles help or version, loads and validates configuration, runs
 * the program's hook, starts the safe log, and then creates and initialises the logging back end
 * chosen by the options. The back end lives in KestrunLogging::_instance until stop shuts it down
 * and deletes it.
 */
#include "common/kestrun_main_base.h"

#include <exception>

#include "common/kestrun_log_message.h"
#include "common/kestrun_logging.h"
#include "common/kestrun_options.h"
#include "common/message_log_sink.h"
#include "common/rpc_log_bridge.h"
#include "common/startup_report.h"
#include "common/sync_logger.h"

KestrunMainBaseImpl::KestrunMainBaseImpl(std::shared_ptr<KestrunOptions> options)
    : options(std::move(options)) {}

KestrunMainBaseImpl::~KestrunMainBaseImpl() = default;

void KestrunMainBaseImpl::run() {
    // The lock is held for the whole run, so a concurrent run waits and then returns once hasRun
    // is set.
    std::unique_lock<std::mutex> lock(runMutex);
    if (hasRun) {
        return;
    }
    try {
        runImpl();
    } catch (const std::exception& e) {
        // Released before the exit code is recorded and the exception rethrown; hasRun stays
        // false, so a later run starts again.
        lock.unlock();
        checkAndSetExitCode(kExitRunThrew, true);
        KESTRUN_REPORT_ERROR(std::string("runInternal() failed due to:") + e.what());
        throw;
    } catch (...) {
        lock.unlock();
        checkAndSetExitCode(kExitRunThrew, true);
        KESTRUN_REPORT_ERROR("runInternal() failed, got unknown exception");
        throw;
    }
    // Set after a normal return even when doInit refused, so a refused run is not repeated.
    hasRun = true;
}

void KestrunMainBaseImpl::runImpl() {
    // When doInit refuses, stop is not called. A code doInit recorded already wins: for help, 6 is
    // kept and 12 is ignored.
    if (!doInit()) {
        checkAndSetExitCode(kExitInitRefused, true);
        return;
    }
    if (!doRun()) {
        checkAndSetExitCode(kExitMainFailed, true);
    }
    stop();
}

bool KestrunMainBaseImpl::doInit() {
    if (!options->parse()) {
        checkAndSetExitCode(kExitBadArguments, true);
        return false;
    }
    // Help and version record their codes without logging them as errors.
    if (options->action == KestrunOptions::kActionHelp) {
        options->printHelp();
        checkAndSetExitCode(kExitHelp, false);
        return false;
    }
    if (options->action == KestrunOptions::kActionVersion) {
        KestrunOptions::printVersion();
        checkAndSetExitCode(kExitVersion, false);
        return false;
    }
    if (!options->loadConfig()) {
        checkAndSetExitCode(kExitConfigFailed, true);
        return false;
    }
    if (!options->validate()) {
        checkAndSetExitCode(kExitValidateFailed, true);
        return false;
    }
    // A refusing hook records no code here, so runImpl then records 12.
    if (!doInitImpl()) {
        return false;
    }
    initSafeLog();

    KestrunLoggingConf conf;
    conf.logDir = options->logDir;
    conf.programName = options->program;
    conf.logLevel = options->logLevel;
    conf.logVerbose = options->logVerbose;
    conf.logSync = options->logSync;
    conf.asyncLogger = options->asyncLogger;
    conf.failureHandlerEnabled = failureHandlerEnabled();
    conf.logCleanerEnabled = options->logCleanerEnabled;

    CreateLoggingFunction create = getCreateLoggingFunction();
    // An existing instance is kept; only a missing one is created with the chosen factory.
    if (KestrunLogging::_instance == nullptr) {
        KestrunLogging::_instance = create();
    }
    if (!KestrunLogging::_instance->logInit(conf)) {
        checkAndSetExitCode(kExitLoggingFailed, true);
        return false;
    }
    // The RPC layer and the message decoders log through sinks of their own; from here on their
    // records become ordinary log records of this process.
    installRpcLogBridge();
    // Installed only after logInit succeeded, so the bridged records go to the new logger.
    installMessageLogSink();
    return true;
}

KestrunMainBaseImpl::CreateLoggingFunction KestrunMainBaseImpl::getCreateLoggingFunction() const {
    // options->stderrLogger picks the stderr back end; otherwise the file back end is used.
    if (options->stderrLogger) {
        return &KestrunMainBaseImpl::createStdErrLoggingFunction;
    }
    return &KestrunMainBaseImpl::createLoggingFunction;
}

KestrunLogging* KestrunMainBaseImpl::createLoggingFunction() { return new KestrunFileLogging(); }

KestrunLogging* KestrunMainBaseImpl::createStdErrLoggingFunction() {
    return new KestrunStderrLogging();
}

bool KestrunMainBaseImpl::doRun() {
    bool ok = false;
    try {
        ok = doRunImpl();
    } catch (const std::exception& e) {
        checkAndSetExitCode(kExitMainFailed, true);
        KESTRUN_REPORT_ERROR(std::string("doRun() failed, due to:") + e.what());
        throw;
    }
    // Logged through the main log after doRunImpl has returned.
    KLOG(INFO) << "main doRun() return value " << (ok ? "True" : "False");
    return ok;
}

void KestrunMainBaseImpl::stop() {
    try {
        doStopImpl();
    } catch (const std::exception& e) {
        checkAndSetExitCode(kExitStopThrew, true);
        KESTRUN_REPORT_ERROR(std::string("doStop() failed, due to:") + e.what());
        throw;
    }
    // Logging is shut down only after doStopImpl returns; if doStopImpl throws, the back end stays
    // in place.
    if (KestrunLogging::_instance != nullptr) {
        KestrunLogging::_instance->logShutdown();
        delete KestrunLogging::_instance;
        KestrunLogging::_instance = nullptr;
    }
}

void KestrunMainBaseImpl::initSafeLog() {
    SyncLogger::initWith(__FILE__, __LINE__, options->program, true);
}

void KestrunMainBaseImpl::checkAndSetExitCode(int code, bool log) {
    // First non-zero code wins: with 6 recorded, a later 12 is ignored, and 0 is never recorded.
    if (exitCode != 0 || code == 0) {
        return;
    }
    exitCode = code;
    if (log) {
        KESTRUN_REPORT_ERROR("Got exit code:" + std::to_string(code) + "\n");
    }
}

KestrunMainBase::~KestrunMainBase() = default;

void KestrunMainBase::run() { impl->run(); }

void KestrunMainBase::stop() { impl->stop(); }

int KestrunMainBase::getExitCode() const { return impl->getExitCode(); }

void KestrunMainBase::setExitCode(int code, bool log) { impl->checkAndSetExitCode(code, log); }

std::shared_ptr<KestrunOptions> KestrunMainBase::getOptions() const { return impl->getOptions(); }

StringPtr KestrunMainBase::getProgram() const {
    // Null when there are no options.
    return impl->getOptions() ? impl->getOptions()->program : nullptr;
}
