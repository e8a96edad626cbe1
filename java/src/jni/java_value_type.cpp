/*
 * Implements the type side of the value model: a builtin type tag plus an optional Java class.
 * Kind checks use bit masks over the tag or the dynamic type of the class object. Names come from
 * the class for class kinds and from the primitive name tables otherwise. The wrap family creates
 * values that share this type through shared_from_this, so a type must be owned by a shared
 * pointer before any of them is called. Static field access and static or constructor calls go to
 * the class helpers.
 */
#include "java/include/jni/java_value_type.h"

#include <sstream>

#include "common/kestrun_log_message.h"
#include "java/include/java_string.h"
#include "java/include/jni/java_array_class.h"
#include "java/include/jni/java_class.h"
#include "java/include/jni/java_generic_classes.h"
#include "java/include/jni/java_member_helper.h"
#include "java/include/jni/java_object.h"
#include "java/include/jni/java_util.h"
#include "java/include/jni/java_value.h"
#include "java/include/jni/jni_ref_policy.h"
#include "java/include/jni/type_name_util.h"
#include "java/include/prim/java_prim_box.h"

namespace {

// Tests bit number `type` of the mask: type 5 checks (bits >> 5) & 1. Negative tags and tags above
// bound give false before any shift, which keeps the shift inside the 64-bit mask.
bool inSet(int32_t type, uint64_t bits, int32_t bound) {
    return type >= 0 && type <= bound && ((bits >> type) & 1U) != 0;
}

constexpr uint64_t kPrims = 0x9249240;
constexpr uint64_t kBoxes = 0x4924920;
constexpr uint64_t kPrimArrays = 0x12492480;
constexpr uint64_t kExtras = 0x3FE0000018ULL;

}  // namespace

bool JavaValueType::isPrim() const { return inSet(_type, kPrims, 27); }
bool JavaValueType::isPrimBoxClass() const { return inSet(_type, kBoxes, 26); }
bool JavaValueType::isPrimArrayClass() const { return inSet(_type, kPrimArrays, 28); }
bool JavaValueType::isExtraClass() const { return inSet(_type, kExtras, 37); }
// A builtin class is any tag in the box, primitive-array or extra sets.
bool JavaValueType::isBuiltinClass() const {
    return isPrimBoxClass() || isPrimArrayClass() || isExtraClass();
}
bool JavaValueType::isInterface() const {
    return _javaClass && _javaClass->classInfo && _javaClass->classInfo->isInterface;
}
// Array-ness comes from the dynamic type of the class object, not from the tag, so an array class
// is recognized whatever its tag.
bool JavaValueType::isArrayClass() const {
    return dynamic_cast<JavaArrayClass*>(_javaClass.get()) != nullptr;
}
bool JavaValueType::isObjectArrayClass() const {
    return dynamic_cast<JavaObjectArrayClass*>(_javaClass.get()) != nullptr;
}
bool JavaValueType::isParamedClass() const {
    return dynamic_cast<JavaParamedClass*>(_javaClass.get()) != nullptr;
}
bool JavaValueType::isGenericClass() const { return _type == BT_CLASS && isParamedClass(); }
// A type without a class is never a wildcard; with one, either the wildcard tag or a bounded
// wildcard class is enough.
bool JavaValueType::isWildCardClass() const {
    return _javaClass && (_type == BT_WILDCARD ||
                          dynamic_cast<JavaWildCardClassBounded*>(_javaClass.get()) != nullptr);
}

StringPtr JavaValueType::getTypeName() const {
    if (isClassKind() && _javaClass) {
        return _javaClass->className;
    }
    return std::make_shared<std::string>(TypeNameUtil::getTypeName4primitive(_type));
}

// Class kinds give the same class name as getTypeName. Primitives differ, using the JNI type text
// instead of the type name.
StringPtr JavaValueType::getClassName() const {
    if (isClassKind() && _javaClass) {
        return _javaClass->className;
    }
    return std::make_shared<std::string>(TypeNameUtil::getJniType4primitive(_type));
}

StringPtr JavaValueType::toString() const {
    StringPtr name = getTypeName();
    // Class kinds are described by their class; other kinds reuse the name as the description.
    StringPtr desc = isClassKind() && _javaClass ? _javaClass->toString() : name;
    std::ostringstream out;
    out << "{typeName = " << (name ? *name : "") << ", typeDesc = " << (desc ? *desc : "")
        << ", appType = " << _appType.load() << ", type = " << builtinTypeName(_type)
        << ", address = " << static_cast<const void*>(this) << "}";
    return std::make_shared<std::string>(out.str());
}

