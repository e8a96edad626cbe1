/*
 * Caches JNI class and method handles for Java reflection in one process-wide engine. It uses them
 * to query classes, fields, methods, constructors, parameters and generic types, and to render a
 * Java throwable with its causes as text for the log. ReflectionEngine::get builds the engine
 * lazily under a mutex, publishes it atomically, and never frees it. The free functions
 * logException, reportPendingException and CHECK_JNI_EXCEPTION send a pending exception through
 * the engine's dump. The engine's queries in turn call reportPendingException, so tBuildingEngine
 * stops get from re-entering while init runs. Query results are local references that the caller
 * then owns.
 */
#include "java/include/jni/reflection_engine.h"

#include <atomic>
#include <memory>
#include <mutex>

#include "common/kestrun_log_message.h"
#include "common/str_util.h"
#include "java/include/java_string.h"
#include "java/include/jni/java_util.h"
#include "java/include/jni/jni_exception_log.h"
#include "java/include/jni/jni_ref_policy.h"
#include "java/include/jni/jni_state.h"

namespace {

// Serializes building only; gEngine is read without the lock on the fast path.
std::mutex gEngineMutex;
std::atomic<ReflectionEngine*> gEngine{nullptr};
// Set while the calling thread builds the engine: a failed look-up then cannot ask the engine to
// dump its exception.
thread_local bool tBuildingEngine = false;

// Deletes a local reference when the scope ends.
struct LocalRef {
    JNIEnv* env;
    jobject ref;
    ~LocalRef() {
        if (ref != nullptr) {
            env->DeleteLocalRef(ref);
        }
    }
};

}  // namespace

// Returns null when this thread has no JNIEnv, and on the building thread while init runs, so
// logException falls back to a plain warning. Other threads block on the mutex until the engine is
// published.
ReflectionEngine* ReflectionEngine::get() {
    ReflectionEngine* engine = gEngine.load(std::memory_order_acquire);
    if (engine != nullptr || tBuildingEngine) {
        return engine;
    }
    std::lock_guard<std::mutex> lock(gEngineMutex);
    engine = gEngine.load(std::memory_order_acquire);
    if (engine != nullptr) {
        return engine;
    }
    JNIEnv* env = checkAndGetJniEnv(nullptr);
    if (env == nullptr) {
        return nullptr;
    }
    std::unique_ptr<ReflectionEngine> fresh(new ReflectionEngine());
    // The guard sets the flag only for the duration of init and clears it on scope exit, even if
    // init throws.
    struct Building {
        Building() { tBuildingEngine = true; }
        ~Building() { tBuildingEngine = false; }
    } building;
    fresh->init(env);
    engine = fresh.release();
    // The release store pairs with the acquire loads, so other threads see every cached handle
    // that init filled.
    gEngine.store(engine, std::memory_order_release);
    return engine;
}

// Turns the local class reference into a global one so the handle can be cached beyond the current
// native frame.
jclass ReflectionEngine::findClass(JNIEnv* env, const char* name) {
    jclass local = JavaUtil::findClass(std::make_shared<std::string>(name), env);
    return static_cast<jclass>(JniRefPolicy::GLOBAL.makeNewRef(env, local));
}

