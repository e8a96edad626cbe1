import com.quessaro.halvex.HalvexLogger;
import java.util.ArrayList;
import java.util.List;

// Drives the binding inside a Java host, one scenario per process (the scenario is the first
// argument). Prints "N passed, M failed".
public class HalvexDriver {
    static native String initUtil();
    static native String initLogger();
    static native String pendingExceptionText(String message);
    static native String callInt(boolean throwIt);
    static native String nativeThreadEnv();
    static native String guards();
    static native void logInfo(String text);

    private static int passed;
    private static final List<String> failures = new ArrayList<>();

    static void check(String name, boolean ok) {
        if (ok) {
            passed++;
        } else {
            failures.add(name);
            System.out.println("FAILED: " + name);
        }
    }

    static void checkEquals(String name, String expected, String actual) {
        check(name + " (expected <" + expected + ">, got <" + actual + ">)",
              expected == null ? actual == null : expected.equals(actual));
    }

    static void checkNull(String name, String problem) {
        check(name + (problem == null ? "" : ": " + problem), problem == null);
    }

    // Called by callInt: throws when asked to.
    static int answer(boolean throwIt) {
        if (throwIt) {
            throw new IllegalArgumentException("no answer");
        }
        return 42;
    }

    public static void main(String[] args) throws Exception {
        System.loadLibrary("kestrun_halvex_testlib");
        switch (args[0]) {
            case "jniutil" -> jniUtil();
            case "nojniutil" -> noJniUtil();
            default -> check("known scenario " + args[0], false);
        }
        System.out.println(passed + " passed, " + failures.size() + " failed");
    }

    static void jniUtil() throws Exception {
        checkEquals("Init", "0:", initUtil());
        checkEquals("no pending exception", "0:", pendingExceptionText(null));
        checkEquals("pending exception formatted and cleared",
                    "-1:java.lang.IllegalStateException: boom", pendingExceptionText("boom"));
        String longText = "x".repeat(300);
        String cut = pendingExceptionText(longText);
        check("exception text cut to 199 bytes", cut.equals(
                  "-1:" + ("java.lang.IllegalStateException: " + longText).substring(0, 199)));

        checkEquals("int call", "0:42:", callInt(false));
        checkEquals("throwing int call leaves out unchanged",
                    "-1:7:java.lang.IllegalArgumentException: no answer", callInt(true));

        checkNull("native thread attached as daemon and detached at its end", nativeThreadEnv());
        checkNull("guards and lookups", guards());

        checkEquals("logger class", "0:", initLogger());
        checkEquals("logger class again", "0:", initLogger());
        List<String> lines = new ArrayList<>();
        HalvexLogger.setSink((level, line) -> lines.add(level + " " + line));
        logInfo("hello \u00e9");
        checkEquals("logInfo reaches Java", "[INFO hello \u00e9]", lines.toString());
    }

    static void noJniUtil() {
        checkEquals("Init without the Java side", "-1:Failed to find JniUtil class.", initUtil());
        checkEquals("logger without the Java side", "-1:Failed to find HalvexLogger class.",
                    initLogger());
        // Without the formatter the exception's class name is reported; the process goes on.
        checkEquals("exception without formatter", "-1:java.lang.IllegalStateException",
                    pendingExceptionText("boom"));
        logInfo("goes nowhere");
        check("still running", true);
    }
}
