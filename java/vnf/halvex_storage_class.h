#pragma once

// The native side of "HalvexStorage", the entry of Java programs into the block-mode file system:
// `init` makes and starts the process's block-mode root (once, under its lock); three queries
// answer synchronously with a byte buffer (namespace description, namespace list, audit-log
// bucket; null before init or for a request that cannot be read); the file operations start one
// block-mode call each and return its future; `create` and `open` run to the end on the calling
// thread and bind the Java writer or reader to its native object (halvex_storage_open.cpp).

#include <jni.h>

#include <memory>

#include "java/include/jni/native_class.h"

class HalvexStorageClass : public NativeClass {
  public:
    HalvexStorageClass();
    bool init(JNIEnv* env) override;
    static std::shared_ptr<HalvexStorageClass>& theClass(JNIEnv* env);

    static void JNICALL jni_init(JNIEnv* env, jobject self);
    static jobject JNICALL jni_getNamespaceInfo(JNIEnv* env, jobject self, jobject request);
    static jobject JNICALL jni_getNamespaceInfoList(JNIEnv* env, jobject self);
    static jobject JNICALL jni_getSysInfoBucket(JNIEnv* env, jobject self, jobject request);

    static jobject JNICALL jni_createFilelet(JNIEnv* env, jobject self, jobject request,
                                             jobject writer);
    static jobject JNICALL jni_open(JNIEnv* env, jobject self, jobject request, jobject reader);

    static jobject JNICALL jni_getFileletChecksum(JNIEnv* env, jobject self, jobject request);
    static jobject JNICALL jni_renameFilelet(JNIEnv* env, jobject self, jobject request);
    static jobject JNICALL jni_deleteFilelet(JNIEnv* env, jobject self, jobject request);
    static jobject JNICALL jni_getFileletStatus(JNIEnv* env, jobject self, jobject request);
    static jobject JNICALL jni_listFilelet(JNIEnv* env, jobject self, jobject request);
    static jobject JNICALL jni_finalize(JNIEnv* env, jobject self, jobject request);
    static jobject JNICALL jni_getXattrFilelet(JNIEnv* env, jobject self, jobject request);
    static jobject JNICALL jni_setXattrFilelet(JNIEnv* env, jobject self, jobject request);
    static jobject JNICALL jni_listXattrsFilelet(JNIEnv* env, jobject self, jobject request);
    static jobject JNICALL jni_removeXattrFilelet(JNIEnv* env, jobject self, jobject request);
    static jobject JNICALL jni_setPermissionFilelet(JNIEnv* env, jobject self, jobject request);
    static jobject JNICALL jni_setOwnerFilelet(JNIEnv* env, jobject self, jobject request);
    static jobject JNICALL jni_getFileletBlockLocations(JNIEnv* env, jobject self, jobject request);
    static jobject JNICALL jni_getContentSummary(JNIEnv* env, jobject self, jobject request);
    static jobject JNICALL jni_checkPermission(JNIEnv* env, jobject self, jobject request);
    static jobject JNICALL jni_cache(JNIEnv* env, jobject self, jobject request);
    static jobject JNICALL jni_uncache(JNIEnv* env, jobject self, jobject request);
    static jobject JNICALL jni_archive(JNIEnv* env, jobject self, jobject request);
    static jobject JNICALL jni_unarchive(JNIEnv* env, jobject self, jobject request);
    static jobject JNICALL jni_checkProgress(JNIEnv* env, jobject self, jobject request);
    static jobject JNICALL jni_close2(JNIEnv* env, jobject self, jobject request);
};
