#pragma once

// What reflection tells about one type, parameter, field, constructor or method of a Java class.
// Records are shared between threads; only a type record's resolved value type changes after
// creation, and that change is atomic.

#include <jni.h>

#include <memory>
#include <vector>

#include "common/string_ptr.h"
#include "java/include/jni/java_value_type.h"

class JavaTypeInfo {
  public:
    JavaTypeInfo() = default;
    JavaTypeInfo(const JavaTypeInfo& other) { *this = other; }
    JavaTypeInfo& operator=(const JavaTypeInfo& other) {
        typeName = other.typeName;
        genericTypeName = other.genericTypeName;
        setValueType(other.peekValueType());
        return *this;
    }
    virtual ~JavaTypeInfo() = default;

    // The value type of `typeName`, imported into the registry on first use; null when it does
    // not resolve (tried again next time).
    JavaValueTypePtr getType();
    JavaValueTypePtr peekValueType() const { return std::atomic_load(&valueType); }
    void setValueType(const JavaValueTypePtr& type) { std::atomic_store(&valueType, type); }
    StringPtr getTypeDesc(bool fullName) const;
    static StringPtr getSimpleName(const StringPtr& typeName);

    StringPtr typeName;
    StringPtr genericTypeName;

  private:
    JavaValueTypePtr valueType;
};

class JavaParameterInfo : public JavaTypeInfo {
  public:
    JavaParameterInfo() = default;
    explicit JavaParameterInfo(StringPtr n) : name(std::move(n)) {}
    bool isAssignableFrom(const JavaValueTypePtr& argType);
    StringPtr toString(bool fullName) const;
    StringPtr toStringGeneric() const;

    StringPtr name;
};

class JavaFieldInfo : public JavaTypeInfo {
  public:
    JavaFieldInfo() = default;
    explicit JavaFieldInfo(StringPtr n) : name(std::move(n)) {}

    StringPtr name;
    jfieldID fieldId = nullptr;
    bool isStatic = false;
};

using JavaParameterInfoPtr = std::shared_ptr<JavaParameterInfo>;
using JavaParameterList = std::vector<JavaParameterInfoPtr>;
using JavaParameterListPtr = std::shared_ptr<JavaParameterList>;
using JavaFieldInfoPtr = std::shared_ptr<JavaFieldInfo>;
using JavaFieldList = std::vector<JavaFieldInfoPtr>;
using JavaFieldListPtr = std::shared_ptr<JavaFieldList>;

class JavaMethodInfo {
  public:
    bool anyParameterGeneric() const;
    // "name(argType, ...)" of a requested call.
    static StringPtr dumpMethod(const StringPtr& name, const JavaValueTypeList& argTypes);
    // The erased text of this method.
    StringPtr dumpMethod() const;
    StringPtr toStringGeneric() const;
    StringPtr toString(bool fullName) const;

    StringPtr name;
    JavaTypeInfo returnType;
    JavaParameterListPtr parameters;
    jmethodID methodId = nullptr;
    bool isStatic = false;
    bool isConstructor = false;
};

using JavaMethodInfoPtr = std::shared_ptr<JavaMethodInfo>;
using JavaMethodList = std::vector<JavaMethodInfoPtr>;
using JavaMethodListPtr = std::shared_ptr<JavaMethodList>;
