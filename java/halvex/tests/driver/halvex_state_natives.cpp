// Natives of HalvexDriver for class registration and for futures and results: three test
// classes register for binding (the second can be made to fail), and futures are completed from
// threads the virtual machine has never seen.

#include <jni.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "java/halvex/java_halvex_future.h"
#include "java/halvex/rovuradud_jni_state.h"
#include "java/include/jni/jni_ref_policy.h"
#include "java/include/jni/native_class.h"

namespace {

std::atomic<bool> gFailTwo{false};
std::shared_ptr<RovuradudJniStateOwner> gOwner;

template <int N>
jint JNICALL which(JNIEnv*, jclass) {
    return N;
}

template <int N>
class RegClass : public NativeClass {
  public:
    RegClass() : NativeClass(N == 1 ? "RegOne" : N == 2 ? "RegTwo" : "RegThree") {}
    bool init(JNIEnv* env) override {
        if (N == 2 && gFailTwo.load()) {
            return false;
        }
        if (!NativeClass::init(env)) {
            return false;
        }
        addNativeMethod("which", reinterpret_cast<void*>(&which<N>), "I", nullptr);
        return registerNativeMethods(env);
    }
    static std::shared_ptr<RegClass>& theClass(JNIEnv* env) { return bindJavaClass<RegClass>(env); }
};

[[maybe_unused]] const int kRegOne = RovuradudJniState::registerJniClassForInit<RegClass<1>>();
[[maybe_unused]] const int kRegTwo = RovuradudJniState::registerJniClassForInit<RegClass<2>>();
[[maybe_unused]] const int kRegThree = RovuradudJniState::registerJniClassForInit<RegClass<3>>();

std::vector<std::thread> gWorkers;
std::atomic<int> gHandlerFailures{0};

jstring text(JNIEnv* env, const std::string& s) { return env->NewStringUTF(s.c_str()); }

}  // namespace

