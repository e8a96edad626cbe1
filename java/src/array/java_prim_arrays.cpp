/*
 * Provides the helpers for the primitive array wrappers. These are a shared check that logs and
 * reports a pending JNI exception, a text rendering for each element type, the byte-array class's
 * wrap from a native vector value, and a read of a byte array's tail into a string.
 * JavaByteArray::toString reports only the element count.
 */
#include "java/include/array/java_prim_arrays.h"

#include "common/kestrun_log_message.h"

// Returns true only when a JNI exception is pending, after logging the function name and reporting
// the exception. Callers treat true as failure.
bool arrayCallFailed(JNIEnv* env, const char* function) {
    if (!env->ExceptionCheck()) {
        return false;
    }
    KLOG(WARNING) << "Error occurred during " << function << "()";
    reportPendingException(env);
    return true;
}

// Renders as "[true, false]". Only the byte value 1 prints true, so any other nonzero byte prints
// false.
StringPtr JavaBooleanArray::text(const std::vector<unsigned char>& v) {
    std::string out = "[";
    for (size_t i = 0; i < v.size(); ++i) {
        out += (i > 0 ? ", " : "");
        out += v[i] == 1 ? "true" : "false";
    }
    return std::make_shared<std::string>(out + "]");
}

StringPtr JavaCharacterArray::text(const std::vector<unsigned short>& v) {
    return StrUtil::toStr(v);
}
StringPtr JavaShortArray::text(const std::vector<short>& v) { return StrUtil::toStr(v); }
StringPtr JavaIntegerArray::text(const std::vector<int>& v) { return StrUtil::toStr(v); }
StringPtr JavaLongArray::text(const std::vector<long>& v) { return StrUtil::toStr(v); }
StringPtr JavaFloatArray::text(const std::vector<float>& v) {
    // Each float is widened to double before formatting, so floats share the double formatter.
    return StrUtil::toStr(std::vector<double>(v.begin(), v.end()));
}
StringPtr JavaDoubleArray::text(const std::vector<double>& v) { return StrUtil::toStr(v); }

std::shared_ptr<JavaObject> JavaByteArrayClass::wrap(VectorValue& values, JNIEnv* env) {
    jarray array = nullptr;
    // Kind 4 is read as a std::string and kind 3 as a vector<char>. Any other kind, or a null
    // values pointer, gives null without touching JNI.
    if (values.kind == 4 && values.values) {
        array = toJava(*static_cast<std::string*>(values.values.get()), env);
    } else if (values.kind == 3 && values.values) {
        array = toJava(*static_cast<std::vector<char>*>(values.values.get()), env);
    } else {
        return nullptr;
    }
    return array != nullptr ? wrap(static_cast<jobject>(array), env) : nullptr;
}

bool JavaByteArray::getArrayRegion(int start, std::string& values, JNIEnv* env) {
    int n = 0;
    env = checkAndGetJniEnv(env);
    if (env == nullptr || !getLength(n, env) || n <= 0) {
        return false;
    }
    int count = n - start;
    // Reads from start to the end of the array. For example, length 10 with start 4 reads 6 bytes.
    // The read is refused if values already holds 6 or more bytes. Otherwise values is resized to
    // exactly 6 before the copy.
    if (count <= 0 || values.size() >= static_cast<size_t>(count)) {
        return false;
    }
    values.resize(static_cast<size_t>(count));
    env->GetByteArrayRegion(static_cast<jbyteArray>(javaObject), start, count,
                            reinterpret_cast<jbyte*>(values.data()));
    return !arrayCallFailed(env, ByteArrayOps::kGet);
}

StringPtr JavaByteArray::toString() {
    if (javaObject == nullptr) {
        return JavaObject::toString();
    }
    int n = -1;
    // The result of getLength is ignored, so a failed lookup leaves n at -1 and the text becomes
    // "-1 bytes".
    getLength(n, nullptr);
    return std::make_shared<std::string>(std::to_string(n) + " bytes");
}
