#pragma once

// The native side of "HalvexCache": `init` starts the process's object-store cache-mode root
// once, and every other native takes a flatbuffers request in a direct ByteBuffer (reads, puts
// and part uploads also a direct data buffer), runs one cache-mode call on the calling thread and
// returns a HalvexFuture. The future is completed exactly once: before the native returns when
// the call finishes there, or later on the RPC thread that receives the namespace service's
// answer. No C++ exception leaves a native; a native before `init` completes its future with
// 23005.

#include <jni.h>

#include <memory>

#include "java/include/jni/native_class.h"

class HalvexCacheClass : public NativeClass {
  public:
    HalvexCacheClass();
    bool init(JNIEnv* env) override;
    static std::shared_ptr<HalvexCacheClass>& theClass(JNIEnv* env);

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

    // Opens a file for reading and binds a native reader to the Java reader.
    static jobject JNICALL jni_openObject(JNIEnv* env, jobject self, jobject request,
                                          jobject reader);

    // Creates a file for writing and binds a native writer to the Java writer.
    static jobject JNICALL jni_create(JNIEnv* env, jobject self, jobject request, jobject writer);

    // Namespace natives.
    static jobject JNICALL jni_mkdir(JNIEnv* env, jobject self, jobject request);
    static jobject JNICALL jni_renameObjects(JNIEnv* env, jobject self, jobject request);
    static jobject JNICALL jni_deleteObjects(JNIEnv* env, jobject self, jobject request);
    static jobject JNICALL jni_getObjectStatus(JNIEnv* env, jobject self, jobject request);
    static jobject JNICALL jni_listObjects(JNIEnv* env, jobject self, jobject request);
    static jobject JNICALL jni_getFileletBlockLocations(JNIEnv* env, jobject self,
                                                        jobject request);
    static jobject JNICALL jni_checkPermission(JNIEnv* env, jobject self, jobject request);
    static jobject JNICALL jni_getContentSummary(JNIEnv* env, jobject self, jobject request);
    static jobject JNICALL jni_getFileChecksum(JNIEnv* env, jobject self, jobject request);
    static jobject JNICALL jni_getFileChecksum2(JNIEnv* env, jobject self, jobject request);

    // Cache-management natives (halvex_cache_admin_natives.cpp).
    static jobject JNICALL jni_cacheObject(JNIEnv* env, jobject self, jobject request);
    static jobject JNICALL jni_uncacheObject(JNIEnv* env, jobject self, jobject request);
    static jobject JNICALL jni_archiveObject(JNIEnv* env, jobject self, jobject request);
    static jobject JNICALL jni_unarchiveObject(JNIEnv* env, jobject self, jobject request);
    static jobject JNICALL jni_checkProgress(JNIEnv* env, jobject self, jobject request);
    static jobject JNICALL jni_recover(JNIEnv* env, jobject self, jobject request);
    // Destroys every cache of the client; takes no request and builds its own header.
    static jobject JNICALL jni_destroyCache(JNIEnv* env, jobject self);
    static jobject JNICALL jni_archiveDir(JNIEnv* env, jobject self, jobject request);
    static jobject JNICALL jni_restoreDir(JNIEnv* env, jobject self, jobject request);
    static jobject JNICALL jni_atomicCache(JNIEnv* env, jobject self, jobject request);
    static jobject JNICALL jni_unarchiveDir(JNIEnv* env, jobject self, jobject request);
    static jobject JNICALL jni_metaDiff(JNIEnv* env, jobject self, jobject request);
    static jobject JNICALL jni_metaSync(JNIEnv* env, jobject self, jobject request);
};
