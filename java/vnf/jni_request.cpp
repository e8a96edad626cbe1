/*
 * Carries one Java native call's request through a client call and back to its Java future.
 * wrapRequest copies the request bytes once, and wrapData holds the direct data buffer under a
 * global reference. The client call reads them through prepareRequest and the buffer views.
 * handleErrorResult, handleDataResult and fail each record an outcome, then claimCompletion lets
 * only the first reach the future, on an environment that completingEnv finds for the finishing
 * thread.
 */
#include "java/vnf/jni_request.h"

#include <exception>

#include "common/kestrun_logging.h"
#include "java/halvex/java_halvex_future.h"
#include "java/halvex/rovuradud_main.h"
#include "java/include/java_byte_buffer.h"
#include "java/include/java_string.h"
#include "java/include/jni/jni_ref_policy.h"
#include "java/include/jni/jni_state.h"

namespace kestrun::jni {

namespace {

// Zero capacity counts as no buffer: dataCapacity then gives -1 and both buffer views give 0
// bytes.
bool hasView(const std::shared_ptr<JavaByteBuffer>& buffer) {
    if (!buffer) return false;
    ByteBufferPtr view = buffer->getByteBuffer();
    return view && view->_buf != nullptr && view->_capacity > 0;
}

}  // namespace

JniRequest::~JniRequest() {
    // The data buffer's global reference may be dropped on an RPC thread; its policy obtains
    // that thread's environment itself.
    _dataBuffer.reset();
    _future.reset();
}

// Prefers the main object's JNI state, else the global one; with no implementation it gives null
// and the completion paths only log.
JNIEnv* JniRequest::completingEnv() {
    std::shared_ptr<RovuradudMain> main = gRovuradudMainPtr;
    std::shared_ptr<JniState> state = main ? main->getJniState() : nullptr;
    if (!state) state = getGlobalJniState();
    return state && state->impl ? state->impl->checkAndGetEnv(true) : nullptr;
}

std::shared_ptr<JavaHalvexFuture> JniRequest::makeFuture(JNIEnv* env) {
    _future = JavaHalvexFuture::make(env);
    return _future;
}

bool JniRequest::wrapRequest(JNIEnv* env, jobject buffer) {
    // The Java buffer is read here, once; the call resends from this copy.
    auto wrapped = JavaByteBuffer::make(JniRefPolicy::NOOP, buffer, env);
    ByteBufferPtr view = wrapped ? wrapped->getByteBuffer() : nullptr;
    if (!view || view->_buf == nullptr) {
        _requestBytes.reset();
        return false;
    }
    // Position 4 and limit 10 copy 6 bytes starting at the buffer's fifth byte; a limit below the
    // position copies nothing, and createJniRequest then reports 23000.
    const int64_t count = view->_limit > view->_position
                              ? static_cast<int64_t>(view->_limit - view->_position)
                              : 0;
    _requestBytes = std::make_shared<std::string>(view->_buf + view->_position,
                                                  static_cast<size_t>(count));
    return true;
}

bool JniRequest::wrapData(JNIEnv* env, jobject buffer) {
    // The global reference outlives this native until the destructor releases it.
    _dataBuffer = JavaByteBuffer::make(JniRefPolicy::GLOBAL, buffer, env);
    return hasView(_dataBuffer);
}

int64_t JniRequest::dataCapacity() const {
    return hasView(_dataBuffer) ? _dataBuffer->getByteBuffer()->_capacity : -1;
}

StringPtr JniRequest::prepareRequest() { return _requestBytes; }

uint64_t JniRequest::getWriteBuffer(const char*& data) {
    data = nullptr;
    if (!hasView(_dataBuffer)) return 0;
    ByteBufferPtr view = _dataBuffer->getByteBuffer();
    if (view->_limit < view->_position) return 0;
    data = view->_buf + view->_position;
    return view->_limit - view->_position;
}

uint64_t JniRequest::getReadBuffer(char*& data) {
    data = nullptr;
    if (!hasView(_dataBuffer)) return 0;
    ByteBufferPtr view = _dataBuffer->getByteBuffer();
    // Reads fill from offset 0 up to the whole capacity, whatever the Java position and limit
    // were.
    data = view->_buf;
    return static_cast<uint64_t>(view->_capacity);
}

void JniRequest::notifyReadSuccess(uint64_t count) {
    if (!hasView(_dataBuffer)) return;
    ByteBufferPtr view = _dataBuffer->getByteBuffer();
    // A count of 100 into a 64-byte buffer becomes limit 64.
    if (count > static_cast<uint64_t>(view->_capacity)) count = view->_capacity;
    view->_position = 0;
    view->_limit = count;
    JNIEnv* env = completingEnv();
    auto cls = JavaByteBufferClass::theClass(env);
    // Without an environment or the limit method only the native view changes, and Java keeps its
    // old limit.
    if (env == nullptr || !cls || cls->_setLimitId == nullptr) return;
    // The bytes were written in place; Java learns how many through the limit.
    jobject same = env->CallObjectMethod(_dataBuffer->getJavaObject(), cls->_setLimitId,
                                         static_cast<jint>(count));
    if (env->ExceptionCheck()) {
        env->ExceptionDescribe();
        env->ExceptionClear();
    }
    if (same != nullptr) env->DeleteLocalRef(same);
}

// The code and message are stored before the claim, so they reflect the latest outcome reported
// even when the future already holds an earlier one.
void JniRequest::handleErrorResult(int32_t code, const StringPtr& message) {
    _errorCode = code;
    _errorMsg = message;
    if (!claimCompletion()) return;
    JNIEnv* env = completingEnv();
    if (env == nullptr) {
        KLOG(WARNING) << "No JNIEnv to complete a future with error " << code;
        return;
    }
    handleCallError(env, code, message);
}

void JniRequest::handleDataResult(const StringPtr& reply) {
    _errorCode = 0;
    _errorMsg.reset();
    if (!claimCompletion()) return;
    JNIEnv* env = completingEnv();
    if (env == nullptr) {
        KLOG(WARNING) << "No JNIEnv to complete a future with its result";
        return;
    }
    handleBufferDataResult(env, reply);
}

void JniRequest::fail(JNIEnv* env, int32_t code, const std::string& message) {
    _errorCode = code;
    _errorMsg = std::make_shared<std::string>(message);
    // This runs on the native's own thread, so it uses the caller's environment instead of
    // completingEnv.
    if (!claimCompletion() || env == nullptr) return;
    handleCallError(env, code, _errorMsg);
}

bool JniRequest::handleCallError(JNIEnv* env, int32_t code, const StringPtr& message) {
    if (!_future) return false;
    // A message that cannot be made gives null; toJava logs and clears the exception.
    jstring text = message ? JavaString::toJava(message, env) : nullptr;
    if (env->ExceptionCheck()) {
        KLOG(WARNING) << "error during creating error message";
        env->ExceptionClear();
        text = nullptr;
    }
    const bool ok = _future->handleError(env, code, text);
    // Deleted at once because a completing thread may not return to Java soon to free its local
    // references.
    if (text != nullptr) env->DeleteLocalRef(text);
    return ok;
}

bool JniRequest::handleBufferDataResult(JNIEnv* env, const StringPtr& reply) {
    if (!_future) return false;
    if (!reply || reply->empty()) {
        return _future->handleResult(env, nullptr);
    }
    _data = reply;
    auto buffer = JavaByteBuffer::make(JniRefPolicy::LOCAL, reply, env);
    const bool ok = _future->handleResult(env, buffer ? buffer->getJavaObject() : nullptr);
    KVLOG(99) << "handleBufferDataResult:" << (ok ? 1 : 0);
    return ok;
}

// A fresh local reference is what the native returns to Java; null when there is no future or it
// has no Java object.
jobject JniRequest::futureLocal(JNIEnv* env) const {
    if (!_future || _future->getJavaObject() == nullptr) return nullptr;
    return _future->getRefPolicy().makeLocal(env, _future->getJavaObject());
}

}  // namespace kestrun::jni
