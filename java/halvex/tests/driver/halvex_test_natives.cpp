// Natives of HalvexDriver: each exercises the binding's JNI utilities on the running machine and
// returns a status text ("code:message") or null / a problem text.

#include <jni.h>

#include <string>
#include <thread>

#include "java/halvex/system/jni_util.h"

using kestrun::JniUtil;
using kestrun::KestrunStatus;

namespace {

// Set once by JNI_OnLoad and read by initUtil and by the native-thread check; it stays null if the
// library was never loaded through the virtual machine.
JavaVM* gVm = nullptr;

jstring text(JNIEnv* env, const std::string& s) { return env->NewStringUTF(s.c_str()); }

// Success gives exactly "0:", and failures keep their message. For example, code -1 with message
// "boom" gives "-1:boom".
std::string statusText(const KestrunStatus& status) {
    return std::to_string(status.code) + ":" + (status.code == 0 ? "" : status.message);
}

// Runs on a fresh native thread and returns an empty string only when four things hold: the thread
// starts detached, JniUtil attaches it, a second GetJNIEnv returns the same environment, and Java
// sees the attached thread as a daemon.
std::string nativeThreadProblem() {
    JNIEnv* probe = nullptr;
    // Checking with the raw virtual machine first shows that any attachment found later was made
    // by JniUtil::GetJNIEnv and not by something else.
    if (gVm->GetEnv(reinterpret_cast<void**>(&probe), JNI_VERSION_1_6) != JNI_EDETACHED) {
        return "a new native thread is already attached";
    }
    JNIEnv* env = JniUtil::GetJNIEnv();
    if (env == nullptr) {
        return "no environment";
    }
    // A second call must reuse the existing attachment; a different pointer would mean the thread
    // was attached twice.
    if (JniUtil::GetJNIEnv() != env) {
        return "second call gave another environment";
    }
    jclass threadClass = env->FindClass("java/lang/Thread");
    jmethodID current =
        env->GetStaticMethodID(threadClass, "currentThread", "()Ljava/lang/Thread;");
    jmethodID isDaemon = env->GetMethodID(threadClass, "isDaemon", "()Z");
    jobject self = env->CallStaticObjectMethod(threadClass, current);
    // isDaemon is called only if currentThread threw nothing. Any exception from either call is
    // cleared and counted as not a daemon, so the thread never returns with one pending.
    bool daemon = !env->ExceptionCheck() && env->CallBooleanMethod(self, isDaemon);
    if (env->ExceptionCheck()) {
        env->ExceptionClear();
        daemon = false;
    }
    env->DeleteLocalRef(self);
    env->DeleteLocalRef(threadClass);
    return daemon ? "" : "not a daemon thread";
}

}  // namespace

