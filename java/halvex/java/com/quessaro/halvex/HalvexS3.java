package com.quessaro.halvex;

import java.nio.ByteBuffer;

/**
 * The S3 cache mode. {@link #init} starts the mode once per process; every other call takes a
 * flatbuffers request in a direct buffer (reads, puts and part uploads also a direct data buffer)
 * and answers through the returned future: a reply buffer, null, or an error code and message. A
 * request without header is answered 25030. The data buffer must stay untouched until the future
 * completes.
 */
public class HalvexS3 {
    long nativeObjectPtr;

    public static native void init();

    public static native HalvexFuture initUploadObject(ByteBuffer request);
    public static native HalvexFuture uploadPart(ByteBuffer request, ByteBuffer data);
    public static native HalvexFuture copyPart(ByteBuffer request);
    public static native HalvexFuture completeUploadObject(ByteBuffer request);
    public static native HalvexFuture listMultipartUpload(ByteBuffer request);
    public static native HalvexFuture abortUploadObject(ByteBuffer request);
    /** Reads into the data buffer from index 0; its limit becomes the number of bytes read. */
    public static native HalvexFuture readObject(ByteBuffer request, ByteBuffer data);
    public static native HalvexFuture putObject(ByteBuffer request, ByteBuffer data);

    public static native HalvexFuture mkdir(ByteBuffer request);
    public static native HalvexFuture rename(ByteBuffer request);
    public static native HalvexFuture delete(ByteBuffer request);
    public static native HalvexFuture getStatus(ByteBuffer request);
    public static native HalvexFuture list(ByteBuffer request);

    /** Creates or opens a file; the reply carries its status and the granted buffer size. */
    public static native HalvexFuture create(ByteBuffer request, HalvexS3Writer writer);
    public static native HalvexFuture open(ByteBuffer request, HalvexS3Reader reader);

    public static native HalvexFuture getFileBlockLocations(ByteBuffer request);
    public static native HalvexFuture checkPermission(ByteBuffer request);
    public static native HalvexFuture cache(ByteBuffer request);
    public static native HalvexFuture uncache(ByteBuffer request);
    public static native HalvexFuture archive(ByteBuffer request);
    public static native HalvexFuture unarchive(ByteBuffer request);
    public static native HalvexFuture checkProgress(ByteBuffer request);
    public static native HalvexFuture getContentSummary(ByteBuffer request);
    public static native HalvexFuture getFileChecksum(ByteBuffer request);
    public static native HalvexFuture getFileChecksum2(ByteBuffer request);
    /** Drops every cache of the client; holds null on success. */
    public static native HalvexFuture destroyCache();
    public static native HalvexFuture archiveDir(ByteBuffer request);
    public static native HalvexFuture restoreDir(ByteBuffer request);
    public static native HalvexFuture atomicCache(ByteBuffer request);
    public static native HalvexFuture unarchiveDir(ByteBuffer request);
}
