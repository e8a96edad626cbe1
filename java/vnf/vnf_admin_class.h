#pragma once

// The native side of "VnfAdmin": block-mode administration for Java programs. Seventeen natives,
// each taking a flatbuffers request in a direct buffer and returning a future: namespace-service
// calls (storage, compression and crypto policies, file checks, leadership; "archive" sends the
// uncache request under 2020), the HTTP administration calls of every namespace server, the key
// calls of the client's key service, and `fsckBlocklet` (vnf_fsck_blocklet.cpp), which lists a
// store path on the calling thread and sends the old blocklet objects to the namespace service.
// Every future completes; before HalvexStorage.init with 23005.

#include <jni.h>

#include <cstdint>
#include <functional>
#include <memory>

#include "java/include/jni/native_class.h"

class VnfAdminClass : public NativeClass {
  public:
    VnfAdminClass();
    bool init(JNIEnv* env) override;
    static std::shared_ptr<VnfAdminClass>& theClass(JNIEnv* env);

    static jobject JNICALL jni_archive(JNIEnv* env, jobject self, jobject request);
    static jobject JNICALL jni_setStoragePolicy(JNIEnv* env, jobject self, jobject request);
    static jobject JNICALL jni_getStoragePolicy(JNIEnv* env, jobject self, jobject request);
    static jobject JNICALL jni_setCompressionPolicy(JNIEnv* env, jobject self, jobject request);
    static jobject JNICALL jni_getCompressionPolicy(JNIEnv* env, jobject self, jobject request);
    static jobject JNICALL jni_setCryptoPolicy(JNIEnv* env, jobject self, jobject request);
    static jobject JNICALL jni_getCryptoPolicy(JNIEnv* env, jobject self, jobject request);
    static jobject JNICALL jni_fsckFilelet(JNIEnv* env, jobject self, jobject request);
    static jobject JNICALL jni_fsckBlocklet(JNIEnv* env, jobject self, jobject request);
    static jobject JNICALL jni_queryMetaStatus(JNIEnv* env, jobject self, jobject request);
    static jobject JNICALL jni_queryTaskStatus(JNIEnv* env, jobject self, jobject request);
    static jobject JNICALL jni_transitionLeadership(JNIEnv* env, jobject self, jobject request);
    static jobject JNICALL jni_decommission(JNIEnv* env, jobject self, jobject request);
    static jobject JNICALL jni_dumpMetadata(JNIEnv* env, jobject self, jobject request);
    static jobject JNICALL jni_KeyCreate(JNIEnv* env, jobject self, jobject request);
    static jobject JNICALL jni_KeyList(JNIEnv* env, jobject self, jobject request);
    static jobject JNICALL jni_KeyRoll(JNIEnv* env, jobject self, jobject request);

    // The wall clock of the blocklet check in milliseconds; tests may replace it (null restores
    // the real clock).
    static void setFsckClock(std::function<int64_t()> clock);
    static int64_t fsckNow();
};
