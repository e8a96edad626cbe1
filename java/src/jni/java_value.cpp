/*
 * Implements a Java value as a value type plus one of three payloads: a primitive union, a wrapped
 * object, or a nested real value that stands behind an interface-typed value. Conversions to JNI
 * and to text pick the payload by the type's kind, and object access walks the real-value chain
 * until it finds an object. Field access and calls go to the member helpers once an object is
 * found, and the environment is resolved only then. Array operations require the value's own
 * object to be an array wrapper, and a shared void value is built lazily from the registry.
 */
#include "java/include/jni/java_value.h"

#include <cstdio>
#include <mutex>

#include "common/kestrun_log_message.h"
#include "java/include/jni/java_array_class.h"
#include "java/include/jni/java_member_helper.h"
#include "java/include/jni/java_object.h"
#include "java/include/jni/java_type_registry.h"
#include "java/include/jni/jni_state.h"

namespace {

std::string typeNameOf(const JavaValueTypePtr& type) {
    StringPtr name = type ? type->getTypeName() : nullptr;
    return name ? *name : std::string("<null>");
}

}  // namespace

// Copies only the union member that matches the primitive kind. For a missing or non-primitive
// type, out is left as it was, so callers see whatever it held before.
void JavaValue::getJniValue4primitive(jvalue& out) const {
    if (!valueType) {
        return;
    }
    switch (valueType->getType()) {
        case BT_BOOLEAN_PRIM:
            out.z = primValue.z;
            break;
        case BT_BYTE_PRIM:
            out.b = primValue.b;
            break;
        case BT_CHAR_PRIM:
            out.c = primValue.c;
            break;
        case BT_SHORT_PRIM:
            out.s = primValue.s;
            break;
        case BT_INT_PRIM:
            out.i = primValue.i;
            break;
        case BT_LONG_PRIM:
            out.j = primValue.j;
            break;
        case BT_FLOAT_PRIM:
            out.f = primValue.f;
            break;
        case BT_DOUBLE_PRIM:
            out.d = primValue.d;
            break;
        default:
            break;
    }
}

// Class kinds pass the referenced object, taken from the value itself or else from the real-value
// chain, or null when neither has one. Everything else, including a value without a type, goes the
// primitive way.
void JavaValue::getJniValue(jvalue& out) const {
    if (!valueType || !valueType->isClassKind()) {
        getJniValue4primitive(out);
        return;
    }
    std::shared_ptr<JavaObject> obj = javaObject ? javaObject : getJavaObject();
    out.l = obj ? obj->getJavaObject() : nullptr;
}

StringPtr JavaValue::toString4primitive() const {
    char buf[64];
    // Every kind prints as a number: a char holding 'A' gives "65", and a boolean gives 0 or 1.
    // snprintf cuts any longer text at 63 characters.
    switch (valueType ? valueType->getType() : BT_NONE) {
        case BT_BOOLEAN_PRIM:
            snprintf(buf, sizeof(buf), "%d", static_cast<unsigned>(primValue.z));
            break;
        case BT_BYTE_PRIM:
            snprintf(buf, sizeof(buf), "%d", primValue.b);
            break;
        case BT_CHAR_PRIM:
            snprintf(buf, sizeof(buf), "%d", primValue.c);
            break;
        case BT_SHORT_PRIM:
            snprintf(buf, sizeof(buf), "%d", primValue.s);
            break;
        case BT_INT_PRIM:
            snprintf(buf, sizeof(buf), "%d", primValue.i);
            break;
        case BT_LONG_PRIM:
            snprintf(buf, sizeof(buf), "%ld", static_cast<long>(primValue.j));
            break;
        case BT_FLOAT_PRIM:
            snprintf(buf, sizeof(buf), "%f", static_cast<double>(primValue.f));
            break;
        case BT_DOUBLE_PRIM:
            snprintf(buf, sizeof(buf), "%f", primValue.d);
            break;
        default:
            return std::make_shared<std::string>("JavaValue::toString4primitive::failure");
    }
    return std::make_shared<std::string>(buf);
}

StringPtr JavaValue::toString() const {
    // Order matters. A wrapped null reference prints as the Java null text before anything else,
    // then a real value takes precedence over this value's own object, then the object, then a
    // primitive.
    if (javaObject && javaObject->getJavaObject() == nullptr) {
        return JavaObject::JAVA_NULL();
    }
    if (realValue) {
        KLOG(INFO) << "JavaValue toString went to real value for type:" << typeNameOf(valueType);
        return realValue->toString();
    }
    if (valueType && valueType->isClassKind() && javaObject) {
        KLOG(INFO) << "JavaValue toString went to the object value for type:"
                   << typeNameOf(valueType);
        return javaObject->toString();
    }
    if (valueType && valueType->isPrim()) {
        KLOG(INFO) << "JavaValue toString went to the primitive value for type:"
                   << typeNameOf(valueType);
        return toString4primitive();
    }
    return std::make_shared<std::string>("JavaValue::toString::failure");
}

std::shared_ptr<JavaObject> JavaValue::getJavaObject() const {
    if (javaObject) {
        return javaObject;
    }
    // Walked, not recursed: a chain of real values is followed to its end.
    for (const JavaValue* v = realValue.get(); v != nullptr; v = v->realValue.get()) {
        if (v->javaObject) {
            return v->javaObject;
        }
    }
    return nullptr;
}