// The first non-null value wins. Null is ignored, setting the stored value again is silent, and a
// different value is logged and dropped. On failure, compare_exchange_strong writes the current
// value into expected, which is what the warning prints.
void JavaValueType::setAppType(void* appType) {
    if (appType == nullptr) {
        return;
    }
    void* expected = nullptr;
    if (!_appType.compare_exchange_strong(expected, appType) && expected != appType) {
        KLOG(WARNING) << "AppType was already set as different, giving up. _appType = " << expected
                      << ", appType = " << appType;
    }
}

bool JavaValueType::isAssignableFrom(const JavaValueTypePtr& other) const {
    // Both sides must be class kinds and this type must have a class; a null other or any
    // primitive side gives false.
    if (!isClassKind() || !other || !other->isClassKind() || !_javaClass) {
        return false;
    }
    return _javaClass->isAssignableFrom(other->getJavaClass());
}

bool JavaValueType::isAssignableFrom(const JavaValuePtr& value) const {
    bool result = false;
    if (isClassKind() && _javaClass && value && value->valueType &&
        value->valueType->isClassKind()) {
        result = _javaClass->isAssignableFrom(value);
    }
    StringPtr name = getTypeName();
    KLOG(INFO) << "JavaValueType " << (name ? *name : "<null>") << " isAssignableFrom returning "
               << (result ? "true" : "false");
    return result;
}

JavaValuePtr JavaValueType::wrap(const std::shared_ptr<JavaObject>& obj) {
    auto v = std::make_shared<JavaValue>();
    v->valueType = shared_from_this();
    v->javaObject = obj;
    return v;
}

// Without a class the value is still made, with a null object handle. With a class, the reference
// is wrapped under the local-reference policy.
JavaValuePtr JavaValueType::wrapJavaObject(jobject obj) {
    std::shared_ptr<JavaObject> handle;
    if (_javaClass) {
        handle = _javaClass->wrapWith(obj, JniRefPolicy::LOCAL, nullptr);
    }
    return wrap(handle);
}

// Primitive types keep the union. Void makes a value with no payload and ignores value. Any other
// kind yields null.
JavaValuePtr JavaValueType::wrapPrim(const PrimValue& value) {
    KLOG(INFO) << "Wraping primitive value for type:" << builtinTypeName(_type);
    if (isPrim()) {
        auto v = std::make_shared<JavaValue>();
        v->valueType = shared_from_this();
        v->primValue = value;
        return v;
    }
    if (_type == BT_VOID) {
        auto v = std::make_shared<JavaValue>();
        v->valueType = shared_from_this();
        return v;
    }
    return nullptr;
}

JavaValuePtr JavaValueType::wrapPrimBox(PrimValue& value) {
    auto* box = dynamic_cast<JavaPrimBoxClass*>(_javaClass.get());
    // The tag must be a box tag and the class must be a box class. The box class's wrap then
    // produces the object, and a null result gives null.
    if (!isPrimBoxClass() || box == nullptr) {
        KLOG(WARNING) << "Wrapping primitive box failed for type:" << builtinTypeName(_type);
        return nullptr;
    }
    std::shared_ptr<JavaObject> handle = box->wrap(value, nullptr);
    return handle ? wrap(handle) : nullptr;
}

JavaValuePtr JavaValueType::wrapStr(const StringPtr& text) {
    // Wraps whatever JavaString::makeLocal builds from text under this type, whatever the type's
    // kind.
    return wrap(JavaString::makeLocal(text, nullptr));
}

JavaValuePtr JavaValueType::wrapVector(VectorValue& values) {
    auto* array = dynamic_cast<JavaArrayClass*>(_javaClass.get());
    if (array == nullptr) {
        KLOG(WARNING) << "Java array wrapping failed for type:" << builtinTypeName(_type);
        return nullptr;
    }
    std::shared_ptr<JavaObject> handle = array->wrap(values, nullptr);
    if (!handle) {
        KLOG(WARNING) << "Wrapping vector for array failed for type:" << builtinTypeName(_type);
        KLOG(WARNING) << "Java array wrapping failed for type:" << builtinTypeName(_type);
        return nullptr;
    }
    return wrap(handle);
}

