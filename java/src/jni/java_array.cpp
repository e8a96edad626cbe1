/*
 * Implements the JNI-backed object array and its class. JavaArray caches its length after the
 * first successful GetArrayLength. JavaObjectArrayClass keeps its element class and registry type,
 * builds Java arrays from vectors of JavaValue, and wraps jobjects as JavaObjectArray.
 * JavaObjectArray reads and writes single elements and regions, and wraps each element it reads
 * through the element class. JNI exceptions are logged, reported and turned into false or null.
 */
#include "common/kestrun_log_message.h"
#include "java/include/jni/java_array_class.h"
#include "java/include/jni/java_type_registry.h"
#include "java/include/jni/jni_exception_log.h"
#include "java/include/jni/jni_ref_policy.h"
#include "java/include/jni/type_name_util.h"

bool JavaArray::getLength(int& out, JNIEnv* env) {
    // Any length other than -1 is served from the cache without a JNI call.
    if (length != -1) {
        out = length;
        return true;
    }
    env = checkAndGetJniEnv(env);
    if (env == nullptr || javaObject == nullptr) {
        return false;
    }
    jsize n = env->GetArrayLength(static_cast<jarray>(javaObject));
    if (env->ExceptionCheck()) {
        KLOG(WARNING) << "Error occurred during GetArrayLength()";
        reportPendingException(env);
        return false;
    }
    KLOG(INFO) << "Getting array length = " << n;
    length = n;
    out = n;
    return true;
}

StringPtr JavaArrayClass::toString() {
    // With no class name set, the result is an empty string rather than null.
    if (!className) {
        return std::make_shared<std::string>();
    }
    return TypeNameUtil::getTypeDesc(*className, false);
}

void JavaArrayClass::initClassInfo() { classInfo = std::make_shared<JavaClassInfo>(); }

JavaObjectArrayClass::JavaObjectArrayClass(std::shared_ptr<JavaClass> elementClass)
    : _elementClass(std::move(elementClass)) {
    auto registry = getTypeRegistry();
    if (registry && _elementClass) {
        // elementType is assigned only when both a registry and an element class exist.
        elementType = registry->checkType(_elementClass);
    }
}

bool JavaObjectArrayClass::initWith(const StringPtr& name, JNIEnv*) {
    // Only normalizes and stores the name; the env is not used, and the call always succeeds.
    className = JavaClassInfo::normalizeClassName(name);
    return true;
}

// Passes this class through shared_from_this, so each wrapped array can reach its element class. A
// failed init gives null.
std::shared_ptr<JavaObject> JavaObjectArrayClass::wrap(jobject obj, JNIEnv* env) {
    return JavaObjectArray::makeLocal(
        env, std::static_pointer_cast<JavaObjectArrayClass>(shared_from_this()), obj);
}

std::shared_ptr<JavaObject> JavaObjectArrayClass::wrap(VectorValue& values, JNIEnv* env) {
    // Only kind 1, a vector of JavaValuePtr, is accepted. The pointer is cast first but used only
    // after the kind check.
    auto* vec = static_cast<std::vector<JavaValuePtr>*>(values.values.get());
    if (values.kind != 1 || vec == nullptr) {
        KLOG(WARNING) << "Invalid vector values found when wrapping array";
        return nullptr;
    }
    jobjectArray array = toJava(*vec, env);
    if (array == nullptr) {
        KLOG(WARNING) << "Java Object array wrapping failed";
        return nullptr;
    }
    return wrap(array, env);
}

bool JavaObjectArrayClass::isAssignableFrom(const std::shared_ptr<JavaClass>& other) {
    auto* o = dynamic_cast<JavaObjectArrayClass*>(other.get());
    if (o == nullptr || !_elementClass) {
        return false;
    }
    // Assignability follows the element classes. An object-array class accepts another one whose
    // element class its own element class accepts. Non-array classes are refused.
    return _elementClass->isAssignableFrom(o->_elementClass);
}

jobjectArray JavaObjectArrayClass::toJava(const std::vector<JavaValuePtr>& values, JNIEnv* env) {
    jclass element = _elementClass ? _elementClass->classRef() : nullptr;
    if (element == nullptr) {
        KLOG(WARNING) << "Invalid element class found when making the array";
        return nullptr;
    }
    env = checkAndGetJniEnv(env);
    if (env == nullptr) {
        return nullptr;
    }
    // The new array's elements start as null. If filling fails, the partly built array's local
    // reference is deleted before null is returned.
    jobjectArray array = env->NewObjectArray(static_cast<jsize>(values.size()), element, nullptr);
    if (env->ExceptionCheck()) {
        KLOG(WARNING) << "Error occurred during NewObjectArray()";
        reportPendingException(env);
        return nullptr;
    }
    if (!JavaObjectArray::setArrayElements(array, 0, static_cast<int>(values.size()), values,
                                           env)) {
        KLOG(WARNING) << "Failed to init the newly created array with elements";
        env->DeleteLocalRef(array);
        return nullptr;
    }
    return array;
}

std::shared_ptr<JavaObjectArray> JavaObjectArray::makeLocal(
    JNIEnv* env, const std::shared_ptr<JavaObjectArrayClass>& cls, jobject array) {
    auto wrapper = std::make_shared<JavaObjectArray>(cls, JniRefPolicy::LOCAL);
    if (!wrapper->initWith(env, array)) {
        return nullptr;
    }
    return wrapper;
}

std::shared_ptr<JavaClass> JavaObjectArray::getElementClass() const {
    auto* cls = dynamic_cast<JavaObjectArrayClass*>(javaClass.get());
    return cls != nullptr ? cls->_elementClass : nullptr;
}

