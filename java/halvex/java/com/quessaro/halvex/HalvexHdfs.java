package com.quessaro.halvex;

import java.nio.ByteBuffer;

/**
 * The HDFS mode. {@link #init} starts the mode once per process (or finds it started by a mount
 * client); every other call takes a flatbuffers request in a direct buffer and answers through
 * the returned future: a reply buffer, null, or an error code and message. A request without
 * header is answered 25030; {@code getFileChecksum} always -1 and {@code checkProgress} always
 * 28000.
 */
public class HalvexHdfs {
    long nativeObjectPtr;

    public static native void init();

    public static native HalvexFuture mkdir(ByteBuffer request);
    public static native HalvexFuture rename(ByteBuffer request);
    public static native HalvexFuture delete(ByteBuffer request);
    public static native HalvexFuture getStatus(ByteBuffer request);
    public static native HalvexFuture list(ByteBuffer request);
    /** Creates or opens a file; the reply carries its status and the granted buffer size. */
    public static native HalvexFuture create(ByteBuffer request, HalvexHdfsWriter writer);
    public static native HalvexFuture open(ByteBuffer request, HalvexHdfsReader reader);
    public static native HalvexFuture getFileBlockLocations(ByteBuffer request);
    public static native HalvexFuture checkPermission(ByteBuffer request);
    public static native HalvexFuture cache(ByteBuffer request);
    public static native HalvexFuture uncache(ByteBuffer request);
    public static native HalvexFuture archive(ByteBuffer request);
    public static native HalvexFuture unarchive(ByteBuffer request);
    public static native HalvexFuture checkProgress(ByteBuffer request);
    public static native HalvexFuture getContentSummary(ByteBuffer request);
    public static native HalvexFuture getFileChecksum(ByteBuffer request);
    public static native HalvexFuture atomicCache(ByteBuffer request);
    public static native HalvexFuture metaDiff(ByteBuffer request);
    public static native HalvexFuture metaSync(ByteBuffer request);
}
