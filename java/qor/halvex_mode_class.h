#pragma once

// What the Java classes of the binding's cache modes share (HalvexCache for the object store,
// HalvexS3, HalvexHdfs): the body of their "init" native, and the registration of the object and
// namespace natives that HalvexCache and HalvexS3 both declare, under the same Java names and
// signatures.

#include <jni.h>

#include "java/include/jni/native_class.h"

namespace kestrun::jni {

// The body of a mode class's "init": runs `start` (which makes the mode's root once); a failure
// is logged as "<className> init failed" and clears any pending Java exception, so nothing
// leaves the native.
void runModeInit(JNIEnv* env, const char* className, void (*start)());

// Adds the natives of an object-store-like mode class `C` (HalvexCache, HalvexS3): "init", the
// upload and object natives, the namespace natives, "create" and "open" with the mode's Java
// writer and reader classes, and the location, permission and cache-management natives. The
// class adds its own extras and registers.
template <typename C>
void addObjectModeNatives(C& cls, const char* writerClass, const char* readerClass) {
    constexpr const char* kFuture = "com/quessaro/halvex/HalvexFuture";
    constexpr const char* kBuffer = "java/nio/ByteBuffer";
    auto one = [&cls, kFuture, kBuffer](const char* name, auto fn) {
        cls.addNativeMethod(name, reinterpret_cast<void*>(fn), kFuture, kBuffer, nullptr);
    };
    auto two = [&cls, kFuture, kBuffer](const char* name, auto fn, const char* second) {
        cls.addNativeMethod(name, reinterpret_cast<void*>(fn), kFuture, kBuffer, second, nullptr);
    };
    cls.addNativeMethod("init", reinterpret_cast<void*>(&C::jni_init), "V", nullptr);
    one("initUploadObject", &C::jni_initUploadObject);
    two("uploadPart", &C::jni_uploadPart, kBuffer);
    one("copyPart", &C::jni_copyPart);
    one("completeUploadObject", &C::jni_completeUploadObject);
    one("listMultipartUpload", &C::jni_listMultipartUpload);
    one("abortUploadObject", &C::jni_abortUploadObject);
    two("readObject", &C::jni_readObject, kBuffer);
    two("putObject", &C::jni_putObject, kBuffer);
    one("mkdir", &C::jni_mkdir);
    one("rename", &C::jni_renameObjects);
    one("delete", &C::jni_deleteObjects);
    one("getStatus", &C::jni_getObjectStatus);
    one("list", &C::jni_listObjects);
    two("create", &C::jni_create, writerClass);
    two("open", &C::jni_openObject, readerClass);
    one("getFileBlockLocations", &C::jni_getFileletBlockLocations);
    one("checkPermission", &C::jni_checkPermission);
    one("cache", &C::jni_cacheObject);
    one("uncache", &C::jni_uncacheObject);
    one("archive", &C::jni_archiveObject);
    one("unarchive", &C::jni_unarchiveObject);
    one("checkProgress", &C::jni_checkProgress);
    one("getContentSummary", &C::jni_getContentSummary);
    one("getFileChecksum", &C::jni_getFileChecksum);
    one("getFileChecksum2", &C::jni_getFileChecksum2);
    cls.addNativeMethod("destroyCache", reinterpret_cast<void*>(&C::jni_destroyCache), kFuture,
                        nullptr);
    one("archiveDir", &C::jni_archiveDir);
    one("restoreDir", &C::jni_restoreDir);
    one("atomicCache", &C::jni_atomicCache);
    one("unarchiveDir", &C::jni_unarchiveDir);
}

}  // namespace kestrun::jni