// The new value carries no object of its own; object access reaches realValue through the chain
// walk in JavaValue.
JavaValuePtr JavaValueType::wrapRealValue(const JavaValuePtr& realValue) {
    StringPtr realName =
        realValue && realValue->valueType ? realValue->valueType->getTypeName() : nullptr;
    KLOG(INFO) << "Wraping real value for type:" << builtinTypeName(_type)
               << " given realValueType = " << (realName ? *realName : "<null>");
    if (!realValue) {
        return nullptr;
    }
    auto v = std::make_shared<JavaValue>();
    v->valueType = shared_from_this();
    v->realValue = realValue;
    return v;
}

JavaValuePtr JavaValueType::unwrap(const JavaValuePtr& value) {
    if (!value) {
        return nullptr;
    }
    std::shared_ptr<JavaObject> obj = value->getJavaObject();
    // Only the plain object type with a class unwraps. The object's runtime type is looked up in
    // the registry, and the raw reference is wrapped again under that more specific type.
    if (_type != BT_OBJECT || !_javaClass || !obj) {
        return nullptr;
    }
    JavaValueTypePtr real = JavaUtil::getValueType(obj->getJavaObject(), nullptr);
    if (!real) {
        KLOG(WARNING) << "Getting the real value type failed when unwrap";
        return nullptr;
    }
    return real->wrapJavaObject(obj->getJavaObject());
}

JavaValuePtr JavaValueType::cast(const JavaValuePtr& value) {
    if (!value) {
        return nullptr;
    }
    std::shared_ptr<JavaObject> obj = value->getJavaObject();
    if (!isClassKind() || !obj) {
        return nullptr;
    }
    // Array types rewrap the raw reference without an instance check. Other class types share the
    // existing wrapper only when the object is an instance of this class, and give null otherwise.
    if (isArrayClass()) {
        return wrapJavaObject(obj->getJavaObject());
    }
    return obj->isInstanceOf(_javaClass, nullptr) ? wrap(obj) : nullptr;
}

JavaValuePtr JavaValueType::getField(JNIEnv* env, const std::shared_ptr<JavaFieldInfo>& field) {
    if (!_javaClass) {
        KLOG(WARNING) << "Invalid getField call against non Java object value";
        return nullptr;
    }
    // Static access needs both class info and a field; only the missing-class case is logged.
    if (!_javaClass->classInfo || !field) {
        return nullptr;
    }
    return JavaClassHelper::getField(checkAndGetJniEnv(env), _javaClass.get(), field);
}

JavaValuePtr JavaValueType::setField(JNIEnv* env, const std::shared_ptr<JavaFieldInfo>& field,
                                     jvalue& value) {
    if (!_javaClass) {
        KLOG(WARNING) << "Invalid setField call against non Java object value";
        return nullptr;
    }
    if (!_javaClass->classInfo || !field) {
        return nullptr;
    }
    return JavaClassHelper::setField(checkAndGetJniEnv(env), _javaClass.get(), field, value);
}

JavaValuePtr JavaValueType::invoke(JNIEnv* env, const std::shared_ptr<JavaMethodInfo>& method) {
    return invoke(env, method, nullptr);
}

JavaValuePtr JavaValueType::invoke(JNIEnv* env, const std::shared_ptr<JavaMethodInfo>& method,
                                   jvalue* args) {
    if (!_javaClass) {
        KLOG(WARNING) << "Invalid invoke call against non Java type";
        return nullptr;
    }
    if (!method) {
        return nullptr;
    }
    // Constructors pass the caller's env unresolved to newInstance and wrap the result under this
    // type. Only other methods need class info and a resolved environment.
    if (method->isConstructor) {
        return wrap(args != nullptr ? _javaClass->newInstance(env, method, args)
                                    : _javaClass->newInstance(env, method));
    }
    if (!_javaClass->classInfo) {
        return nullptr;
    }
    env = checkAndGetJniEnv(env);
    if (env == nullptr) {
        return nullptr;
    }
    return args != nullptr ? JavaClassHelper::invoke(env, _javaClass.get(), method, args)
                           : JavaClassHelper::invoke(env, _javaClass.get(), method);
}