// The first group of lookups is not checked one by one. A lookup that fails leaves a null handle,
// and the null checks in the query methods then return null, false or 0 for it.
void ReflectionEngine::init(JNIEnv* env) {
    classClass = findClass(env, "java/lang/Class");
    objectClass = findClass(env, "java/lang/Object");
    classGetName = JavaUtil::findMethod(env, classClass, "getName", "()Ljava/lang/String;");
    classGetFields =
        JavaUtil::findMethod(env, classClass, "getFields", "()[Ljava/lang/reflect/Field;");
    classGetMethods =
        JavaUtil::findMethod(env, classClass, "getMethods", "()[Ljava/lang/reflect/Method;");
    classIsInterface = JavaUtil::findMethod(env, classClass, "isInterface", "()Z");
    classGetConstructors = JavaUtil::findMethod(env, classClass, "getConstructors",
                                                "()[Ljava/lang/reflect/Constructor;");
    classGetTypeParameters = JavaUtil::findMethod(env, classClass, "getTypeParameters",
                                                  "()[Ljava/lang/reflect/TypeVariable;");
    typeClass = findClass(env, "java/lang/reflect/Type");
    typeGetTypeName = JavaUtil::findMethod(env, typeClass, "getTypeName", "()Ljava/lang/String;");
    typeVariableClass = findClass(env, "java/lang/reflect/TypeVariable");
    parameterizedTypeClass = findClass(env, "java/lang/reflect/ParameterizedType");
    parameterizedGetActualTypeArguments = JavaUtil::findMethod(
        env, parameterizedTypeClass, "getActualTypeArguments", "()[Ljava/lang/reflect/Type;");
    parameterizedGetRawType = JavaUtil::findMethod(env, parameterizedTypeClass, "getRawType",
                                                   "()Ljava/lang/reflect/Type;");
    wildcardTypeClass = findClass(env, "java/lang/reflect/WildcardType");
    wildcardGetLowerBounds = JavaUtil::findMethod(env, wildcardTypeClass, "getLowerBounds",
                                                  "()[Ljava/lang/reflect/Type;");
    wildcardGetUpperBounds = JavaUtil::findMethod(env, wildcardTypeClass, "getUpperBounds",
                                                  "()[Ljava/lang/reflect/Type;");
    genericArrayTypeClass = findClass(env, "java/lang/reflect/GenericArrayType");
    fieldClass = findClass(env, "java/lang/reflect/Field");
    fieldGetName = JavaUtil::findMethod(env, fieldClass, "getName", "()Ljava/lang/String;");
    fieldGetType = JavaUtil::findMethod(env, fieldClass, "getType", "()Ljava/lang/Class;");
    fieldGetGenericType =
        JavaUtil::findMethod(env, fieldClass, "getGenericType", "()Ljava/lang/reflect/Type;");
    fieldGetModifiers = JavaUtil::findMethod(env, fieldClass, "getModifiers", "()I");
    methodClass = findClass(env, "java/lang/reflect/Method");
    methodGetName = JavaUtil::findMethod(env, methodClass, "getName", "()Ljava/lang/String;");
    methodGetReturnType =
        JavaUtil::findMethod(env, methodClass, "getReturnType", "()Ljava/lang/Class;");
    methodGetGenericReturnType = JavaUtil::findMethod(env, methodClass, "getGenericReturnType",
                                                      "()Ljava/lang/reflect/Type;");
    methodGetParameters =
        JavaUtil::findMethod(env, methodClass, "getParameters", "()[Ljava/lang/reflect/Parameter;");
    methodGetModifiers = JavaUtil::findMethod(env, methodClass, "getModifiers", "()I");
    constructorClass = findClass(env, "java/lang/reflect/Constructor");
    constructorGetName =
        JavaUtil::findMethod(env, constructorClass, "getName", "()Ljava/lang/String;");
    constructorGetParameters = JavaUtil::findMethod(env, constructorClass, "getParameters",
                                                    "()[Ljava/lang/reflect/Parameter;");
    constructorGetModifiers = JavaUtil::findMethod(env, constructorClass, "getModifiers", "()I");
    parameterClass = findClass(env, "java/lang/reflect/Parameter");
    parameterGetName = JavaUtil::findMethod(env, parameterClass, "getName", "()Ljava/lang/String;");
    parameterGetType = JavaUtil::findMethod(env, parameterClass, "getType", "()Ljava/lang/Class;");
    parameterGetParameterizedType = JavaUtil::findMethod(
        env, parameterClass, "getParameterizedType", "()Ljava/lang/reflect/Type;");
    modifierClass = findClass(env, "java/lang/reflect/Modifier");
    modifierIsPublic = JavaUtil::findStaticMethod(env, modifierClass, "isPublic", "(I)Z");
    modifierIsStatic = JavaUtil::findStaticMethod(env, modifierClass, "isStatic", "(I)Z");

    // The throwable group: a failure ends the group (the engine cannot dump its own failure).
    auto stop = [env](jobject result, const char* warning) {
        // Method IDs are cast to jobject only to test them for null. The exception is printed with
        // ExceptionDescribe and cleared directly, not through reportPendingException.
        if (!env->ExceptionCheck() && result != nullptr) {
            return false;
        }
        KLOG(WARNING) << warning;
        if (env->ExceptionCheck()) {
            env->ExceptionDescribe();
            env->ExceptionClear();
        }
        return true;
    };
    throwableClass = findClass(env, "java/lang/Throwable");
    if (stop(throwableClass, "error occurred during loading Throwable class")) {
        return;
    }
    throwableGetCause = env->GetMethodID(throwableClass, "getCause", "()Ljava/lang/Throwable;");
    if (stop(reinterpret_cast<jobject>(throwableGetCause),
             "error occurred during get getCause method")) {
        return;
    }
    throwableGetStackTrace =
        env->GetMethodID(throwableClass, "getStackTrace", "()[Ljava/lang/StackTraceElement;");
    if (stop(reinterpret_cast<jobject>(throwableGetStackTrace),
             "error occurred during get getStackTrace method")) {
        return;
    }
    throwableToString = env->GetMethodID(throwableClass, "toString", "()Ljava/lang/String;");
    if (stop(reinterpret_cast<jobject>(throwableToString),
             "error occurred during get toString method")) {
        return;
    }
    stackTraceElementClass = findClass(env, "java/lang/StackTraceElement");
    if (stop(stackTraceElementClass, "error occurred during loading StackTraceElement class")) {
        return;
    }
    stackTraceElementToString =
        env->GetMethodID(stackTraceElementClass, "toString", "()Ljava/lang/String;");
    // The last result is not acted on because no step follows it.
    stop(reinterpret_cast<jobject>(stackTraceElementToString),
         "error occurred during get toString method");
}