extern "C" {

// Keeps the machine for natives that run before any JniUtil setup and declares JNI 1.8 as the
// version this library needs.
JNIEXPORT jint JNICALL JNI_OnLoad(JavaVM* vm, void*) {
    gVm = vm;
    return JNI_VERSION_1_8;
}

JNIEXPORT jstring JNICALL Java_HalvexDriver_initUtil(JNIEnv* env, jclass) {
    return text(env, statusText(JniUtil::Init(gVm)));
}

JNIEXPORT jstring JNICALL Java_HalvexDriver_initLogger(JNIEnv* env, jclass) {
    return text(env, statusText(JniUtil::InitLoggerCls()));
}

// With a message, an IllegalStateException is thrown first, so GetJniExceptionMsg has one to read;
// with null, it is asked while nothing is pending. The reply shows whether the exception was left
// in place.
JNIEXPORT jstring JNICALL Java_HalvexDriver_pendingExceptionText(JNIEnv* env, jclass,
                                                                 jstring message) {
    if (message != nullptr) {
        kestrun::JniUtfCharGuard chars;
        if (!kestrun::JniUtfCharGuard::create(env, message, &chars).isOk()) {
            return nullptr;
        }
        jclass cls = env->FindClass("java/lang/IllegalStateException");
        env->ThrowNew(cls, chars.get());
        env->DeleteLocalRef(cls);
    }
    KestrunStatus status = JniUtil::GetJniExceptionMsg(env);
    if (env->ExceptionCheck()) {
        env->ExceptionClear();
        return text(env, "exception still pending");
    }
    return text(env, statusText(status));
}

JNIEXPORT jstring JNICALL Java_HalvexDriver_callInt(JNIEnv* env, jclass cls, jboolean throwIt) {
    kestrun::JniCall call;
    call.env = env;
    call.cls = cls;
    call.method = env->GetStaticMethodID(cls, "answer", "(Z)I");
    jvalue arg;
    arg.z = throwIt;
    call.args.push_back(arg);
    // The call carries its own local frame of capacity 10, and the push outcome is recorded on the
    // call next to the environment, class, method and the single boolean argument.
    call.frameStatus = call.frame.push(env, 10);
    // Starting from 7 makes it visible in the reply whether CallPrimitiveResult wrote out or left
    // it as it was.
    int out = 7;
    KestrunStatus status = call.CallPrimitiveResult(out);
    if (env->ExceptionCheck()) {
        env->ExceptionClear();
        return text(env, "exception still pending");
    }
    // The reply is "code:out:message", for example "0:<value>:" after a normal return.
    return text(env, std::to_string(status.code) + ":" + std::to_string(out) + ":" +
                         (status.code == 0 ? "" : status.message));
}

JNIEXPORT jstring JNICALL Java_HalvexDriver_nativeThreadEnv(JNIEnv* env, jclass) {
    std::string problem;
    jobject javaThread = nullptr;
    // The worker keeps a global reference to its Java Thread, so the object can still be used here
    // after the worker's locals are gone and the thread has ended.
    std::thread worker([&] {
        problem = nativeThreadProblem();
        if (problem.empty()) {
            JNIEnv* own = JniUtil::GetJNIEnv();
            jclass threadClass = own->FindClass("java/lang/Thread");
            jmethodID current =
                own->GetStaticMethodID(threadClass, "currentThread", "()Ljava/lang/Thread;");
            jobject self = own->CallStaticObjectMethod(threadClass, current);
            if (own->ExceptionCheck()) {
                own->ExceptionClear();
            }
            javaThread = own->NewGlobalRef(self);
            own->DeleteLocalRef(self);
            own->DeleteLocalRef(threadClass);
        }
    });
    // The worker has finished by this point, so if its Java Thread still reports alive, the native
    // thread was never detached.
    worker.join();
    if (!problem.empty()) {
        return text(env, problem);
    }
    jclass threadClass = env->FindClass("java/lang/Thread");
    jmethodID isAlive = env->GetMethodID(threadClass, "isAlive", "()Z");
    bool alive = env->CallBooleanMethod(javaThread, isAlive);
    if (env->ExceptionCheck()) {
        env->ExceptionClear();
    }
    env->DeleteGlobalRef(javaThread);
    env->DeleteLocalRef(threadClass);
    return alive ? text(env, "the ended thread is still attached") : nullptr;
}

JNIEXPORT jstring JNICALL Java_HalvexDriver_guards(JNIEnv* env, jclass self) {
    {
        kestrun::JniLocalFrame frame;
        // A frame of capacity 0 must be refused with code -1 and no pending exception. Then a push
        // of 10 must succeed, and a second push on the same frame must fail.
        KestrunStatus refused = frame.push(env, 0);
        if (refused.code != -1 || env->ExceptionCheck()) {
            return text(env, "a frame of capacity 0 was not refused");
        }
        if (!frame.push(env, 10).isOk()) {
            return text(env, "a frame of capacity 10 was refused");
        }
        if (frame.push(env, 10).isOk()) {
            return text(env, "a second push on one frame was taken");
        }
    }
    // Starting non-null lets the check below show that a failed lookup resets the output to null.
    jclass missing = reinterpret_cast<jclass>(1);
    KestrunStatus status = JniUtil::GetGlobalClassRef(env, "no/such/Klass", &missing);
    if (status.code != -1 || missing != nullptr ||
        std::string(status.message).find("NoClassDefFoundError") == std::string::npos ||
        env->ExceptionCheck()) {
        return text(env, std::string("missing class: ") + status.message);
    }
    jclass stringClass = nullptr;
    status = JniUtil::GetGlobalClassRef(env, "java/lang/String", &stringClass);
    if (!status.isOk() || stringClass == nullptr) {
        return text(env, "String class not found");
    }
    bool methods = JniUtil::MethodExists(env, stringClass, "length", "()I") &&
                   !JniUtil::MethodExists(env, stringClass, "lengthy", "()I") &&
                   JniUtil::ClassExists(env, "java/lang/String") &&
                   !JniUtil::ClassExists(env, "no/such/Klass");
    jmethodID id = nullptr;
    kestrun::JniMethodDescriptor nope{"nope", "()V", &id};
    // The lookup of "nope" on the driver class must fail with NoSuchMethodError and leave id null.
    // The same id is then reused for String.length.
    status = JniUtil::LoadStaticJniMethod(env, self, &nope);
    bool missingMethod = status.code == -1 && id == nullptr &&
                         std::string(status.message).find("NoSuchMethodError") != std::string::npos;
    kestrun::JniMethodDescriptor length{"length", "()I", &id};
    bool found = JniUtil::LoadJniMethod(env, stringClass, &length).isOk() && id != nullptr;
    // The String reference is released before the combined check, so no return path below keeps
    // it.
    env->DeleteGlobalRef(stringClass);
    if (!methods || !missingMethod || !found || env->ExceptionCheck()) {
        return text(env, "method and class lookups");
    }
    jstring sample = env->NewStringUTF("abc");
    kestrun::JniUtfCharGuard chars;
    status = kestrun::JniUtfCharGuard::create(env, sample, &chars);
    if (!status.isOk() || std::string(chars.get()) != "abc") {
        return text(env, "UTF-8 guard");
    }
    return nullptr;
}

// If the characters cannot be taken from the Java string, nothing is logged.
JNIEXPORT void JNICALL Java_HalvexDriver_logInfo(JNIEnv* env, jclass, jstring line) {
    kestrun::JniUtfCharGuard chars;
    if (kestrun::JniUtfCharGuard::create(env, line, &chars).isOk()) {
        JniUtil::logInfo(chars.get());
    }
}

}  // extern "C"
