/*
 * Wraps one Java object reference held under refPolicy and copies field values between that object
 * and native memory. initWith takes or creates the reference and releases any earlier one first;
 * the destructor releases it when a JNI environment can be obtained. syncFromJavaValue and
 * syncToJavaValue walk fieldBindings and dispatch on each field's type descriptor to read or write
 * the matching JNI field at the binding's native address. toString, isInstanceOf and equals query
 * the held reference and fall back to fixed answers when it is null.
 */
#include "java/include/jni/java_object.h"

#include "common/kestrun_log_message.h"
#include "java/include/java_collections.h"
#include "java/include/jni/java_class.h"
#include "java/include/jni/jni_exception_log.h"
#include "java/include/jni/jni_ref_policy.h"
#include "java/include/jni/jni_state.h"

// Both placeholder strings are function-local statics, so each is built once and the same instance
// is returned on every call.
const StringPtr& JavaObject::JAVA_NULL() {
    static const StringPtr text = std::make_shared<std::string>("JavaNull");
    return text;
}

const StringPtr& JavaObject::JAVA_INF() {
    static const StringPtr text = std::make_shared<std::string>("JavaInterface");
    return text;
}

// The reference is released only when checkAndGetJniEnv yields an environment.
JavaObject::~JavaObject() {
    if (javaObject != nullptr) {
        JNIEnv* env = checkAndGetJniEnv(nullptr);
        if (env != nullptr) {
            refPolicy.deleteRef(env, javaObject);
        }
    }
}

// Fails only when there is no class. A null obj returns true and keeps any current reference;
// otherwise the old reference is released before the new one is made, so repeated calls hold a
// single reference.
bool JavaObject::initWith(JNIEnv* env, jobject obj) {
    if (!javaClass) {
        return false;
    }
    env = checkAndGetJniEnv(env);
    if (obj == nullptr) {
        return true;
    }
    if (javaObject != nullptr) {
        refPolicy.deleteRef(env, javaObject);
    }
    javaObject = refPolicy.makeNewRef(env, obj);
    return true;
}

// Instantiates the class through classInfo and wraps the result in a policy reference; the return
// value tells whether a reference was obtained.
bool JavaObject::initWith(JNIEnv* env) {
    if (!javaClass || !javaClass->classInfo) {
        return false;
    }
    jobject raw = javaClass->classInfo->newRawInstance(env);
    if (javaObject != nullptr) {
        refPolicy.deleteRef(env, javaObject);
    }
    javaObject = refPolicy.makeNewRef(env, raw);
    return javaObject != nullptr;
}

// A null reference gives "JavaNull" and an interface class gives "JavaInterface" without calling
// into Java; other objects are rendered through the shared JavaObjectClass helper.
StringPtr JavaObject::toString() {
    if (javaObject == nullptr) {
        return JAVA_NULL();
    }
    if (javaClass && javaClass->classInfo && javaClass->classInfo->isInterface) {
        return JAVA_INF();
    }
    auto objectClass = JavaObjectClass::theClass(nullptr);
    return objectClass ? objectClass->toString(javaObject, nullptr) : nullptr;
}

// Returns true on every path, including no bindings or no environment, so the result does not show
// whether any field was copied.
bool JavaObject::syncFromJavaValue(JNIEnv* env) {
    if (!fieldBindings) {
        return true;
    }
    env = checkAndGetJniEnv(env);
    if (env == nullptr) {
        return true;
    }
    StringPtr simple = getSimpleClassName();
    KLOG(INFO) << "Setting fields from Java object of type " << (simple ? *simple : "<null>");
    for (const auto& b : *fieldBindings) {
        if (!b || !b->fieldInfo) {
            continue;
        }
        const auto& f = *b->fieldInfo;
        std::string name = f.name ? *f.name : "<null>";
        std::string type = f.typeName ? *f.typeName : "";
        KLOG(INFO) << "Copying field " << name;
        // nativeAddress must point to storage of the JNI type that matches the descriptor, e.g. a
        // jint for "I", and to a JavaObject for a string field. Descriptors not listed, such as
        // "J", are logged and skipped.
        void* p = b->nativeAddress;
        if (type == "I") {
            *static_cast<jint*>(p) = env->GetIntField(javaObject, f.fieldId);
        } else if (type == "S") {
            *static_cast<jshort*>(p) = env->GetShortField(javaObject, f.fieldId);
        } else if (type == "Z") {
            *static_cast<jboolean*>(p) = env->GetBooleanField(javaObject, f.fieldId) != 0 ? 1 : 0;
        } else if (type == "F") {
            *static_cast<jfloat*>(p) = env->GetFloatField(javaObject, f.fieldId);
        } else if (type == "D") {
            *static_cast<jdouble*>(p) = env->GetDoubleField(javaObject, f.fieldId);
        } else if (type == "B") {
            *static_cast<jbyte*>(p) = env->GetByteField(javaObject, f.fieldId);
        } else if (type == "C") {
            *static_cast<jchar*>(p) = env->GetCharField(javaObject, f.fieldId);
        } else if (type == "java/lang/String") {
            // The bound JavaObject is rebound to the field's value only when fetching it left no
            // pending exception.
            jobject s = env->GetObjectField(javaObject, f.fieldId);
            if (!reportPendingException(env)) {
                static_cast<JavaObject*>(p)->initWith(env, s);
            }
        } else {
            KLOG(WARNING) << "Unable to copy data to field " << name;
            continue;
        }
        // Checked after each copied field, so one field's exception is reported before the next
        // field is handled.
        reportPendingException(env);
    }
    return true;
}

