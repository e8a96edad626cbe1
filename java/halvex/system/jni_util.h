#pragma once

// The binding's JNI utilities: the process's virtual machine with a per-thread environment cache,
// the Java exception formatter and logger classes resolved once, and scoped guards for local
// frames, UTF-8 string views and critical array regions.

#include <jni.h>

#include <vector>

#include "java/halvex/system/kestrun_status.h"

namespace kestrun {

// Name, signature and where to store the id of a method to look up.
struct JniMethodDescriptor {
    const char* name;
    const char* signature;
    jmethodID* id;
};

class JniUtil {
  public:
    // Takes the machine, resolves "JniUtil" and its "throwableToString".
    static KestrunStatus Init(JavaVM* vm);
    // The calling thread's environment: the cached one, else from the machine (attaching the
    // thread as a daemon when it is not attached; such a thread is detached when it ends).
    static JNIEnv* GetJNIEnv() { return tls_env_ != nullptr ? tls_env_ : GetJNIEnvSlowPath(); }
    static JNIEnv* GetJNIEnvSlowPath();
    // Resolves "HalvexLogger" and its static level and log methods; may run more than once.
    static KestrunStatus InitLoggerCls();
    // 0 when no exception is pending; otherwise clears it and returns -1 with its text.
    static KestrunStatus GetJniExceptionMsg(JNIEnv* env);
    static KestrunStatus LocalToGlobalRef(JNIEnv* env, jobject local, jobject* global);
    static KestrunStatus GetGlobalClassRef(JNIEnv* env, const char* name, jclass* out);
    static KestrunStatus LoadJniMethod(JNIEnv* env, jclass cls, const JniMethodDescriptor* m);
    static KestrunStatus LoadStaticJniMethod(JNIEnv* env, jclass cls, const JniMethodDescriptor* m);
    static bool ClassExists(JNIEnv* env, const char* name);
    static bool MethodExists(JNIEnv* env, jclass cls, const char* name, const char* signature);
    // Writes one line through the Java logger's "logInfo"; needs InitLoggerCls to have succeeded.
    static void logInfo(const char* text);

    static JavaVM* vm();
    static bool jvmInited() { return jvm_inited_; }
    static jclass loggerClass() { return jni_log_util_cl_; }

    static jmethodID get_log_level_id;
    static jmethodID get_log_debug_id;
    static jmethodID get_log_info_id;
    static jmethodID get_log_error_id;
    static jmethodID get_log_trace_id;
    static jmethodID get_log_warn_id;

  private:
    static thread_local JNIEnv* tls_env_;
    static bool jvm_inited_;
    static jclass jni_util_cl_;
    static jmethodID throwable_to_string_id_;
    static jclass jni_log_util_cl_;
};

// A local-reference frame; ending it pops the frame when `push` succeeded.
class JniLocalFrame {
  public:
    JniLocalFrame() = default;
    ~JniLocalFrame();
    JniLocalFrame(const JniLocalFrame&) = delete;
    JniLocalFrame& operator=(const JniLocalFrame&) = delete;

    // A capacity below 1 is refused (-1) without touching the machine.
    KestrunStatus push(JNIEnv* env, int maxLocalRef);

  private:
    JNIEnv* env_ = nullptr;
};

// The UTF-8 characters of a Java string, released when the guard ends.
class JniUtfCharGuard {
  public:
    JniUtfCharGuard() = default;
    ~JniUtfCharGuard();
    JniUtfCharGuard(const JniUtfCharGuard&) = delete;
    JniUtfCharGuard& operator=(const JniUtfCharGuard&) = delete;

    static KestrunStatus create(JNIEnv* env, jstring text, JniUtfCharGuard* out);
    const char* get() const { return chars_; }

  private:
    JNIEnv* env_ = nullptr;
    jstring text_ = nullptr;
    const char* chars_ = nullptr;
};

// The elements of a Java byte array in a critical region, left when the guard ends.
class JniScopedArrayCritical {
  public:
    JniScopedArrayCritical() = default;
    ~JniScopedArrayCritical();
    JniScopedArrayCritical(const JniScopedArrayCritical&) = delete;
    JniScopedArrayCritical& operator=(const JniScopedArrayCritical&) = delete;

    static bool Create(JNIEnv* env, jbyteArray array, JniScopedArrayCritical* out);
    uint8_t* data() const { return data_; }
    int32_t size() const { return size_; }

  private:
    JNIEnv* env_ = nullptr;
    jbyteArray array_ = nullptr;
    uint8_t* data_ = nullptr;
    int32_t size_ = 0;
};

// One prepared Java call: static when `cls` is set, on `obj` otherwise.
struct JniCall {
    jmethodID method = nullptr;
    JNIEnv* env = nullptr;
    JniLocalFrame frame;
    jclass cls = nullptr;
    jobject obj = nullptr;
    std::vector<jvalue> args;
    KestrunStatus frameStatus;

    // On a Java exception returns its text and leaves `out` unchanged.
    template <typename T>
    KestrunStatus CallPrimitiveResult(T& out);
};

template <>
KestrunStatus JniCall::CallPrimitiveResult<int>(int& out);

}  // namespace kestrun
