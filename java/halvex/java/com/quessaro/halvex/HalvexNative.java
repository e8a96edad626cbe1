package com.quessaro.halvex;

/** The binding's natives that belong to no storage mode. Load the "halvex" library first. */
public final class HalvexNative {
    long nativeObjectPtr;

    private HalvexNative() {}

    /** Null when the binding started; otherwise why it did not. */
    public static native String checkRovuradudState();

    /** The name of the native library's active log. */
    public static native String getLogName();

    /** Sets a run-time option ("_metadataCacheEnable" to a decimal number). */
    public static native void setOption(String key, String value);

    /** Overrides client settings from a flat JSON object of dotted keys. */
    public static native void loadConfig(String json);

    public static native void setConfDir(String dir);

    /** Starts the client runtime when none runs yet. */
    public static native void initNative();

    public static native void initNativeClass(String name);
}
