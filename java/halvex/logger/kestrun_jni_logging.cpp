/*
 * Makes spdlog's default logger an asynchronous logger whose single jni_sink forwards records to
 * the Java logger. logInit runs once: it saves the current default logger, and when the JNI
 * utilities or the logger class are not usable it switches spdlog off and still reports success.
 * Otherwise it starts the thread pool, reads the Java level through a JNI call, installs the async
 * logger under the registry's pool lock after setting up the shutdown watch, and then sets the
 * pattern, the level, the verbose override and the core file name. logShutdown puts the saved
 * logger back.
 */
#include "java/halvex/logger/kestrun_jni_logging.h"

#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <string>

#include "common/kestrun_log_message.h"
#include "common/kestrun_time.h"
#include "common/startup_report.h"
#include "java/halvex/logger/jni_sink.h"
#include "java/halvex/system/jni_util.h"

namespace {

struct LevelChoice {
    spdlog::level::level_enum level;
    const char* text;
};

// 0 to 4 map to trace, debug, info, warn and err; any other value, negatives included, gives
// critical. For example 2 gives info.
LevelChoice levelOf(int javaLevel) {
    switch (javaLevel) {
        case 0:
            return {spdlog::level::trace, "Halvex logger level is trace"};
        case 1:
            return {spdlog::level::debug, "Halvex logger level is debug"};
        case 2:
            return {spdlog::level::info, "Halvex logger level is info"};
        case 3:
            return {spdlog::level::warn, "Halvex logger level is warn"};
        case 4:
            return {spdlog::level::err, "Halvex logger level is err"};
        default:
            return {spdlog::level::critical, "Halvex logger level is critical"};
    }
}

// Registered below as the static native HalvexLogger.vmExiting()V.
void JNICALL nativeVmExiting(JNIEnv*, jclass) { jni_sink::vmExiting(); }

// Lets the Java logger tell the sink when the machine shuts down (a shutdown hook that calls
// HalvexLogger.vmExiting). Without it logging still works; only the exit is less guarded.
void watchVmShutdown() {
    JNIEnv* env = kestrun::JniUtil::GetJNIEnv();
    jclass cls = kestrun::JniUtil::loggerClass();
    if (env == nullptr || cls == nullptr) return;
    const JNINativeMethod methods[] = {
        {const_cast<char*>("vmExiting"), const_cast<char*>("()V"),
         reinterpret_cast<void*>(&nativeVmExiting)}};
    jmethodID watch = nullptr;
    // watchShutdown is looked up only after registration succeeds, so a failed registration leaves
    // watch null and ends in the report below.
    if (env->RegisterNatives(cls, methods, 1) == JNI_OK) {
        watch = env->GetStaticMethodID(cls, "watchShutdown", "()V");
        if (watch != nullptr) env->CallStaticVoidMethod(cls, watch);
    }
    if (watch == nullptr || env->ExceptionCheck()) {
        // Clears whatever exception the lookup or the call left behind before the startup event is
        // reported.
        env->ExceptionClear();
        reportStartupEvent(__FILE__, __LINE__, 1,
                           "The Java logger cannot report the machine's shutdown");
    }
}

}  // namespace

KestrunJniLogging::~KestrunJniLogging() = default;

StringPtr KestrunJniLogging::getLogName() { return std::make_shared<std::string>("jni log"); }

bool KestrunJniLogging::logInit(const KestrunLoggingConf& conf) {
    if (initialised) {
        return true;
    }
    // Taken before any change, so both the fallback path and logShutdown can restore it.
    savedLogger = spdlog::default_logger();
    if (!kestrun::JniUtil::jvmInited() || !kestrun::JniUtil::InitLoggerCls().isOk()) {
        spdlog::set_default_logger(savedLogger);
        // spdlog::set_level applies to all registered loggers, so the fallback silences them all
        // while logInit still returns true.
        spdlog::set_level(spdlog::level::off);
        initialised = true;
        return true;
    }
    // Creates the pool with kQueueSize entries (10000) and kPoolThreads threads (2).
    spdlog::init_thread_pool(kQueueSize, kPoolThreads);

    // The level used when the Java logger's level cannot be read.
    int javaLevel = 2;
    {
        kestrun::JniCall call;
        call.env = kestrun::JniUtil::GetJNIEnv();
        call.cls = kestrun::JniUtil::loggerClass();
        call.method = kestrun::JniUtil::get_log_level_id;
        // A local frame with room for 10 references is pushed for the call that reads the level.
        call.frameStatus = call.frame.push(call.env, 10);
        kestrun::KestrunStatus status = call.CallPrimitiveResult(javaLevel);
        if (!status.isOk()) {
            reportStartupEvent(__FILE__, __LINE__, 1,
                               std::string("Failed to get log level :") + status.message);
        }
    }

    std::shared_ptr<spdlog::logger> logger;
    {
        auto& registry = spdlog::details::registry::instance();
        std::lock_guard<std::recursive_mutex> lock(registry.tp_mutex());
        auto pool = registry.get_tp();
        // get_tp normally returns the pool made just above; only when it is empty is a new pool
        // with an 8192-entry queue and one thread created and set.
        if (!pool) {
            pool = std::make_shared<spdlog::details::thread_pool>(8192, 1);
            registry.set_tp(pool);
        }
        watchVmShutdown();
        auto sink = std::make_shared<jni_sink>();
        // The block policy makes a logging thread wait when the queue is full instead of dropping
        // the record.
        logger = std::make_shared<spdlog::async_logger>(
            "jni_logger", std::move(sink), std::move(pool), spdlog::async_overflow_policy::block);
        // spdlog's registry rejects a second logger with the same name, so any earlier
        // "jni_logger" is removed first.
        spdlog::drop("jni_logger");
        registry.initialize_logger(logger);
    }
    spdlog::set_default_logger(logger);
    spdlog::set_pattern("%H:%M:%S.%f %t %@] %v", spdlog::pattern_time_type::local);

    LevelChoice choice = levelOf(javaLevel);
    // The level is set before the choice text is logged, and that text is itself logged at INFO.
    logger->set_level(choice.level);
    KLOG(INFO) << choice.text;
    // A positive verbosity sets FLAGS_v and forces debug, overriding whatever level the Java
    // logger gave.
    if (conf.logVerbose > 0) {
        FLAGS_v = conf.logVerbose;
        logger->set_level(spdlog::level::debug);
    }

    std::string dir = conf.logDir ? *conf.logDir : std::string();
    std::string program = conf.programName ? *conf.programName : std::string();
    // Gives "<dir>/core-<program>-<time>-<pid>.core"; with no logDir the path starts at "/core-".
    coreFileName = std::make_shared<std::string>(dir + "/core-" + program + "-" +
                                                 *KestrunTime::currentTime("%Y%m%d-%H%M%S") + "-" +
                                                 std::to_string(getpid()) + ".core");
    if (conf.failureHandlerEnabled) {
        installSignalHandler();
    }
    initialised = true;
    return true;
}

void KestrunJniLogging::logShutdown() {
    // Skipped once spdlog has shut down; resetting savedLogger makes any later call do nothing.
    if (savedLogger && !spdlog::is_shutdown()) {
        spdlog::set_default_logger(savedLogger);
        savedLogger.reset();
    }
}
