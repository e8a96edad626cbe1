#pragma once

// The native side of "HalvexHdfs": `init` starts the process's HDFS-mode root once (or finds the
// one a mount client made; concurrent first calls make one root), and every other native takes
// a flatbuffers request in a direct ByteBuffer, runs one HDFS-mode call on the calling thread and
// returns a HalvexFuture completed exactly once. A request without header (null, empty or not
// decoding included) completes with 25030 "Client RequestHeader is null" and runs nothing; a
// native before the root exists completes with 23005. "getFileChecksum" always ends with -1
// "Not Support checksum for hdfs"; "checkProgress" with 28000, as HDFS runs no cache tasks. No
// C++ exception leaves a native.

#include <jni.h>

#include <memory>

#include "client/client_call_base.h"
#include "java/include/jni/native_class.h"

class HalvexHdfsClass : public NativeClass {
  public:
    HalvexHdfsClass();
    bool init(JNIEnv* env) override;
    static std::shared_ptr<HalvexHdfsClass>& theClass(JNIEnv* env);

    static void JNICALL jni_init(JNIEnv* env, jobject self);

    static jobject JNICALL jni_mkdir(JNIEnv* env, jobject self, jobject request);
    static jobject JNICALL jni_renameFiles(JNIEnv* env, jobject self, jobject request);
    static jobject JNICALL jni_deleteFiles(JNIEnv* env, jobject self, jobject request);
    static jobject JNICALL jni_getFileStatus(JNIEnv* env, jobject self, jobject request);
    static jobject JNICALL jni_listFiles(JNIEnv* env, jobject self, jobject request);
    static jobject JNICALL jni_create(JNIEnv* env, jobject self, jobject request, jobject writer);
    static jobject JNICALL jni_openFile(JNIEnv* env, jobject self, jobject request, jobject reader);
    static jobject JNICALL jni_getFileBlockLocations(JNIEnv* env, jobject self, jobject request);
    static jobject JNICALL jni_checkPermission(JNIEnv* env, jobject self, jobject request);
    static jobject JNICALL jni_cacheFile(JNIEnv* env, jobject self, jobject request);
    static jobject JNICALL jni_uncacheFile(JNIEnv* env, jobject self, jobject request);
    static jobject JNICALL jni_archiveFile(JNIEnv* env, jobject self, jobject request);
    static jobject JNICALL jni_unarchiveFile(JNIEnv* env, jobject self, jobject request);
    static jobject JNICALL jni_checkProgress(JNIEnv* env, jobject self, jobject request);
    static jobject JNICALL jni_getContentSummary(JNIEnv* env, jobject self, jobject request);
    static jobject JNICALL jni_getFileChecksum(JNIEnv* env, jobject self, jobject request);
    static jobject JNICALL jni_atomicCache(JNIEnv* env, jobject self, jobject request);
    static jobject JNICALL jni_metaDiff(JNIEnv* env, jobject self, jobject request);
    static jobject JNICALL jni_metaSync(JNIEnv* env, jobject self, jobject request);
};
