/*
 * Wraps java.nio direct ByteBuffers for native code. The class's init resolves the method ids that
 * the buffer methods call. A JavaByteBuffer holds a native view (_byteBuffer) made of a pointer,
 * position, limit and capacity. Wrapping an existing Java buffer reads its address and bounds into
 * that view. Building from native bytes points the view at the caller's bytes, allocates a direct
 * Java buffer of the same length and copies the bytes into it. data() and size() expose the bytes
 * between position and limit.
 */
#include "java/include/java_byte_buffer.h"

#include <cstring>

#include "common/kestrun_log_message.h"
#include "java/include/jni/jni_exception_log.h"
#include "java/include/jni/jni_ref_policy.h"

bool JavaByteBufferClass::init(JNIEnv* env) {
    if (!JavaClass::init(env)) {
        return false;
    }
    env = checkAndGetJniEnv(env);
    struct Lookup {
        jmethodID* id;
        bool isStatic;
        const char* name;
        const char* ret;
        const char* arg;
        const char* warning;
    };
    // Each entry names the field that receives the id, whether the method is static, its return
    // type and its argument type. This lets one loop resolve every id.
    const Lookup lookups[] = {
        {&_positionId, false, "position", "I", nullptr,
         "Error occurred during get position() method"},
        {&_setPositionId, false, "position", "java/nio/Buffer", "I",
         "Error occurred during get position(int) method"},
        {&_limitId, false, "limit", "I", nullptr, "Error occurred during get limit() method"},
        {&_setLimitId, false, "limit", "java/nio/Buffer", "I",
         "Error occurred during get limit(int) method"},
        {&_capacityId, false, "capacity", "I", nullptr,
         "Error occurred during get capacity() method"},
        {&_allocateDirectId, true, "allocateDirect", "java/nio/ByteBuffer", "I",
         "Error occurred during get allocateDirect(int) method"},
    };
    for (const auto& l : lookups) {
        *l.id = l.isStatic ? classInfo->getStaticMethod(env, l.name, l.ret, l.arg, nullptr)
                           : classInfo->getMethod(env, l.name, l.ret, l.arg, nullptr);
        // The first failed lookup ends init with false, and the ids after it stay unresolved.
        if (*l.id == nullptr || env->ExceptionCheck()) {
            KLOG(WARNING) << l.warning;
            reportPendingException(env);
            return false;
        }
    }
    return true;
}

std::shared_ptr<JavaObject> JavaByteBufferClass::wrap(jobject obj, JNIEnv* env) {
    return JavaByteBuffer::make(JniRefPolicy::NOOP, obj, env);
}

std::shared_ptr<JavaByteBufferClass> JavaByteBuffer::bufferClass() const {
    return std::dynamic_pointer_cast<JavaByteBufferClass>(javaClass);
}

JavaByteBufferPtr JavaByteBuffer::make(const JniRefPolicy& policy, jobject obj, JNIEnv* env) {
    auto wrapper = std::make_shared<JavaByteBuffer>(policy);
    // Both make overloads return a wrapper even when setup fails, and failures are only logged. A
    // returned wrapper therefore need not hold a usable view, and callers should check data() or
    // size().
    if (!wrapper->JavaObject::initWith(env, obj)) {
        KLOG(WARNING) << "JavaByteBuffer refused: initSuccess";
        return wrapper;
    }
    if (!wrapper->syncFromJavaValue(env)) {
        KLOG(WARNING) << "JavaByteBuffer refused: syncSuccess";
    }
    return wrapper;
}

JavaByteBufferPtr JavaByteBuffer::make(const JniRefPolicy& policy, const StringPtr& data,
                                       JNIEnv* env) {
    auto wrapper = std::make_shared<JavaByteBuffer>(policy);
    // Null or empty data is refused before any JNI work.
    if (!data || data->empty()) {
        KLOG(WARNING) << "JavaByteBuffer refused: data != nullptr && data->size() > 0";
        return wrapper;
    }
    if (!wrapper->initWith(data, env)) {
        KLOG(WARNING) << "JavaByteBuffer refused: initSuccess";
    }
    return wrapper;
}

