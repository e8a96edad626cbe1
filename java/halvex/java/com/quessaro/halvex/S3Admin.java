package com.quessaro.halvex;

import java.nio.ByteBuffer;

/**
 * Administration beside the S3 cache mode: master keys through the client's key provider, the
 * summary report to the namespace service, and the metadata diff and sync of a path (these two
 * after {@link HalvexS3#init}). Each call takes a flatbuffers request in a direct buffer and
 * answers through the returned future.
 */
public class S3Admin {
    long nativeObjectPtr;

    public static native HalvexFuture metaDiff(ByteBuffer request);
    public static native HalvexFuture metaSync(ByteBuffer request);
    public static native HalvexFuture keyCreate(ByteBuffer request);
    public static native HalvexFuture keyList(ByteBuffer request);
    public static native HalvexFuture keyRoll(ByteBuffer request);
    public static native HalvexFuture reportSummary(ByteBuffer request);
}