// Unlike syncFromJavaValue, this fails when no Java object is held; with no bindings or no
// environment it still returns true.
bool JavaObject::syncToJavaValue(JNIEnv* env) {
    if (javaObject == nullptr) {
        return false;
    }
    StringPtr simple = getSimpleClassName();
    KVLOG(99) << "Converting native instance of " << (simple ? *simple : "<null>")
              << " to Java instance";
    if (!fieldBindings) {
        return true;
    }
    env = checkAndGetJniEnv(env);
    if (env == nullptr) {
        return true;
    }
    KVLOG(99) << "Copying fields to Java object of type " << (simple ? *simple : "<null>");
    for (const auto& b : *fieldBindings) {
        if (!b || !b->fieldInfo) {
            continue;
        }
        const auto& f = *b->fieldInfo;
        std::string name = f.name ? *f.name : "<null>";
        std::string type = f.typeName ? *f.typeName : "";
        KVLOG(99) << "Copying field " << name;
        void* p = b->nativeAddress;
        if (type == "I") {
            env->SetIntField(javaObject, f.fieldId, *static_cast<jint*>(p));
        } else if (type == "S") {
            env->SetShortField(javaObject, f.fieldId, *static_cast<jshort*>(p));
        } else if (type == "Z") {
            env->SetBooleanField(javaObject, f.fieldId, *static_cast<jboolean*>(p));
        } else if (type == "F") {
            env->SetFloatField(javaObject, f.fieldId, *static_cast<jfloat*>(p));
        } else if (type == "D") {
            env->SetDoubleField(javaObject, f.fieldId, *static_cast<jdouble*>(p));
        } else if (type == "B") {
            env->SetByteField(javaObject, f.fieldId, *static_cast<jbyte*>(p));
        } else if (type == "C") {
            env->SetCharField(javaObject, f.fieldId, *static_cast<jchar*>(p));
        } else if (type == "java/lang/String") {
            // Stores whatever reference the bound JavaObject wrapper currently holds.
            env->SetObjectField(javaObject, f.fieldId,
                                static_cast<JavaObject*>(p)->getJavaObject());
        } else {
            KLOG(WARNING) << "Unable to copy data to field " << name;
            continue;
        }
        reportPendingException(env);
    }
    return true;
}

StringPtr JavaObject::getSimpleClassName() const {
    return javaClass ? javaClass->getSimpleName() : nullptr;
}

StringPtr JavaObject::getClassName() const { return javaClass ? javaClass->className : nullptr; }

const char* JavaObject::className2Print() const {
    return javaClass ? javaClass->className2Print() : "<null>";
}

// False when there is no object, no class, no environment or no class reference, and also when the
// JNI check raises an exception, which is reported.
bool JavaObject::isInstanceOf(const std::shared_ptr<JavaClass>& cls, JNIEnv* env) {
    if (javaObject == nullptr || !cls) {
        return false;
    }
    env = checkAndGetJniEnv(env);
    jclass ref = cls->classRef();
    if (env == nullptr || ref == nullptr) {
        return false;
    }
    jboolean r = env->IsInstanceOf(javaObject, ref);
    if (env->ExceptionCheck()) {
        KLOG(WARNING) << "JNIEnv IsInstanceOf failed";
        reportPendingException(env);
        return false;
    }
    return r == JNI_TRUE;
}

// Compares reference identity with IsSameObject, not Java equality; with no environment the answer
// is false.
bool JavaObject::equals(jobject other) {
    JNIEnv* env = checkAndGetJniEnv(nullptr);
    return env != nullptr && env->IsSameObject(javaObject, other) != JNI_FALSE;
}
