/*
 * Reads fields, writes fields and calls methods on a Java class (static), an object (virtual) or
 * an object with a chosen class (nonvirtual). Each public helper builds a Target, takes the
 * member's type, checks the target is usable and dispatches on that type. References use the
 * Object JNI functions and are wrapped by JavaUtil::buildReturnValue; primitives use their kind's
 * function into a PrimValue; void calls use the Void form. After each access, a pending exception
 * is logged and reported, and the result becomes null. The primitive helpers simply forward to the
 * general ones.
 */
#include "java/include/jni/java_member_helper.h"

#include <string>

#include "common/kestrun_log_message.h"
#include "java/include/jni/java_class.h"
#include "java/include/jni/java_object.h"
#include "java/include/jni/java_util.h"
#include "java/include/jni/java_value.h"
#include "java/include/jni/jni_exception_log.h"

namespace {

// The primitive kinds: the builtin type, its word in JNI function names and its member in jvalue
// and PrimValue.
#define KESTRUN_PRIM_KINDS(X)     \
    X(BT_BOOLEAN_PRIM, Boolean, z) \
    X(BT_BYTE_PRIM, Byte, b)       \
    X(BT_CHAR_PRIM, Char, c)       \
    X(BT_SHORT_PRIM, Short, s)     \
    X(BT_INT_PRIM, Int, i)         \
    X(BT_LONG_PRIM, Long, j)       \
    X(BT_FLOAT_PRIM, Float, f)     \
    X(BT_DOUBLE_PRIM, Double, d)

// The word of a kind in JNI function names; null for a type no primitive access serves.
const char* primWord(BuiltinType t) {
    // Gives "Int" for BT_INT_PRIM. The result serves both to build log names and as the primitive
    // check, so void and any other non-primitive builtin type give null.
    switch (t) {
#define KESTRUN_WORD(T, W, m) \
    case T:                   \
        return #W;
        KESTRUN_PRIM_KINDS(KESTRUN_WORD)
#undef KESTRUN_WORD
        default:
            return nullptr;
    }
}

// Any class-kind type is accessed through the Object functions.
bool isReference(const JavaValueTypePtr& t) { return t->isClassKind(); }

// The failure report after an access call; true when one was pending.
bool failed(JNIEnv* env, const std::string& function, const char* sep, const char* target) {
    // Called after every access; a pending exception makes the result null once it has been logged
    // and reported.
    if (!env->ExceptionCheck()) {
        return false;
    }
    KLOG(WARNING) << "JNIEnv " << function << sep << target;
    reportPendingException(env);
    return true;
}

// Where an access goes: a class (static), an object (virtual) or an object with the class whose
// implementation runs (nonvirtual).
struct Target {
    jclass cls = nullptr;
    jobject obj = nullptr;
    bool nonvirtual = false;
    const char* name = "<null>";
    const char* sep = " failed for ";
    const char* unsupported = "";

