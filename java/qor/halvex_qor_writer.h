#pragma once

// The native side of "HalvexQorWriter": an object created for writing through HalvexCache.create,
// served by the object-store cache-mode writer. The natives, the writer object and the open
// request are the shared stream writer's (halvex_stream_writer.h) with this mode's values: the
// object-store root, and 23000 "Failed to parse request" for a request without header.

#include <jni.h>

#include <cstdint>
#include <memory>

#include "java/include/jni/native_class.h"
#include "java/qor/halvex_stream_writer.h"

class HalvexQorWriterClass : public NativeClass {
  public:
    HalvexQorWriterClass();
    bool init(JNIEnv* env) override;
    static std::shared_ptr<HalvexQorWriterClass>& theClass(JNIEnv* env);

    static jobject JNICALL jni_write(JNIEnv* env, jobject self, jobject request, jobject data);
    static jobject JNICALL jni_writeCache(JNIEnv* env, jobject self, jobject request,
                                          jobject data);
    static jobject JNICALL jni_flushMultipartUpload(JNIEnv* env, jobject self, jobject request);
    static jobject JNICALL jni_directUpload(JNIEnv* env, jobject self, jobject request,
                                            jobject data);
    static jobject JNICALL jni_flush(JNIEnv* env, jobject self, jobject request);
    static jobject JNICALL jni_finalize(JNIEnv* env, jobject self, jobject request);
    static void JNICALL jni_destroy(JNIEnv* env, jobject self);
};

class HalvexQorWriterObject : public HalvexStreamWriterObject {
  public:
    HalvexQorWriterObject();

    // A new object entered in the writer registry (empty without a binding main object).
    static std::shared_ptr<HalvexStreamWriterObject> createWriter();
    static void removeWriter(int64_t id) { HalvexStreamWriterObject::removeWriter(id); }
};

using JniQorOpenWriterRequest = kestrun::jni::JniStreamOpenWriterRequest;

namespace kestrun::jni {
// The object-store mode's create of a writer (HalvexCache.create).
extern const StreamOpenMode kQorOpenWriterMode;
}  // namespace kestrun::jni