bool JavaObjectArray::setArrayElements(jobjectArray array, int start, int count,
                                       const std::vector<JavaValuePtr>& values, JNIEnv* env) {
    // A count below 1 succeeds at once. Otherwise the loop writes values[0] onward into
    // array[start] onward, stopping at count or at the end of values; for example, count 5 with 3
    // values writes 3. A null value, or one without a Java object, stores null.
    if (count < 1) {
        return true;
    }
    env = checkAndGetJniEnv(env);
    if (env == nullptr) {
        return false;
    }
    for (int k = 0; k < count && k < static_cast<int>(values.size()); ++k) {
        std::shared_ptr<JavaObject> obj = values[k] ? values[k]->getJavaObject() : nullptr;
        env->SetObjectArrayElement(array, start + k, obj ? obj->getJavaObject() : nullptr);
        if (env->ExceptionCheck()) {
            KLOG(WARNING) << "Error occurred during SetObjectArrayElement()";
            reportPendingException(env);
            return false;
        }
    }
    return true;
}

bool JavaObjectArray::setArrayElement(int index, jobject obj, JNIEnv* env) {
    int n = 0;
    // The index is checked against the cached length before any JNI call.
    if (!getLength(n, env) || index < 0 || index >= n) {
        return false;
    }
    env = checkAndGetJniEnv(env);
    env->SetObjectArrayElement(static_cast<jobjectArray>(javaObject), index, obj);
    if (env->ExceptionCheck()) {
        KLOG(WARNING) << "Error occurred during SetObjectArrayElement()";
        reportPendingException(env);
        return false;
    }
    return true;
}

bool JavaObjectArray::setArrayElement(int index, JavaValue& value, JNIEnv* env) {
    // A value without a Java object is refused here, whereas setArrayElements stores null for it.
    std::shared_ptr<JavaObject> obj = value.getJavaObject();
    if (!obj) {
        return false;
    }
    return setArrayElement(index, obj->getJavaObject(), env);
}

std::shared_ptr<JavaObject> JavaObjectArray::getArrayElement(int index, JNIEnv* env) {
    int n = 0;
    if (!getLength(n, env) || index < 0 || index >= n) {
        return nullptr;
    }
    env = checkAndGetJniEnv(env);
    jobject element = env->GetObjectArrayElement(static_cast<jobjectArray>(javaObject), index);
    if (env->ExceptionCheck()) {
        KLOG(WARNING) << "Error occurred during GetObjectArrayElement()";
        reportPendingException(env);
        return nullptr;
    }
    auto cls = getElementClass();
    // Without an element class, the element's local reference is freed and null is returned.
    // Otherwise the element is handed to the element class's wrap.
    if (!cls) {
        if (element != nullptr) {
            env->DeleteLocalRef(element);
        }
        return nullptr;
    }
    return cls->wrap(element, env);
}

bool JavaObjectArray::getArrayElement(int index, JavaValue& value, JNIEnv* env) {
    std::shared_ptr<JavaObject> element = getArrayElement(index, env);
    if (!element) {
        return false;
    }
    value.javaObject = element;
    return true;
}

bool JavaObjectArray::setArrayRegion(int start, VectorValue& values, JNIEnv* env) {
    auto* vec = static_cast<std::vector<JavaValuePtr>*>(values.values.get());
    if (values.kind != 1 || vec == nullptr) {
        KLOG(WARNING) << "Invalid vector values found when setting array region";
        return false;
    }
    int n = 0;
    if (!getLength(n, env)) {
        return false;
    }
    // Example: length 10 with start 7 gives count 3. A vector of 2 values lowers count to 2, and
    // an empty vector makes the call fail.
    int count = n - start;
    if (n < 1 || count < 1) {
        return false;
    }
    if (static_cast<int>(vec->size()) < count) {
        count = static_cast<int>(vec->size());
    }
    if (count == 0) {
        return false;
    }
    return setArrayElements(static_cast<jobjectArray>(javaObject), start, count, *vec, env);
}

bool JavaObjectArray::getArrayRegion(int start, VectorValue& values, JNIEnv* env) {
    auto* vec = static_cast<std::vector<JavaValuePtr>*>(values.values.get());
    if (values.kind != 1 || vec == nullptr) {
        KLOG(WARNING) << "Invalid vector values found when setting array region";
        return false;
    }
    int n = 0;
    if (!getLength(n, env)) {
        return false;
    }
    int count = n - start;
    if (count < 1) {
        return false;
    }
    // The vector grows to hold the whole tail but is never shrunk, so entries past count keep
    // their old contents.
    if (static_cast<int>(vec->size()) < count) {
        vec->resize(static_cast<size_t>(count));
    }
    env = checkAndGetJniEnv(env);
    // The class is cast once for the loop. If it is not an object-array class, every value read
    // gets no type and no Java object.
    auto cls = std::dynamic_pointer_cast<JavaObjectArrayClass>(javaClass);
    for (int i = 0; i < count; ++i) {
        jobject element =
            env->GetObjectArrayElement(static_cast<jobjectArray>(javaObject), start + i);
        if (env->ExceptionCheck()) {
            KLOG(WARNING) << "Error occurred during GetObjectArrayElement()";
            reportPendingException(env);
            return false;
        }
        // A null element clears its slot instead of storing a value.
        if (element == nullptr) {
            (*vec)[i].reset();
            continue;
        }
        auto v = std::make_shared<JavaValue>();
        v->valueType = cls ? cls->elementType : nullptr;
        // The element is wrapped with a null env. Without an element class, the stored value has a
        // null javaObject but still carries elementType.
        v->javaObject =
            cls && cls->_elementClass ? cls->_elementClass->wrap(element, nullptr) : nullptr;
        (*vec)[i] = v;
    }
    return true;
}