namespace {

// The text of a Java string result, or null; the exception of a failed call is cleared.
StringPtr callToString(JNIEnv* env, jobject obj, jmethodID id) {
    if (obj == nullptr || id == nullptr) {
        return nullptr;
    }
    jobject text = env->CallObjectMethod(obj, id);
    if (env->ExceptionCheck()) {
        env->ExceptionClear();
        return nullptr;
    }
    // hold deletes the returned jstring after fromJava has converted it.
    LocalRef hold{env, text};
    return JavaString::fromJava(static_cast<jstring>(text), env);
}

}  // namespace

// Output is the throwable's toString, then each stack frame on its own line indented by four
// spaces, then the same for each cause after "Caused by: ". If out already holds text, even the
// first entry gets that prefix.
void ReflectionEngine::dumpException(JNIEnv* env, std::ostringstream& out, jthrowable throwable) {
    // The chain is walked, not recursed, so a long or looping chain cannot exhaust the stack;
    // every throwable seen is kept to stop at the first one that repeats.
    std::vector<jthrowable> seen;
    jthrowable current = throwable;
    while (current != nullptr) {
        KLOG(INFO) << "Call Throwable.toString()";
        StringPtr text = callToString(env, current, throwableToString);
        if (text) {
            if (out.tellp() > 0) {
                out << "\nCaused by: ";
            }
            out << *text;
        }
        KLOG(INFO) << "Call Throwable.getStackTrace()";
        jobject frames = nullptr;
        if (throwableGetStackTrace != nullptr) {
            frames = env->CallObjectMethod(current, throwableGetStackTrace);
        }
        bool pending = env->ExceptionCheck();
        if (pending) {
            env->ExceptionClear();
        }
        // A null stack-trace array ends the walk, so causes after it are not dumped.
        if (frames == nullptr) {
            break;
        }
        // When getStackTrace raised, its frames are skipped, but the array reference is still
        // released below.
        if (!pending) {
            jsize n = env->GetArrayLength(static_cast<jarray>(frames));
            for (jsize i = 0; i < n; ++i) {
                jobject frame = env->GetObjectArrayElement(static_cast<jobjectArray>(frames), i);
                if (env->ExceptionCheck()) {
                    env->ExceptionClear();
                    break;
                }
                if (frame == nullptr) {
                    continue;
                }
                // Frames use callToString rather than nameQuery: reportPendingException would log
                // through this same dump and re-enter it.
                StringPtr line = callToString(env, frame, stackTraceElementToString);
                if (line) {
                    out << "\n    " << *line;
                }
                env->DeleteLocalRef(frame);
            }
        }
        env->DeleteLocalRef(frames);
        KLOG(INFO) << "Call Throwable.getCause()";
        jthrowable cause = nullptr;
        if (throwableGetCause != nullptr) {
            cause = static_cast<jthrowable>(env->CallObjectMethod(current, throwableGetCause));
            if (env->ExceptionCheck()) {
                env->ExceptionClear();
                cause = nullptr;
            }
        }
        // current is recorded before the check, so a throwable that is its own cause counts as
        // repeated.
        seen.push_back(current);
        if (cause == nullptr) {
            break;
        }
        bool repeated = false;
        for (jthrowable s : seen) {
            if (env->IsSameObject(s, cause)) {
                repeated = true;
                break;
            }
        }
        // With a limit of 2, three throwables get dumped: after the third, seen holds 3, which is
        // more than 2, so its cause is replaced by the "more causes" note.
        if (repeated || static_cast<int>(seen.size()) > kMaxDumpedCauses) {
            out << (repeated ? "\nCaused by: (cause cycle, dump stopped)"
                             : "\nCaused by: (more causes, dump stopped)");
            env->DeleteLocalRef(cause);
            break;
        }
        current = cause;
    }
    // The first throwable is the caller's; the causes were made here.
    for (size_t i = 1; i < seen.size(); ++i) {
        env->DeleteLocalRef(seen[i]);
    }
}

