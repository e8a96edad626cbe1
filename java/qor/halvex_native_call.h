#pragma once

// The one body of the asynchronous natives of the object-store classes (HalvexCache, QorAdmin):
// make the future, read the request table once, refuse what cannot be run, then build the call
// over a client runtime and execute it on the calling Java thread. Every failure completes the
// future; no C++ exception leaves the native. A native whose runtime is not there yet (the
// object-store root before HalvexCache.init, or the binding's runtime before a successful load)
// completes with 23005 and the runtime's text.

#include <jni.h>

#include <exception>
#include <memory>
#include <string>
#include <type_traits>

#include "client/libclient_main.h"
#include "common/generated/clt_read_request_proto.h"
#include "common/kestrun_log_message.h"
#include "common/kestrun_logging.h"
#include "java/qor/native_runtime.h"
#include "java/vnf/jni_request.h"
#include "modes/qor/call/cache/cache_check_permission_call.h"
#include "modes/qor/lib_qor_main.h"

namespace kestrun::jni {

enum class DataUse { kNone, kWrite, kRead };

inline constexpr const char* kCacheNotReadyText = "HalvexCache is not initialized";

// The runtime of the object-store root that HalvexCache.init publishes.
inline std::shared_ptr<LibclientMain> qorRootRuntime() {
    std::shared_ptr<LibQorMain> root = currentGlobalLibQorMain();
    return root ? root->getLibclientMain() : nullptr;
}

inline constexpr NativeRuntime kQorRootRuntime{&qorRootRuntime, kCacheNotReadyText};

// How a call is built over the runtime and the request.
template <typename Call>
std::shared_ptr<ClientCallBase> buildNativeCall(const std::shared_ptr<LibclientMain>& main,
                                                const std::shared_ptr<ClientRequestBase>& request) {
    if constexpr (std::is_same_v<Call, kestrun::modes::qor::clCacheCheckPermissionCall>) {
        return std::make_shared<Call>(main, request, StringPtr());
    } else {
        return std::make_shared<Call>(main, request);
    }
}

// A read longer than the data buffer is refused before the call runs.
template <typename Proto>
bool nativeReadFits(const std::shared_ptr<Proto>&, const JniRequest&, RequestProblem&) {
    return true;
}

template <>
inline bool nativeReadFits(
    const std::shared_ptr<kestrun::protocol::type::CltReadRequestProto>& table,
    const JniRequest& request, RequestProblem& problem) {
    const int64_t capacity = request.dataCapacity();
    const int64_t length = table ? table->getLength() : 0;
    if (length < 0 || length > capacity) {
        problem = {kParseFailed, "Buf capacity " + std::to_string(capacity) + ", length " +
                                     std::to_string(length)};
        return false;
    }
    return true;
}

// Completes the request's future after an exception and hands the future back (or null).
inline jobject failAfterException(JNIEnv* env, const JniRequestPtr& request, const char* who,
                                  const char* what) {
    KLOG(WARNING) << who << " native failed: " << what;
    if (env->ExceptionCheck()) env->ExceptionClear();
    if (!request) return nullptr;
    request->fail(env, kParseFailed, what);
    return request->futureLocal(env);
}

// Builds a native's call over the runtime and the request.
using NativeCallBuilder = std::shared_ptr<ClientCallBase> (*)(
    const std::shared_ptr<LibclientMain>& main, const std::shared_ptr<ClientRequestBase>& request);

template <typename Proto>
jobject runBuiltNative(JNIEnv* env, jobject request, jobject data, DataUse use,
                       const NativeRuntime& runtime, const char* who, NativeCallBuilder build) {
    JniRequestPtr jniRequest;
    try {
        std::shared_ptr<LibclientMain> main = runtime.get();
        jniRequest = std::make_shared<JniRequest>();
        if (!jniRequest->makeFuture(env)) return nullptr;
        if (!main) {
            jniRequest->fail(env, kNotReady, runtime.missingText);
            return jniRequest->futureLocal(env);
        }
        RequestProblem problem;
        std::shared_ptr<Proto> table;
        createJniRequest<Proto>(env, request, nullptr, problem, &table, jniRequest);
        if (problem.code != 0) problem = {runtime.noHeaderCode, runtime.noHeaderText};
        if (problem.code == 0 && use != DataUse::kNone) {
            if (data == nullptr) {
                problem = {kNotReady, "the buffer is null"};
            } else if (!jniRequest->wrapData(env, data)) {
                problem = {kParseFailed, "the buffer is not a direct buffer"};
            } else if (use == DataUse::kRead) {
                nativeReadFits(table, *jniRequest, problem);
            }
        }
        if (problem.code != 0) {
            jniRequest->fail(env, problem.code, problem.text);
            return jniRequest->futureLocal(env);
        }
        auto call = build(main, std::static_pointer_cast<ClientRequestBase>(jniRequest));
        call->execute();
        return jniRequest->futureLocal(env);
    } catch (const std::exception& e) {
        return failAfterException(env, jniRequest, who, e.what());
    } catch (...) {
        return failAfterException(env, jniRequest, who, "unexpected failure");
    }
}

template <typename Proto, typename Call>
jobject runCallNative(JNIEnv* env, jobject request, jobject data, DataUse use,
                      const NativeRuntime& runtime, const char* who) {
    return runBuiltNative<Proto>(env, request, data, use, runtime, who, &buildNativeCall<Call>);
}

// The body of a "destroyCache" native: every cache of the client is destroyed through the
// runtime's default namespace connector (halvex_cache_admin_natives.cpp).
jobject destroyCacheNative(JNIEnv* env, const NativeRuntime& runtime, const char* who);

}  // namespace kestrun::jni
