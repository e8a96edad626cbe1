#pragma once

// The native side of "HalvexS3Reader": a file of the S3 cache mode opened through HalvexS3.open,
// served by the S3 cache-mode reader. The natives, the reader object and the open request are the
// shared stream reader's (java/qor/halvex_stream_reader.h) with the S3 root's values; the reader
// registry is the one every reader of the binding lives in.

#include <jni.h>

#include <cstdint>
#include <memory>

#include "java/include/jni/native_class.h"
#include "java/qor/halvex_stream_reader.h"

class HalvexS3ReaderClass : public NativeClass {
  public:
    HalvexS3ReaderClass();
    bool init(JNIEnv* env) override;
    static std::shared_ptr<HalvexS3ReaderClass>& theClass(JNIEnv* env);

    static jobject JNICALL jni_read(JNIEnv* env, jobject self, jobject request, jobject data);
    static void JNICALL jni_destroy(JNIEnv* env, jobject self);
};

class HalvexS3ReaderObject : public HalvexStreamReaderObject {
  public:
    HalvexS3ReaderObject();

    // A new object entered in the reader registry (empty without a binding main object).
    static std::shared_ptr<HalvexStreamReaderObject> createReader();
    static void removeReader(int64_t id) { HalvexStreamReaderObject::removeReader(id); }
};

using JniS3OpenReaderRequest = kestrun::jni::JniStreamOpenReaderRequest;

namespace kestrun::jni {
// HalvexS3.open: the S3 open call (3004) over the S3 root.
extern const StreamOpenMode kS3OpenReaderMode;
}  // namespace kestrun::jni
