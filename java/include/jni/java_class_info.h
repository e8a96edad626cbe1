#pragma once

// The reflective record of one Java class: its dotted name, a global reference to the class, the
// interface flag, the type variables, and its public fields, constructors and methods (built
// once, on first need or at initialisation; safe when threads first ask at the same time). It
// answers id look-ups by name and type names, member look-ups by name and by argument types,
// and creates new objects through constructors. No operation leaves a Java exception pending.

#include <jni.h>

#include <mutex>

#include "common/string_ptr.h"
#include "java/include/jni/java_member_info.h"

class JavaClassInfo {
  public:
    JavaClassInfo() = default;
    virtual ~JavaClassInfo() = default;
    JavaClassInfo(const JavaClassInfo&) = delete;
    JavaClassInfo& operator=(const JavaClassInfo&) = delete;

    virtual bool initWith(const StringPtr& name, bool loadMembers, JNIEnv* env);
    // `cls` is a local reference the call consumes.
    virtual bool initWith(const StringPtr& name, jclass cls, bool loadMembers, JNIEnv* env);
    virtual JavaFieldListPtr doGetFields(JNIEnv* env);
    virtual JavaMethodListPtr doGetMethods(JNIEnv* env);

    // The member lists, built on first use (null environment: the calling thread's).
    JavaFieldListPtr getFields(JNIEnv* env = nullptr);
    JavaMethodListPtr getMethods(JNIEnv* env = nullptr);
    // The lists as they are now, without building them.
    JavaFieldListPtr peekFields() const;
    JavaMethodListPtr peekMethods() const;
    JavaMethodInfoPtr getDefaultConstructor() const;
    void setDefaultConstructor(const JavaMethodInfoPtr& ctor);

    bool isSameClass(jclass other, JNIEnv* env);
    // Argument type names end with a null pointer.
    jmethodID getMethod(JNIEnv* env, const char* name, const char* returnType, ...);
    // The same for a shared-string name; a null name gives null.
    jmethodID getMethod(JNIEnv* env, const StringPtr& name, const char* returnType, ...);
    jmethodID getStaticMethod(JNIEnv* env, const char* name, const char* returnType, ...);
    jmethodID getMethodWithArgTypes(JNIEnv* env, const StringPtr& name, const char* returnType,
                                    const StringPtrListPtr& argTypes);
    jfieldID getField(JNIEnv* env, const char* name, const char* typeName);
    JavaMethodInfoPtr findMethod(const StringPtr& name);
    JavaMethodInfoPtr findMethod(const StringPtr& name, const JavaValueTypeList& argTypes);
    StringPtr dumpSimilarMethods(const StringPtr& name);
    jobject newRawInstance(JNIEnv* env);
    jobject newRawInstance(const JavaMethodInfoPtr& ctor, JNIEnv* env);
    jobject newRawInstance(const JavaMethodInfoPtr& ctor, jvalue* args, JNIEnv* env);
    bool anyFieldGeneric();
    bool anyMethodGeneric();

    static StringPtr normalizeClassName(const StringPtr& name);
    const char* className2Print() const { return className ? className->c_str() : "<null>"; }

    StringPtr className;
    jclass classRef = nullptr;
    bool isInterface = false;
    StringPtrListPtr typeVariables;

  protected:
    jmethodID lookUp(JNIEnv* env, const char* name, const char* returnType, va_list args,
                     bool isStatic);
    // One constructor call (with arguments when `args` is set); the exception is reported.
    jobject construct(const JavaMethodInfoPtr& ctor, jvalue* args, JNIEnv* env);

    mutable std::mutex listMutex;  // guards the three members below, never held across Java
    JavaFieldListPtr fields;
    JavaMethodListPtr methods;
    JavaMethodInfoPtr defaultConstructor;
    std::once_flag fieldsOnce;
    std::once_flag methodsOnce;
};

using JavaClassInfoPtr = std::shared_ptr<JavaClassInfo>;

// Reads a class through reflection into the records above.
class JavaClassInfoHelper {
  public:
    static void dumpClass(JavaClassInfo& info, JNIEnv* env);
    static StringPtrListPtr getTypeVariables(jclass cls, JNIEnv* env);
    static JavaFieldListPtr dumpFields(JavaClassInfo& info, JNIEnv* env);
    static JavaFieldInfoPtr dumpField(JNIEnv* env, jobject field, bool withGeneric);
    static JavaMethodListPtr dumpMethods(JavaClassInfo& info, JNIEnv* env);
    static JavaMethodInfoPtr dumpConstructor(JNIEnv* env, jobject ctor);
    static JavaMethodInfoPtr dumpMethod(JNIEnv* env, jobject method, bool isObjectClass,
                                        bool withGeneric);
    static JavaParameterInfoPtr dumpParameter(JNIEnv* env, jobject param, bool withGeneric);
    static void getGenericType(JavaTypeInfo& info, jobject genericType, JNIEnv* env);
};
