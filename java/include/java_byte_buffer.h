#pragma once

// Requests and replies as direct java.nio.ByteBuffer objects. `JavaByteBuffer` pairs the Java
// buffer (held under a reference policy) with a native view of its memory: wrapping a Java buffer
// reads the view in place; building from bytes allocates a new direct buffer of exactly that size
// and copies the bytes in. Heap buffers, views whose position, limit and capacity do not nest,
// and inputs of 2^31 bytes or more are refused: the wrapper then holds no view memory, and every
// later sync refuses it too. Used by one thread at a time.

#include <cstdint>
#include <memory>

#include "common/string_ptr.h"
#include "java/include/jni/java_builtin_object.h"
#include "java/include/jni/java_class.h"

struct ByteBuffer {
    char* _buf = nullptr;
    uint64_t _limit = 0;
    uint64_t _position = 0;
    int64_t _capacity = 0;
};
using ByteBufferPtr = std::shared_ptr<ByteBuffer>;

class JavaByteBufferClass : public JavaBuiltinClass<JavaByteBufferClass, BT_BYTE_BUFFER> {
  public:
    JavaByteBufferClass() { setClassName("java/nio/ByteBuffer"); }
    bool init(JNIEnv* env) override;
    std::shared_ptr<JavaObject> wrap(jobject obj, JNIEnv* env) override;

    jmethodID _positionId = nullptr;
    jmethodID _setPositionId = nullptr;
    jmethodID _limitId = nullptr;
    jmethodID _setLimitId = nullptr;
    jmethodID _capacityId = nullptr;
    jmethodID _allocateDirectId = nullptr;
};

class JavaByteBuffer;
using JavaByteBufferPtr = std::shared_ptr<JavaByteBuffer>;

class JavaByteBuffer : public JavaBuiltinObject<JavaByteBuffer, JavaByteBufferClass> {
  public:
    using JavaBuiltinObject::JavaBuiltinObject;

    // Never empty; a refused input gives a wrapper without view memory.
    static JavaByteBufferPtr make(const JniRefPolicy& policy, jobject obj, JNIEnv* env);
    static JavaByteBufferPtr make(const JniRefPolicy& policy, const StringPtr& data, JNIEnv* env);

    using JavaObject::initWith;
    bool initWith(size_t capacity, JNIEnv* env);
    bool initWith(const StringPtr& data, JNIEnv* env);
    bool initWith(const char* data, size_t length, JNIEnv* env);
    bool syncFromJavaValue(JNIEnv* env) override;
    bool syncToJavaValue(JNIEnv* env) override;
    void dumpWith(const char* prefix) const;

    ByteBufferPtr getByteBuffer() const { return _byteBuffer; }
    // The view's valid bytes (position to limit), or null without view memory.
    const char* data() const;
    uint64_t size() const;

    // Inputs this size or larger are refused (allocateDirect takes a Java int).
    static constexpr uint64_t kMaxBytes = 0x7FFFFFFFULL;

  private:
    std::shared_ptr<JavaByteBufferClass> bufferClass() const;
    ByteBufferPtr _byteBuffer;
};
