package com.quessaro.halvex;

import java.nio.ByteBuffer;

/**
 * A block-mode file opened for reading through {@link HalvexStorage#open}. {@link #read} places
 * the bytes from index 0 of the data buffer and sets its limit to the length read; the future is
 * complete when it returns. {@link #destroy} closes the reader, after which reads fail with 23005.
 * Calls on one reader run one at a time.
 */
public class HalvexVnfReader {
    long nativeObjectPtr;

    public native HalvexFuture read(ByteBuffer request, ByteBuffer data);

    public native void destroy();

    /** The native reader's id, 0 when there is none. */
    public long handle() {
        return nativeObjectPtr;
    }
}