    // Builds the JNI function name for logs. With an object, op "Call", word "Int" and arguments,
    // it gives "CallIntMethodA"; without an object, "CallStaticIntMethodA". A nonvirtual target
    // always gets the "CallNonvirtual" prefix. Other ops give names such as "GetStaticIntField".
    std::string function(const char* op, const char* word, bool array) const {
        std::string prefix = obj == nullptr ? std::string(op) + "Static" : std::string(op);
        if (nonvirtual) {
            prefix = "CallNonvirtual";
        }
        if (std::string(op) == "Call") {
            return prefix + word + "Method" + (array ? "A" : "");
        }
        return prefix + word + "Field";
    }
};

JavaValuePtr wrapResult(const JavaValueTypePtr& type, const PrimValue& pv) {
    return type->wrapPrim(pv);
}

// A reference field's raw reference goes through buildReturnValue. A primitive field is read into
// the matching PrimValue member and wrapped by its type.
JavaValuePtr readField(JNIEnv* env, const Target& t, const JavaFieldInfoPtr& field,
                       const JavaValueTypePtr& type) {
    jfieldID id = field->fieldId;
    if (isReference(type)) {
        jobject r = t.obj == nullptr ? env->GetStaticObjectField(t.cls, id)
                                     : env->GetObjectField(t.obj, id);
        if (failed(env, t.function("Get", "Object", false), t.sep, t.name)) {
            return nullptr;
        }
        return JavaUtil::buildReturnValue(env, type, r);
    }
    PrimValue pv{};
    const char* word = primWord(type->getType());
    // Reached for a non-class type with no primitive kind, such as void; no JNI call is made.
    if (word == nullptr) {
        KLOG(WARNING) << t.unsupported << builtinTypeName(type->getType());
        return nullptr;
    }
    bool st = t.obj == nullptr;
    switch (type->getType()) {
#define KESTRUN_GET(T, W, m)                                                                \
    case T:                                                                                 \
        pv.m = st ? env->GetStatic##W##Field(t.cls, id) : env->Get##W##Field(t.obj, id); \
        break;
        KESTRUN_PRIM_KINDS(KESTRUN_GET)
#undef KESTRUN_GET
        default:
            break;
    }
    if (failed(env, t.function("Get", word, false), t.sep, t.name)) {
        return nullptr;
    }
    return wrapResult(type, pv);
}

JavaValuePtr writeField(JNIEnv* env, const Target& t, const JavaFieldInfoPtr& field,
                        const JavaValueTypePtr& type, jvalue& v) {
    // The value is taken from the jvalue member for the field's kind, so the caller must have
    // filled that member. Success returns the void value, not the written value.
    jfieldID id = field->fieldId;
    bool st = t.obj == nullptr;
    const char* word = isReference(type) ? "Object" : primWord(type->getType());
    if (word == nullptr) {
        KLOG(WARNING) << t.unsupported << builtinTypeName(type->getType());
        return nullptr;
    }
    if (isReference(type)) {
        st ? env->SetStaticObjectField(t.cls, id, v.l) : env->SetObjectField(t.obj, id, v.l);
    } else {
        switch (type->getType()) {
#define KESTRUN_SET(T, W, m)                                                                     \
    case T:                                                                                      \
        st ? env->SetStatic##W##Field(t.cls, id, v.m) : env->Set##W##Field(t.obj, id, v.m); \
        break;
            KESTRUN_PRIM_KINDS(KESTRUN_SET)
#undef KESTRUN_SET
            default:
                break;
        }
    }
    if (failed(env, t.function("Set", word, false), t.sep, t.name)) {
        return nullptr;
    }
    return JavaValue::voidValue();
}

// Every call goes through the A form; an absent argument array is an empty one.
JavaValuePtr call(JNIEnv* env, const Target& t, const JavaMethodInfoPtr& method,
                  const JavaValueTypePtr& type, jvalue* args) {
    jmethodID id = method->methodId;
    // When args is null, a zeroed jvalue is passed so the A functions always receive a non-null
    // array; methods with parameters still need real arguments.
    jvalue none{};
    jvalue* a = args != nullptr ? args : &none;
    bool array = args != nullptr;
    // Void is checked before the primitive kinds because primWord has no word for it.
    const char* word = isReference(type) ? "Object"
                       : type->isVoid()  ? "Void"
                                         : primWord(type->getType());
    if (word == nullptr) {
        KLOG(WARNING) << t.unsupported << builtinTypeName(type->getType());
        return nullptr;
    }
    PrimValue pv{};
    jobject r = nullptr;
// Picks the static, nonvirtual or virtual form from the target. The member argument is the
// assignment prefix, which is empty for void.
#define KESTRUN_CALL(W, member)                                      \
    if (t.obj == nullptr) {                                          \
        member env->CallStatic##W##MethodA(t.cls, id, a);            \
    } else if (t.nonvirtual) {                                       \
        member env->CallNonvirtual##W##MethodA(t.obj, t.cls, id, a); \
    } else {                                                         \
        member env->Call##W##MethodA(t.obj, id, a);                  \
    }
    if (isReference(type)) {
        KESTRUN_CALL(Object, r =)
    } else {
        switch (type->getType()) {
            case BT_VOID:
                KESTRUN_CALL(Void, ) break;
#define KESTRUN_CALL_PRIM(T, W, m) \
    case T:                        \
        KESTRUN_CALL(W, pv.m =) break;
                KESTRUN_PRIM_KINDS(KESTRUN_CALL_PRIM)
#undef KESTRUN_CALL_PRIM
            default:
                break;
        }
    }
#undef KESTRUN_CALL
    if (failed(env, t.function("Call", word, array), t.sep, t.name)) {
        return nullptr;
    }
    if (isReference(type)) {
        return JavaUtil::buildReturnValue(env, type, r);
    }
    // A void return gives the shared void value instead of null, so callers can tell it from a
    // failure.
    if (type->isVoid()) {
        return JavaValue::voidValue();
    }
    return wrapResult(type, pv);
}

Target classTarget(JavaClass* cls) {
    Target t;
    // Static access needs only the class reference. The object stays null, and that is what
    // selects the Static functions.
    t.cls = cls->classRef();
    t.name = cls->className2Print();
    t.unsupported = "JavaObject::primitiveInvoke failed, return type:";
    return t;
}

Target objectTarget(JavaObject* obj) {
    Target t;
    t.obj = obj->getJavaObject();
    t.name = obj->className2Print();
    t.unsupported = "JavaObjectHelper::primitiveInvoke failed, return type:";
    return t;
}

// The class whose implementation runs is taken from the given type. A type with no Java class
// leaves the reference null, and usable then refuses the call.
Target nonvirtualTarget(JavaObject* obj, const JavaValueTypePtr& cls) {
    Target t = objectTarget(obj);
    t.nonvirtual = true;
    t.cls = cls && cls->getJavaClass() ? cls->getJavaClass()->classRef() : nullptr;
    t.sep = " failed for class ";
    t.unsupported = "JavaObjectHelper::primitiveInvokeNonvirtual failed, return type:";
    return t;
}

JavaValueTypePtr fieldType(const JavaFieldInfoPtr& field, const char* warning) {
    JavaValueTypePtr type = field ? field->getType() : nullptr;
    if (!type) {
        KLOG(WARNING) << warning;
    }
    return type;
}

JavaValueTypePtr returnType(const JavaMethodInfoPtr& method) {
    JavaValueTypePtr type = method ? method->returnType.getType() : nullptr;
    if (!type) {
        KLOG(WARNING) << "Invoking failed due to failure of getting method returnType";
    }
    return type;
}

// The class or object must be usable; a missing class reference or object gives no JNI call.
bool usable(const Target& t) {
    // A nonvirtual access needs both the object and the class; the others need either one. When an
    // object is set, the access is an instance access.
    if (t.nonvirtual) {
        return t.obj != nullptr && t.cls != nullptr;
    }
    return t.obj != nullptr || t.cls != nullptr;
}

// The bodies of the class and object helpers, over the target they access.
JavaValuePtr getOn(JNIEnv* env, const Target& t, const JavaFieldInfoPtr& field) {
    // A field with no type, or a target that is not usable, gives null without any JNI call.
    auto type = fieldType(field, "Getting field failed due to failure of getting field type");
    return type && usable(t) ? readField(env, t, field, type) : nullptr;
}

JavaValuePtr setOn(JNIEnv* env, const Target& t, const JavaFieldInfoPtr& field, jvalue& value) {
    auto type = fieldType(field, "Setting field failed due to failure of getting field type");
    return type && usable(t) ? writeField(env, t, field, type, value) : nullptr;
}

JavaValuePtr invokeOn(JNIEnv* env, const Target& t, const JavaMethodInfoPtr& method,
                      jvalue* args) {
    auto type = returnType(method);
    return type && usable(t) ? call(env, t, method, type, args) : nullptr;
}

#undef KESTRUN_PRIM_KINDS

}  // namespace

