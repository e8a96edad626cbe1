package com.quessaro.halvex;

/** A native call that ended with an error code and message. */
public class HalvexException extends RuntimeException {
    private final int code;

    public HalvexException(int code, String message) {
        super(message);
        this.code = code;
    }

    public int getCode() {
        return code;
    }
}
