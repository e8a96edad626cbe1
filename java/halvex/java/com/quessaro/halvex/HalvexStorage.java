package com.quessaro.halvex;

import java.nio.ByteBuffer;

/**
 * The block-mode file system. {@link #init} starts the block-mode library once per process; the
 * three queries answer at once with a buffer (null before init or for a request that cannot be
 * read; a failure text travels inside the returned NamespaceInfo); every other call takes a
 * flatbuffers request in a direct buffer and answers through the returned future. {@link #create}
 * and {@link #open} bind the given writer or reader and complete their future before returning.
 * The request buffer must stay untouched until the future completes.
 */
public class HalvexStorage {
    long nativeObjectPtr;

    public static native void init();

    public static native HalvexFuture getFileChecksum(ByteBuffer request);
    public static native HalvexFuture create(ByteBuffer request, HalvexVnfWriter writer);
    public static native HalvexFuture open(ByteBuffer request, HalvexVnfReader reader);
    public static native HalvexFuture rename(ByteBuffer request);
    public static native HalvexFuture delete(ByteBuffer request);
    public static native HalvexFuture getFileStatus(ByteBuffer request);
    public static native HalvexFuture list(ByteBuffer request);
    public static native HalvexFuture finalizeFile(ByteBuffer request);
    public static native HalvexFuture getXattr(ByteBuffer request);
    public static native HalvexFuture setXattr(ByteBuffer request);
    public static native HalvexFuture listXattrs(ByteBuffer request);
    public static native HalvexFuture removeXattr(ByteBuffer request);
    public static native HalvexFuture setPermission(ByteBuffer request);
    public static native HalvexFuture setOwner(ByteBuffer request);
    public static native HalvexFuture getFileBlockLocations(ByteBuffer request);
    public static native HalvexFuture getContentSummary(ByteBuffer request);
    public static native ByteBuffer getNamespaceInfo(ByteBuffer request);
    public static native ByteBuffer getNamespaceInfoList();
    public static native HalvexFuture checkPermission(ByteBuffer request);
    public static native HalvexFuture cache(ByteBuffer request);
    public static native HalvexFuture uncache(ByteBuffer request);
    public static native HalvexFuture archive(ByteBuffer request);
    public static native HalvexFuture unarchive(ByteBuffer request);
    public static native HalvexFuture checkProgress(ByteBuffer request);
    public static native HalvexFuture close2(ByteBuffer request);
    public static native ByteBuffer getSysInfoBucket(ByteBuffer request);
}