// Built once under the mutex and shared by all callers. If the registry or its void type is not
// available yet, null is returned and nothing is cached, so a later call tries again.
JavaValuePtr JavaValue::voidValue() {
    static std::mutex m;
    static JavaValuePtr value;
    std::lock_guard<std::mutex> lock(m);
    if (!value) {
        auto registry = getTypeRegistry();
        JavaValueTypePtr type = registry ? registry->getBuiltinType(BT_VOID) : nullptr;
        if (!type) {
            return nullptr;
        }
        value = std::make_shared<JavaValue>();
        value->valueType = type;
    }
    return value;
}

namespace {

// The object member access acts on: the value's own wrapper, or its real value's.
template <typename Fn>
JavaValuePtr onObject(JavaValue& v, const char* warning, Fn fn) {
    // The value's own object wins even when it wraps a null reference; that gives null without a
    // warning and without looking at the real value. The warning is logged only when no object
    // exists anywhere along the chain.
    if (v.javaObject) {
        return v.javaObject->getJavaObject() == nullptr ? nullptr : fn(v.javaObject.get());
    }
    if (v.realValue) {
        return onObject(*v.realValue, warning, fn);
    }
    KLOG(WARNING) << warning;
    return nullptr;
}

}  // namespace

JavaValuePtr JavaValue::getField(JNIEnv* env, const std::shared_ptr<JavaFieldInfo>& field) {
    return onObject(*this, "Invalid getField call against non Java object value",
                    [&](JavaObject* o) {
                        // The environment is resolved only when an object was found, so calls on
                        // values without an object never reach checkAndGetJniEnv.
                        return JavaObjectHelper::getField(checkAndGetJniEnv(env), o, field);
                    });
}

JavaValuePtr JavaValue::setField(JNIEnv* env, const std::shared_ptr<JavaFieldInfo>& field,
                                 jvalue& value) {
    return onObject(*this, "Invalid setField call against non Java object value",
                    [&](JavaObject* o) {
                        return JavaObjectHelper::setField(checkAndGetJniEnv(env), o, field, value);
                    });
}

JavaValuePtr JavaValue::invoke(JNIEnv* env, const std::shared_ptr<JavaMethodInfo>& method) {
    return invoke(env, method, nullptr);
}

JavaValuePtr JavaValue::invoke(JNIEnv* env, const std::shared_ptr<JavaMethodInfo>& method,
                               jvalue* args) {
    return onObject(*this, "Invalid invoke call against non Java object value", [&](JavaObject* o) {
        return JavaObjectHelper::invoke(checkAndGetJniEnv(env), o, method, args);
    });
}

JavaValuePtr JavaValue::invokeNonvirtual(JNIEnv* env, const JavaValueTypePtr& cls,
                                         const std::shared_ptr<JavaMethodInfo>& method) {
    return invokeNonvirtual(env, cls, method, nullptr);
}

JavaValuePtr JavaValue::invokeNonvirtual(JNIEnv* env, const JavaValueTypePtr& cls,
                                         const std::shared_ptr<JavaMethodInfo>& method,
                                         jvalue* args) {
    // Unlike the other member calls, only this value's own object is used; a value that reaches
    // its object through a real value is rejected with the warning.
    if (!javaObject) {
        KLOG(WARNING) << "Invalid invokeNonvirtual call against non Java object value";
        return nullptr;
    }
    if (javaObject->getJavaObject() == nullptr) {
        return nullptr;
    }
    return JavaObjectHelper::invokeNonvirtual(checkAndGetJniEnv(env), javaObject.get(), cls, method,
                                              args);
}

namespace {

// Only the value's own object is checked, never the real-value chain. The type must be an array
// class, or a primitive array class when primOnly is set, and the object must actually be a
// JavaArray; otherwise the result is null.
JavaArray* arrayOf(const JavaValue& v, bool primOnly) {
    if (!v.valueType) {
        return nullptr;
    }
    if (primOnly ? !v.valueType->isPrimArrayClass() : !v.valueType->isArrayClass()) {
        return nullptr;
    }
    return dynamic_cast<JavaArray*>(v.javaObject.get());
}

}  // namespace

bool JavaValue::getArrayLength(int& length) {
    JavaArray* a = arrayOf(*this, false);
    if (a == nullptr) {
        KLOG(WARNING) << "getArrayLength calling failed";
        return false;
    }
    return a->getLength(length, nullptr);
}

bool JavaValue::setArrayElement(int index, JavaValue& element) {
    JavaArray* a = arrayOf(*this, false);
    if (a == nullptr) {
        KLOG(WARNING) << "setArrayElement calling failed";
        return false;
    }
    return a->setArrayElement(index, element, nullptr);
}

bool JavaValue::getArrayElement(int index, JavaValue& element) {
    JavaArray* a = arrayOf(*this, false);
    if (a == nullptr) {
        KLOG(WARNING) << "getArrayElement calling failed";
        return false;
    }
    return a->getArrayElement(index, element, nullptr);
}

bool JavaValue::getArrayRegion(int start, VectorValue& values) {
    JavaArray* a = arrayOf(*this, false);
    if (a == nullptr) {
        KLOG(WARNING) << "getArrayRegion calling failed";
        return false;
    }
    return a->getArrayRegion(start, values, nullptr);
}

bool JavaValue::setArrayRegion(int start, VectorValue& values) {
    // Region writes are limited to primitive arrays, while length, single elements and region
    // reads accept any array class.
    JavaArray* a = arrayOf(*this, true);
    if (a == nullptr) {
        KLOG(WARNING) << "setArrayRegion calling failed";
        return false;
    }
    return a->setArrayRegion(start, values, nullptr);
}
