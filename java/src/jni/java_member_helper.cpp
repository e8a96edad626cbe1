#include "java/include/jni/java_member_helper.h"

#include <string>

#include "common/kestrun_log_message.h"
#include "java/include/jni/java_class.h"
#include "java/include/jni/java_object.h"
#include "java/include/jni/java_util.h"
#include "java/include/jni/java_value.h"
#include "java/include/jni/jni_exception_log.h"

namespace {

// The word of a kind in JNI function names; null for a type no primitive access serves.
const char* primWord(BuiltinType t) {
    switch (t) {
        case BT_BOOLEAN_PRIM:
            return "Boolean";
        case BT_BYTE_PRIM:
            return "Byte";
        case BT_CHAR_PRIM:
            return "Char";
        case BT_SHORT_PRIM:
            return "Short";
        case BT_INT_PRIM:
            return "Int";
        case BT_LONG_PRIM:
            return "Long";
        case BT_FLOAT_PRIM:
            return "Float";
        case BT_DOUBLE_PRIM:
            return "Double";
        default:
            return nullptr;
    }
}

bool isReference(const JavaValueTypePtr& t) { return t->isClassKind(); }

// The failure report after an access call; true when one was pending.
bool failed(JNIEnv* env, const std::string& function, const char* sep, const char* target) {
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
    if (word == nullptr) {
        KLOG(WARNING) << t.unsupported << builtinTypeName(type->getType());
        return nullptr;
    }
    bool st = t.obj == nullptr;
    switch (type->getType()) {
        case BT_BOOLEAN_PRIM:
            pv.z = st ? env->GetStaticBooleanField(t.cls, id) : env->GetBooleanField(t.obj, id);
            break;
        case BT_BYTE_PRIM:
            pv.b = st ? env->GetStaticByteField(t.cls, id) : env->GetByteField(t.obj, id);
            break;
        case BT_CHAR_PRIM:
            pv.c = st ? env->GetStaticCharField(t.cls, id) : env->GetCharField(t.obj, id);
            break;
        case BT_SHORT_PRIM:
            pv.s = st ? env->GetStaticShortField(t.cls, id) : env->GetShortField(t.obj, id);
            break;
        case BT_INT_PRIM:
            pv.i = st ? env->GetStaticIntField(t.cls, id) : env->GetIntField(t.obj, id);
            break;
        case BT_LONG_PRIM:
            pv.j = st ? env->GetStaticLongField(t.cls, id) : env->GetLongField(t.obj, id);
            break;
        case BT_FLOAT_PRIM:
            pv.f = st ? env->GetStaticFloatField(t.cls, id) : env->GetFloatField(t.obj, id);
            break;
        default:
            pv.d = st ? env->GetStaticDoubleField(t.cls, id) : env->GetDoubleField(t.obj, id);
            break;
    }
    if (failed(env, t.function("Get", word, false), t.sep, t.name)) {
        return nullptr;
    }
    return wrapResult(type, pv);
}

JavaValuePtr writeField(JNIEnv* env, const Target& t, const JavaFieldInfoPtr& field,
                        const JavaValueTypePtr& type, jvalue& v) {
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
            case BT_BOOLEAN_PRIM:
                st ? env->SetStaticBooleanField(t.cls, id, v.z)
                   : env->SetBooleanField(t.obj, id, v.z);
                break;
            case BT_BYTE_PRIM:
                st ? env->SetStaticByteField(t.cls, id, v.b) : env->SetByteField(t.obj, id, v.b);
                break;
            case BT_CHAR_PRIM:
                st ? env->SetStaticCharField(t.cls, id, v.c) : env->SetCharField(t.obj, id, v.c);
                break;
            case BT_SHORT_PRIM:
                st ? env->SetStaticShortField(t.cls, id, v.s) : env->SetShortField(t.obj, id, v.s);
                break;
            case BT_INT_PRIM:
                st ? env->SetStaticIntField(t.cls, id, v.i) : env->SetIntField(t.obj, id, v.i);
                break;
            case BT_LONG_PRIM:
                st ? env->SetStaticLongField(t.cls, id, v.j) : env->SetLongField(t.obj, id, v.j);
                break;
            case BT_FLOAT_PRIM:
                st ? env->SetStaticFloatField(t.cls, id, v.f) : env->SetFloatField(t.obj, id, v.f);
                break;
            default:
                st ? env->SetStaticDoubleField(t.cls, id, v.d)
                   : env->SetDoubleField(t.obj, id, v.d);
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
    jvalue none{};
    jvalue* a = args != nullptr ? args : &none;
    bool array = args != nullptr;
    const char* word = isReference(type) ? "Object"
                       : type->isVoid()  ? "Void"
                                         : primWord(type->getType());
    if (word == nullptr) {
        KLOG(WARNING) << t.unsupported << builtinTypeName(type->getType());
        return nullptr;
    }
    PrimValue pv{};
    jobject r = nullptr;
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
            case BT_BOOLEAN_PRIM:
                KESTRUN_CALL(Boolean, pv.z =) break;
            case BT_BYTE_PRIM:
                KESTRUN_CALL(Byte, pv.b =) break;
            case BT_CHAR_PRIM:
                KESTRUN_CALL(Char, pv.c =) break;
            case BT_SHORT_PRIM:
                KESTRUN_CALL(Short, pv.s =) break;
            case BT_INT_PRIM:
                KESTRUN_CALL(Int, pv.i =) break;
            case BT_LONG_PRIM:
                KESTRUN_CALL(Long, pv.j =) break;
            case BT_FLOAT_PRIM:
                KESTRUN_CALL(Float, pv.f =) break;
            default:
                KESTRUN_CALL(Double, pv.d =) break;
        }
    }
