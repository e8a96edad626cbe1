/*
 * JavaClass ties a normalized Java class name to a shared JavaClassInfo that holds the class
 * reference and its reflected members. The init, initWith, initWithClass and initWithObject
 * methods each build a fresh JavaClassInfo from a name, a jclass or an instance, and copy the
 * info's normalized name back only on success. The other methods read that info: they wrap
 * jobjects into JavaObject handles, check assignability through JNI, test parameter types against
 * the class's type variables, and create instances by letting the info pick and run a constructor
 * and then wrapping the result.
 */
#include "java/include/jni/java_class.h"

#include <cstring>

#include "common/str_util.h"
#include "java/include/jni/java_object.h"
#include "java/include/jni/java_util.h"
#include "java/include/jni/java_value.h"
#include "java/include/jni/jni_ref_policy.h"
#include "java/include/jni/reflection_engine.h"

// Requires className to be set beforehand, for example through setClassName. Any previous
// classInfo is replaced. loadMembers decides whether fields and methods are read now or on first
// use.
bool JavaClass::init(JNIEnv* env) {
    if (!className || className->empty()) {
        return false;
    }
    classInfo = std::make_shared<JavaClassInfo>();
    return classInfo->initWith(className, loadMembers, env);
}

// If the lookup fails, classInfo has still been replaced, but className keeps its old value; it
// changes only on success.
bool JavaClass::initWith(const StringPtr& name, JNIEnv* env) {
    classInfo = std::make_shared<JavaClassInfo>();
    bool ok = classInfo->initWith(name, loadMembers, env);
    if (ok) {
        className = classInfo->className;
    }
    return ok;
}

bool JavaClass::initWithClass(jclass cls, JNIEnv* env) {
    // A null env is resolved through checkAndGetJniEnv before the null checks, so callers may omit
    // it.
    env = checkAndGetJniEnv(env);
    ReflectionEngine* engine = ReflectionEngine::get();
    if (env == nullptr || cls == nullptr || engine == nullptr) {
        return false;
    }
    StringPtr name = engine->getClassName(env, cls);
    if (!name || name->empty()) {
        return false;
    }
    classInfo = std::make_shared<JavaClassInfo>();
    // The class information consumes the local reference it is given: hand it its own.
    jclass own = static_cast<jclass>(env->NewLocalRef(cls));
    bool ok = classInfo->initWith(name, own, loadMembers, env);
    if (ok) {
        className = classInfo->className;
    }
    return ok;
}

bool JavaClass::initWithObject(jobject obj, JNIEnv* env) {
    // getClass returns a local reference, which is deleted here. initWithClass hands the class
    // info its own reference made with NewLocalRef, so this deletion does not affect the stored
    // class.
    jclass cls = JavaUtil::getClass(env, obj);
    if (cls == nullptr) {
        return false;
    }
    bool ok = initWithClass(cls, env);
    checkAndGetJniEnv(env)->DeleteLocalRef(cls);
    return ok;
}

// With className "java.util.Map" and type variables K and V, this returns "java.util.Map<K, V>".
// Without type variables it returns the className pointer itself, which may be null.
StringPtr JavaClass::toString() {
    if (classInfo && classInfo->typeVariables && !classInfo->typeVariables->empty()) {
        return std::make_shared<std::string>(
            (className ? *className : std::string()) + "<" +
            *StrUtil::joinStrings(*classInfo->typeVariables, ", ") + ">");
    }
    return className;
}

std::shared_ptr<JavaObject> JavaClass::wrap(jobject obj, JNIEnv* env) {
    return wrapWith(obj, JniRefPolicy::NOOP, env);
}

std::shared_ptr<JavaObject> JavaClass::wrapWith(jobject obj, const JniRefPolicy& policy,
                                                JNIEnv* env) {
    // The handle keeps shared_from_this(), so this class lives at least as long as its objects.
    // shared_from_this requires that this JavaClass is already owned by a shared_ptr.
    auto handle = std::make_shared<JavaObject>(shared_from_this(), policy);
    handle->initWith(env, obj);
    return handle;
}

