package com.quessaro.halvex;

import java.nio.ByteBuffer;

/**
 * A file created for writing through {@link HalvexHdfs#create}. Writes take the data buffer's
 * bytes between position and limit; {@link #finalizeInternal} completes the file;
 * {@link #destroy} releases the native writer (without finalizing). Calls on one writer run one
 * at a time; the data buffer must stay untouched until its future completes.
 */
public class HalvexHdfsWriter {
    long nativeObjectPtr;

    public native HalvexFuture writeInternal(ByteBuffer request, ByteBuffer data);
    public native HalvexFuture writeDirect(ByteBuffer request, ByteBuffer data);
    public native HalvexFuture directUpload(ByteBuffer request, ByteBuffer data);
    public native HalvexFuture flushInternal(ByteBuffer request);
    public native HalvexFuture finalizeInternal(ByteBuffer request);
    public native void destroy();

    /** The native writer's id, 0 when there is none. */
    public long handle() {
        return nativeObjectPtr;
    }
}