#undef KESTRUN_CALL
    if (failed(env, t.function("Call", word, array), t.sep, t.name)) {
        return nullptr;
    }
    if (isReference(type)) {
        return JavaUtil::buildReturnValue(env, type, r);
    }
    if (type->isVoid()) {
        return JavaValue::voidValue();
    }
    return wrapResult(type, pv);
}

Target classTarget(JavaClass* cls) {
    Target t;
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
    if (t.nonvirtual) {
        return t.obj != nullptr && t.cls != nullptr;
    }
    return t.obj != nullptr || t.cls != nullptr;
}

}  // namespace

JavaValuePtr JavaClassHelper::getField(JNIEnv* env, JavaClass* cls, JavaFieldInfoPtr field) {
    auto type = fieldType(field, "Getting field failed due to failure of getting field type");
    Target t = classTarget(cls);
    return type && usable(t) ? readField(env, t, field, type) : nullptr;
}
JavaValuePtr JavaClassHelper::setField(JNIEnv* env, JavaClass* cls, JavaFieldInfoPtr field,
                                       jvalue& value) {
    auto type = fieldType(field, "Setting field failed due to failure of getting field type");
    Target t = classTarget(cls);
    return type && usable(t) ? writeField(env, t, field, type, value) : nullptr;
}
JavaValuePtr JavaClassHelper::invoke(JNIEnv* env, JavaClass* cls, JavaMethodInfoPtr method) {
    return invoke(env, cls, std::move(method), nullptr);
}
JavaValuePtr JavaClassHelper::invoke(JNIEnv* env, JavaClass* cls, JavaMethodInfoPtr method,
                                     jvalue* args) {
    auto type = returnType(method);
    Target t = classTarget(cls);
    return type && usable(t) ? call(env, t, method, type, args) : nullptr;
}
JavaValuePtr JavaClassHelper::primitiveGetField(JNIEnv* env, JavaClass* cls,
                                                JavaFieldInfoPtr field) {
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
    auto type = fieldType(field, "Getting field failed due to failure of getting field type");
    Target t = objectTarget(obj);
    return type && usable(t) ? readField(env, t, field, type) : nullptr;
}
JavaValuePtr JavaObjectHelper::setField(JNIEnv* env, JavaObject* obj, JavaFieldInfoPtr field,
                                        jvalue& value) {
    auto type = fieldType(field, "Setting field failed due to failure of getting field type");
    Target t = objectTarget(obj);
    return type && usable(t) ? writeField(env, t, field, type, value) : nullptr;
}
JavaValuePtr JavaObjectHelper::invoke(JNIEnv* env, JavaObject* obj, JavaMethodInfoPtr method) {
    return invoke(env, obj, std::move(method), nullptr);
}
JavaValuePtr JavaObjectHelper::invoke(JNIEnv* env, JavaObject* obj, JavaMethodInfoPtr method,
                                      jvalue* args) {
    auto type = returnType(method);
    Target t = objectTarget(obj);
    return type && usable(t) ? call(env, t, method, type, args) : nullptr;
}
JavaValuePtr JavaObjectHelper::invokeNonvirtual(JNIEnv* env, JavaObject* obj, JavaValueTypePtr cls,
                                                JavaMethodInfoPtr method) {
    return invokeNonvirtual(env, obj, std::move(cls), std::move(method), nullptr);
}
JavaValuePtr JavaObjectHelper::invokeNonvirtual(JNIEnv* env, JavaObject* obj, JavaValueTypePtr cls,
                                                JavaMethodInfoPtr method, jvalue* args) {
    auto type = returnType(method);
    Target t = nonvirtualTarget(obj, cls);
    return type && usable(t) ? call(env, t, method, type, args) : nullptr;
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
