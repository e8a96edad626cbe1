#pragma once

// One Java type as the runtime knows it: a builtin number and, for class kinds, the native class
// that stands for the Java class. Types are made only by the type registry, held by shared
// pointer and compared by identity. The members make values of the type, test assignability,
// reach the static members of the class behind it and derive array, parameterised and wildcard
// types (registered once each).

#include <jni.h>

#include <atomic>
#include <memory>
#include <vector>

#include "common/string_ptr.h"
#include "java/include/jni/builtin_type.h"

class JavaClass;
class JavaObject;
class JavaValue;
class JavaFieldInfo;
class JavaMethodInfo;

class JavaValueType;
using JavaValueTypePtr = std::shared_ptr<JavaValueType>;
using JavaValueTypeList = std::vector<JavaValueTypePtr>;
using JavaValueTypeListPtr = std::shared_ptr<JavaValueTypeList>;
using JavaValuePtr = std::shared_ptr<JavaValue>;

class JavaValueType : public std::enable_shared_from_this<JavaValueType> {
  public:
    JavaValueType(BuiltinType type, std::shared_ptr<JavaClass> cls)
        : _type(type), _javaClass(std::move(cls)) {}

    BuiltinType getType() const { return _type; }
    const std::shared_ptr<JavaClass>& getJavaClass() const { return _javaClass; }
    void* getAppType() const { return _appType.load(); }

    bool isVoid() const { return _type == BT_VOID; }
    bool isPrim() const;
    bool isPrimBoxClass() const;
    bool isPrimArrayClass() const;
    bool isExtraClass() const;
    bool isBuiltinClass() const;
    // BT_CLASS or a builtin class.
    bool isClassKind() const { return _type == BT_CLASS || isBuiltinClass(); }
    bool isInterface() const;
    bool isArrayClass() const;
    bool isObjectArrayClass() const;
    bool isParamedClass() const;
    bool isGenericClass() const;
    bool isWildCardClass() const;

    StringPtr getTypeName() const;
    StringPtr getClassName() const;
    StringPtr toString() const;
    void setAppType(void* appType);

    bool isAssignableFrom(const JavaValueTypePtr& other) const;
    bool isAssignableFrom(const JavaValuePtr& value) const;

    JavaValuePtr wrap(const std::shared_ptr<JavaObject>& obj);
    JavaValuePtr wrapJavaObject(jobject obj);
    JavaValuePtr wrapPrim(const PrimValue& value);
    JavaValuePtr wrapPrimBox(PrimValue& value);
    JavaValuePtr wrapStr(const StringPtr& text);
    JavaValuePtr wrapVector(VectorValue& values);
    JavaValuePtr wrapRealValue(const JavaValuePtr& realValue);
    JavaValuePtr unwrap(const JavaValuePtr& value);
    JavaValuePtr cast(const JavaValuePtr& value);

    JavaValuePtr getField(JNIEnv* env, const std::shared_ptr<JavaFieldInfo>& field);
    JavaValuePtr setField(JNIEnv* env, const std::shared_ptr<JavaFieldInfo>& field, jvalue& value);
    JavaValuePtr invoke(JNIEnv* env, const std::shared_ptr<JavaMethodInfo>& method);
    JavaValuePtr invoke(JNIEnv* env, const std::shared_ptr<JavaMethodInfo>& method, jvalue* args);

    JavaValueTypePtr getArrayType();
    JavaValueTypePtr getArrayElementType() const;
    JavaValueTypePtr getClassGenericType() const;
    JavaValueTypePtr getClassOfType(const JavaValueTypeListPtr& args);
    JavaValueTypePtr wildCardBound(bool upper);

  private:
    const BuiltinType _type;
    const std::shared_ptr<JavaClass> _javaClass;
    std::atomic<void*> _appType{nullptr};
};
