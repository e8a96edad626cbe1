#pragma once

// The process logging back end of a Java host: spdlog's default logger becomes the asynchronous
// "jni_logger", whose one sink hands every record to the static methods of the Java class
// "HalvexLogger". Its level is read once from the Java logger. Without the binding's JNI
// utilities or the Java logger class, every spdlog logger is switched off instead.

#include <memory>

#include "common/kestrun_logging.h"

class KestrunJniLogging : public KestrunLogging {
  public:
    static constexpr size_t kQueueSize = 10000;
    static constexpr size_t kPoolThreads = 2;

    KestrunJniLogging() = default;
    ~KestrunJniLogging() override;

    // Always true; a second call changes nothing.
    bool logInit(const KestrunLoggingConf& conf) override;
    bool isLogInited() override { return initialised; }
    // Hands the earlier default logger back; a second call does nothing.
    void logShutdown() override;
    StringPtr& getCoreFileName() override { return coreFileName; }
    StringPtr getLogName() override;

  private:
    bool initialised = false;
    std::shared_ptr<spdlog::logger> savedLogger;
    StringPtr coreFileName;
};