bool JavaByteBuffer::initWith(size_t capacity, JNIEnv* env) {
    if (capacity == 0) {
        KLOG(WARNING) << "JavaByteBuffer refused: capacity > 0";
        return false;
    }
    // The capacity is passed to allocateDirect as a jint, so it is first checked against
    // kMaxBytes.
    if (capacity > kMaxBytes) {
        KLOG(WARNING) << "JavaByteBuffer refused: " << capacity
                      << " bytes do not fit a direct buffer";
        return false;
    }
    auto cls = bufferClass();
    env = checkAndGetJniEnv(env);
    // The class ref and the allocateDirect id come from the class's init. Without them this fails
    // without logging.
    if (!cls || env == nullptr || cls->classRef() == nullptr || cls->_allocateDirectId == nullptr) {
        return false;
    }
    jobject obj = env->CallStaticObjectMethod(cls->classRef(), cls->_allocateDirectId,
                                              static_cast<jint>(capacity));
    if (CHECK_JNI_EXCEPTION(env, "error during allocateDirect")) {
        return false;
    }
    if (obj == nullptr) {
        KLOG(WARNING) << "JavaByteBuffer refused: jobj != nullptr";
        return false;
    }
    return JavaObject::initWith(env, obj);
}

bool JavaByteBuffer::initWith(const StringPtr& data, JNIEnv* env) {
    if (!data) {
        return false;
    }
    return initWith(data->data(), data->size(), env);
}

bool JavaByteBuffer::initWith(const char* data, size_t length, JNIEnv* env) {
    if (data == nullptr || length == 0) {
        return false;
    }
    // The view borrows the caller's bytes without copying them. It still points at them after this
    // method returns, so data() keeps reading the caller's memory, and that memory must outlive
    // the wrapper's use.
    auto view = std::make_shared<ByteBuffer>();
    view->_buf = const_cast<char*>(data);
    view->_limit = length;
    view->_position = 0;
    view->_capacity = 0;
    _byteBuffer = view;
    // If allocation fails, the borrowed view is replaced by an empty one so that no pointer to the
    // caller's bytes is kept.
    if (!initWith(length, env)) {
        _byteBuffer = std::make_shared<ByteBuffer>();
        return false;
    }
    // With position 0 and limit equal to length, the sync copies all length bytes into the new
    // Java buffer.
    if (!syncToJavaValue(env)) {
        return false;
    }
    return true;
}

bool JavaByteBuffer::syncFromJavaValue(JNIEnv* env) {
    env = checkAndGetJniEnv(env);
    auto cls = bufferClass();
    if (javaObject == nullptr || env == nullptr || !cls) {
        KLOG(WARNING) << "JavaByteBuffer refused: javaObject != nullptr";
        return false;
    }
    auto view = std::make_shared<ByteBuffer>();
    // The new view is installed before any check, so any failure below leaves an empty view in
    // place of the previous one.
    _byteBuffer = view;
    void* address = env->GetDirectBufferAddress(javaObject);
    if (CHECK_JNI_EXCEPTION(env, "error during GetDirectBufferAddress")) {
        return false;
    }
    jint position = env->CallIntMethod(javaObject, cls->_positionId);
    if (CHECK_JNI_EXCEPTION(env, "error during get ByteBuffer position")) {
        return false;
    }
    jint limit = env->CallIntMethod(javaObject, cls->_limitId);
    if (CHECK_JNI_EXCEPTION(env, "error during get ByteBuffer limit")) {
        return false;
    }
    jlong capacity = env->GetDirectBufferCapacity(javaObject);
    if (CHECK_JNI_EXCEPTION(env, "error during get ByteBuffer capacity")) {
        return false;
    }
    // Only a direct buffer whose position, limit and capacity nest gives a usable view.
    if (address == nullptr || capacity < 0) {
        KLOG(WARNING) << "JavaByteBuffer refused: not a direct buffer";
        view->_capacity = -1;
        return false;
    }
    // Example: position 4, limit 10 and capacity 16 pass and expose 6 bytes. Position 12 with
    // limit 10, or limit 20 with capacity 16, is refused.
    if (position < 0 || position > limit || static_cast<jlong>(limit) > capacity) {
        KLOG(WARNING) << "JavaByteBuffer refused: position " << position << ", limit " << limit
                      << ", capacity " << capacity;
        return false;
    }
    // The view aliases the Java buffer's own memory, and no bytes are copied.
    view->_buf = static_cast<char*>(address);
    view->_position = static_cast<uint64_t>(position);
    view->_limit = static_cast<uint64_t>(limit);
    view->_capacity = capacity;
    dumpWith("After syncFromJavaValue");
    return true;
}

