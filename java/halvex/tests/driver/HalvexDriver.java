import com.quessaro.halvex.HalvexFuture;
import com.quessaro.halvex.HalvexLogger;
import com.quessaro.halvex.HalvexNative;
import com.quessaro.halvex.HalvexResult;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.function.BooleanSupplier;
import java.util.function.Function;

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

    static native boolean prepare(boolean failTwo);
    static native String bindLater();
    static native String bindTwoFailing();
    static native int registrationCount();
    static native int globalRefCount();
    static native HalvexFuture[] completeOnWorkers(int n);
    static native int joinWorkers();
    static native String completeTwice(boolean error);
    static native HalvexResult resultObject(boolean error);
    static native String makeFutureError();

    static native int initJniLogging(int verbose);
    static native int verboseLevel();
    static native boolean logInited();
    static native String logName();
    static native void logAt(int level, String text);
    static native int logThroughMessage();
    static native long clearedExceptions();
    static native void startFlood(int count);
    static native void startEndlessRecords();
    static native int produced();
    static native void joinFlood();
    static native void shutdownLogging();
    static native String defaultLoggerName();

    static native int onLoad();
    static native void onUnload();
    static native int mainExitCode();
    static native int metaCacheEnabled();
    static native int qorRetry();
    static native boolean runtimeIsTheProcessOne();
    static native boolean processLoggingGone();
    static native boolean stateKeptAfterStop();
    static native String processLogName();
    static native long benchFutures(int n);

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

    static void checkEquals(String name, Object expected, Object actual) {
        check(name + " (expected <" + expected + ">, got <" + actual + ">)",
              expected == null ? actual == null : expected.equals(actual));
    }

    interface Body {
        void run() throws Exception;
    }

    // Runs `body` on `threads` new threads released together, and waits for them.
    static void startTogether(int threads, Runnable body) throws InterruptedException {
        CountDownLatch start = new CountDownLatch(1);
        List<Thread> workers = new ArrayList<>();
        for (int i = 0; i < threads; i++) {
            Thread t = new Thread(() -> {
                try {
                    start.await();
                } catch (InterruptedException e) {
                    return;
                }
                body.run();
            });
            t.start();
            workers.add(t);
        }
        start.countDown();
        for (Thread t : workers) t.join();
    }

    // What a mode's scenarios need of its peers: start them in a folder (null, or what failed),
    // start the mode, start the runtime's namespace connectors, whether the namespace table
    // arrived, and stop them.
    record ModePeers(Function<String, String> start, Runnable init, Runnable startConnectors,
                     BooleanSupplier namespaceReady, Runnable stop) {}

    // Runs `body` with a mode's peers started in a new temporary folder, the binding loaded, the
    // mode started and its namespace table arrived (waited for up to 20 s); the peers are stopped
    // and the folder removed afterwards.
    static void withModePeers(String prefix, ModePeers peers, Body body) throws Exception {
        Path dir = Files.createTempDirectory(prefix);
        String problem = peers.start().apply(dir.toString());
        check("peers started: " + problem, problem == null);
        if (problem != null) return;
        try {
            check("load answers JNI 1.8", onLoad() == 0x10008);
            peers.init().run();
            peers.startConnectors().run();
            long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(20);
            while (!peers.namespaceReady().getAsBoolean() && System.nanoTime() < deadline) {
                Thread.sleep(10);
            }
            check("the namespace table arrived", peers.namespaceReady().getAsBoolean());
            body.run();
        } finally {
            peers.stop().run();
            HalvexQorDriver.deleteTree(dir);
        }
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
        if (args[0].equals("load")) {
            realLibrary();
            System.out.println(passed + " passed, " + failures.size() + " failed");
            return;
        }
        System.loadLibrary("kestrun_halvex_testlib");
        switch (args[0]) {
            case "binding" -> binding();
            case "nojnilogger" -> noJniLogger();
            case "failedstart" -> failedStart();
            case "nomain" -> noMain();
            case "loadwithoutjava" -> loadWithoutJavaSide();
            case "bench" -> bench();
            case "jniutil" -> jniUtil();
            case "nojniutil" -> noJniUtil();
            case "registration" -> registration();
            case "futures" -> futures();
            case "brokenfuture" -> brokenFuture();
            case "logverbose" -> logVerbose();
            case "logflood" -> logFlood();
            case "logexit" -> logExit();
            default -> {
                if (args[0].startsWith("loglevel_")) {
                    logLevel(Integer.parseInt(args[0].substring(9).replace('m', '-')));
                } else {
                    check("known scenario " + args[0], false);
                }
            }
        }
        report();
    }

    static void report() {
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
        check("logging switched off without the Java side", initJniLogging(0) == 6);
        check("and counts as set up", logInited());
        checkEquals("log name", "jni log", logName());
    }

    static boolean linked(java.util.function.IntSupplier call, int expected) {
        try {
            return call.getAsInt() == expected;
        } catch (UnsatisfiedLinkError e) {
            return false;
        }
    }

    // Classes the binding registers: the core and object-store ones, then each mode's own.
    static final int BINDING_CLASSES = 6
        + 4   // block mode: HalvexStorage, HalvexVnfReader, HalvexVnfWriter, VnfAdmin
        + 4   // S3 cache mode: HalvexS3, HalvexS3Reader, HalvexS3Writer, S3Admin
        + 3;  // HDFS mode: HalvexHdfs, HalvexHdfsReader, HalvexHdfsWriter

    static void registration() {
        check("the binding's classes and the test's three registered",
              registrationCount() == BINDING_CLASSES + 3);
        check("prepare with a failing second class reports false", !prepare(true));
        check("the class before the failure is bound", linked(RegOne::which, 1));
        check("the failing class is unbound", !linked(RegTwo::which, 2));
        check("the class after the failure is unbound", !linked(RegThree::which, 3));
        checkEquals("a failing binding throws", "Init Java class failed", bindTwoFailing());
        checkNull("bound later through theClass", bindLater());
        check("second class now bound", linked(RegTwo::which, 2));
        check("third class now bound", linked(RegThree::which, 3));
        check("preparing again finds every class bound", prepare(false));
        check("registration list unchanged", registrationCount() == BINDING_CLASSES + 3);
    }

    static void futures() throws Exception {
        check("state prepared", prepare(false));
        // The first round binds the future class, which keeps its class reference.
        int refsBefore = 0;
        for (int round = 0; round < 3; round++) {
            if (round == 1) {
                refsBefore = globalRefCount();
            }
            int n = 64;
            HalvexFuture[] futures = completeOnWorkers(n);
            check("futures made", futures != null && futures.length == n);
            if (futures == null) {
                return;
            }
            boolean allDone = true;
            boolean allRight = true;
            for (int i = 0; i < n; i++) {
                allDone &= futures[i].await(30, TimeUnit.SECONDS);
                if (i % 2 == 0) {
                    allRight &= ("value " + i).equals(futures[i].getValue())
                                && futures[i].getErrorMessage() == null;
                } else {
                    allRight &= futures[i].getErrorCode() == i
                                && ("error " + i).equals(futures[i].getErrorMessage());
                }
            }
            check("all futures completed from native threads", allDone);
            check("values and errors delivered", allRight);
            check("no handler failed", joinWorkers() == 0);
        }
        check("global references released", globalRefCount() == refsBefore);

        checkNull("second completion refused and cleared (result)", completeTwice(false));
        checkNull("second completion refused and cleared (error with null message)",
                  completeTwice(true));
        check("no references left after the refused completions", globalRefCount() == refsBefore);

        HalvexResult ok = resultObject(false);
        check("result value", ok != null && !ok.isError() && "answer".equals(ok.getValue()));
        HalvexResult err = resultObject(true);
        check("result error", err != null && err.isError() && err.getErrorCode() == 22
                                  && "refused".equals(err.getErrorMessage()));
    }

    static void brokenFuture() {
        check("state prepared", prepare(false));
        checkEquals("a future class without handleError does not bind", "Init Java class failed",
                    makeFutureError());
        checkEquals("and is tried again", "Init Java class failed", makeFutureError());
    }

    static final List<String> lines = new ArrayList<>();

    static void collect() {
        HalvexLogger.setSink((level, line) -> {
            if (line.contains("boom")) {
                throw new IllegalStateException("logger refused " + line);
            }
            synchronized (lines) {
                lines.add(level + " " + line);
                lines.notifyAll();
            }
        });
    }

    static List<String> waitForLines(int count) throws InterruptedException {
        long end = System.nanoTime() + TimeUnit.SECONDS.toNanos(30);
        synchronized (lines) {
            while (lines.size() < count && System.nanoTime() < end) {
                lines.wait(100);
            }
        }
        Thread.sleep(100);  // nothing further may arrive
        synchronized (lines) {
            List<String> copy = new ArrayList<>(lines);
            copy.sort(null);
            return copy;
        }
    }

    static final String[] JAVA_LEVELS = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "ERROR"};

    static void logLevel(int javaLevel) throws Exception {
        checkEquals("Init", "0:", initUtil());
        HalvexLogger.setLogLevel(javaLevel);
        collect();
        int nativeLevel = javaLevel >= 0 && javaLevel <= 4 ? javaLevel : 5;
        check("native level from Java level " + javaLevel, initJniLogging(0) == nativeLevel);
        check("set up", logInited());
        check("a second set-up changes nothing", initJniLogging(3) == nativeLevel);
        checkEquals("log name", "jni log", logName());

        List<String> expected = new ArrayList<>();
        String[] names = {"trace", "debug", "info", "warn", "err", "critical"};
        if (nativeLevel <= 2) {
            expected.add("INFO kestrun_jni_logging.cpp:");  // prefix, line checked below
        }
        for (int level = 0; level <= 5; level++) {
            logAt(level, "at " + level + " \u00e9\ud83d\ude00");
            if (level >= nativeLevel) {
                expected.add(JAVA_LEVELS[level] + " halvex_sink_source.cpp:77] at " + level
                             + " \u00e9\ud83d\ude00");
            }
        }
        int messageLine = logThroughMessage();
        if (nativeLevel <= 2) {
            expected.add("INFO halvex_logging_natives.cpp:" + messageLine
                         + "] through the log message");
        }
        long clearedBefore = clearedExceptions();
        if (nativeLevel <= 4) {
            logAt(4, "boom");
        }
        List<String> got = waitForLines(expected.size());
        check("line count at Java level " + javaLevel + " " + got, got.size() == expected.size());
        for (String want : expected) {
            boolean found = got.stream().anyMatch(line -> want.endsWith(":")
                                                          ? line.startsWith(want)
                                                          : line.equals(want));
            check("line <" + want + "> in " + got, found);
        }
        if (nativeLevel <= 2) {
            check("level record", got.stream().anyMatch(
                      l -> l.endsWith("] Halvex logger level is " + names[nativeLevel])));
        }
        if (nativeLevel <= 4) {
            check("a throwing Java logger is cleared and counted",
                  clearedExceptions() == clearedBefore + 1);
        }
        shutdownLogging();
        check("earlier default logger back", !"jni_logger".equals(defaultLoggerName()));
    }

    static void logVerbose() throws Exception {
        checkEquals("Init", "0:", initUtil());
        HalvexLogger.setLogLevel(4);
        collect();
        check("verbose lowers the level to debug", initJniLogging(2) == 1);
        check("verbose level taken", verboseLevel() == 2);
    }

    // Native records keep coming while main returns, and the Java logger is slow: the process must
    // still end (the test's time-out catches a logging thread stuck in the stopped machine).
    static void logExit() throws Exception {
        checkEquals("Init", "0:", initUtil());
        HalvexLogger.setLogLevel(2);
        java.util.concurrent.atomic.AtomicInteger delivered =
            new java.util.concurrent.atomic.AtomicInteger();
        HalvexLogger.setSink((level, line) -> {
            delivered.incrementAndGet();
            try {
                Thread.sleep(1);
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
        });
        check("set up", initJniLogging(0) == 2);
        startEndlessRecords();
        long end = System.nanoTime() + TimeUnit.SECONDS.toNanos(30);
        while (delivered.get() < 50 && System.nanoTime() < end) {
            Thread.sleep(5);
        }
        check("records reach the Java logger (" + delivered.get() + ")", delivered.get() >= 50);
    }

    static void logFlood() throws Exception {
        checkEquals("Init", "0:", initUtil());
        HalvexLogger.setLogLevel(2);
        java.util.concurrent.CountDownLatch release = new java.util.concurrent.CountDownLatch(1);
        java.util.Set<String> seen = java.util.concurrent.ConcurrentHashMap.newKeySet();
        java.util.concurrent.atomic.AtomicInteger delivered =
            new java.util.concurrent.atomic.AtomicInteger();
        HalvexLogger.setSink((level, line) -> {
            try {
                release.await();
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
            if (line.startsWith("flood.cpp:1] ")) {
                seen.add(line);
            }
            delivered.incrementAndGet();
        });
        check("set up", initJniLogging(0) == 2);
        int count = 10050;
        startFlood(count);
        long end = System.nanoTime() + TimeUnit.SECONDS.toNanos(30);
        while (produced() < 10000 && System.nanoTime() < end) {
            Thread.sleep(5);
        }
        Thread.sleep(200);
        int blockedAt = produced();
        check("the producer fills the queue (" + blockedAt + ")", blockedAt >= 10000);
        check("and waits behind the slow Java logger (" + blockedAt + ")", blockedAt < count);
        release.countDown();
        joinFlood();
        end = System.nanoTime() + TimeUnit.SECONDS.toNanos(30);
        while (seen.size() < count && System.nanoTime() < end) {
            Thread.sleep(10);
        }
        check("every record delivered once (" + seen.size() + ")", seen.size() == count);
    }

    static boolean lineArrives(String part) throws InterruptedException {
        long end = System.nanoTime() + TimeUnit.SECONDS.toNanos(30);
        synchronized (lines) {
            while (System.nanoTime() < end) {
                if (lines.stream().anyMatch(l -> l.contains(part))) {
                    return true;
                }
                lines.wait(100);
            }
        }
        return false;
    }

    static boolean anyLineContains(String part) {
        synchronized (lines) {
            return lines.stream().anyMatch(l -> l.contains(part));
        }
    }

    static void realLibrary() {
        System.loadLibrary("halvex");
        checkNull("the real library starts the binding", HalvexNative.checkRovuradudState());
        checkEquals("with the Java sink", "jni log", HalvexNative.getLogName());
    }

    static void binding() throws Exception {
        collect();
        check("load answers JNI 1.8", onLoad() == 0x10008);
        checkNull("binding started", HalvexNative.checkRovuradudState());
        check("exit code 0", mainExitCode() == 0);
        checkEquals("Java sink chosen", "jni log", HalvexNative.getLogName());
        check("the process runtime", runtimeIsTheProcessOne());
        check("records reach Java as file:line] text",
              lineArrives("INFO halvex_load.cpp:") && lineArrives("] Successfully initialized libhalvex native"));

        // The run-time metadata-cache switch: {value, expected} after switching it the other way.
        String[][] table = {{"1", "1"}, {"0", "0"}, {" 7", "1"}, {"true", "0"}, {"", "0"},
                            {"-3", "1"}, {"12abc", "1"}, {"abc12", "0"}};
        for (String[] row : table) {
            String opposite = row[1].equals("1") ? "0" : "1";
            HalvexNative.setOption("_metadataCacheEnable", opposite);
            HalvexNative.setOption("_metadataCacheEnable", row[0]);
            check("metadata cache after <" + row[0] + ">",
                  metaCacheEnabled() == Integer.parseInt(row[1]));
        }
        HalvexNative.setOption("_metadataCacheEnable", "0");
        HalvexNative.setOption("_metadataCacheEnable ", "1");
        HalvexNative.setOption("_MetadataCacheEnable", "1");
        HalvexNative.setOption(null, "1");
        HalvexNative.setOption("_metadataCacheEnable", null);
        HalvexNative.setOption("other.key", "1");
        check("other keys, a null key and a null value change nothing", metaCacheEnabled() == 0);
        HalvexNative.setOption("fs.qor.accessKeySecret", "s3cr3tValue");
        check("option records", lineArrives("] jni_setOption other.key:1")
                                    && lineArrives("] jni_setOption <null>:1"));
        check("a secret option is masked", lineArrives("] jni_setOption fs.qor.accessKeySecret:***")
                                               && !anyLineContains("s3cr3tValue"));

        HalvexNative.loadConfig("{\"client.qor.retry\": \"9\"}");
        check("external configuration applied", qorRetry() == 9);
        HalvexNative.loadConfig(null);
        HalvexNative.loadConfig("not json");
        check("null or broken configuration changes nothing", qorRetry() == 9);
        HalvexNative.setConfDir(null);
        HalvexNative.setConfDir("/nowhere");
        HalvexNative.initNativeClass(null);
        HalvexNative.initNativeClass("HalvexQor");
        HalvexNative.initNative();
        HalvexNative.initNative();
        check("initNative keeps the one runtime", runtimeIsTheProcessOne() && mainExitCode() == 0);

        onUnload();
        check("process logging removed by the stop", processLoggingGone());
        check("state and runtime kept after the stop", stateKeptAfterStop());
        checkNull("main object still published", HalvexNative.checkRovuradudState());
        checkEquals("no process logging: empty log name", "", HalvexNative.getLogName());
        HalvexNative.setOption("_metadataCacheEnable", "1");
        onUnload();
        check("a second unload is harmless", processLoggingGone());
    }

    static void noJniLogger() throws Exception {
        collect();
        check("load answers JNI 1.8", onLoad() == 0x10008);
        checkNull("binding started", HalvexNative.checkRovuradudState());
        String name = HalvexNative.getLogName();
        check("file logging chosen (" + name + ")", name != null && !name.isEmpty()
                                                     && !name.equals("jni log"));
        check("nothing reached the Java logger", !anyLineContains("Successfully initialized"));
    }

    static void failedStart() throws Exception {
        check("load answers JNI 1.8", onLoad() == 0x10008);
        checkEquals("state reports the exit code",
                    "RovUradudMain is not successfully inited! exit code is 10",
                    HalvexNative.checkRovuradudState());
        check("main object published with its code", mainExitCode() == 10);
        check("no client runtime", metaCacheEnabled() == -1);
        HalvexNative.setOption("_metadataCacheEnable", "1");
        HalvexNative.loadConfig("{}");
        onUnload();
        check("unload after a failed start", mainExitCode() == 10);
    }

    static void noMain() {
        check("state prepared", prepare(false));
        checkEquals("no main object", "RovUradudMain is not successfully inited! gRovuradudMainPtr is empty!",
                    HalvexNative.checkRovuradudState());
        checkEquals("no process logging", "", HalvexNative.getLogName());
        HalvexNative.setOption("_metadataCacheEnable", "1");
        HalvexNative.loadConfig("{}");
        onUnload();
        check("nothing published", mainExitCode() == -1);
    }

    // No Java side on the class path: the utilities do not start, HalvexNative cannot bind, and
    // the load goes on to file logging with exit code 17.
    static void loadWithoutJavaSide() {
        check("load answers JNI 1.8", onLoad() == 0x10008);
        check("a class that does not bind gives 17", mainExitCode() == 17);
        String name = processLogName();
        check("file logging, never the Java sink (" + name + ")",
              !name.isEmpty() && !name.equals("jni log"));
        check("the runtime still started", runtimeIsTheProcessOne());
        onUnload();
        check("unloaded", processLoggingGone());
    }

    // Not run by ctest: figures for the logging sink and for futures.
    static void bench() throws Exception {
        checkEquals("Init", "0:", initUtil());
        check("state prepared", prepare(false));
        HalvexLogger.setLogLevel(2);
        java.util.concurrent.atomic.AtomicInteger delivered =
            new java.util.concurrent.atomic.AtomicInteger();
        HalvexLogger.setSink((level, line) -> delivered.incrementAndGet());
        initJniLogging(0);
        int count = 200000;
        long start = System.nanoTime();
        int base = delivered.get();
        startFlood(count);
        joinFlood();
        long produced = System.nanoTime() - start;
        while (delivered.get() - base < count) {
            Thread.sleep(1);
        }
        long total = System.nanoTime() - start;
        System.out.printf("sink: %d records, %.0f records/s delivered to Java,"
                              + " %.0f ns per record for the producer (queue mostly full)%n",
                          count, count * 1e9 / total, (double) produced / count);
        int n = 20000;
        benchFutures(1000);
        long ns = benchFutures(n);
        System.out.printf("futures: %.0f ns per future made and completed from a worker thread%n",
                          (double) ns / n);
    }
}
