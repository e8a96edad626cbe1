#pragma once

// The native description of one Java class: its dotted name and its reflective record. It is
// initialised from a name, a class object or an object, makes new instances, wraps references
// into handles and answers assignability. `JavaBuiltinClass` gives each builtin class one
// instance per type registry, created on first use (serialised per builtin number).

#include <jni.h>

#include <memory>
#include <mutex>

#include "common/kestrun_log_message.h"
#include "common/string_ptr.h"
#include "java/include/jni/builtin_type.h"
#include "java/include/jni/java_class_info.h"
#include "java/include/jni/java_type_registry.h"
#include "java/include/jni/java_value_type.h"
#include "java/include/jni/jni_state.h"

class JavaObject;
class JniRefPolicy;

class JavaClass : public std::enable_shared_from_this<JavaClass> {
  public:
    JavaClass() = default;
    virtual ~JavaClass() = default;
    JavaClass(const JavaClass&) = delete;
    JavaClass& operator=(const JavaClass&) = delete;

    virtual bool init(JNIEnv* env);
    virtual bool initWith(const StringPtr& name, JNIEnv* env);
    virtual StringPtr toString();
    virtual std::shared_ptr<JavaObject> wrap(jobject obj, JNIEnv* env);
    std::shared_ptr<JavaObject> wrapWith(jobject obj, const JniRefPolicy& policy, JNIEnv* env);
    virtual bool isAssignableFrom(const std::shared_ptr<JavaClass>& other);

    void setClassName(const char* name);
    StringPtr getSimpleName() const;
    bool isSameClass(const StringPtr& name) const;
    bool isSameClass(jclass cls, JNIEnv* env) const;
    bool initWithClass(jclass cls, JNIEnv* env);
    bool initWithObject(jobject obj, JNIEnv* env);
    std::shared_ptr<JavaObject> newInstance(JNIEnv* env);
    std::shared_ptr<JavaObject> newInstance(JNIEnv* env, const JavaMethodInfoPtr& ctor);
    std::shared_ptr<JavaObject> newInstance(JNIEnv* env, const JavaMethodInfoPtr& ctor,
                                            jvalue* args);
    bool isAssignableFrom(const JavaValueTypePtr& type);
    bool isAssignableFrom(const JavaValuePtr& value);
    bool canParameterize(const JavaValueTypeListPtr& types) const;

    const char* className2Print() const { return className ? className->c_str() : "<null>"; }
    jclass classRef() const { return classInfo ? classInfo->classRef : nullptr; }

    StringPtr className;
    JavaClassInfoPtr classInfo;
    bool loadMembers = false;
};

using JavaClassPtr = std::shared_ptr<JavaClass>;

// The creation path of a builtin class X of number N: the registry's slot when filled, else a new
// X initialised and registered. One creation at a time per number.
template <typename X, BuiltinType N>
JavaValueTypePtr createBuiltinType(JNIEnv* env) {
    auto registry = getTypeRegistry();
    if (!registry) {
        return nullptr;
    }
    if (auto type = registry->getBuiltinType(N)) {
        return type;
    }
    static std::mutex creation;
    std::lock_guard<std::mutex> lock(creation);
    if (auto type = registry->getBuiltinType(N)) {
        return type;
    }
    env = checkAndGetJniEnv(env);
    auto cls = std::make_shared<X>();
    cls->loadMembers = true;
    if (env == nullptr || !cls->init(env)) {
        KLOG(WARNING) << "Initializing Java class failed " << cls->className2Print();
        return nullptr;
    }
    return registry->addBuiltinClass(N, cls);
}

template <typename X, BuiltinType N>
std::shared_ptr<X> builtinClassOf(JNIEnv* env, JavaValueTypePtr (*theType)(JNIEnv*)) {
    JavaValueTypePtr type = theType(env);
    if (!type) {
        KLOG(WARNING) << "Getting Java class failed for builtin type:" << builtinTypeName(N);
        return nullptr;
    }
    return std::dynamic_pointer_cast<X>(type->getJavaClass());
}

template <typename X, BuiltinType N>
class JavaBuiltinClass : public JavaClass {
  public:
    static JavaValueTypePtr theType(JNIEnv* env) { return createBuiltinType<X, N>(env); }
    static std::shared_ptr<X> theClass(JNIEnv* env) {
        return builtinClassOf<X, N>(env, &JavaBuiltinClass::theType);
    }
};
