#pragma once

// The native side of "HalvexHdfsReader": a file of the HDFS mode opened through HalvexHdfs.open,
// served by the HDFS-mode reader. The natives, the reader object and the open request are the
// shared stream reader's (java/qor/halvex_stream_reader.h) with the HDFS root's values; the reader
// registry is the one every reader of the binding lives in.

#include <jni.h>

#include <cstdint>
#include <memory>

#include "java/include/jni/native_class.h"
#include "java/qor/halvex_stream_reader.h"

class HalvexHdfsReaderClass : public NativeClass {
  public:
    HalvexHdfsReaderClass();
    bool init(JNIEnv* env) override;
    static std::shared_ptr<HalvexHdfsReaderClass>& theClass(JNIEnv* env);

    static jobject JNICALL jni_read(JNIEnv* env, jobject self, jobject request, jobject data);
    static void JNICALL jni_destroy(JNIEnv* env, jobject self);
};

class HalvexHdfsReaderObject : public HalvexStreamReaderObject {
  public:
    HalvexHdfsReaderObject();

    // A new object entered in the reader registry (empty without a binding main object).
    static std::shared_ptr<HalvexStreamReaderObject> createReader();
    static void removeReader(int64_t id) { HalvexStreamReaderObject::removeReader(id); }
};

using JniHdfsOpenReaderRequest = kestrun::jni::JniStreamOpenReaderRequest;

namespace kestrun::jni {
// HalvexHdfs.open: the HDFS open call (3004) over the HDFS root.
extern const StreamOpenMode kHdfsOpenReaderMode;
}  // namespace kestrun::jni
