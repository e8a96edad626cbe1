#pragma once

// The native side of "HalvexS3": `init` starts the process's S3 cache-mode root once (concurrent
// first calls make one root), and every other native takes a flatbuffers request in a direct
// ByteBuffer (reads, puts and part uploads also a direct data buffer), runs one S3 cache-mode call
// on the calling thread and returns a HalvexFuture, completed exactly once: before the native
// returns when the call finishes there, or later on the RPC thread that receives the namespace
// service's answer. A request without header (null, empty or not decoding included) completes
// with 25030 "Client RequestHeader is null" and runs nothing; a native before `init` completes
// with 23005. No C++ exception leaves a native.

#include <jni.h>

#include <memory>

#include "client/client_call_base.h"
#include "java/include/jni/native_class.h"

class HalvexS3Class : public NativeClass {
  public:
    HalvexS3Class();
    bool init(JNIEnv* env) override;
    static std::shared_ptr<HalvexS3Class>& theClass(JNIEnv* env);

    static void JNICALL jni_init(JNIEnv* env, jobject self);

    // Upload and object natives.
    static jobject JNICALL jni_initUploadObject(JNIEnv* env, jobject self, jobject request);
    static jobject JNICALL jni_uploadPart(JNIEnv* env, jobject self, jobject request, jobject data);
    static jobject JNICALL jni_copyPart(JNIEnv* env, jobject self, jobject request);
    static jobject JNICALL jni_completeUploadObject(JNIEnv* env, jobject self, jobject request);
    static jobject JNICALL jni_listMultipartUpload(JNIEnv* env, jobject self, jobject request);
    static jobject JNICALL jni_abortUploadObject(JNIEnv* env, jobject self, jobject request);
    static jobject JNICALL jni_readObject(JNIEnv* env, jobject self, jobject request, jobject data);
    static jobject JNICALL jni_putObject(JNIEnv* env, jobject self, jobject request, jobject data);

    // Namespace natives.
    static jobject JNICALL jni_mkdir(JNIEnv* env, jobject self, jobject request);
    static jobject JNICALL jni_renameObjects(JNIEnv* env, jobject self, jobject request);
    static jobject JNICALL jni_deleteObjects(JNIEnv* env, jobject self, jobject request);
    static jobject JNICALL jni_getObjectStatus(JNIEnv* env, jobject self, jobject request);
    static jobject JNICALL jni_listObjects(JNIEnv* env, jobject self, jobject request);

    // Creates a file for writing, or opens one for reading, and binds a native writer or reader
    // to the Java one.
    static jobject JNICALL jni_create(JNIEnv* env, jobject self, jobject request, jobject writer);
    static jobject JNICALL jni_openObject(JNIEnv* env, jobject self, jobject request,
                                          jobject reader);

    // Location, permission and cache-management natives (halvex_s3_mgmt_natives.cpp).
    static jobject JNICALL jni_getFileletBlockLocations(JNIEnv* env, jobject self,
                                                        jobject request);
    static jobject JNICALL jni_checkPermission(JNIEnv* env, jobject self, jobject request);
    static jobject JNICALL jni_cacheObject(JNIEnv* env, jobject self, jobject request);
    static jobject JNICALL jni_uncacheObject(JNIEnv* env, jobject self, jobject request);
    static jobject JNICALL jni_archiveObject(JNIEnv* env, jobject self, jobject request);
    static jobject JNICALL jni_unarchiveObject(JNIEnv* env, jobject self, jobject request);
    static jobject JNICALL jni_checkProgress(JNIEnv* env, jobject self, jobject request);
    static jobject JNICALL jni_getContentSummary(JNIEnv* env, jobject self, jobject request);
    static jobject JNICALL jni_getFileChecksum(JNIEnv* env, jobject self, jobject request);
    static jobject JNICALL jni_getFileChecksum2(JNIEnv* env, jobject self, jobject request);
    // Destroys every cache of the client; takes no request and builds its own header.
    static jobject JNICALL jni_destroyCache(JNIEnv* env, jobject self);
    static jobject JNICALL jni_archiveDir(JNIEnv* env, jobject self, jobject request);
    static jobject JNICALL jni_restoreDir(JNIEnv* env, jobject self, jobject request);
    static jobject JNICALL jni_atomicCache(JNIEnv* env, jobject self, jobject request);
    static jobject JNICALL jni_unarchiveDir(JNIEnv* env, jobject self, jobject request);
};

namespace kestrun::jni {

// The call of an S3 native over the runtime, with the namespace-service method id the native
// gives it (0: none).
template <typename Call, int32_t Method>
std::shared_ptr<ClientCallBase> s3NativeCall(const std::shared_ptr<LibclientMain>& main,
                                             const std::shared_ptr<ClientRequestBase>& request) {
    auto call = std::make_shared<Call>(main, request);
    if (Method != 0) call->setMethodId(Method);
    return call;
}

}  // namespace kestrun::jni