bool JavaClass::isAssignableFrom(const std::shared_ptr<JavaClass>& other) {
    if (!other || !classInfo || !other->classInfo || classInfo->classRef == nullptr ||
        other->classInfo->classRef == nullptr) {
        return false;
    }
    JNIEnv* env = checkAndGetJniEnv(nullptr);
    if (env == nullptr) {
        return false;
    }
    // JNI IsAssignableFrom(a, b) is true when an instance of a can be cast to b. Passing other
    // first therefore asks whether other's instances can be used where this class is expected.
    if (env->IsAssignableFrom(other->classInfo->classRef, classInfo->classRef)) {
        return true;
    }
    KLOG(WARNING) << "Failed on match, the type " << className2Print() << " isn't assignable from "
                  << other->className2Print();
    return false;
}

void JavaClass::setClassName(const char* name) {
    if (name == nullptr) {
        className = nullptr;
        return;
    }
    // Slashes are turned into dots, so "java/lang/String" is stored as "java.lang.String".
    className = JavaClassInfo::normalizeClassName(std::make_shared<std::string>(name));
}

StringPtr JavaClass::getSimpleName() const {
    if (!className) {
        return nullptr;
    }
    // "java.util.Map" yields "Map". A name without a dot is returned as the same shared pointer,
    // not a copy.
    size_t dot = className->rfind('.');
    if (dot == std::string::npos) {
        return className;
    }
    return std::make_shared<std::string>(className->substr(dot + 1));
}

bool JavaClass::isSameClass(const StringPtr& name) const {
    // Names are compared by content. A null on either side gives false.
    return name && className && strcmp(className->c_str(), name->c_str()) == 0;
}

bool JavaClass::isSameClass(jclass cls, JNIEnv* env) const {
    return cls != nullptr && classInfo && classInfo->isSameClass(cls, env);
}

std::shared_ptr<JavaObject> JavaClass::newInstance(JNIEnv* env) {
    if (!classInfo) {
        return nullptr;
    }
    jobject raw = classInfo->newRawInstance(env);
    if (raw == nullptr) {
        KLOG(WARNING) << "Creating newInstance failed for " << className2Print();
        return nullptr;
    }
    // The raw reference from the class info is wrapped through wrap, which applies
    // JniRefPolicy::NOOP and passes a null env.
    return wrap(raw, nullptr);
}

std::shared_ptr<JavaObject> JavaClass::newInstance(JNIEnv* env, const JavaMethodInfoPtr& ctor) {
    if (!classInfo) {
        return nullptr;
    }
    jobject raw = classInfo->newRawInstance(ctor, env);
    if (raw == nullptr) {
        KLOG(WARNING) << "Creating newInstance failed for " << className2Print();
        return nullptr;
    }
    return wrap(raw, nullptr);
}

std::shared_ptr<JavaObject> JavaClass::newInstance(JNIEnv* env, const JavaMethodInfoPtr& ctor,
                                                   jvalue* args) {
    if (!classInfo) {
        return nullptr;
    }
    jobject raw = classInfo->newRawInstance(ctor, args, env);
    if (raw == nullptr) {
        KLOG(WARNING) << "Creating newInstance failed for " << className2Print();
        return nullptr;
    }
    return wrap(raw, nullptr);
}

bool JavaClass::isAssignableFrom(const JavaValueTypePtr& type) {
    // Only class-kind types can match; any other kind gives false without a JNI call.
    if (!type || !type->isClassKind()) {
        return false;
    }
    return isAssignableFrom(type->getJavaClass());
}

bool JavaClass::isAssignableFrom(const JavaValuePtr& value) {
    if (!value || !value->valueType || !value->valueType->isClassKind()) {
        return false;
    }
    return isAssignableFrom(value->valueType);
}

// There must be exactly one non-null, class-kind type per declared type variable. For example, a
// class with K and V accepts two class types and rejects one, three, or any primitive.
bool JavaClass::canParameterize(const JavaValueTypeListPtr& types) const {
    if (!classInfo) {
        return false;
    }
    if (!classInfo->typeVariables || classInfo->typeVariables->empty()) {
        KLOG(WARNING) << "Not a generic Java class " << className2Print();
        return false;
    }
    if (!types || types->size() != classInfo->typeVariables->size()) {
        KLOG(WARNING) << "Invalid parameter types given, number mismatching for "
                      << className2Print();
        return false;
    }
    for (const auto& t : *types) {
        if (!t || !t->isClassKind()) {
            KLOG(WARNING) << "Invalid parameter type found, not Java Class:" << className2Print();
            return false;
        }
    }
    return true;
}