extern "C" {

JNIEXPORT jboolean JNICALL Java_HalvexDriver_prepare(JNIEnv* env, jclass, jboolean failTwo) {
    gFailTwo = failTwo;
    if (!gOwner) {
        JavaVM* vm = nullptr;
        env->GetJavaVM(&vm);
        gOwner = RovuradudJniStateOwner::createWithExistingJvm(vm);
        setGlobalJniState(gOwner->getJniState());
    }
    return gOwner->getJniState()->prepareAfterInited(nullptr) ? JNI_TRUE : JNI_FALSE;
}

// Binds the second and third classes through their own accessors.
JNIEXPORT jstring JNICALL Java_HalvexDriver_bindLater(JNIEnv* env, jclass) {
    gFailTwo = false;
    try {
        RegClass<2>::theClass(env);
        RegClass<3>::theClass(nullptr);
    } catch (const std::exception& e) {
        return text(env, e.what());
    }
    return nullptr;
}

JNIEXPORT jstring JNICALL Java_HalvexDriver_bindTwoFailing(JNIEnv* env, jclass) {
    gFailTwo = true;
    try {
        RegClass<2>::theClass(env);
    } catch (const std::exception& e) {
        gFailTwo = false;
        return text(env, e.what());
    }
    gFailTwo = false;
    return nullptr;
}

JNIEXPORT jint JNICALL Java_HalvexDriver_registrationCount(JNIEnv*, jclass) {
    return static_cast<jint>(RovuradudJniState::getJniRegistrationFuncList()->size());
}

JNIEXPORT jint JNICALL Java_HalvexDriver_globalRefCount(JNIEnv*, jclass) {
    return GlobalRefPolicy::getCount();
}

// Makes n futures and completes each from its own new native thread: even ones with a string
// value, odd ones with an error (code = index, message "error <index>").
JNIEXPORT jobjectArray JNICALL Java_HalvexDriver_completeOnWorkers(JNIEnv* env, jclass, jint n) {
    jclass futureClass = env->FindClass("com/quessaro/halvex/HalvexFuture");
    jobjectArray out = env->NewObjectArray(n, futureClass, nullptr);
    env->DeleteLocalRef(futureClass);
    for (jint i = 0; i < n; ++i) {
        std::shared_ptr<JavaHalvexFuture> future;
        try {
            future = JavaHalvexFuture::make(env);
        } catch (const std::exception&) {
        }
        if (!future) {
            return nullptr;
        }
        env->SetObjectArrayElement(out, i, future->getJavaObject());
        gWorkers.emplace_back([future, i]() mutable {
            JNIEnv* own = checkAndGetJniEnv(nullptr);
            bool ok;
            if (i % 2 == 0) {
                jstring value = own->NewStringUTF(("value " + std::to_string(i)).c_str());
                ok = future->handleResult(nullptr, value);
                own->DeleteLocalRef(value);
            } else {
                jstring message = own->NewStringUTF(("error " + std::to_string(i)).c_str());
                ok = future->handleError(nullptr, i, message);
                own->DeleteLocalRef(message);
            }
            if (!ok) {
                gHandlerFailures++;
            }
            future.reset();
        });
    }
    return out;
}

JNIEXPORT jint JNICALL Java_HalvexDriver_joinWorkers(JNIEnv*, jclass) {
    for (auto& worker : gWorkers) {
        worker.join();
    }
    gWorkers.clear();
    return gHandlerFailures.exchange(0);
}

// Completes one future twice on this thread: the Java side refuses the second completion, and
// nothing is left pending. Null values and messages reach Java as null.
JNIEXPORT jstring JNICALL Java_HalvexDriver_completeTwice(JNIEnv* env, jclass, jboolean error) {
    auto future = JavaHalvexFuture::make(env);
    if (!future) {
        return text(env, "no future");
    }
    bool first = error ? future->handleError(env, 3, nullptr) : future->handleResult(env, nullptr);
    bool second = future->handleResult(nullptr, nullptr);
    if (env->ExceptionCheck()) {
        env->ExceptionClear();
        return text(env, "exception left pending");
    }
    if (!first || second) {
        return text(env, "first " + std::to_string(first) + ", second " + std::to_string(second));
    }
    return nullptr;
}

// A synchronous answer: the result object is taken out of its wrapper and returned.
JNIEXPORT jobject JNICALL Java_HalvexDriver_resultObject(JNIEnv* env, jclass, jboolean error) {
    auto result = JavaHalvexResult::make(env);
    if (!result) {
        return nullptr;
    }
    if (error) {
        jstring message = env->NewStringUTF("refused");
        result->handleError(env, 22, message);
        env->DeleteLocalRef(message);
    } else {
        jstring value = env->NewStringUTF("answer");
        result->handleResult(env, value);
        env->DeleteLocalRef(value);
    }
    return result->release();
}

JNIEXPORT jstring JNICALL Java_HalvexDriver_makeFutureError(JNIEnv* env, jclass) {
    try {
        auto future = JavaHalvexFuture::make(env);
        return future ? nullptr : text(env, "empty");
    } catch (const std::exception& e) {
        return text(env, e.what());
    }
}

}  // extern "C"

// Benchmark: makes n futures on this thread and completes them all from one worker thread;
// returns the nanoseconds from the first make to the last completion.
extern "C" JNIEXPORT jlong JNICALL Java_HalvexDriver_benchFutures(JNIEnv* env, jclass, jint n) {
    auto start = std::chrono::steady_clock::now();
    std::vector<std::shared_ptr<JavaHalvexFuture>> futures;
    futures.reserve(n);
    for (jint i = 0; i < n; ++i) {
        futures.push_back(JavaHalvexFuture::make(env));
    }
    std::thread worker([&futures] {
        for (auto& future : futures) {
            future->handleResult(nullptr, nullptr);
            future.reset();
        }
    });
    worker.join();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                                start)
        .count();
}
