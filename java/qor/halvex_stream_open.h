#pragma once

// The body of the natives that open a reader ("open") or create a writer ("create") in every
// storage mode, and the backend opening their requests share. Used by halvex_stream_reader.cpp
// and halvex_stream_writer.cpp only.

#include <jni.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "backend/handle_ctx.h"
#include "java/qor/halvex_stream_reader.h"
#include "java/vnf/stream_native_common.h"

namespace kestrun::jni {

// The body of an "open" or "create" native: decodes the request as `Proto` (a request that does
// not decode, or has no header, gets the mode's answer), lets `take` read the table into the
// request, makes the object with `create`, holds it in the request's `held` member and binds it to
// the Java object before the mode's call runs; a refused binding or a failure erases it again.
template <typename Proto, typename Open, typename Object, typename Take>
jobject openStreamObject(JNIEnv* env, jobject request, jobject javaObject,
                         const StreamOpenMode& mode, std::shared_ptr<Object> (*create)(),
                         std::shared_ptr<Object> Open::*held, void (*remove)(int64_t), Take take,
                         const char* failedText) {
    std::shared_ptr<Open> open;
    try {
        open = std::make_shared<Open>();
        if (!open->makeFuture(env)) return nullptr;
        std::shared_ptr<LibclientMain> main = mode.runtime.get();
        if (!main) {
            open->fail(env, kNotReady, mode.runtime.missingText);
            return open->futureLocal(env);
        }
        RequestProblem problem;
        std::shared_ptr<Proto> table;
        createJniRequest<Proto>(env, request, nullptr, problem, &table, open);
        if (problem.code != 0) {
            open->fail(env, mode.noHeaderCode, mode.noHeaderText);
            return open->futureLocal(env);
        }
        take(*open, *table);
        std::shared_ptr<Object> object = create();
        if (!object) {
            open->fail(env, kNotReady, mode.runtime.missingText);
            return open->futureLocal(env);
        }
        // Held by the request from here on, so that a failure below erases it again.
        (*open).*held = object;
        auto call = mode.makeCall(main, std::static_pointer_cast<ClientRequestBase>(open));
        // The Java object holds the registry id from here on.
        if (javaObject == nullptr || !object->persist(env, env->NewLocalRef(javaObject))) {
            remove(object->id());
            ((*open).*held).reset();
            open->fail(env, kAllocateFailed, kAllocateFailedText);
            return open->futureLocal(env);
        }
        call->execute();
        return open->futureLocal(env);
    } catch (const std::exception& e) {
        logStreamFailure(failedText, e.what());
        if (env->ExceptionCheck()) env->ExceptionClear();
        if (!open) return nullptr;
        if (const std::shared_ptr<Object>& object = (*open).*held) {
            object->clearHandle(env);
            remove(object->id());
        }
        open->fail(env, kParseFailed, e.what());
        return open->futureLocal(env);
    } catch (...) {
        if (env->ExceptionCheck()) env->ExceptionClear();
        if (!open) return nullptr;
        open->fail(env, kParseFailed, "unexpected failure");
        return open->futureLocal(env);
    }
}

// Opens the object's backend under its call mutex: nothing on success, else the backend's
// message (or `fallback` without one).
template <typename Object, typename Context>
std::optional<std::string> initStreamBackend(Object& object,
                                             const std::shared_ptr<Context>& context,
                                             const char* fallback) {
    auto handle = std::make_shared<HandleCtx>();
    int rc = 0;
    {
        std::lock_guard<std::mutex> guard(object.callMutex());
        rc = object.init(context, handle);
    }
    if (rc == 0) return std::nullopt;
    return handle->message && !handle->message->empty() ? *handle->message : std::string(fallback);
}

}  // namespace kestrun::jni
