#pragma once

// The native side of "HalvexS3Writer": a file of the S3 cache mode created through HalvexS3.create,
// served by the S3 cache-mode writer (which answers every flush with 28000 and, once it failed,
// everything but destroy with 23009). The natives, the writer object and the create request are
// the shared stream writer's (java/qor/halvex_stream_writer.h) with the S3 root's values and
// 25030 "Client RequestHeader is null" for a request without header.

#include <jni.h>

#include <cstdint>
#include <memory>

#include "java/include/jni/native_class.h"
#include "java/qor/halvex_stream_writer.h"

class HalvexS3WriterClass : public NativeClass {
  public:
    HalvexS3WriterClass();
    bool init(JNIEnv* env) override;
    static std::shared_ptr<HalvexS3WriterClass>& theClass(JNIEnv* env);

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

class HalvexS3WriterObject : public HalvexStreamWriterObject {
  public:
    HalvexS3WriterObject();

    // A new object entered in the writer registry (empty without a binding main object).
    static std::shared_ptr<HalvexStreamWriterObject> createWriter();
    static void removeWriter(int64_t id) { HalvexStreamWriterObject::removeWriter(id); }
};

using JniS3OpenWriterRequest = kestrun::jni::JniStreamOpenWriterRequest;

namespace kestrun::jni {
// HalvexS3.create: the S3 create call over the S3 root.
extern const StreamOpenMode kS3OpenWriterMode;
}  // namespace kestrun::jni
