// Natives of HalvexDriver for the Java logging sink: set the process logging up over the host's
// logger, write records at every level, and flood the queue from a native thread.

#include <jni.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "common/kestrun_log_message.h"
#include "java/halvex/logger/jni_sink.h"
#include "java/halvex/logger/kestrun_jni_logging.h"
#include "java/include/java_string.h"

namespace {

KestrunJniLogging* gLogging = nullptr;
std::thread gProducer;
std::atomic<int> gProduced{0};

}  // namespace

extern "C" {

// Sets the logging up (once) and returns the default logger's level.
JNIEXPORT jint JNICALL Java_HalvexDriver_initJniLogging(JNIEnv*, jclass, jint verbose) {
    if (gLogging == nullptr) {
        gLogging = new KestrunJniLogging();
        KestrunLogging::_instance = gLogging;
    }
    KestrunLoggingConf conf;
    conf.logVerbose = verbose;
    gLogging->logInit(conf);
    return static_cast<jint>(spdlog::default_logger_raw()->level());
}

JNIEXPORT jint JNICALL Java_HalvexDriver_verboseLevel(JNIEnv*, jclass) { return FLAGS_v; }

JNIEXPORT jboolean JNICALL Java_HalvexDriver_logInited(JNIEnv*, jclass) {
    return gLogging != nullptr && gLogging->isLogInited();
}

JNIEXPORT jstring JNICALL Java_HalvexDriver_logName(JNIEnv* env, jclass) {
    KestrunJniLogging fresh;
    return env->NewStringUTF(fresh.getLogName()->c_str());
}

// One record at an spdlog level, from "halvex_sink_source.cpp" line 77.
JNIEXPORT void JNICALL Java_HalvexDriver_logAt(JNIEnv* env, jclass, jint level, jstring text) {
    StringPtr utf8 = JavaString::fromJava(text, env);
    spdlog::default_logger_raw()->log(spdlog::source_loc{"halvex_sink_source.cpp", 77, nullptr},
                                      static_cast<spdlog::level::level_enum>(level), *utf8);
}

// One record through the program's own log message, at info.
JNIEXPORT jint JNICALL Java_HalvexDriver_logThroughMessage(JNIEnv*, jclass) {
    int line = __LINE__ + 1;
    KLOG(INFO) << "through the log message";
    return line;
}

JNIEXPORT jlong JNICALL Java_HalvexDriver_clearedExceptions(JNIEnv*, jclass) {
    return static_cast<jlong>(jni_sink::clearedExceptions());
}

// Starts a native thread that writes `count` info records "flood <i>".
JNIEXPORT void JNICALL Java_HalvexDriver_startFlood(JNIEnv*, jclass, jint count) {
    gProduced = 0;
    gProducer = std::thread([count] {
        for (int i = 0; i < count; ++i) {
            spdlog::default_logger_raw()->log(spdlog::source_loc{"flood.cpp", 1, nullptr},
                                              spdlog::level::info, "flood " + std::to_string(i));
            gProduced.fetch_add(1);
        }
    });
}

// Starts a native thread that writes records through the program's log message until the process
// ends; it is never joined.
JNIEXPORT void JNICALL Java_HalvexDriver_startEndlessRecords(JNIEnv*, jclass) {
    std::thread([] {
        for (int i = 0;; ++i) {
            KLOG(INFO) << "endless " << i;
            gProduced.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }).detach();
}

JNIEXPORT jint JNICALL Java_HalvexDriver_produced(JNIEnv*, jclass) { return gProduced.load(); }

JNIEXPORT void JNICALL Java_HalvexDriver_joinFlood(JNIEnv*, jclass) {
    if (gProducer.joinable()) {
        gProducer.join();
    }
}

JNIEXPORT void JNICALL Java_HalvexDriver_shutdownLogging(JNIEnv*, jclass) {
    if (gLogging != nullptr) {
        gLogging->logShutdown();
        gLogging->logShutdown();
    }
}

JNIEXPORT jstring JNICALL Java_HalvexDriver_defaultLoggerName(JNIEnv* env, jclass) {
    return env->NewStringUTF(spdlog::default_logger_raw()->name().c_str());
}

}  // extern "C"
