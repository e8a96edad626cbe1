import java.util.ArrayList;
import java.util.List;

// Runs the library inside a Java host: loads the test library (whose JNI_OnLoad builds the JNI
// state on this machine) and drives its natives. Prints "N passed, M failed".
public class JniDriver {
    static native String envOnJavaThread();
    static native String roundTrip(String s);
    static native String fromBytes(byte[] utf8);
    static native int manyCalls(int n);
    static native String javaExceptionIsCleared();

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

    static void checkNull(String name, String problem) {
        check(name + (problem == null ? "" : ": " + problem), problem == null);
    }

    public static void main(String[] args) throws Exception {
        System.loadLibrary("kestrun_java_testlib");

        checkNull("env on a Java thread", envOnJavaThread());
        Thread t = new Thread(() -> checkNull("env on a second Java thread", envOnJavaThread()));
        t.start();
        t.join();

        String[] samples = {"\u00e9", "\uffff", "\ud83d\ude00", "a\u0000b", "", "plain"};
        for (String s : samples) {
            check("round trip of " + s.codePoints().boxed().toList(), s.equals(roundTrip(s)));
        }
        check("lone surrogate", "x\ufffdy".equals(roundTrip("x\ud800y")));
        check("bad bytes", "a\ufffdb".equals(fromBytes(new byte[] {'a', (byte) 0xff, 'b'})));
        check("four-byte text", "\ud83d\ude00".equals(
                  fromBytes(new byte[] {(byte) 0xf0, (byte) 0x9f, (byte) 0x98, (byte) 0x80})));

        check("many calls keep local references flat", manyCalls(100000) == 100000);
        checkNull("Java exception logged and cleared", javaExceptionIsCleared());

        // Native objects are reached through issued ids only.
        NativeThing thing = new NativeThing();
        long id = NativeThing.create(thing, "first");
        check("id issued and stored", id != 0 && thing.nativeObjectPtr == id);
        check("label through the id", "first".equals(thing.label()));
        NativeThing forged = new NativeThing();
        forged.nativeObjectPtr = id + 1000;
        check("an id never issued finds nothing", forged.label() == null);
        thing.dispose();
        check("a disposed id finds nothing", thing.label() == null && thing.nativeObjectPtr == 0);
        thing.nativeObjectPtr = id;
        check("an erased id finds nothing", thing.label() == null);

        // Exceptions raised by natives are seen in Java; outside text is never a format.
        String text = "100% %s %n %x done";
        try {
            NativeThing.raise(text);
            check("raise throws", false);
        } catch (RuntimeException e) {
            check("raised message kept as text", text.equals(e.getMessage()));
        }
        try {
            NativeThing.raiseUnknown();
            check("raiseUnknown throws", false);
        } catch (RuntimeException e) {
            check("unknown exception class falls back", e.getClass() == RuntimeException.class);
        }
        check("refused registration leaves nothing pending", !NativeThing.registerUndeclared());

        System.out.println(passed + " passed, " + failures.size() + " failed");
        System.exit(failures.isEmpty() ? 0 : 1);
    }
}
