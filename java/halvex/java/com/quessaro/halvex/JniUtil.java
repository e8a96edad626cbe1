package com.quessaro.halvex;

/** Helpers the native library calls back into. */
public final class JniUtil {
    private JniUtil() {}

    /** The text native code reports for a Java exception: its class and message. */
    public static String throwableToString(Throwable t) {
        return t == null ? "null" : t.toString();
    }
}