JavaValuePtr JavaClassHelper::getField(JNIEnv* env, JavaClass* cls, JavaFieldInfoPtr field) {
    return getOn(env, classTarget(cls), field);
}
JavaValuePtr JavaClassHelper::setField(JNIEnv* env, JavaClass* cls, JavaFieldInfoPtr field,
                                       jvalue& value) {
    return setOn(env, classTarget(cls), field, value);
}
JavaValuePtr JavaClassHelper::invoke(JNIEnv* env, JavaClass* cls, JavaMethodInfoPtr method) {
    return invoke(env, cls, std::move(method), nullptr);
}
JavaValuePtr JavaClassHelper::invoke(JNIEnv* env, JavaClass* cls, JavaMethodInfoPtr method,
                                     jvalue* args) {
    return invokeOn(env, classTarget(cls), method, args);
}
JavaValuePtr JavaClassHelper::primitiveGetField(JNIEnv* env, JavaClass* cls,
                                                JavaFieldInfoPtr field) {
    // The primitive forms add nothing, because readField, writeField and call already handle both
    // reference and primitive types.
    return getField(env, cls, std::move(field));
}
JavaValuePtr JavaClassHelper::primitiveSetField(JNIEnv* env, JavaClass* cls, JavaFieldInfoPtr field,
                                                jvalue& value) {
    return setField(env, cls, std::move(field), value);
}
JavaValuePtr JavaClassHelper::primitiveInvoke(JNIEnv* env, JavaClass* cls, JavaMethodInfoPtr method,
                                              jvalue* args) {
    return invoke(env, cls, std::move(method), args);
}

