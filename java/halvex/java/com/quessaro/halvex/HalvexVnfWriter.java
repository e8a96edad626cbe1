package com.quessaro.halvex;

import java.nio.ByteBuffer;

/**
 * A block-mode file being written, made by {@link HalvexStorage#create}. Writes take the bytes
 * from the data buffer's position to its limit; keep the buffer untouched until the write's
 * future completes. {@link #destroy} releases the native writer (a file not finalized stays
 * unfinished), after which calls fail with 23005. Calls on one writer run one at a time.
 */
public class HalvexVnfWriter {
    long nativeObjectPtr;

    public native HalvexFuture writeInternal(ByteBuffer request, ByteBuffer data);
    public native HalvexFuture writeDirect(ByteBuffer request, ByteBuffer data);
    public native HalvexFuture flushInternal(ByteBuffer request);
    public native HalvexFuture finalizeInternal(ByteBuffer request);

    public native void destroy();

    /** The native writer's id, 0 when there is none. */
    public long handle() {
        return nativeObjectPtr;
    }
}