// The local frame of 64 slots gives room for the references the dump creates, and PopLocalFrame
// frees them all at once. A failed push leaves an exception, which is cleared so the caller's
// state is unchanged.
void ReflectionEngine::logException(JNIEnv* env, jthrowable throwable) {
    std::ostringstream out;
    if (env->PushLocalFrame(64) != JNI_OK) {
        env->ExceptionClear();
        KLOG(WARNING) << "Java exception (not dumped: no room for local references)";
        return;
    }
    dumpException(env, out, throwable);
    env->PopLocalFrame(nullptr);
    KLOG(WARNING) << out.str();
}

// Unlike callToString, a failure here goes through reportPendingException, so it is logged before
// being cleared.
StringPtr ReflectionEngine::nameQuery(JNIEnv* env, jobject obj, jmethodID id) {
    if (obj == nullptr || id == nullptr) {
        return nullptr;
    }
    jobject text = env->CallObjectMethod(obj, id);
    if (reportPendingException(env)) {
        return nullptr;
    }
    LocalRef hold{env, text};
    return JavaString::fromJava(static_cast<jstring>(text), env);
}

// Returns null when either input is null or the call raised. Otherwise the result is a new local
// reference.
jobject ReflectionEngine::objectQuery(JNIEnv* env, jobject obj, jmethodID id) {
    if (obj == nullptr || id == nullptr) {
        return nullptr;
    }
    jobject result = env->CallObjectMethod(obj, id);
    if (reportPendingException(env)) {
        return nullptr;
    }
    return result;
}

// The array reference is released here, while its elements added to out stay local references. A
// null or empty Java array gives false.
bool ReflectionEngine::arrayQuery(JNIEnv* env, jobject obj, jmethodID id,
                                  std::vector<jobject>& out) {
    jobject array = objectQuery(env, obj, id);
    bool result = getArrayElements(env, array, out);
    if (array != nullptr) {
        env->DeleteLocalRef(array);
    }
    return result;
}

jint ReflectionEngine::intQuery(JNIEnv* env, jobject obj, jmethodID id) {
    if (obj == nullptr || id == nullptr) {
        return 0;
    }
    jint result = env->CallIntMethod(obj, id);
    if (reportPendingException(env)) {
        return 0;
    }
    return result;
}

bool ReflectionEngine::instanceQuery(JNIEnv* env, jobject obj, jclass cls) {
    if (obj == nullptr || cls == nullptr) {
        return false;
    }
    return env->IsInstanceOf(obj, cls) != JNI_FALSE;
}

// Appends to out without clearing it, and the result is !out.empty(). A caller passing a non-empty
// out therefore gets true even when nothing was added.
bool ReflectionEngine::getArrayElements(JNIEnv* env, jobject array, std::vector<jobject>& out) {
    if (array == nullptr) {
        return false;
    }
    jsize n = env->GetArrayLength(static_cast<jarray>(array));
    // The elements become local references of the caller's frame: make room for them.
    if (env->EnsureLocalCapacity(n + 16) != JNI_OK) {
        // For 40 elements, 56 slots are requested. If that fails, nothing is appended.
        reportPendingException(env);
        return !out.empty();
    }
    for (jsize i = 0; i < n; ++i) {
        jobject element = env->GetObjectArrayElement(static_cast<jobjectArray>(array), i);
        // An exception while reading stops the copy and keeps the elements read so far.
        if (reportPendingException(env)) {
            break;
        }
        out.push_back(element);
    }
    return !out.empty();
}

