#pragma once

// The native side of "S3Admin": master-key create, list and roll through the client's crypto key
// provider and the namespace service's summary report, over the binding's own runtime; the
// metadata diff and sync of an S3 cache-mode path, over the S3 root (23005 before HalvexS3.init).
// Each native takes a flatbuffers request in a direct ByteBuffer, runs one call on the calling
// thread and returns a HalvexFuture that the call completes exactly once ("metaDiff" and
// "reportSummary" later, on the RPC thread that receives the service's answer). A request
// without header is answered 25030. No C++ exception leaves a native.

#include <jni.h>

#include <memory>

#include "java/include/jni/native_class.h"

class S3AdminClass : public NativeClass {
  public:
    S3AdminClass();
    bool init(JNIEnv* env) override;
    static std::shared_ptr<S3AdminClass>& theClass(JNIEnv* env);

    static jobject JNICALL jni_metaDiff(JNIEnv* env, jobject self, jobject request);
    static jobject JNICALL jni_metaSync(JNIEnv* env, jobject self, jobject request);
    static jobject JNICALL jni_KeyCreate(JNIEnv* env, jobject self, jobject request);
    static jobject JNICALL jni_KeyList(JNIEnv* env, jobject self, jobject request);
    static jobject JNICALL jni_KeyRoll(JNIEnv* env, jobject self, jobject request);
    static jobject JNICALL jni_reportSummary(JNIEnv* env, jobject self, jobject request);
};
