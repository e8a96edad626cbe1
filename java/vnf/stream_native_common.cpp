/*
 * Gives the stream natives the binding's reader and writer registries and a shared error exit. The
 * registry getters copy the global main pointer first, so the main object stays alive while its
 * registry is read, and they give null before a load.
 */
#include "java/vnf/stream_native_common.h"

#include "common/kestrun_log_message.h"
#include "common/kestrun_logging.h"
#include "java/halvex/rovuradud_main.h"

namespace kestrun::jni {

NativeObjectRegistry* bindingReaderRegistry() {
    std::shared_ptr<RovuradudMain> main = gRovuradudMainPtr;
    return main ? main->readerRegistry : nullptr;
}

NativeObjectRegistry* bindingWriterRegistry() {
    std::shared_ptr<RovuradudMain> main = gRovuradudMainPtr;
    return main ? main->writerRegistry : nullptr;
}

void logStreamFailure(const char* where, const char* what) {
    KLOG(WARNING) << where << ": " << what;
}

jobject failStreamNative(JNIEnv* env, const JniRequestPtr& request, const char* where,
                         const char* what) {
    logStreamFailure(where, what);
    if (env->ExceptionCheck()) env->ExceptionClear();
    if (!request) return nullptr;
    request->fail(env, kParseFailed, what);
    return request->futureLocal(env);
}

}  // namespace kestrun::jni
