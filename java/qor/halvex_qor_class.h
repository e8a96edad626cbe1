#pragma once

// The native side of "HalvexQor": single object-store operations run directly with the
// object-store SDK on the calling Java thread, outside the namespace service and the cache mode.
// Every native takes a flatbuffers request in a direct ByteBuffer and returns a HalvexResult that
// holds either a reply table in a new direct buffer (null for calls without a reply) or an error
// code and message.

#include <jni.h>

#include <chrono>
#include <memory>

#include "java/include/jni/native_class.h"

class HalvexQorClass : public NativeClass {
  public:
    HalvexQorClass();
    bool init(JNIEnv* env) override;
    static std::shared_ptr<HalvexQorClass>& theClass(JNIEnv* env);

    // Multipart uploads driven by the caller, one request each.
    static jobject JNICALL jni_initUploadObject(JNIEnv* env, jobject self, jobject request);
    static jobject JNICALL jni_uploadPart(JNIEnv* env, jobject self, jobject request, jobject data);
    static jobject JNICALL jni_completeUploadObject(JNIEnv* env, jobject self, jobject request);
    static jobject JNICALL jni_abortUploadObject(JNIEnv* env, jobject self, jobject request);

    // One part of an open upload copied by the store from an existing object.
    static jobject JNICALL jni_uploadPartCopy(JNIEnv* env, jobject self, jobject request);
    // One page of the uploads open in a bucket.
    static jobject JNICALL jni_listMultipartUploads(JNIEnv* env, jobject self, jobject request);

    // A local file stored as one object by a multipart upload, its parts sent on the cache
    // mode's upload pool (needs HalvexCache.init). Every failure after the upload started
    // aborts it.
    static jobject JNICALL jni_uploadFile(JNIEnv* env, jobject self, jobject request);

    // Single objects: delete (one version when asked), head, short metadata, copy.
    static jobject JNICALL jni_deleteObject(JNIEnv* env, jobject self, jobject request);
    static jobject JNICALL jni_headObject(JNIEnv* env, jobject self, jobject request);
    static jobject JNICALL jni_getObjectMeta(JNIEnv* env, jobject self, jobject request);
    static jobject JNICALL jni_copyObject(JNIEnv* env, jobject self, jobject request);

    // One listing page, and one batch delete whose keys the store failed to delete fail it.
    static jobject JNICALL jni_listObjects(JNIEnv* env, jobject self, jobject request);
    static jobject JNICALL jni_deleteObjects(JNIEnv* env, jobject self, jobject request);
};

// How long "uploadFile" lets a part submission wait over the bound of unfinished parts before it
// uploads the part on the Java thread, and how long its wait for one part lasts. Process-wide;
// a change applies to the calls that start after it (tests shorten them).
struct UploadFileWaitLimits {
    std::chrono::milliseconds submit{60000};
    std::chrono::milliseconds part{600000};
};
void setUploadFileWaitLimits(UploadFileWaitLimits limits);
UploadFileWaitLimits uploadFileWaitLimits();
