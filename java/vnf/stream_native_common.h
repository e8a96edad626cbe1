#pragma once

// What the reader and writer natives of every mode share (object store, S3, HDFS and block
// mode): the binding's reader and writer registries, the checks a data-path native makes before
// it takes its object's call mutex, the request of a read, and the ends of a native that threw.

#include <jni.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include "java/halvex/native_object_registry.h"
#include "java/qor/native_runtime.h"
#include "java/vnf/jni_request.h"

class LibclientMain;

namespace kestrun::jni {

// The binding main object's registries of Java readers and writers (of every mode), or null
// before a load.
NativeObjectRegistry* bindingReaderRegistry();
NativeObjectRegistry* bindingWriterRegistry();

// Ends a native that threw: logs "<where>: <what>", clears a pending Java exception and completes
// the future with 23000 (null when no request was made yet).
jobject failStreamNative(JNIEnv* env, const JniRequestPtr& request, const char* where,
                         const char* what);

// Logs "<where>: <what>" as a warning.
void logStreamFailure(const char* where, const char* what);

// Runs a destroy native's body: nothing it throws leaves the native; an exception is logged as
// "<where>: <what>" and a pending Java exception cleared.
template <typename Body>
void guardStreamDestroy(JNIEnv* env, const char* where, Body body) noexcept {
    try {
        body();
    } catch (const std::exception& e) {
        logStreamFailure(where, e.what());
        if (env->ExceptionCheck()) env->ExceptionClear();
    } catch (...) {
        if (env->ExceptionCheck()) env->ExceptionClear();
    }
}

// Retires a native object under its call mutex: closes it (a reader), clears its Java object's
// handle and erases it from its registry with `remove`.
template <typename Object>
void retireStreamObject(JNIEnv* env, Object& object, void (*remove)(int64_t)) {
    std::lock_guard<std::mutex> guard(object.callMutex());
    if constexpr (requires { object.close(); }) object.close();
    object.clearHandle(env);
    remove(object.id());
}

// Hands a read call to a backend reader: a random read or the next sequential one.
template <typename Reader, typename Call>
void readFrom(Reader& reader, const std::shared_ptr<Call>& call) {
    if (call->randomRead) {
        reader.randomRead(call);
    } else {
        reader.read(call);
    }
}

// Closes a backend reader once and lets it go.
template <typename Reader>
void closeBackend(std::shared_ptr<Reader>& reader) {
    if (!reader) return;
    reader->close();
    reader.reset();
}

// The request of one read: on success the data buffer's limit becomes `placed` before the future
// completes.
class JniPlacedReadRequest : public JniRequest {
  public:
    int64_t placed = 0;

  protected:
    bool handleBufferDataResult(JNIEnv* env, const StringPtr& reply) override {
        notifyReadSuccess(static_cast<uint64_t>(placed));
        return JniRequest::handleBufferDataResult(env, reply);
    }
};

// What a data-path native checks before it takes its object's lock.
struct StreamNativeChecks {
    // The runtime the call runs over (missing: 23005 with its text, nothing decoded).
    NativeRuntime runtime;
    // 23005's text for a Java object without a usable native object.
    const char* notReadyText;
    // The native reads or fills a direct data buffer.
    bool needsData = false;
    // The answer to a table that decodes but has no header; 0 keeps 23000.
    int32_t noHeaderCode = 0;
    const char* noHeaderText = nullptr;
};

// Makes the request's future and checks, in this order: the runtime, the request table, the data
// buffer when one is needed, and the native object `find()` gives. The first problem found is
// left in `problem`, and the caller completes the future with it; the runtime is returned (null
// with a problem when there is none). Returns null without a problem when no future could be
// made: the native then returns null.
template <typename Proto, typename Find, typename Object>
std::shared_ptr<LibclientMain> checkStreamNative(JNIEnv* env, jobject request, jobject data,
                                                 const StreamNativeChecks& checks,
                                                 const JniRequestPtr& made,
                                                 std::shared_ptr<Proto>* table, Find find,
                                                 std::shared_ptr<Object>& object,
                                                 RequestProblem& problem) {
    if (!made->makeFuture(env)) return nullptr;
    std::shared_ptr<LibclientMain> main = checks.runtime.get();
    if (!main) {
        problem = {kNotReady, checks.runtime.missingText};
        return nullptr;
    }
    createJniRequest<Proto>(env, request, nullptr, problem, table, made);
    if (problem.code != 0 && checks.noHeaderCode != 0) {
        StringPtr bytes = made->prepareRequest();
        if (bytes && !bytes->empty() && Proto::fromData(bytes)) {
            problem = {checks.noHeaderCode, checks.noHeaderText};
        }
    }
    if (problem.code == 0 && checks.needsData && data == nullptr) {
        problem = {kNotReady, "the buffer is null"};
    }
    // The registry's owner is held for the whole native, under the object's call mutex.
    object = find();
    if (problem.code == 0 && !object) problem = {kNotReady, checks.notReadyText};
    if (problem.code == 0 && checks.needsData && !made->wrapData(env, data)) {
        problem = {kParseFailed, "the buffer is not a direct buffer"};
    }
    return main;
}

// Completes the future with the problem and returns it.
inline jobject failStreamCheck(JNIEnv* env, const JniRequestPtr& request,
                               const RequestProblem& problem) {
    request->fail(env, problem.code, problem.text);
    return request->futureLocal(env);
}

}  // namespace kestrun::jni
