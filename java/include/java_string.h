#pragma once

// Text across the Java boundary. Every crossing goes through one UTF-8 / UTF-16 conversion:
// characters outside the Basic Multilingual Plane travel as surrogate pairs, NUL bytes are kept,
// and bytes that are not UTF-8 (or lone surrogates on the Java side) become U+FFFD. A null
// `StringPtr` stands for Java null. A null environment means the calling thread's.

#include <jni.h>

#include <string>

#include "common/string_ptr.h"

namespace kestrun::jni {

// UTF-8 (possibly broken) to UTF-16 code units, and back.
std::u16string utf8ToUtf16(const std::string& text);
std::string utf16ToUtf8(const char16_t* units, size_t count);

}  // namespace kestrun::jni

class JavaString {
  public:
    // A new local reference to a Java string holding the text, or null (null text, no
    // environment, or a Java failure, which is logged and cleared).
    static jstring toJava(const StringPtr& text, JNIEnv* env);
    // A native copy of the string's text, or null for a null string or a failure.
    static StringPtr fromJava(jstring str, JNIEnv* env);
};
