package com.quessaro.halvex;

import java.nio.ByteBuffer;

// A cache class whose "mkdir" answers a String instead of a future: binding it must fail.
public class HalvexCache {
    long nativeObjectPtr;

    public static native void init();

    public static native HalvexFuture initUploadObject(ByteBuffer request);
    public static native HalvexFuture uploadPart(ByteBuffer request, ByteBuffer data);
    public static native HalvexFuture copyPart(ByteBuffer request);
    public static native HalvexFuture completeUploadObject(ByteBuffer request);
    public static native HalvexFuture listMultipartUpload(ByteBuffer request);
    public static native HalvexFuture abortUploadObject(ByteBuffer request);
    public static native HalvexFuture readObject(ByteBuffer request, ByteBuffer data);
    public static native HalvexFuture putObject(ByteBuffer request, ByteBuffer data);

    public static native HalvexFuture create(ByteBuffer request, HalvexQorWriter writer);
    public static native HalvexFuture open(ByteBuffer request, HalvexQorReader reader);

    public static native String mkdir(ByteBuffer request);
    public static native HalvexFuture rename(ByteBuffer request);
    public static native HalvexFuture delete(ByteBuffer request);
    public static native HalvexFuture getStatus(ByteBuffer request);
    public static native HalvexFuture list(ByteBuffer request);
    public static native HalvexFuture getFileBlockLocations(ByteBuffer request);
    public static native HalvexFuture checkPermission(ByteBuffer request);
    public static native HalvexFuture getContentSummary(ByteBuffer request);
    public static native HalvexFuture getFileChecksum(ByteBuffer request);
    public static native HalvexFuture getFileChecksum2(ByteBuffer request);
    public static native HalvexFuture cache(ByteBuffer request);
    public static native HalvexFuture uncache(ByteBuffer request);
    public static native HalvexFuture archive(ByteBuffer request);
    public static native HalvexFuture unarchive(ByteBuffer request);
    public static native HalvexFuture checkProgress(ByteBuffer request);
    public static native HalvexFuture recover(ByteBuffer request);
    public static native HalvexFuture destroyCache();
    public static native HalvexFuture archiveDir(ByteBuffer request);
    public static native HalvexFuture restoreDir(ByteBuffer request);
    public static native HalvexFuture atomicCache(ByteBuffer request);
    public static native HalvexFuture unarchiveDir(ByteBuffer request);
    public static native HalvexFuture metaDiff(ByteBuffer request);
    public static native HalvexFuture metaSync(ByteBuffer request);
}
