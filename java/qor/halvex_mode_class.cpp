/*
 * Runs a mode class's start function for its init native. Any C++ exception is logged with the
 * class name, and any pending Java exception is cleared.
 */
#include "java/qor/halvex_mode_class.h"

#include <exception>

#include "common/kestrun_logging.h"

void kestrun::jni::runModeInit(JNIEnv* env, const char* className, void (*start)()) {
    try {
        start();
    } catch (const std::exception& e) {
        KLOG(WARNING) << className << " init failed: " << e.what();
        if (env->ExceptionCheck()) env->ExceptionClear();
    } catch (...) {
        KLOG(WARNING) << className << " init failed";
        if (env->ExceptionCheck()) env->ExceptionClear();
    }
}
