#pragma once

// The native side of "HalvexHdfsWriter": a file of the HDFS mode created through
// HalvexHdfs.create, served by the HDFS-mode writer. HDFS files have no multipart upload, so the
// class has no "flushMultipartUploadInternal"; "directUpload" takes a CltWriteCacheRequest. The
// natives, the writer object and the create request are the shared stream writer's
// (java/qor/halvex_stream_writer.h) with the HDFS root's values and 25030 "Client RequestHeader is
// null" for a request without header.

#include <jni.h>

#include <cstdint>
#include <memory>

#include "java/include/jni/native_class.h"
#include "java/qor/halvex_stream_writer.h"

class HalvexHdfsWriterClass : public NativeClass {
  public:
    HalvexHdfsWriterClass();
    bool init(JNIEnv* env) override;
    static std::shared_ptr<HalvexHdfsWriterClass>& theClass(JNIEnv* env);

    static jobject JNICALL jni_write(JNIEnv* env, jobject self, jobject request, jobject data);
    static jobject JNICALL jni_writeCache(JNIEnv* env, jobject self, jobject request,
                                          jobject data);
    static jobject JNICALL jni_directUpload(JNIEnv* env, jobject self, jobject request,
                                            jobject data);
    static jobject JNICALL jni_flush(JNIEnv* env, jobject self, jobject request);
    static jobject JNICALL jni_finalize(JNIEnv* env, jobject self, jobject request);
    static void JNICALL jni_destroy(JNIEnv* env, jobject self);
};

class HalvexHdfsWriterObject : public HalvexStreamWriterObject {
  public:
    HalvexHdfsWriterObject();

    // A new object entered in the writer registry (empty without a binding main object).
    static std::shared_ptr<HalvexStreamWriterObject> createWriter();
    static void removeWriter(int64_t id) { HalvexStreamWriterObject::removeWriter(id); }
};

using JniHdfsOpenWriterRequest = kestrun::jni::JniStreamOpenWriterRequest;

namespace kestrun::jni {
// HalvexHdfs.create: the HDFS create call over the HDFS root.
extern const StreamOpenMode kHdfsOpenWriterMode;
}  // namespace kestrun::jni