JavaValuePtr JavaObjectHelper::getField(JNIEnv* env, JavaObject* obj, JavaFieldInfoPtr field) {
    // The field must belong to the object's class, and the object reference must be valid in env.
    return getOn(env, objectTarget(obj), field);
}
JavaValuePtr JavaObjectHelper::setField(JNIEnv* env, JavaObject* obj, JavaFieldInfoPtr field,
                                        jvalue& value) {
    return setOn(env, objectTarget(obj), field, value);
}
JavaValuePtr JavaObjectHelper::invoke(JNIEnv* env, JavaObject* obj, JavaMethodInfoPtr method) {
    return invoke(env, obj, std::move(method), nullptr);
}
JavaValuePtr JavaObjectHelper::invoke(JNIEnv* env, JavaObject* obj, JavaMethodInfoPtr method,
                                      jvalue* args) {
    return invokeOn(env, objectTarget(obj), method, args);
}
JavaValuePtr JavaObjectHelper::invokeNonvirtual(JNIEnv* env, JavaObject* obj, JavaValueTypePtr cls,
                                                JavaMethodInfoPtr method) {
    return invokeNonvirtual(env, obj, std::move(cls), std::move(method), nullptr);
}
JavaValuePtr JavaObjectHelper::invokeNonvirtual(JNIEnv* env, JavaObject* obj, JavaValueTypePtr cls,
                                                JavaMethodInfoPtr method, jvalue* args) {
    return invokeOn(env, nonvirtualTarget(obj, cls), method, args);
}
JavaValuePtr JavaObjectHelper::primitiveGetField(JNIEnv* env, JavaObject* obj,
                                                 JavaFieldInfoPtr field) {
    return getField(env, obj, std::move(field));
}
JavaValuePtr JavaObjectHelper::primitiveSetField(JNIEnv* env, JavaObject* obj,
                                                 JavaFieldInfoPtr field, jvalue& value) {
    return setField(env, obj, std::move(field), value);
}
JavaValuePtr JavaObjectHelper::primitiveInvoke(JNIEnv* env, JavaObject* obj,
                                               JavaMethodInfoPtr method, jvalue* args) {
    return invoke(env, obj, std::move(method), args);
}
JavaValuePtr JavaObjectHelper::primitiveInvokeNonvirtual(JNIEnv* env, JavaObject* obj,
                                                         JavaValueTypePtr cls,
                                                         JavaMethodInfoPtr method, jvalue* args) {
    return invokeNonvirtual(env, obj, std::move(cls), std::move(method), args);
}
