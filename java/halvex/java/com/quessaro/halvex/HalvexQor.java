package com.quessaro.halvex;

import java.nio.ByteBuffer;

/**
 * Single object-store operations run directly against the store, on the calling thread. Every
 * call takes a flatbuffers request in a direct buffer and returns a {@link HalvexResult}: a reply
 * buffer (null for an abort), or an error code and message.
 */
public class HalvexQor {
    long nativeObjectPtr;

    public static native HalvexResult initUploadObject(ByteBuffer request);
    /** Sends the data buffer's bytes from its position to its limit as one part. */
    public static native HalvexResult uploadPart(ByteBuffer request, ByteBuffer data);
    public static native HalvexResult completeUploadObject(ByteBuffer request);
    public static native HalvexResult abortUploadObject(ByteBuffer request);
    /** Copies a byte range (or, with -1 as position or size, the whole source) into one part. */
    public static native HalvexResult uploadPartCopy(ByteBuffer request);
    /** One page of the open uploads; paging on is the caller's work. */
    public static native HalvexResult listMultipartUploads(ByteBuffer request);
    /** Stores a local file as one object; needs {@link HalvexCache#init} first. */
    public static native HalvexResult uploadFile(ByteBuffer request);
    /** Deletes an object, or one version of it; the value is null. */
    public static native HalvexResult deleteObject(ByteBuffer request);
    public static native HalvexResult headObject(ByteBuffer request);
    public static native HalvexResult getObjectMeta(ByteBuffer request);
    public static native HalvexResult copyObject(ByteBuffer request);
    /** One page of a listing; paging on is the caller's work. */
    public static native HalvexResult listObjects(ByteBuffer request);
    /** Deletes the listed keys in one request; a key the store did not delete fails the call. */
    public static native HalvexResult deleteObjects(ByteBuffer request);
}
