package com.quessaro.halvex;

import java.nio.ByteBuffer;

/**
 * An object opened for reading through {@link HalvexS3#open}. {@link #read} fills the data
 * buffer from index 0 and sets its limit to the bytes read; {@link #destroy} releases the native
 * reader, after which reads fail. Calls on one reader run one at a time.
 */
public class HalvexS3Reader {
    long nativeObjectPtr;

    public native HalvexFuture read(ByteBuffer request, ByteBuffer data);

    public native void destroy();

    /** The native reader's id, 0 when there is none. */
    public long handle() {
        return nativeObjectPtr;
    }
}