StringPtr ReflectionEngine::getClassName(JNIEnv* env, jobject cls) {
    return nameQuery(env, cls, classGetName);
}
// Compares against the cached global reference to java.lang.Object.
bool ReflectionEngine::isObjectClass(JNIEnv* env, jobject cls) {
    return cls != nullptr && objectClass != nullptr &&
           env->IsSameObject(cls, objectClass) == JNI_TRUE;
}
bool ReflectionEngine::isInterface(JNIEnv* env, jclass cls) {
    if (cls == nullptr || classIsInterface == nullptr) {
        return false;
    }
    // JNI_TRUE is 1, so only that value counts as true; any raised exception gives false.
    jboolean r = env->CallBooleanMethod(cls, classIsInterface);
    if (reportPendingException(env)) {
        return false;
    }
    return r == 1;
}
bool ReflectionEngine::getConstructors(JNIEnv* env, jclass cls, std::vector<jobject>& out) {
    return arrayQuery(env, cls, classGetConstructors, out);
}
bool ReflectionEngine::getFields(JNIEnv* env, jclass cls, std::vector<jobject>& out) {
    return arrayQuery(env, cls, classGetFields, out);
}
bool ReflectionEngine::getMethods(JNIEnv* env, jclass cls, std::vector<jobject>& out) {
    return arrayQuery(env, cls, classGetMethods, out);
}
bool ReflectionEngine::getTypeParameters(JNIEnv* env, jclass cls, std::vector<jobject>& out) {
    return arrayQuery(env, cls, classGetTypeParameters, out);
}
bool ReflectionEngine::isTypeVariable(JNIEnv* env, jobject type) {
    return instanceQuery(env, type, typeVariableClass);
}
bool ReflectionEngine::isParameterizedType(JNIEnv* env, jobject type) {
    return instanceQuery(env, type, parameterizedTypeClass);
}
bool ReflectionEngine::isWildcardType(JNIEnv* env, jobject type) {
    return instanceQuery(env, type, wildcardTypeClass);
}
bool ReflectionEngine::isGenericArrayType(JNIEnv* env, jobject type) {
    return instanceQuery(env, type, genericArrayTypeClass);
}
StringPtr ReflectionEngine::getTypeNameFromType(JNIEnv* env, jobject type) {
    return nameQuery(env, type, typeGetTypeName);
}
jobject ReflectionEngine::getRawType(JNIEnv* env, jobject type) {
    return objectQuery(env, type, parameterizedGetRawType);
}
bool ReflectionEngine::getActualTypeArguments(JNIEnv* env, jobject type,
                                              std::vector<jobject>& out) {
    return arrayQuery(env, type, parameterizedGetActualTypeArguments, out);
}
bool ReflectionEngine::getUpperBounds(JNIEnv* env, jobject type, std::vector<jobject>& out) {
    return arrayQuery(env, type, wildcardGetUpperBounds, out);
}
bool ReflectionEngine::getLowerBounds(JNIEnv* env, jobject type, std::vector<jobject>& out) {
    return arrayQuery(env, type, wildcardGetLowerBounds, out);
}
StringPtr ReflectionEngine::getFieldName(JNIEnv* env, jobject field) {
    return nameQuery(env, field, fieldGetName);
}
jobject ReflectionEngine::getFieldType(JNIEnv* env, jobject field) {
    return objectQuery(env, field, fieldGetType);
}
jobject ReflectionEngine::getFieldGenericType(JNIEnv* env, jobject field) {
    return objectQuery(env, field, fieldGetGenericType);
}
jint ReflectionEngine::getFieldModifier(JNIEnv* env, jobject field) {
    return intQuery(env, field, fieldGetModifiers);
}
StringPtr ReflectionEngine::getMethodName(JNIEnv* env, jobject method) {
    return nameQuery(env, method, methodGetName);
}
jobject ReflectionEngine::getMethodReturnType(JNIEnv* env, jobject method) {
    return objectQuery(env, method, methodGetReturnType);
}
jobject ReflectionEngine::getMethodGenericReturnType(JNIEnv* env, jobject method) {
    return objectQuery(env, method, methodGetGenericReturnType);
}
bool ReflectionEngine::getMethodParameters(JNIEnv* env, jobject method, std::vector<jobject>& out) {
    return arrayQuery(env, method, methodGetParameters, out);
}
jint ReflectionEngine::getMethodModifier(JNIEnv* env, jobject method) {
    return intQuery(env, method, methodGetModifiers);
}
// Constructor.getName yields a qualified name, and only the part after the last dot is kept. For
// example "java.util.ArrayList" becomes "ArrayList", and "a.b.Outer$Inner" becomes "Outer$Inner".
// A failed query gives StrUtil::EMPTY.
StringPtr ReflectionEngine::getConstructorName(JNIEnv* env, jobject ctor) {
    StringPtr name = nameQuery(env, ctor, constructorGetName);
    if (!name) {
        return StrUtil::EMPTY;
    }
    size_t dot = name->rfind('.');
    return dot == std::string::npos ? name : std::make_shared<std::string>(name->substr(dot + 1));
}
bool ReflectionEngine::getConstructorParameters(JNIEnv* env, jobject ctor,
                                                std::vector<jobject>& out) {
    return arrayQuery(env, ctor, constructorGetParameters, out);
}
jint ReflectionEngine::getConstructorModifier(JNIEnv* env, jobject ctor) {
    return intQuery(env, ctor, constructorGetModifiers);
}
StringPtr ReflectionEngine::getParameterName(JNIEnv* env, jobject param) {
    return nameQuery(env, param, parameterGetName);
}
jobject ReflectionEngine::getParameterType(JNIEnv* env, jobject param) {
    return objectQuery(env, param, parameterGetType);
}
jobject ReflectionEngine::getParameterGenericType(JNIEnv* env, jobject param) {
    return objectQuery(env, param, parameterGetParameterizedType);
}
// Delegates the bit test to the static Modifier.isPublic. Missing handles or a raised exception
// give false.
bool ReflectionEngine::isPublic(JNIEnv* env, jint modifiers) {
    if (modifierClass == nullptr || modifierIsPublic == nullptr) {
        return false;
    }
    jboolean r = env->CallStaticBooleanMethod(modifierClass, modifierIsPublic, modifiers);
    if (reportPendingException(env)) {
        return false;
    }
    return r == 1;
}
// Same scheme as isPublic, using Modifier.isStatic.
bool ReflectionEngine::isStatic(JNIEnv* env, jint modifiers) {
    if (modifierClass == nullptr || modifierIsStatic == nullptr) {
        return false;
    }
    jboolean r = env->CallStaticBooleanMethod(modifierClass, modifierIsStatic, modifiers);
    if (reportPendingException(env)) {
        return false;
    }
    return r == 1;
}

