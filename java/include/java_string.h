#pragma once

// Text across the Java boundary. Every crossing goes through one UTF-8 / UTF-16 conversion:
// characters outside the Basic Multilingual Plane travel as surrogate pairs, NUL bytes are kept,
// and bytes that are not UTF-8 (or lone surrogates on the Java side) become U+FFFD. A null
// `StringPtr` stands for Java null. A null environment means the calling thread's.

#include <jni.h>

#include <string>

#include "common/string_ptr.h"
#include "java/include/jni/java_builtin_object.h"
#include "java/include/jni/java_class.h"

namespace kestrun::jni {

// UTF-8 (possibly broken) to UTF-16 code units, and back.
std::u16string utf8ToUtf16(const std::string& text);
std::string utf16ToUtf8(const char16_t* units, size_t count);

}  // namespace kestrun::jni

class JavaStringClass : public JavaBuiltinClass<JavaStringClass, BT_STRING> {
  public:
    JavaStringClass() { setClassName("java/lang/String"); }
    std::shared_ptr<JavaObject> wrap(jobject obj, JNIEnv* env) override;
};

// The wrapper of one java/lang/String object, and the conversions of text.
class JavaString : public JavaBuiltinObject<JavaString, JavaStringClass> {
  public:
    using JavaBuiltinObject::JavaBuiltinObject;
    using JavaBuiltinObject::makeLocal;
    // A new Java string of the text, held under the local policy.
    static std::shared_ptr<JavaString> makeLocal(const StringPtr& text, JNIEnv* env);

    // A new local reference to a Java string holding the text, or null (null text, no
    // environment, or a Java failure, which is logged and cleared).
    static jstring toJava(const StringPtr& text, JNIEnv* env);
    // A native copy of the string's text, or null for a null string or a failure.
    static StringPtr fromJava(jstring str, JNIEnv* env);
};
