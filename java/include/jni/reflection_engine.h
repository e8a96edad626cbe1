#pragma once

// The runtime's one access point to java.lang.Class, java.lang.reflect and java.lang.Throwable:
// global class references and method ids looked up once per process, and one small query per
// reflective method. Queries take the calling thread's environment (never null); a query whose
// Java call raises reports the exception (logged, described, cleared) and gives its failure
// result, so no exception stays pending. A member that could not be looked up makes its query
// give the failure result without calling Java.

#include <jni.h>

#include <sstream>
#include <vector>

#include "common/string_ptr.h"

class ReflectionEngine {
  public:
    // The instance, built on first use with the calling thread's environment; null while no
    // environment can be had, and on the thread that is building it.
    static ReflectionEngine* get();

    // A new global reference to the named class ('.' or '/' separated), or null.
    jclass findClass(JNIEnv* env, const char* name);
    void dumpException(JNIEnv* env, std::ostringstream& out, jthrowable throwable);
    void logException(JNIEnv* env, jthrowable throwable);

    StringPtr getClassName(JNIEnv* env, jobject cls);
    bool isObjectClass(JNIEnv* env, jobject cls);
    bool isInterface(JNIEnv* env, jclass cls);
    bool getConstructors(JNIEnv* env, jclass cls, std::vector<jobject>& out);
    bool getFields(JNIEnv* env, jclass cls, std::vector<jobject>& out);
    bool getMethods(JNIEnv* env, jclass cls, std::vector<jobject>& out);
    bool getTypeParameters(JNIEnv* env, jclass cls, std::vector<jobject>& out);
    bool isTypeVariable(JNIEnv* env, jobject type);
    bool isParameterizedType(JNIEnv* env, jobject type);
    bool isWildcardType(JNIEnv* env, jobject type);
    bool isGenericArrayType(JNIEnv* env, jobject type);
    StringPtr getTypeNameFromType(JNIEnv* env, jobject type);
    jobject getRawType(JNIEnv* env, jobject type);
    bool getActualTypeArguments(JNIEnv* env, jobject type, std::vector<jobject>& out);
    bool getUpperBounds(JNIEnv* env, jobject type, std::vector<jobject>& out);
    bool getLowerBounds(JNIEnv* env, jobject type, std::vector<jobject>& out);
    StringPtr getFieldName(JNIEnv* env, jobject field);
    jobject getFieldType(JNIEnv* env, jobject field);
    jobject getFieldGenericType(JNIEnv* env, jobject field);
    jint getFieldModifier(JNIEnv* env, jobject field);
    StringPtr getMethodName(JNIEnv* env, jobject method);
    jobject getMethodReturnType(JNIEnv* env, jobject method);
    jobject getMethodGenericReturnType(JNIEnv* env, jobject method);
    bool getMethodParameters(JNIEnv* env, jobject method, std::vector<jobject>& out);
    jint getMethodModifier(JNIEnv* env, jobject method);
    StringPtr getConstructorName(JNIEnv* env, jobject ctor);
    bool getConstructorParameters(JNIEnv* env, jobject ctor, std::vector<jobject>& out);
    jint getConstructorModifier(JNIEnv* env, jobject ctor);
    StringPtr getParameterName(JNIEnv* env, jobject param);
    jobject getParameterType(JNIEnv* env, jobject param);
    jobject getParameterGenericType(JNIEnv* env, jobject param);
    bool isPublic(JNIEnv* env, jint modifiers);
    bool isStatic(JNIEnv* env, jint modifiers);

    // Appends the elements of a Java object array; true when `out` is non-empty afterwards.
    bool getArrayElements(JNIEnv* env, jobject array, std::vector<jobject>& out);

  private:
    ReflectionEngine() = default;
    void init(JNIEnv* env);
    StringPtr nameQuery(JNIEnv* env, jobject obj, jmethodID id);
    jobject objectQuery(JNIEnv* env, jobject obj, jmethodID id);
    bool arrayQuery(JNIEnv* env, jobject obj, jmethodID id, std::vector<jobject>& out);
    jint intQuery(JNIEnv* env, jobject obj, jmethodID id);
    bool instanceQuery(JNIEnv* env, jobject obj, jclass cls);

    jclass classClass = nullptr;
    jclass objectClass = nullptr;
    jmethodID classGetName = nullptr;
    jmethodID classIsInterface = nullptr;
    jmethodID classGetFields = nullptr;
    jmethodID classGetMethods = nullptr;
    jmethodID classGetConstructors = nullptr;
    jmethodID classGetTypeParameters = nullptr;
    jclass typeVariableClass = nullptr;
    jclass typeClass = nullptr;
    jmethodID typeGetTypeName = nullptr;
    jclass parameterizedTypeClass = nullptr;
    jmethodID parameterizedGetActualTypeArguments = nullptr;
    jmethodID parameterizedGetRawType = nullptr;
    jclass wildcardTypeClass = nullptr;
    jmethodID wildcardGetUpperBounds = nullptr;
    jmethodID wildcardGetLowerBounds = nullptr;
    jclass genericArrayTypeClass = nullptr;
    jclass fieldClass = nullptr;
    jmethodID fieldGetName = nullptr;
    jmethodID fieldGetType = nullptr;
    jmethodID fieldGetGenericType = nullptr;
    jmethodID fieldGetModifiers = nullptr;
    jclass methodClass = nullptr;
    jmethodID methodGetName = nullptr;
    jmethodID methodGetReturnType = nullptr;
    jmethodID methodGetGenericReturnType = nullptr;
    jmethodID methodGetParameters = nullptr;
    jmethodID methodGetModifiers = nullptr;
    jclass constructorClass = nullptr;
    jmethodID constructorGetName = nullptr;
    jmethodID constructorGetParameters = nullptr;
    jmethodID constructorGetModifiers = nullptr;
    jclass parameterClass = nullptr;
    jmethodID parameterGetName = nullptr;
    jmethodID parameterGetType = nullptr;
    jmethodID parameterGetParameterizedType = nullptr;
    jclass modifierClass = nullptr;
    jmethodID modifierIsPublic = nullptr;
    jmethodID modifierIsStatic = nullptr;

    jclass throwableClass = nullptr;
    jmethodID throwableGetCause = nullptr;
    jmethodID throwableGetStackTrace = nullptr;
    jmethodID throwableToString = nullptr;
    jclass stackTraceElementClass = nullptr;
    jmethodID stackTraceElementToString = nullptr;
};
