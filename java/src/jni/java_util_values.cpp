// The value side of JavaUtil: object results as values, and null-safe access to types.

#include "common/kestrun_log_message.h"
#include "java/include/jni/java_class.h"
#include "java/include/jni/java_generic_classes.h"
#include "java/include/jni/java_type_registry.h"
#include "java/include/jni/java_util.h"
#include "java/include/jni/java_value.h"

namespace {

std::string nameOf(const JavaValueTypePtr& type) {
    StringPtr n = type ? type->getTypeName() : nullptr;
    return n ? *n : std::string("<null>");
}

}  // namespace

// Wraps a raw object result for the declared type. A non-interface type wraps obj directly. An
// interface type looks up the object's runtime class, imports it through the registry and wraps
// obj under that class. That value is then stored as the real value of a new value of the declared
// type, so callers see the interface type while member access follows the real one. A null type
// gives null without touching obj.
JavaValuePtr JavaUtil::buildReturnValue(JNIEnv* env, const JavaValueTypePtr& type, jobject& obj) {
    if (!type) {
        return nullptr;
    }
    if (!type->isInterface()) {
        return type->wrapJavaObject(obj);
    }
    StringPtr className = getObjectClassName(obj, env);
    if (!className) {
        KVLOG(99) << "Failed to get the real class type for return type " << nameOf(type);
        // Neither failure path hands obj to a wrapper, so the local reference is deleted here
        // before null is returned.
        if (obj != nullptr && (env = checkAndGetJniEnv(env)) != nullptr) {
            env->DeleteLocalRef(obj);
        }
        return nullptr;
    }
    KVLOG(99) << "Got the real class type " << *className << " for return type " << nameOf(type);
    auto registry = getTypeRegistry();
    JavaValueTypePtr real = registry ? registry->importType(className) : nullptr;
    if (!real) {
        KLOG(WARNING) << "Setting up the real class " << *className << " failed for return type "
                      << nameOf(type);
        if ((env = checkAndGetJniEnv(env)) != nullptr) {
            env->DeleteLocalRef(obj);
        }
        return nullptr;
    }
    KVLOG(99) << "Real value type:" << nameOf(real) << ", return value type:" << nameOf(type);
    return type->wrapRealValue(real->wrapJavaObject(obj));
}

JavaValueTypePtr JavaUtil::getValueType(const JavaValuePtr& value) {
    return value ? value->valueType : nullptr;
}

// Resolves the runtime class of a raw reference through the registry. The result is null when the
// class name can't be read or when no state is set up and so no registry exists.
JavaValueTypePtr JavaUtil::getValueType(jobject obj, JNIEnv* env) {
    StringPtr name = getObjectClassName(obj, env);
    auto registry = getTypeRegistry();
    return name && registry ? registry->importType(name) : nullptr;
}

void JavaUtil::setValueType(JavaValue& value, const JavaValueTypePtr& type) {
    value.valueType = type;
}

StringPtr JavaUtil::getTypeName(const JavaValuePtr& value) {
    return value && value->valueType ? value->valueType->getTypeName() : nullptr;
}

// Class info exists only for class-kind types backed by a Java class; primitives and types without
// a class yield null.
std::shared_ptr<JavaClassInfo> JavaUtil::getClassInfo(const JavaValueTypePtr& type) {
    if (!type || !type->isClassKind() || !type->getJavaClass()) {
        return nullptr;
    }
    return type->getJavaClass()->classInfo;
}

JavaValueTypeListPtr JavaUtil::getParamemeterTypes(const JavaValueTypePtr& type) {
    // Only parameterized classes carry parameter types; the dynamic cast turns any other class, or
    // a type with no class, into null.
    auto* cls = type ? dynamic_cast<JavaParamedClass*>(type->getJavaClass().get()) : nullptr;
    return cls != nullptr ? cls->parameterTypes : nullptr;
}

JavaValueTypePtr JavaUtil::getClassOfType(const JavaValueTypePtr& type,
                                          const JavaValueTypeListPtr& args) {
    return type ? type->getClassOfType(args) : nullptr;
}

JavaValueTypePtr JavaUtil::getClassGenericType(const JavaValueTypePtr& type) {
    return type ? type->getClassGenericType() : nullptr;
}

JavaValueTypePtr JavaUtil::getArrayElementType(const JavaValueTypePtr& type) {
    return type ? type->getArrayElementType() : nullptr;
}

JavaValueTypePtr JavaUtil::getArrayType(const JavaValueTypePtr& type) {
    return type ? type->getArrayType() : nullptr;
}

JavaValueTypePtr JavaUtil::wildCardBound(const JavaValueTypePtr& type, bool upper) {
    return type ? type->wildCardBound(upper) : nullptr;
}

// Without a registry, as before a state is set or after it is destroyed, the call does nothing.
void JavaUtil::updateAppType(const JavaValueTypePtr& type, void* appType) {
    auto registry = getTypeRegistry();
    if (type && registry) {
        registry->updateAppType(type, appType);
    }
}
