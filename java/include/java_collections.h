#pragma once

// java.lang.Object and the java.util collection types as builtin classes with plain wrappers:
// the wrappers hold an object of the type and print it; there are no collection operations.
// `JavaObjectClass` calls Java's toString() on any object and names the methods every class
// inherits from java.lang.Object.

#include <set>
#include <string>

#include "java/include/jni/java_builtin_object.h"
#include "java/include/jni/java_class.h"

class JavaObjectClass : public JavaBuiltinClass<JavaObjectClass, BT_OBJECT> {
  public:
    JavaObjectClass() { setClassName("java/lang/Object"); }
    bool init(JNIEnv* env) override;
    using JavaClass::toString;
    // The object's own toString() text; empty for null, a failure or a null result.
    StringPtr toString(jobject obj, JNIEnv* env);
    std::shared_ptr<JavaObject> wrap(jobject obj, JNIEnv* env) override;

    jmethodID toStringMethod = nullptr;
    const std::set<std::string> objectMethodNames = {"clone",     "equals",   "finalize",
                                                     "getClass",  "hashCode", "notify",
                                                     "notifyAll", "toString", "wait"};
};

class JavaObjectValue : public JavaBuiltinObject<JavaObjectValue, JavaObjectClass> {
  public:
    using JavaBuiltinObject::JavaBuiltinObject;
};

#define KESTRUN_JAVA_COLLECTION(Wrapper, N, JavaName)                        \
    class Wrapper##Class : public JavaBuiltinClass<Wrapper##Class, N> {      \
      public:                                                                \
        Wrapper##Class() { setClassName(JavaName); }                         \
        std::shared_ptr<JavaObject> wrap(jobject obj, JNIEnv* env) override; \
    };                                                                       \
    class Wrapper : public JavaBuiltinObject<Wrapper, Wrapper##Class> {      \
      public:                                                                \
        using JavaBuiltinObject::JavaBuiltinObject;                          \
    };

KESTRUN_JAVA_COLLECTION(JavaIterator, BT_ITERATOR, "java/util/Iterator")
KESTRUN_JAVA_COLLECTION(JavaList, BT_LIST, "java/util/List")
KESTRUN_JAVA_COLLECTION(JavaMap, BT_MAP, "java/util/Map")
KESTRUN_JAVA_COLLECTION(JavaSet, BT_SET, "java/util/Set")
KESTRUN_JAVA_COLLECTION(JavaArrayList, BT_ARRAY_LIST, "java/util/ArrayList")
KESTRUN_JAVA_COLLECTION(JavaHashMap, BT_HASH_MAP, "java/util/HashMap")
KESTRUN_JAVA_COLLECTION(JavaHashSet, BT_HASH_SET, "java/util/HashSet")

#undef KESTRUN_JAVA_COLLECTION
