package com.quessaro.halvex;

import java.nio.ByteBuffer;

/**
 * Administration of the object-store client: master-key create, list and roll through the
 * client's key provider, the namespace service's summary report, and the recovery of files whose
 * staged writes were flushed but never closed. Each call takes a flatbuffers request in a direct
 * buffer and answers through the returned future: a reply buffer or an error code and message.
 * The key and summary calls work once the library is loaded; {@link #recover} needs
 * {@link HalvexCache#init} first. A key operation that the provider refuses still answers a reply,
 * whose code and message tell the refusal.
 */
public class QorAdmin {
    long nativeObjectPtr;

    public static native HalvexFuture keyCreate(ByteBuffer request);
    public static native HalvexFuture keyList(ByteBuffer request);
    public static native HalvexFuture keyRoll(ByteBuffer request);
    public static native HalvexFuture reportSummary(ByteBuffer request);
    public static native HalvexFuture recover(ByteBuffer request);
}
