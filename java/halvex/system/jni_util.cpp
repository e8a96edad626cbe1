/*
 * Keeps the process's Java virtual machine and, per thread, its JNI environment, attaching threads
 * that are not attached and detaching them when they end. Init and InitLoggerCls resolve the
 * binding's Java helper classes to global references and cache their static method ids; the
 * formatter from Init is what GetJniExceptionMsg uses to turn a pending Java exception into a
 * status, and the logger ids are what logInfo calls. The other helpers wrap single JNI calls so a
 * pending exception becomes a failed status, and the guards release frames, string characters and
 * critical array regions when they end.
 */
#include "java/halvex/system/jni_util.h"

#include <string>

#include "common/kestrun_log_message.h"

namespace kestrun {

namespace {

// Set by Init and read by the environment lookup and the thread-exit detach; null until Init runs.
JavaVM* g_vm = nullptr;
// Prefix of the binding's class names, in the slash form FindClass takes.
constexpr const char* kPackage = "com/quessaro/halvex/";

// Detaches, when its thread ends, a thread that GetJNIEnvSlowPath attached.
struct AttachedThread {
    bool attached = false;
    // Runs when the thread ends, since tlsAttached is thread_local; a thread that was already
    // attached is never marked, so it is left attached.
    ~AttachedThread() {
        if (attached && g_vm != nullptr) {
            g_vm->DetachCurrentThread();
        }
    }
};
thread_local AttachedThread tlsAttached;

// ExceptionDescribe prints the pending exception and, as JNI specifies, clears it.
void describePending(JNIEnv* env) {
    if (env->ExceptionCheck()) {
        env->ExceptionDescribe();
    }
}

// The class name of a throwable, for when no formatter is there to call.
std::string throwableClassName(JNIEnv* env, jthrowable throwable) {
    // Kept when the class's own name cannot be read.
    std::string name = "java.lang.Throwable";
    jclass cls = env->GetObjectClass(throwable);
    // Calls Class.getName on the throwable's class, which gives a dotted name such as
    // java.lang.IllegalStateException.
    jclass classClass = env->FindClass("java/lang/Class");
    jmethodID getName =
        classClass ? env->GetMethodID(classClass, "getName", "()Ljava/lang/String;") : nullptr;
    if (cls != nullptr && getName != nullptr) {
        auto text = static_cast<jstring>(env->CallObjectMethod(cls, getName));
        if (!env->ExceptionCheck() && text != nullptr) {
            if (const char* chars = env->GetStringUTFChars(text, nullptr)) {
                name = chars;
                env->ReleaseStringUTFChars(text, chars);
            }
            env->DeleteLocalRef(text);
        }
    }
    // Clears whatever the lookups or the call raised, so the caller is never left with a pending
    // exception.
    env->ExceptionClear();
    if (classClass) env->DeleteLocalRef(classClass);
    if (cls) env->DeleteLocalRef(cls);
    return name;
}

// A global reference to a class of the binding's package; a failure is described and reported.
KestrunStatus resolveClass(JNIEnv* env, const char* simpleName, jclass* out) {
    // For "JniUtil" the name is the package prefix followed by JniUtil.
    std::string name = std::string(kPackage) + simpleName;
    jclass local = env->FindClass(name.c_str());
    if (local == nullptr) {
        describePending(env);
        return KestrunStatus::error(-1, std::string("Failed to find ") + simpleName + " class.");
    }
    // A global reference outlives this native call, so the class can be kept in the static fields.
    auto global = static_cast<jclass>(env->NewGlobalRef(local));
    if (global == nullptr) {
        describePending(env);
        env->DeleteLocalRef(local);
        return KestrunStatus::error(
            -1, std::string("Failed to create global reference to ") + simpleName + " class.");
    }
    *out = global;
    // The global reference stays in *out even when the check below reports an error.
    env->DeleteLocalRef(local);
    if (env->ExceptionCheck()) {
        return KestrunStatus::error(
            -1, std::string("Failed to delete local reference to ") + simpleName + " class.");
    }
    return KestrunStatus::ok();
}

}  // namespace

// One cache per thread, set by the slow path; while it is set GetJNIEnv returns it without asking
// the machine.
thread_local JNIEnv* JniUtil::tls_env_ = nullptr;
// True only after Init has resolved both JniUtil and its formatter method.
bool JniUtil::jvm_inited_ = false;
jclass JniUtil::jni_util_cl_ = nullptr;
jmethodID JniUtil::throwable_to_string_id_ = nullptr;
jclass JniUtil::jni_log_util_cl_ = nullptr;
jmethodID JniUtil::get_log_level_id = nullptr;
jmethodID JniUtil::get_log_debug_id = nullptr;
jmethodID JniUtil::get_log_info_id = nullptr;
jmethodID JniUtil::get_log_error_id = nullptr;
jmethodID JniUtil::get_log_trace_id = nullptr;
jmethodID JniUtil::get_log_warn_id = nullptr;

JavaVM* JniUtil::vm() { return g_vm; }

KestrunStatus JniUtil::Init(JavaVM* vm) {
    // Stored first because the slow path of GetJNIEnv reads it; a later failure here leaves it set
    // with jvm_inited_ false.
    g_vm = vm;
    JNIEnv* env = GetJNIEnv();
    if (env == nullptr) {
        return KestrunStatus::error(-1, "Failed to get/create JVM");
    }
    KestrunStatus status = resolveClass(env, "JniUtil", &jni_util_cl_);
    if (!status.isOk()) {
        return status;
    }
    throwable_to_string_id_ = env->GetStaticMethodID(jni_util_cl_, "throwableToString",
                                                     "(Ljava/lang/Throwable;)Ljava/lang/String;");
    if (throwable_to_string_id_ == nullptr) {
        describePending(env);
        return KestrunStatus::error(-1, "Failed to find JniUtil.throwableToString method.");
    }
    jvm_inited_ = true;
    return KestrunStatus::ok();
}

JNIEnv* JniUtil::GetJNIEnvSlowPath() {
    if (g_vm == nullptr) {
        return nullptr;
    }
    JNIEnv* env = nullptr;
    // On JNI_OK the environment is cached for this thread; on any other code the cache is cleared.
    jint rc = g_vm->GetEnv(reinterpret_cast<void**>(&env), 0x10006);
    tls_env_ = rc == JNI_OK ? env : nullptr;
    // A detached thread is attached as a daemon, so it does not hold the machine open, and marked
    // for detaching when it ends; any other failure returns null and the next call tries again.
    if (rc == JNI_EDETACHED) {
        env = nullptr;
        if (g_vm->AttachCurrentThreadAsDaemon(reinterpret_cast<void**>(&env), nullptr) == JNI_OK) {
            tls_env_ = env;
            tlsAttached.attached = true;
        }
    }
    return tls_env_;
}

KestrunStatus JniUtil::InitLoggerCls() {
    JNIEnv* env = GetJNIEnv();
    if (env == nullptr) {
        return KestrunStatus::error(-1, "Failed to get/create JVM");
    }
    jclass global = nullptr;
    KestrunStatus status = resolveClass(env, "HalvexLogger", &global);
    if (!status.isOk()) {
        return status;
    }
    // Set before the lookups: a failed lookup leaves the class set and that method's id null,
    // which logInfo checks for.
    jni_log_util_cl_ = global;
    struct Lookup {
        const char* name;
        const char* signature;
        jmethodID* id;
    };
    const Lookup lookups[] = {
        {"getLogLevel", "()I", &get_log_level_id},
        {"logDebug", "(Ljava/lang/String;)V", &get_log_debug_id},
        {"logInfo", "(Ljava/lang/String;)V", &get_log_info_id},
        {"logError", "(Ljava/lang/String;)V", &get_log_error_id},
        {"logTrace", "(Ljava/lang/String;)V", &get_log_trace_id},
        {"logWarn", "(Ljava/lang/String;)V", &get_log_warn_id},
    };
    // Stops at the first missing method; ids found before it stay set.
    for (const Lookup& lookup : lookups) {
        *lookup.id = env->GetStaticMethodID(global, lookup.name, lookup.signature);
        if (*lookup.id == nullptr) {
            describePending(env);
            return KestrunStatus::error(
                -1, std::string("Failed to find HalvexLogger.") + lookup.name + " method.");
        }
    }
    return KestrunStatus::ok();
}

KestrunStatus JniUtil::GetJniExceptionMsg(JNIEnv* env) {
    // ExceptionOccurred gives a local reference to the pending throwable, which each path below
    // deletes.
    jthrowable throwable = env->ExceptionOccurred();
    if (throwable == nullptr) {
        return KestrunStatus::ok();
    }
    // Cleared before any further JNI call, since calling into Java with an exception pending is
    // not allowed.
    env->ExceptionClear();
    if (throwable_to_string_id_ == nullptr || jni_util_cl_ == nullptr) {
        // Without the formatter the class name of the exception is the best text there is.
        KLOG(ERROR) << "Check failed: throwable_to_string_id() != nullptr ";
        std::string name = throwableClassName(env, throwable);
        env->DeleteLocalRef(throwable);
        return KestrunStatus::error(-1, name);
    }
    auto text = static_cast<jstring>(
        env->CallStaticObjectMethod(jni_util_cl_, throwable_to_string_id_, throwable));
    // The formatter itself threw; that exception is cleared and a fixed message returned instead
    // of the original text.
    if (env->ExceptionCheck()) {
        env->ExceptionClear();
        env->DeleteLocalRef(throwable);
        const char* msg = "$0 threw an unchecked exception. The JVM is likely out of memory (OOM).";
        KLOG(ERROR) << msg;
        return KestrunStatus::error(-1, msg);
    }
    env->DeleteLocalRef(throwable);
    if (text == nullptr) {
        // A null text still counts as an error, with an empty message.
        return KestrunStatus::error(-1, "");
    }
    KestrunStatus result;
    {
        // Scoped so the characters are released before the string's local reference is deleted
        // below.
        JniUtfCharGuard chars;
        KestrunStatus status = JniUtfCharGuard::create(env, text, &chars);
        // The formatted text becomes the message, cut to the status's size; if the characters
        // cannot be read, that failure is returned instead.
        result = status.isOk() ? KestrunStatus::error(-1, chars.get()) : status;
    }
    env->DeleteLocalRef(text);
    return result;
}

KestrunStatus JniUtil::LocalToGlobalRef(JNIEnv* env, jobject local, jobject* global) {
    *global = env->NewGlobalRef(local);
    return env->ExceptionCheck() ? GetJniExceptionMsg(env) : KestrunStatus::ok();
}

KestrunStatus JniUtil::GetGlobalClassRef(JNIEnv* env, const char* name, jclass* out) {
    *out = nullptr;
    jclass local = env->FindClass(name);
    if (env->ExceptionCheck()) {
        return GetJniExceptionMsg(env);
    }
    jobject global = nullptr;
    KestrunStatus status = LocalToGlobalRef(env, local, &global);
    if (!status.isOk()) {
        env->DeleteLocalRef(local);
        return status;
    }
    *out = static_cast<jclass>(global);
    env->DeleteLocalRef(local);
    return env->ExceptionCheck() ? GetJniExceptionMsg(env) : KestrunStatus::ok();
}

KestrunStatus JniUtil::LoadJniMethod(JNIEnv* env, jclass cls, const JniMethodDescriptor* m) {
    *m->id = env->GetMethodID(cls, m->name, m->signature);
    return env->ExceptionCheck() ? GetJniExceptionMsg(env) : KestrunStatus::ok();
}

KestrunStatus JniUtil::LoadStaticJniMethod(JNIEnv* env, jclass cls, const JniMethodDescriptor* m) {
    *m->id = env->GetStaticMethodID(cls, m->name, m->signature);
    return env->ExceptionCheck() ? GetJniExceptionMsg(env) : KestrunStatus::ok();
}

bool JniUtil::ClassExists(JNIEnv* env, const char* name) {
    // Probes without leaving an exception pending: a missing class raises one, which is cleared
    // here.
    jclass cls = env->FindClass(name);
    if (env->ExceptionCheck() || cls == nullptr) {
        env->ExceptionClear();
        return false;
    }
    env->DeleteLocalRef(cls);
    return true;
}

bool JniUtil::MethodExists(JNIEnv* env, jclass cls, const char* name, const char* signature) {
    // Same for an instance method; a found id is not kept.
    jmethodID id = env->GetMethodID(cls, name, signature);
    if (env->ExceptionCheck() || id == nullptr) {
        env->ExceptionClear();
        return false;
    }
    return true;
}

void JniUtil::logInfo(const char* text) {
    // Does nothing when the logger is not resolved or the string cannot be made, and clears any
    // exception from the Java call, so logging never leaves one pending.
    JNIEnv* env = GetJNIEnv();
    if (env == nullptr || jni_log_util_cl_ == nullptr || get_log_info_id == nullptr) {
        return;
    }
    jstring line = env->NewStringUTF(text);
    if (line == nullptr) {
        env->ExceptionClear();
        return;
    }
    jvalue arg;
    arg.l = line;
    env->CallStaticVoidMethodA(jni_log_util_cl_, get_log_info_id, &arg);
    if (env->ExceptionCheck()) {
        env->ExceptionClear();
    }
    env->DeleteLocalRef(line);
}

JniLocalFrame::~JniLocalFrame() {
    // Pops with no result to carry out, freeing every local reference made since push.
    if (env_ != nullptr) {
        env_->PopLocalFrame(nullptr);
    }
}

KestrunStatus JniLocalFrame::push(JNIEnv* env, int maxLocalRef) {
    // One push per object, since the destructor pops only one frame.
    if (env_ != nullptr) {
        KLOG(ERROR) << "Check failed: env_ == __null ";
        return KestrunStatus::error(-1, "frame already pushed");
    }
    if (maxLocalRef <= 0) {
        KLOG(ERROR) << "Check failed: max_local_ref > 0 (" << maxLocalRef << " vs. 0) ";
        return KestrunStatus::error(-1, "max_local_ref > 0");
    }
    // A negative result means the capacity could not be reserved; the out-of-memory error raised
    // with it is cleared.
    if (env->PushLocalFrame(maxLocalRef) < 0) {
        env->ExceptionClear();
        return KestrunStatus::error(-1, "failed to push frame");
    }
    // Recorded only on success, so the destructor pops only a frame that was pushed.
    env_ = env;
    return KestrunStatus::ok();
}

JniUtfCharGuard::~JniUtfCharGuard() {
    if (chars_ != nullptr) {
        env_->ReleaseStringUTFChars(text_, chars_);
    }
}

KestrunStatus JniUtfCharGuard::create(JNIEnv* env, jstring text, JniUtfCharGuard* out) {
    const char* chars = env->GetStringUTFChars(text, nullptr);
    // Both a null result and a pending exception count as failure; characters obtained alongside
    // an exception are released at once.
    if (chars == nullptr || env->ExceptionCheck()) {
        env->ExceptionClear();
        if (chars != nullptr) {
            env->ReleaseStringUTFChars(text, chars);
        }
        const char* msg = "GetStringUTFChars failed. Probable OOM on JVM side";
        KLOG(ERROR) << msg;
        return KestrunStatus::error(-1, msg);
    }
    // Filled only on success, so an unfilled guard releases nothing.
    out->env_ = env;
    out->text_ = text;
    out->chars_ = chars;
    return KestrunStatus::ok();
}

JniScopedArrayCritical::~JniScopedArrayCritical() {
    if (data_ != nullptr) {
        // Mode 0 copies the elements back when the machine handed out a copy, then frees it.
        env_->ReleasePrimitiveArrayCritical(array_, data_, 0);
    }
}

bool JniScopedArrayCritical::Create(JNIEnv* env, jbyteArray array, JniScopedArrayCritical* out) {
    // The length is read before entering the critical region, where other JNI calls are not
    // allowed.
    jsize length = env->GetArrayLength(array);
    auto* data = static_cast<uint8_t*>(env->GetPrimitiveArrayCritical(array, nullptr));
    if (data == nullptr) {
        KLOG(ERROR) << "GetPrimitiveArrayCritical() failed. Probable OOM on JVM side";
        return false;
    }
    out->env_ = env;
    out->array_ = array;
    out->data_ = data;
    out->size_ = length;
    return true;
}

template <>
KestrunStatus JniCall::CallPrimitiveResult<int>(int& out) {
    // With no arguments a null array is passed rather than data() of an empty vector.
    const jvalue* argv = args.empty() ? nullptr : args.data();
    // A set cls makes this a static call; obj is used only when cls is null.
    jint result = cls != nullptr ? env->CallStaticIntMethodA(cls, method, argv)
                                 : env->CallIntMethodA(obj, method, argv);
    if (env->ExceptionCheck()) {
        return JniUtil::GetJniExceptionMsg(env);
    }
    out = result;
    return KestrunStatus::ok();
}

}  // namespace kestrun
