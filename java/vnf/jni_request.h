#pragma once

// The request of one Java native call that starts a client call. The native makes the Java
// future, copies the flatbuffers request out of the Java buffer once (every send and resend of
// the call uses that copy, never the Java buffer after the native returned), attaches the
// decoded request header, and for reads and writes keeps the direct data buffer under a global
// reference. The call's outcome reaches the future exactly once, on whatever thread finishes the
// call: a reply as a new direct buffer (no bytes: null), an error as code and message (a message
// that cannot be made into a Java string: null). Later outcomes are dropped.

#include <jni.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "client/client_call_base.h"
#include "common/string_ptr.h"

class JavaByteBuffer;
class JavaHalvexFuture;

namespace kestrun::jni {

// Codes the natives report themselves.
inline constexpr int32_t kParseFailed = 23000;
inline constexpr int32_t kNotReady = 23005;
inline constexpr const char* kParseFailedText = "Failed to parse request";

class JniRequest : public ClientRequestBase {
  public:
    JniRequest() = default;
    virtual ~JniRequest();

    // A new Java future kept by the request; empty when none could be made.
    std::shared_ptr<JavaHalvexFuture> makeFuture(JNIEnv* env);
    // Copies the remaining bytes (position to limit) of a direct request buffer. False for a
    // buffer that has no direct memory; the request then has no bytes.
    bool wrapRequest(JNIEnv* env, jobject buffer);
    // Wraps the data buffer under a global reference. False for a buffer without direct memory.
    bool wrapData(JNIEnv* env, jobject buffer);
    // The data buffer's capacity, or -1 without one.
    int64_t dataCapacity() const;

    StringPtr prepareRequest() override;
    uint64_t getWriteBuffer(const char*& data) override;
    uint64_t getReadBuffer(char*& data) override;
    // The Java buffer's limit becomes `count`, the bytes actually placed from its start.
    void notifyReadSuccess(uint64_t count) override;
    void handleErrorResult(int32_t code, const StringPtr& message) override;
    void handleDataResult(const StringPtr& reply) override;

    // Completes the future with an error on the given thread's environment.
    void fail(JNIEnv* env, int32_t code, const std::string& message);
    // A new local reference to the future's Java object, or null.
    jobject futureLocal(JNIEnv* env) const;
    bool completed() const { return _completed.load(); }

  protected:
    virtual bool handleCallError(JNIEnv* env, int32_t code, const StringPtr& message);
    virtual bool handleBufferDataResult(JNIEnv* env, const StringPtr& reply);
    // True once, for the first outcome.
    bool claimCompletion() { return !_completed.exchange(true); }
    static JNIEnv* completingEnv();

    std::shared_ptr<JavaHalvexFuture> _future;
    std::shared_ptr<JavaByteBuffer> _dataBuffer;
    StringPtr _requestBytes;

  private:
    std::atomic<bool> _completed{false};
};

using JniRequestPtr = std::shared_ptr<JniRequest>;

// Builds a request whose table T carries nothing the native reads but its header: the future,
// the request copy and the header, and the data buffer when given. Returns the request and sets
// `error` (code and text) when the request cannot be used: the table or header does not decode
// (23000), or a data buffer has no direct memory (23000). The caller completes the future with
// that error.
struct RequestProblem {
    int32_t code = 0;
    std::string text;
};

template <typename Proto>
JniRequestPtr createJniRequest(JNIEnv* env, jobject request, jobject data,
                               RequestProblem& problem, std::shared_ptr<Proto>* decoded = nullptr,
                               JniRequestPtr made = nullptr) {
    JniRequestPtr jniRequest = made ? std::move(made) : std::make_shared<JniRequest>();
    if (!jniRequest->makeFuture(env)) return jniRequest;
    if (request != nullptr) jniRequest->wrapRequest(env, request);
    StringPtr bytes = jniRequest->prepareRequest();
    std::shared_ptr<Proto> table =
        bytes && !bytes->empty() ? Proto::fromData(bytes) : std::shared_ptr<Proto>();
    auto header = table ? table->getRequestHeader() : nullptr;
    if (!header) {
        problem = {kParseFailed, kParseFailedText};
        return jniRequest;
    }
    jniRequest->_requestHeader = std::move(header);
    if (decoded != nullptr) *decoded = table;
    if (data != nullptr && !jniRequest->wrapData(env, data)) {
        problem = {kParseFailed, "the buffer is not a direct buffer"};
    }
    return jniRequest;
}

}  // namespace kestrun::jni
