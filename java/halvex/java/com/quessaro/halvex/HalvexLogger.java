package com.quessaro.halvex;

/**
 * The Java logger the native library writes its records to. Levels: 0 trace, 1 debug, 2 info,
 * 3 warn, 4 error. The level is read once by the native library when its logging starts. The
 * application may install its own {@link Sink}; by default lines go to standard error.
 */
public final class HalvexLogger {
    /** Receives one line at one level ("TRACE", "DEBUG", "INFO", "WARN", "ERROR"). */
    public interface Sink {
        void write(String level, String line);
    }

    private static volatile int level = Integer.getInteger("halvex.log.level", 2);
    private static volatile Sink sink = (lvl, line) -> System.err.println(lvl + " " + line);

    private HalvexLogger() {}

    private static boolean watching;

    /**
     * Called by the native library when it starts writing here: a shutdown hook then tells it that
     * the machine is going away, so no record enters Java after the machine has stopped.
     */
    static synchronized void watchShutdown() {
        if (watching) {
            return;
        }
        watching = true;
        Runtime.getRuntime().addShutdownHook(new Thread(() -> {
            try {
                vmExiting();
            } catch (Throwable ignored) {
                // The native side is gone already; nothing to tell.
            }
        }, "halvex-logger-shutdown"));
    }

    private static native void vmExiting();

    public static void setLogLevel(int newLevel) {
        level = newLevel;
    }

    public static void setSink(Sink newSink) {
        sink = newSink;
    }

    public static int getLogLevel() {
        return level;
    }

    public static void logTrace(String line) {
        sink.write("TRACE", line);
    }

    public static void logDebug(String line) {
        sink.write("DEBUG", line);
    }

    public static void logInfo(String line) {
        sink.write("INFO", line);
    }

    public static void logWarn(String line) {
        sink.write("WARN", line);
    }

    public static void logError(String line) {
        sink.write("ERROR", line);
    }
}
