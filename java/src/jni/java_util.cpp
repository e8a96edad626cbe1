/*
 * Thin helpers over JNI lookups and JVM type-signature building. Each lookup checks for a pending
 * exception after its JNI call, reports it and returns null, so callers see failure only as a null
 * result. makeNameForSignature turns a type name into a descriptor, and the makeSignature family
 * joins argument descriptors and a return descriptor into a method signature.
 */
#include "java/include/jni/java_util.h"

#include <algorithm>

#include "common/kestrun_log_message.h"
#include "common/str_util.h"
#include "java/include/jni/jni_exception_log.h"
#include "java/include/jni/jni_state.h"
#include "java/include/jni/reflection_engine.h"

// The returned class is a local reference owned by the caller; getObjectClassName deletes it after
// reading the name.
jclass JavaUtil::getClass(JNIEnv* env, jobject obj) {
    if (obj == nullptr) {
        return nullptr;
    }
    env = checkAndGetJniEnv(env);
    if (env == nullptr) {
        return nullptr;
    }
    KVLOG(99) << "Getting class for Java object";
    jclass cls = env->GetObjectClass(obj);
    if (env->ExceptionCheck()) {
        KLOG(WARNING) << "JNIEnv GetObjectClass failed";
        reportPendingException(env);
        return nullptr;
    }
    return cls;
}

// Null when there is no environment, no class or no ReflectionEngine.
StringPtr JavaUtil::getObjectClassName(jobject obj, JNIEnv* env) {
    env = checkAndGetJniEnv(env);
    if (env == nullptr) {
        return nullptr;
    }
    jclass cls = getClass(env, obj);
    if (cls == nullptr) {
        return nullptr;
    }
    ReflectionEngine* engine = ReflectionEngine::get();
    StringPtr name = engine != nullptr ? engine->getClassName(env, cls) : nullptr;
    env->DeleteLocalRef(cls);
    return name;
}

// Resolves env through checkAndGetJniEnv first, then picks the static or instance lookup according
// to isStatic.
jmethodID JavaUtil::getMethodID(JNIEnv* env, jclass cls, const char* name, const char* sig,
                                bool isStatic) {
    env = checkAndGetJniEnv(env);
    if (env == nullptr || cls == nullptr || name == nullptr || sig == nullptr) {
        return nullptr;
    }
    jmethodID id =
        isStatic ? env->GetStaticMethodID(cls, name, sig) : env->GetMethodID(cls, name, sig);
    if (env->ExceptionCheck()) {
        KLOG(WARNING) << "JNIEnv GetStaticMethodID/GetMethodID failed for " << name;
        reportPendingException(env);
        return nullptr;
    }
    return id;
}

// Empty name or signature strings are rejected before they reach JNI.
jmethodID JavaUtil::findMethod(JNIEnv* env, jclass cls, const char* name, const char* sig) {
    if (name == nullptr || *name == '\0' || sig == nullptr || *sig == '\0') {
        return nullptr;
    }
    return getMethodID(env, cls, name, sig, false);
}

jmethodID JavaUtil::findStaticMethod(JNIEnv* env, jclass cls, const char* name, const char* sig) {
    if (name == nullptr || *name == '\0' || sig == nullptr || *sig == '\0') {
        return nullptr;
    }
    return getMethodID(env, cls, name, sig, true);
}

// Unlike getMethodID, env is not resolved through checkAndGetJniEnv, so a null env gives null.
jfieldID JavaUtil::getFieldID(JNIEnv* env, jclass cls, const char* name, const char* sig,
                              bool isStatic) {
    if (env == nullptr || cls == nullptr || name == nullptr || sig == nullptr) {
        return nullptr;
    }
    jfieldID id =
        isStatic ? env->GetStaticFieldID(cls, name, sig) : env->GetFieldID(cls, name, sig);
    if (env->ExceptionCheck()) {
        KLOG(WARNING) << "JNIEnv GetStaticFieldID/GetFieldID failed for field " << name;
        reportPendingException(env);
        return nullptr;
    }
    return id;
}

