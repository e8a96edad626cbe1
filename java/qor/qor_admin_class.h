#pragma once

// The native side of "QorAdmin": master-key create, list and roll through the client's crypto
// key provider, the namespace service's summary report, and the recovery of staged writes. Each
// native takes a flatbuffers request in a direct ByteBuffer, runs one call on the calling thread
// and returns a HalvexFuture that the call completes exactly once (`reportSummary` later, on the
// RPC thread that receives the service's answer). The key and summary natives run over the
// binding's own client runtime; `recover` over the object-store root and completes with 23005
// before HalvexCache.init. No C++ exception leaves a native, and no native logs key material.

#include <jni.h>

#include <memory>

#include "common/string_ptr.h"
#include "java/include/jni/native_class.h"

class QorAdminClass : public NativeClass {
  public:
    QorAdminClass();
    bool init(JNIEnv* env) override;
    static std::shared_ptr<QorAdminClass>& theClass(JNIEnv* env);

    static jobject JNICALL jni_KeyCreate(JNIEnv* env, jobject self, jobject request);
    static jobject JNICALL jni_KeyList(JNIEnv* env, jobject self, jobject request);
    static jobject JNICALL jni_KeyRoll(JNIEnv* env, jobject self, jobject request);
    static jobject JNICALL jni_reportSummary(JNIEnv* env, jobject self, jobject request);
    static jobject JNICALL jni_recover(JNIEnv* env, jobject self, jobject request);

    // The block id a path's last component names: the piece before the first "-" of the last
    // non-empty component ("/dir/3054-17" gives "3054"). Null, with a warning, for a path that
    // has no such piece ("", "/", "/a/-").
    static StringPtr getINodeIdFromPath(const StringPtr& path);
};
