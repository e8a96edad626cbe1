#pragma once

// Class objects for the parts of generic Java types: the unbounded wildcard "?", a bounded
// wildcard ("? extends" / "? super" a class) and a parameterised class (a generic class bound to
// type arguments, whose members are seen with the type variables replaced). None is looked up by
// name in the virtual machine; each is named by the type model and kept by the registry.

#include "java/include/jni/java_class.h"
#include "java/include/jni/java_class_info.h"

class JavaWildCardClassBounded : public JavaClass {
  public:
    JavaWildCardClassBounded(std::shared_ptr<JavaClass> bound, bool upper)
        : boundClass(std::move(bound)), isUpperBound(upper) {}
    bool initWith(const StringPtr& name, JNIEnv* env) override;
    StringPtr toString() override;

    const std::shared_ptr<JavaClass> boundClass;
    const bool isUpperBound;
};

class JavaWildCardClass : public JavaBuiltinClass<JavaWildCardClass, BT_WILDCARD> {
  public:
    JavaWildCardClass() { setClassName("JXE?"); }
    bool init(JNIEnv* env) override;
    StringPtr toString() override;
    std::shared_ptr<JavaWildCardClassBounded> bound(const std::shared_ptr<JavaClass>& cls,
                                                    bool upper);
};

class JavaParamedClass : public JavaClass {
  public:
    JavaParamedClass(JavaValueTypeListPtr parameterTypes, std::shared_ptr<JavaClass> generic)
        : parameterTypes(std::move(parameterTypes)), genericClass(std::move(generic)) {}
    bool initWith(const StringPtr& name, JNIEnv* env) override;
    StringPtr toString() override;

    const JavaValueTypeListPtr parameterTypes;
    const std::shared_ptr<JavaClass> genericClass;
};

class ParamedClassInfo : public JavaClassInfo {
  public:
    explicit ParamedClassInfo(JavaParamedClass& cls) : paramedClass(cls) {}
    using JavaClassInfo::initWith;
    bool initWith(const StringPtr& name, jclass cls, bool loadMembers, JNIEnv* env) override;
    JavaFieldListPtr doGetFields(JNIEnv* env) override;
    JavaMethodListPtr doGetMethods(JNIEnv* env) override;

    JavaValueTypePtr interpretTypeVar(const StringPtr& name, JNIEnv* env);
    bool convertType(const StringPtr& typeName, JavaTypeInfo& info, jobject type, JNIEnv* env);
    std::shared_ptr<JavaTypeInfo> convertType(jobject type, JNIEnv* env);
    void convertType(const JavaTypeInfo& source, JavaTypeInfo& target, jobject genericType,
                     JNIEnv* env);
    static void copyType(const JavaTypeInfo& source, JavaTypeInfo& target);
    JavaFieldInfoPtr convertField(const JavaFieldInfoPtr& field, jobject reflected, JNIEnv* env);
    JavaParameterInfoPtr convertParameter(const JavaParameterInfoPtr& param, jobject reflected,
                                          JNIEnv* env);
    JavaMethodInfoPtr convertMethod(const JavaMethodInfoPtr& method, JNIEnv* env);

    JavaParamedClass& paramedClass;
    JavaClassInfoPtr genericClassInfo;
};