// Dots become slashes before FindClass, e.g. "java.lang.String" is looked up as
// "java/lang/String".
jclass JavaUtil::findClass(const StringPtr& name, JNIEnv* env) {
    if (!name || name->empty()) {
        return nullptr;
    }
    KVLOG(99) << "Finding class " << *name;
    std::string slashed = *name;
    std::replace(slashed.begin(), slashed.end(), '.', '/');
    env = checkAndGetJniEnv(env);
    if (env == nullptr) {
        return nullptr;
    }
    jclass cls = env->FindClass(slashed.c_str());
    if (env->ExceptionCheck()) {
        KLOG(WARNING) << "JNIEnv FindClass failed for class " << slashed;
        reportPendingException(env);
        return nullptr;
    }
    return cls;
}

// Single-character names are kept as primitive descriptors and "L...;" names pass through
// unchanged; other non-array names are wrapped, e.g. "java/lang/String" becomes
// "Ljava/lang/String;". Dots are not converted here.
StringPtr JavaUtil::makeNameForSignature(const char* typeName) {
    if (typeName == nullptr || *typeName == '\0') {
        return StrUtil::EMPTY;
    }
    std::string name(typeName);
    if (name.size() == 1) {
        return std::make_shared<std::string>(name);
    }
    if (name[0] != '[') {
        if (name[0] == 'L' && name.back() == ';') {
            return std::make_shared<std::string>(name);
        }
        return std::make_shared<std::string>("L" + name + ";");
    }
    // Array names: a primitive array and "[L...;" are descriptors already; any other array name
    // is an element descriptor or name behind '[' and is converted element by element.
    if (name.size() == 2 || (name[1] == 'L' && name.back() == ';')) {
        return std::make_shared<std::string>(name);
    }
    // E.g. "[[java/lang/String" recurses on "[java/lang/String", which recurses on
    // "java/lang/String", giving "[[Ljava/lang/String;".
    return std::make_shared<std::string>("[" + *makeNameForSignature(name.c_str() + 1));
}

namespace {

// A null return type gives "V"; e.g. return type "I" with argument "java/lang/String" gives
// "(Ljava/lang/String;)I".
StringPtr buildSignature(const char* returnType, const std::vector<const char*>& args) {
    auto sig = std::make_shared<std::string>("(");
    for (const char* a : args) {
        sig->append(*JavaUtil::makeNameForSignature(a));
    }
    sig->append(")");
    sig->append(returnType == nullptr ? std::string("V")
                                      : *JavaUtil::makeNameForSignature(returnType));
    return sig;
}

}  // namespace

// The variable arguments are const char* type names, and the list must end with a null pointer,
// because that is the only way the reader finds its end.
StringPtr JavaUtil::makeSignature(const char* returnType, ...) {
    va_list args;
    va_start(args, returnType);
    StringPtr sig = makeSignatureWithVaList(returnType, args);
    va_end(args);
    return sig;
}

StringPtr JavaUtil::makeSignatureWithVaList(const char* returnType, va_list args) {
    std::vector<const char*> names;
    va_list copy;
    // Reads from a copy, so the caller's va_list is not advanced and can still be used after this
    // call.
    va_copy(copy, args);
    for (const char* a = va_arg(copy, const char*); a != nullptr; a = va_arg(copy, const char*)) {
        names.push_back(a);
    }
    va_end(copy);
    return buildSignature(returnType, names);
}

StringPtr JavaUtil::makeSignatureWithArgTypes(const char* returnType,
                                              const StringPtrListPtr& argTypes) {
    std::vector<const char*> names;
    if (argTypes) {
        for (const auto& a : *argTypes) {
            // Stops at the first null entry and ignores any names after it, matching the null
            // terminator of the variadic form.
            if (!a) {
                break;
            }
            // The c_str pointers stay valid because argTypes owns the strings until buildSignature
            // has appended them.
            names.push_back(a->c_str());
        }
    }
    return buildSignature(returnType, names);
}
