package com.quessaro.halvex;

import java.nio.ByteBuffer;

/**
 * Administration of the block-mode file system: policies, file and blocklet checks, the status and
 * tasks of the namespace servers, leadership, decommission, metadata dumps and master keys. Each
 * call takes a flatbuffers request in a direct buffer and answers through the returned future.
 * {@link HalvexStorage#init} must have run. {@link #archive} uncaches the file (it sends the
 * uncache request). {@link #fsckBlocklet} runs on the calling thread and returns a completed
 * future.
 */
public class VnfAdmin {
    long nativeObjectPtr;

    public static native HalvexFuture archive(ByteBuffer request);
    public static native HalvexFuture setStoragePolicy(ByteBuffer request);
    public static native HalvexFuture getStoragePolicy(ByteBuffer request);
    public static native HalvexFuture setCompressionPolicy(ByteBuffer request);
    public static native HalvexFuture getCompressionPolicy(ByteBuffer request);
    public static native HalvexFuture setCryptoPolicy(ByteBuffer request);
    public static native HalvexFuture getCryptoPolicy(ByteBuffer request);
    public static native HalvexFuture fsckFilelet(ByteBuffer request);
    public static native HalvexFuture fsckBlocklet(ByteBuffer request);
    public static native HalvexFuture queryMetaStatus(ByteBuffer request);
    public static native HalvexFuture queryTaskStatus(ByteBuffer request);
    public static native HalvexFuture transitionLeadership(ByteBuffer request);
    public static native HalvexFuture decommission(ByteBuffer request);
    public static native HalvexFuture dumpMetadata(ByteBuffer request);
    public static native HalvexFuture keyCreate(ByteBuffer request);
    public static native HalvexFuture keyList(ByteBuffer request);
    public static native HalvexFuture keyRoll(ByteBuffer request);
}
