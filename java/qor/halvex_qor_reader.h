#pragma once

// The native side of "HalvexQorReader": an object opened for reading through HalvexCache.open,
// served by the object-store cache-mode reader. The natives, the reader object and the open
// request are the shared stream reader's (halvex_stream_reader.h) with this mode's values: the
// object-store root, and 23000 "Failed to parse request" for a request without header.

#include <jni.h>

#include <cstdint>
#include <memory>

#include "java/include/jni/native_class.h"
#include "java/qor/halvex_stream_reader.h"

class HalvexQorReaderClass : public NativeClass {
  public:
    HalvexQorReaderClass();
    bool init(JNIEnv* env) override;
    static std::shared_ptr<HalvexQorReaderClass>& theClass(JNIEnv* env);

    static jobject JNICALL jni_read(JNIEnv* env, jobject self, jobject request, jobject data);
    static void JNICALL jni_destroy(JNIEnv* env, jobject self);
};

class HalvexQorReaderObject : public HalvexStreamReaderObject {
  public:
    HalvexQorReaderObject();

    // A new object entered in the reader registry (empty without a binding main object).
    static std::shared_ptr<HalvexStreamReaderObject> createReader();
    static void removeReader(int64_t id) { HalvexStreamReaderObject::removeReader(id); }
};

using JniQorOpenReaderRequest = kestrun::jni::JniStreamOpenReaderRequest;

namespace kestrun::jni {
// The object-store mode's open of a reader (HalvexCache.open).
extern const StreamOpenMode kQorOpenReaderMode;
}  // namespace kestrun::jni