// Writes nothing when the engine is unavailable, including on the thread that is building it, or
// when an input is null.
void dumpThrowable(JNIEnv* env, std::ostringstream& out, jthrowable throwable) {
    ReflectionEngine* engine = ReflectionEngine::get();
    if (engine != nullptr && env != nullptr && throwable != nullptr) {
        engine->dumpException(env, out, throwable);
    }
}

void logException(JNIEnv* env, jthrowable throwable) {
    if (env == nullptr || throwable == nullptr) {
        return;
    }
    // A pending exception is set aside while Java is asked for the text, then raised again, so
    // the caller still finds it pending.
    bool pending = env->ExceptionCheck();
    if (pending) {
        env->ExceptionClear();
    }
    // While the engine is being built, get returns null on this thread, so only a warning is
    // logged.
    ReflectionEngine* engine = ReflectionEngine::get();
    if (engine == nullptr) {
        KLOG(WARNING) << "Java exception raised while the reflection engine starts";
    } else {
        engine->logException(env, throwable);
    }
    if (pending) {
        // Throw re-raises the same throwable that was set aside.
        env->Throw(throwable);
    }
}

// Returns whether an exception was pending. logException dumps it and leaves it pending again,
// ExceptionDescribe prints it, and the local reference from ExceptionOccurred is released.
bool reportPendingException(JNIEnv* env) {
    if (env == nullptr || !env->ExceptionCheck()) {
        return false;
    }
    jthrowable throwable = env->ExceptionOccurred();
    logException(env, throwable);
    env->ExceptionDescribe();
    env->ExceptionClear();
    if (throwable != nullptr) {
        env->DeleteLocalRef(throwable);
    }
    return true;
}

// Returns false with no pending exception. Otherwise it reports the exception, logs text, which
// may be null, at FATAL severity, and returns true.
bool CHECK_JNI_EXCEPTION(JNIEnv* env, const char* text) {
    if (env == nullptr || !env->ExceptionCheck()) {
        return false;
    }
    reportPendingException(env);
    KLOG(FATAL) << (text != nullptr ? text : "");
    return true;
}
