// Natives of HalvexDriver that run the binding's load and unload inside this test library and
// look at what they did: the published main object, its exit code and its client options.

#include <jni.h>

#include "client/libclient_main.h"
#include "client/libclient_options.h"
#include "common/kestrun_logging.h"
#include "java/halvex/halvex_load.h"
#include "java/halvex/rovuradud_main.h"

extern "C" {

JNIEXPORT jint JNICALL Java_HalvexDriver_onLoad(JNIEnv* env, jclass) {
    JavaVM* vm = nullptr;
    env->GetJavaVM(&vm);
    return halvexOnLoad(vm);
}

JNIEXPORT void JNICALL Java_HalvexDriver_onUnload(JNIEnv*, jclass) { halvexOnUnload(); }

// -1 without a main object, else its exit code.
JNIEXPORT jint JNICALL Java_HalvexDriver_mainExitCode(JNIEnv*, jclass) {
    return gRovuradudMainPtr ? gRovuradudMainPtr->getExitCode() : -1;
}

// 1 on, 0 off, -1 without a client runtime.
JNIEXPORT jint JNICALL Java_HalvexDriver_metaCacheEnabled(JNIEnv*, jclass) {
    auto runtime = gRovuradudMainPtr ? gRovuradudMainPtr->getLibclientMain() : nullptr;
    auto options = runtime ? runtime->getLibclientOptions() : nullptr;
    return options ? (options->get(&LibclientSettings::metaCacheEnable) ? 1 : 0) : -1;
}

JNIEXPORT jint JNICALL Java_HalvexDriver_qorRetry(JNIEnv*, jclass) {
    auto runtime = gRovuradudMainPtr ? gRovuradudMainPtr->getLibclientMain() : nullptr;
    auto options = runtime ? runtime->getLibclientOptions() : nullptr;
    return options ? options->get(&LibclientSettings::qorRetry) : -1;
}

JNIEXPORT jboolean JNICALL Java_HalvexDriver_runtimeIsTheProcessOne(JNIEnv*, jclass) {
    auto runtime = gRovuradudMainPtr ? gRovuradudMainPtr->getLibclientMain() : nullptr;
    return runtime != nullptr && runtime == LibclientMain::getInstance(nullptr);
}

JNIEXPORT jboolean JNICALL Java_HalvexDriver_processLoggingGone(JNIEnv*, jclass) {
    return KestrunLogging::_instance == nullptr;
}

JNIEXPORT jboolean JNICALL Java_HalvexDriver_stateKeptAfterStop(JNIEnv*, jclass) {
    return gRovuradudMainPtr && gRovuradudMainPtr->getJniState() &&
           gRovuradudMainPtr->getLibclientMain();
}

}  // extern "C"

extern "C" JNIEXPORT jstring JNICALL Java_HalvexDriver_processLogName(JNIEnv* env, jclass) {
    KestrunLogging* logging = KestrunLogging::_instance;
    StringPtr name = logging ? logging->getLogName() : nullptr;
    return env->NewStringUTF(name ? name->c_str() : "");
}