bool JavaByteBuffer::syncToJavaValue(JNIEnv* env) {
    env = checkAndGetJniEnv(env);
    if (javaObject == nullptr || env == nullptr) {
        KLOG(WARNING) << "JavaByteBuffer refused: javaObject != nullptr";
        return false;
    }
    dumpWith("When syncToJavaValue()");
    auto* target = static_cast<char*>(env->GetDirectBufferAddress(javaObject));
    jlong capacity = env->GetDirectBufferCapacity(javaObject);
    // Both JNI calls run before the single exception check.
    if (reportPendingException(env)) {
        return false;
    }
    const ByteBufferPtr& view = _byteBuffer;
    if (!view || view->_buf == nullptr) {
        KLOG(WARNING) << "JavaByteBuffer refused: _byteBuffer->_buf != nullptr";
        return false;
    }
    if (target == nullptr || capacity < 0) {
        KLOG(WARNING) << "JavaByteBuffer refused: not a direct buffer";
        return false;
    }
    // When the view already is the Java buffer's storage, there is nothing to copy.
    if (target == view->_buf) {
        return true;
    }
    // The readable span, limit minus position, must fit the Java capacity. A view whose position
    // is past its limit is refused before the unsigned subtraction could wrap around.
    if (view->_position > view->_limit ||
        view->_limit - view->_position > static_cast<uint64_t>(capacity)) {
        KLOG(WARNING) << "JavaByteBuffer refused: " << view->_limit - view->_position
                      << " bytes do not fit a capacity of " << capacity;
        return false;
    }
    uint64_t n = view->_limit - view->_position;
    KVLOG(99) << "Sync from buf " << reinterpret_cast<int64_t>(view->_buf) << " to JavaByteBuffer "
              << reinterpret_cast<int64_t>(target) << ", limit = " << view->_limit
              << ", position = " << view->_position;
    // The n bytes are taken from _buf, the view's base, and written at offset 0 of the Java
    // buffer. The Java buffer's position and limit are left unchanged.
    memmove(target, view->_buf, n);
    return true;
}

void JavaByteBuffer::dumpWith(const char* prefix) const {
    // Logs only when verbosity is 99 or above.
    if (FLAGS_v <= 98) {
        return;
    }
    if (_byteBuffer) {
        KLOG(INFO) << prefix
                   << " JavaByteBuffer: _buf=" << reinterpret_cast<int64_t>(_byteBuffer->_buf)
                   << ", _position=" << _byteBuffer->_position
                   << ", _limit=" << _byteBuffer->_limit;
    } else {
        KLOG(INFO) << prefix << " JavaByteBuffer: _byteBuffer is null";
    }
}

const char* JavaByteBuffer::data() const {
    // Both accessors cover the span from position to limit. They give null or 0 when there is no
    // view or no base pointer.
    return _byteBuffer && _byteBuffer->_buf != nullptr ? _byteBuffer->_buf + _byteBuffer->_position
                                                       : nullptr;
}

uint64_t JavaByteBuffer::size() const {
    return _byteBuffer && _byteBuffer->_buf != nullptr
               ? _byteBuffer->_limit - _byteBuffer->_position
               : 0;
}
