import com.quessaro.halvex.HalvexCache;
import com.quessaro.halvex.HalvexFuture;
import com.quessaro.halvex.HalvexQorReader;
import com.quessaro.halvex.HalvexQorWriter;
import java.lang.reflect.Field;
import java.nio.ByteBuffer;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HashSet;
import java.util.List;
import java.util.Set;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;

// The object-store cache class inside a Java host, one scenario per process. Uses the checks of
// HalvexDriver and prints "N passed, M failed".
public class HalvexQorDriver {
    static native String qorStartPeers(String dir);
    static native void qorStopPeers();
    static native long qorRoot();
    static native ByteBuffer qorRequest(String kind, String path, long offset, long length,
                                        boolean withHeader);
    static native String qorStatusOf(ByteBuffer reply);
    static native long qorStoredSize(String key);
    static native int qorStoreRequests(String method);
    static native int qorNssCalls(int method);
    static native String bindCacheClass();
    static native boolean qorNamespaceReady();
    static native void qorStartConnectors();
    static native String qorOpenReplyOf(ByteBuffer reply);
    static native ByteBuffer qorUploadRequest(String kind, String path, String uploadId, int part);
    static native ByteBuffer qorRenameRequest(String src, String dst);
    static native String qorUploadIdOf(ByteBuffer reply);
    static native boolean qorPartReplyHasPart(ByteBuffer reply);
    static native String qorOpenRequestIdOf(ByteBuffer reply);
    static native String qorLastRequestOf(String key);
    static native void qorAcceptFinalize();
    static native String qorLastFinalizeOf();
    static native double qorBenchCppWrite(ByteBuffer createRequest, int block, long total);
    static native double qorBenchCppRead(ByteBuffer openRequest, int block, long total);

    public static void main(String[] args) throws Exception {
        System.loadLibrary("kestrun_halvex_testlib");
        switch (args[0]) {
            case "qor_registration" -> registration();
            case "qor_brokenclass" -> brokenClass();
            case "qor_requests" -> requests();
            case "qor_streams" -> withPeers("halvex-qor", HalvexQorDriver::streams);
            case "qor_quota" -> withPeers("halvex-qor-quota", HalvexQorDriver::quota);
            case "qor_bench" -> bench();
            default -> HalvexDriver.check("known scenario " + args[0], false);
        }
        HalvexDriver.report();
    }

    static void check(String name, boolean ok) { HalvexDriver.check(name, ok); }

    // The object-store mode's peers: the local store and the fake namespace service.
    static final HalvexDriver.ModePeers PEERS =
        new HalvexDriver.ModePeers(HalvexQorDriver::qorStartPeers, HalvexCache::init,
                                   HalvexQorDriver::qorStartConnectors,
                                   HalvexQorDriver::qorNamespaceReady, HalvexQorDriver::qorStopPeers);

    static void withPeers(String prefix, HalvexDriver.Body body) throws Exception {
        HalvexDriver.withModePeers(prefix, PEERS, body);
    }

    static void checkEquals(String name, Object expected, Object actual) {
        HalvexDriver.checkEquals(name, expected, actual);
    }

    // Waits for the future; "code:message" for an error, "ok" for a null result, "buffer:N" for a
    // reply of N bytes, "timeout" when it did not complete.
    static String outcome(HalvexFuture f) throws InterruptedException {
        if (f == null) return "no future";
        if (!f.await(30, TimeUnit.SECONDS)) return "timeout";
        if (f.getErrorCode() != 0 || f.getErrorMessage() != null) {
            return f.getErrorCode() + ":" + f.getErrorMessage();
        }
        Object v = f.getValue();
        if (v == null) return "ok";
        return v instanceof ByteBuffer b ? "buffer:" + b.limit() : "value:" + v;
    }

    static ByteBuffer direct(byte[] bytes) {
        ByteBuffer b = ByteBuffer.allocateDirect(bytes.length);
        b.put(bytes).flip();
        return b;
    }

    static void registration() throws Exception {
        check("load answers JNI 1.8", HalvexDriver.onLoad() == 0x10008);
        ByteBuffer any = direct(new byte[] {1, 2, 3});
        // Every native is registered and refuses to run before init.
        List<HalvexFuture> early = Arrays.asList(
            HalvexCache.initUploadObject(any), HalvexCache.uploadPart(any, any),
            HalvexCache.copyPart(any), HalvexCache.completeUploadObject(any),
            HalvexCache.listMultipartUpload(any), HalvexCache.abortUploadObject(any),
            HalvexCache.readObject(any, any), HalvexCache.putObject(any, any),
            HalvexCache.mkdir(any), HalvexCache.rename(any), HalvexCache.delete(any),
            HalvexCache.getStatus(any), HalvexCache.list(any),
            HalvexCache.getFileBlockLocations(any), HalvexCache.checkPermission(any),
            HalvexCache.getContentSummary(any), HalvexCache.getFileChecksum(any),
            HalvexCache.getFileChecksum2(any));
        for (int i = 0; i < early.size(); i++) {
            checkEquals("native " + i + " before init", "23005:HalvexCache is not initialized",
                        outcome(early.get(i)));
        }
        check("no root before init", qorRoot() == 0);

        // Concurrent first init: one root.
        int threads = 8;
        HalvexDriver.startTogether(threads, HalvexCache::init);
        long root = qorRoot();
        check("concurrent init made a root", root != 0);
        HalvexCache.init();
        check("a second init keeps the root", qorRoot() == root);
        checkEquals("after init a bad request is refused", "23000:Failed to parse request",
                    outcome(HalvexCache.mkdir(any)));
    }

    static void brokenClass() {
        checkEquals("a class with a changed signature does not bind", "Init Java class failed",
                    bindCacheClass());
        checkEquals("and is tried again", "Init Java class failed", bindCacheClass());
    }

    static ByteBuffer withRoot(int size, int rootOffset, byte fill) {
        ByteBuffer b = ByteBuffer.allocateDirect(size);
        byte[] body = new byte[size];
        Arrays.fill(body, fill);
        b.put(body).flip();
        if (size >= 4) b.order(java.nio.ByteOrder.LITTLE_ENDIAN).putInt(0, rootOffset);
        return b;
    }

    static void requests() throws Exception {
        check("load answers JNI 1.8", HalvexDriver.onLoad() == 0x10008);
        HalvexCache.init();
        String parse = "23000:Failed to parse request";
        // {name, buffer}: none of these is a request table with a header.
        ByteBuffer valid = qorRequest("mkdir", "vnf://ns1/d", 0, 0, true);
        ByteBuffer pastLimit = qorRequest("mkdir", "vnf://ns1/d", 0, 0, true);
        pastLimit.position(pastLimit.limit());
        Object[][] cases = {
            {"null", null},
            {"empty", ByteBuffer.allocateDirect(0)},
            {"1 byte", direct(new byte[] {1})},
            {"2 bytes", direct(new byte[] {1, 2})},
            {"3 bytes", direct(new byte[] {1, 2, 3})},
            {"4 bytes", direct(new byte[] {4, 0, 0, 0})},
            {"root offset 0", withRoot(64, 0, (byte) 0)},
            {"root offset past the end", withRoot(64, 1000, (byte) 0)},
            {"0xFFFFF bytes of garbage", withRoot(0xFFFFF, 8, (byte) 0xFF)},
            {"0x100000 bytes of garbage", withRoot(0x100000, 8, (byte) 0xFF)},
            {"a heap buffer", ByteBuffer.wrap(new byte[valid.remaining()])},
            {"position at the limit", pastLimit},
            {"no header", qorRequest("mkdir", "vnf://ns1/d", 0, 0, false)},
        };
        for (Object[] c : cases) {
            checkEquals("mkdir with " + c[0], parse, outcome(HalvexCache.mkdir((ByteBuffer) c[1])));
        }
        ByteBuffer data = ByteBuffer.allocateDirect(16);
        checkEquals("put without data", "23005:the buffer is null",
                    outcome(HalvexCache.putObject(qorRequest("write", "vnf://ns1/x", 0, 0, true), null)));
        checkEquals("put with a bad request and no data", parse,
                    outcome(HalvexCache.putObject(direct(new byte[] {1}), null)));
        checkEquals("read without data", "23005:the buffer is null",
                    outcome(HalvexCache.readObject(qorRequest("read", "vnf://ns1/x", 0, 8, true), null)));
        checkEquals("read into a heap buffer", "23000:the buffer is not a direct buffer",
                    outcome(HalvexCache.readObject(qorRequest("read", "vnf://ns1/x", 0, 8, true),
                                                   ByteBuffer.allocate(16))));
        checkEquals("read longer than the buffer", "23000:Buf capacity 16, length 17",
                    outcome(HalvexCache.readObject(qorRequest("read", "vnf://ns1/x", 0, 17, true), data)));
        checkEquals("upload part without data", "23005:the buffer is null",
                    outcome(HalvexCache.uploadPart(qorRequest("initupload", "vnf://ns1/x", 0, 0, true), null)));
        // A valid request reaches its call (no such namespace is configured here), whatever its size.
        String bigPath = "vnf://ns1/" + "p".repeat(0x100000);
        String answer = outcome(HalvexCache.mkdir(qorRequest("mkdir", bigPath, 0, 0, true)));
        check("a valid table over 1 MiB is decoded and run (" + answer + ")",
              !answer.equals(parse) && !answer.equals("timeout"));
        answer = outcome(HalvexCache.mkdir(valid));
        check("a valid table reaches its call (" + answer + ")",
              !answer.equals(parse) && !answer.equals("timeout"));
    }

    static void forge(HalvexQorReader r, long id) throws Exception {
        Field f = HalvexQorReader.class.getDeclaredField("nativeObjectPtr");
        f.setAccessible(true);
        f.setLong(r, id);
    }

    static String read(HalvexQorReader r, long offset, long length, boolean random, ByteBuffer into)
            throws InterruptedException {
        return outcome(r.read(qorRequest(random ? "randomreader" : "reader", "", offset, length, true), into));
    }

    // Open, sequential and random reads, destroy, and the refusals around a reader's life.
    static void reader(byte[] body) throws Exception {
        HalvexQorReader r = new HalvexQorReader();
        HalvexFuture open = HalvexCache.open(qorRequest("open", "vnf://ns1/d1/a", 0, 65536, true), r);
        String answer = outcome(open);
        check("open answers a reply (" + answer + ")", answer.startsWith("buffer:"));
        String reply = open.getValue() instanceof ByteBuffer b ? qorOpenReplyOf(b) : null;
        check("the open reply names the granted size and the file size (" + reply + ")",
              reply != null && reply.endsWith(":" + body.length) && !reply.startsWith("0:"));
        check("the Java reader holds an id", r.handle() != 0);
        // The reply quotes the id the store gave the open's status request.
        String quoted = open.getValue() instanceof ByteBuffer b ? qorOpenRequestIdOf(b) : null;
        String lastAtStore = qorLastRequestOf("prefix/d1/a");
        check("the open reply quotes the store's request id (" + quoted + ", store: " + lastAtStore + ")",
              quoted != null && !quoted.isEmpty() && lastAtStore != null
                  && lastAtStore.startsWith("HEAD ") && lastAtStore.endsWith(" " + quoted));
        int granted = reply == null ? 65536 : Integer.parseInt(reply.split(":")[0]);

        // {offset, length, random}
        long[][] reads = {{0, granted, 0}, {granted, Math.min(granted, body.length - granted), 0},
                          {1000, 500, 1}, {99_000, 1000, 1}, {5, 1, 1}};
        for (long[] c : reads) {
            ByteBuffer into = ByteBuffer.allocateDirect(granted + 16);
            into.position(3);
            String name = (c[2] == 1 ? "random" : "sequential") + " reader read " + c[0] + "+" + c[1];
            checkEquals(name, "ok", read(r, c[0], c[1], c[2] == 1, into));
            checkEquals(name + " limit", (int) c[1], into.limit());
            byte[] got = new byte[(int) c[1]];
            into.get(0, got);
            check(name + " bytes", Arrays.equals(got, Arrays.copyOfRange(body, (int) c[0], (int) (c[0] + c[1]))));
        }
        checkEquals("reader read without data", "23005:the buffer is null",
                    outcome(r.read(qorRequest("reader", "", 0, 10, true), null)));
        checkEquals("reader read without header", "23000:Failed to parse request",
                    outcome(r.read(qorRequest("reader", "", 0, 10, false), ByteBuffer.allocateDirect(10))));
        checkEquals("reader read longer than the buffer", "23000:Buf capacity 10, length 11",
                    read(r, 0, 11, true, ByteBuffer.allocateDirect(10)));

        String notReady = "23005:Native object HalvexQorReaderObject is not initialized properly";
        HalvexQorReader stranger = new HalvexQorReader();
        checkEquals("a reader never opened", notReady, read(stranger, 0, 1, true, ByteBuffer.allocateDirect(1)));
        forge(stranger, r.handle() + 1_000_000);
        checkEquals("a forged id", notReady, read(stranger, 0, 1, true, ByteBuffer.allocateDirect(1)));
        stranger.destroy();

        // Reads on one thread, destroy on another: every read completes, each with data or 23005.
        HalvexQorReader busy = new HalvexQorReader();
        check("second open", outcome(HalvexCache.open(qorRequest("open", "vnf://ns1/d1/a", 0, 65536, true), busy))
                                 .startsWith("buffer:"));
        List<String> outcomes = java.util.Collections.synchronizedList(new ArrayList<>());
        CountDownLatch started = new CountDownLatch(1);
        Thread reading = new Thread(() -> {
            for (int i = 0; i < 200; i++) {
                try {
                    outcomes.add(read(busy, (i * 997) % 90_000, 4096, true, ByteBuffer.allocateDirect(4096)));
                } catch (InterruptedException e) {
                    return;
                }
                if (i == 5) started.countDown();
            }
        });
        reading.start();
        started.await(30, TimeUnit.SECONDS);
        busy.destroy();
        reading.join();
        long bad = outcomes.stream().filter(o -> !o.equals("ok") && !o.equals(notReady)).count();
        checkEquals("reads around a destroy end with data or 23005", 0L, bad);
        check("reads after the destroy are refused", outcomes.get(outcomes.size() - 1).equals(notReady));
        check("destroy cleared the handle", busy.handle() == 0);

        r.destroy();
        check("destroy cleared the first handle", r.handle() == 0);
        checkEquals("read after destroy", notReady, read(r, 0, 1, true, ByteBuffer.allocateDirect(1)));
        r.destroy();
        check("a second destroy is harmless", r.handle() == 0);

        HalvexQorReader missing = new HalvexQorReader();
        String gone = outcome(HalvexCache.open(qorRequest("open", "vnf://ns1/d1/none", 0, 65536, true), missing));
        check("open of a missing file fails with the call's error (" + gone + ")",
              !gone.startsWith("buffer:") && !gone.equals("timeout"));
        missing.destroy();
        HalvexQorReader unparsed = new HalvexQorReader();
        checkEquals("open without header", "23000:Failed to parse request",
                    outcome(HalvexCache.open(qorRequest("open", "vnf://ns1/d1/a", 0, 0, false), unparsed)));
        check("a refused open leaves no id", unparsed.handle() == 0);
        checkEquals("open without a Java reader", "22000:Allocate HalvexReadBuffer error",
                    outcome(HalvexCache.open(qorRequest("open", "vnf://ns1/d1/a", 0, 0, true), null)));
    }

    // Start an upload, send a part from a direct buffer, list the open uploads, abort.
    static void uploads() throws Exception {
        HalvexFuture init = HalvexCache.initUploadObject(qorRequest("initupload", "vnf://ns1/d1/m", 0, 0, true));
        check("init upload answers a reply (" + outcome(init) + ")", outcome(init).startsWith("buffer:"));
        String uploadId = init.getValue() instanceof ByteBuffer b ? qorUploadIdOf(b) : null;
        check("the reply names an upload id", uploadId != null && !uploadId.isEmpty());
        if (uploadId == null) return;
        byte[] part = new byte[6 << 20];
        Arrays.fill(part, (byte) 'p');
        int puts = qorStoreRequests("PUT");
        HalvexFuture sent = HalvexCache.uploadPart(qorUploadRequest("part", "vnf://ns1/d1/m", uploadId, 1), direct(part));
        check("upload part answers a reply (" + outcome(sent) + ")", outcome(sent).startsWith("buffer:"));
        check("the part reply carries its record",
              sent.getValue() instanceof ByteBuffer b && qorPartReplyHasPart(b));
        check("the part reached the store", qorStoreRequests("PUT") > puts);
        HalvexFuture open = HalvexCache.listMultipartUpload(qorUploadRequest("list", "qor://bkt/prefix/d1", "", 0));
        check("list uploads answers (" + outcome(open) + ")", outcome(open).startsWith("buffer:"));
        checkEquals("abort", "ok", outcome(HalvexCache.abortUploadObject(qorUploadRequest("abort", "vnf://ns1/d1/m", uploadId, 0))));
        checkEquals("nothing was stored for the aborted upload", -1L, qorStoredSize("prefix/d1/m"));
    }

    static ByteBuffer common(boolean withHeader) {
        return qorRequest("common", "", 0, 0, withHeader);
    }

    // Create, writes from position to limit, finalize, and the refusals around a writer's life.
    static void writer() throws Exception {
        HalvexQorWriter w = new HalvexQorWriter();
        HalvexFuture create = HalvexCache.create(qorRequest("create", "vnf://ns1/d1/w", 0, 1 << 20, true), w);
        String answer = outcome(create);
        check("create answers a reply (" + answer + ")", answer.startsWith("buffer:"));
        check("the Java writer holds an id", w.handle() != 0);
        byte[] body = new byte[(3 << 20) + 12345];
        for (int i = 0; i < body.length; i++) body[i] = (byte) (i * 13 + 1);
        int chunk = 1 << 20;
        for (int off = 0; off < body.length; off += chunk) {
            int n = Math.min(chunk, body.length - off);
            ByteBuffer data = ByteBuffer.allocateDirect(n + 20);
            data.position(20);
            data.put(body, off, n);
            data.position(20);
            checkEquals("write at " + off, "ok", outcome(w.writeInternal(common(true), data)));
        }
        checkEquals("write without data", "23005:the buffer is null", outcome(w.writeInternal(common(true), null)));
        checkEquals("write without header", "23000:Failed to parse request",
                    outcome(w.writeInternal(common(false), direct(new byte[] {1}))));
        String finalized = outcome(w.finalizeInternal(common(true)));
        check("finalize answers (" + finalized + ")", finalized.equals("ok") || finalized.startsWith("buffer:"));
        checkEquals("the store holds the written bytes", (long) body.length, qorStoredSize("prefix/d1/w"));
        ByteBuffer back = ByteBuffer.allocateDirect(body.length);
        checkEquals("read the written object back", "ok",
                    outcome(HalvexCache.readObject(qorRequest("read", "vnf://ns1/d1/w", 0, body.length, true), back)));
        byte[] got = new byte[body.length];
        back.get(0, got);
        check("the bytes read back are the bytes written", Arrays.equals(got, body));
        w.destroy();
        check("destroy cleared the handle", w.handle() == 0);
        String notReady = "23005:Native object HalvexQorWriterObject is not initialized properly";
        checkEquals("write after destroy", notReady, outcome(w.writeInternal(common(true), direct(new byte[] {1}))));
        w.destroy();

        HalvexQorWriter forged = new HalvexQorWriter();
        Field f = HalvexQorWriter.class.getDeclaredField("nativeObjectPtr");
        f.setAccessible(true);
        f.setLong(forged, 987_654_321L);
        checkEquals("a forged writer id", notReady, outcome(forged.flushInternal(common(true))));

        HalvexQorWriter abandoned = new HalvexQorWriter();
        check("second create", outcome(HalvexCache.create(qorRequest("create", "vnf://ns1/d1/gone", 0, 1 << 20, true), abandoned))
                                   .startsWith("buffer:"));
        checkEquals("write before abandoning", "ok", outcome(abandoned.writeInternal(common(true), direct(new byte[4096]))));
        abandoned.destroy();
        checkEquals("a destroyed, unfinalized writer stores nothing", -1L, qorStoredSize("prefix/d1/gone"));

        // With the metadata cache off, finishing a file asks nothing of the namespace service.
        com.quessaro.halvex.HalvexNative.setOption("_metadataCacheEnable", "0");
        int before = qorNssCalls(3017);
        HalvexQorWriter plain = new HalvexQorWriter();
        check("create with the metadata cache off",
              outcome(HalvexCache.create(qorRequest("create", "vnf://ns1/d1/plain", 0, 1 << 20, true), plain)).startsWith("buffer:"));
        checkEquals("its write", "ok", outcome(plain.writeInternal(common(true), direct(new byte[1000]))));
        check("its finalize", outcome(plain.finalizeInternal(common(true))).startsWith("buffer:"));
        checkEquals("no finalize registration at the namespace service", before, qorNssCalls(3017));
        checkEquals("the store holds it", 1000L, qorStoredSize("prefix/d1/plain"));
        plain.destroy();

        // A file created with flush settings: write, flush, write again, finalize.
        HalvexQorWriter staged = new HalvexQorWriter();
        check("create with flush settings",
              outcome(HalvexCache.create(qorRequest("stagedcreate", "vnf://ns1/d1/staged", 0, 1 << 20, true), staged))
                  .startsWith("buffer:"));
        checkEquals("staged write", "ok", outcome(staged.writeInternal(common(true), direct(new byte[3000]))));
        checkEquals("flush", "ok", outcome(staged.flushInternal(common(true))));
        checkEquals("write after the flush", "ok", outcome(staged.writeInternal(common(true), direct(new byte[2000]))));
        check("finalize of the staged file", outcome(staged.finalizeInternal(common(true))).startsWith("buffer:"));
        checkEquals("the store holds both writes", 5000L, qorStoredSize("prefix/d1/staged"));
        staged.destroy();

        HalvexQorWriter unparsed = new HalvexQorWriter();
        checkEquals("create without header", "23000:Failed to parse request",
                    outcome(HalvexCache.create(qorRequest("create", "vnf://ns1/d1/x", 0, 0, false), unparsed)));
        check("a refused create leaves no id", unparsed.handle() == 0);
    }

    // Not a test: figures of the natives against the local peers (run by hand, see the README),
    // each beside the same work driven from C++ in this process.
    static void bench() throws Exception {
        Path dir = Files.createTempDirectory("halvex-qor-bench");
        String problem = qorStartPeers(dir.toString());
        if (problem != null) {
            System.out.println("peers: " + problem);
            return;
        }
        try {
            HalvexDriver.onLoad();
            HalvexCache.init();
            qorStartConnectors();
            while (!qorNamespaceReady()) Thread.sleep(10);
            for (int threads : new int[] {1, 2, 4, 8, 16}) {
                int each = 400_000 / threads;
                List<Thread> workers = new ArrayList<>();
                long start = System.nanoTime();
                for (int t = 0; t < threads; t++) {
                    Thread w = new Thread(() -> {
                        for (int i = 0; i < each; i++) HalvexCache.mkdir(null);
                    });
                    w.start();
                    workers.add(w);
                }
                for (Thread w : workers) w.join();
                double ns = (System.nanoTime() - start) / (double) each;
                System.out.printf("fast-failing native, %2d threads: %.0f ns per call per thread%n", threads, ns);
            }
            long total = 128L << 20;
            int bufferSize = 8 << 20;
            System.out.println("block     writer natives / C++ MB/s       reader natives / C++ MB/s");
            for (int block : new int[] {64 << 10, 256 << 10, 1 << 20, 8 << 20}) {
                String path = "vnf://ns1/bench-" + block;
                HalvexQorWriter w = new HalvexQorWriter();
                outcome(HalvexCache.create(qorRequest("create", path, 0, bufferSize, true), w));
                ByteBuffer chunk = ByteBuffer.allocateDirect(block);
                long start = System.nanoTime();
                for (long off = 0; off < total; off += block) {
                    chunk.clear();
                    String r = outcome(w.writeInternal(common(true), chunk));
                    if (!r.equals("ok")) throw new IllegalStateException("write: " + r);
                }
                outcome(w.finalizeInternal(common(true)));
                double writeJni = total / 1e6 / ((System.nanoTime() - start) / 1e9);
                w.destroy();
                double writeCpp = qorBenchCppWrite(qorRequest("create", path + "-cpp", 0, bufferSize, true), block, total);

                // One untimed pass first, so that both timed passes find the object as warm.
                qorBenchCppRead(qorRequest("open", path, 0, bufferSize, true), bufferSize, total);
                HalvexQorReader r = new HalvexQorReader();
                outcome(HalvexCache.open(qorRequest("open", path, 0, bufferSize, true), r));
                ByteBuffer into = ByteBuffer.allocateDirect(block);
                start = System.nanoTime();
                for (long off = 0; off + block <= total; off += block) {
                    String o = outcome(r.read(qorRequest("randomreader", "", off, block, true), into));
                    if (!o.equals("ok")) throw new IllegalStateException("read: " + o);
                }
                double readJni = total / 1e6 / ((System.nanoTime() - start) / 1e9);
                r.destroy();
                double readCpp = qorBenchCppRead(qorRequest("open", path, 0, bufferSize, true), block, total);
                System.out.printf("%5d KiB  %6.0f / %6.0f (%3.0f%%)          %6.0f / %6.0f (%3.0f%%)%n", block >> 10,
                                  writeJni, writeCpp, 100 * writeJni / writeCpp, readJni, readCpp,
                                  100 * readJni / readCpp);
            }
        } finally {
            qorStopPeers();
            deleteTree(dir);
        }
    }

    static void deleteTree(Path root) throws java.io.IOException {
        if (!Files.exists(root)) return;
        try (var paths = Files.walk(root)) {
            for (Path p : paths.sorted(java.util.Comparator.reverseOrder()).toList()) Files.deleteIfExists(p);
        }
    }

    static void streams() throws Exception {
        checkEquals("mkdir", "ok", outcome(HalvexCache.mkdir(qorRequest("mkdir", "vnf://ns1/d1", 0, 0, true))));

        byte[] body = new byte[100_000];
        for (int i = 0; i < body.length; i++) body[i] = (byte) (i * 31 + 7);
        ByteBuffer data = ByteBuffer.allocateDirect(body.length + 10);
        data.position(10);
        data.put(body);
        data.position(10);
        checkEquals("put from position to limit", "ok",
                    outcome(HalvexCache.putObject(qorRequest("write", "vnf://ns1/d1/a", 0, 0, true), data)));
        checkEquals("the store holds the bytes between position and limit", (long) body.length,
                    qorStoredSize("prefix/d1/a"));
        checkEquals("the put left the Java buffer alone", 10, data.position());

        HalvexFuture status = HalvexCache.getStatus(qorRequest("status", "vnf://ns1/d1/a", 0, 0, true));
        check("status answered", outcome(status).startsWith("buffer:"));
        String seen = status.getValue() instanceof ByteBuffer b ? qorStatusOf(b) : null;
        check("status names the size (" + seen + ")", seen != null && seen.endsWith(":" + body.length));

        // Sequential and random reads land at index 0; the limit tells the bytes read.
        long[][] reads = {{0, 100_000}, {1000, 500}, {99_990, 10}, {50_000, 1}};
        for (long[] r : reads) {
            ByteBuffer into = ByteBuffer.allocateDirect(200_000);
            into.position(5);
            int gets = qorStoreRequests("GET");
            checkEquals("read " + r[0] + "+" + r[1], "ok",
                        outcome(HalvexCache.readObject(qorRequest("read", "vnf://ns1/d1/a", r[0], r[1], true), into)));
            checkEquals("limit after read " + r[0] + "+" + r[1], (int) r[1], into.limit());
            byte[] got = new byte[(int) r[1]];
            into.get(0, got);
            check("bytes of read " + r[0] + "+" + r[1],
                  Arrays.equals(got, Arrays.copyOfRange(body, (int) r[0], (int) (r[0] + r[1]))));
            check("one store GET for read " + r[0], qorStoreRequests("GET") > gets);
        }
        ByteBuffer past = ByteBuffer.allocateDirect(200_000);
        checkEquals("read past the end", "ok",
                    outcome(HalvexCache.readObject(qorRequest("read", "vnf://ns1/d1/a", 90_000, 150_000, true), past)));
        checkEquals("its limit is the bytes read, not the length asked", 10_000, past.limit());
        int gets = qorStoreRequests("GET");
        checkEquals("read longer than the buffer", "23000:Buf capacity 8, length 9",
                    outcome(HalvexCache.readObject(qorRequest("read", "vnf://ns1/d1/a", 0, 9, true),
                                                   ByteBuffer.allocateDirect(8))));
        checkEquals("and nothing was fetched", gets, qorStoreRequests("GET"));

        uploads();
        checkEquals("rename", "ok", outcome(HalvexCache.rename(qorRenameRequest("vnf://ns1/d1/a", "vnf://ns1/d1/b"))));
        check("the store moved the object", qorStoredSize("prefix/d1/a") == -1
                                             && qorStoredSize("prefix/d1/b") == body.length);
        checkEquals("rename back", "ok", outcome(HalvexCache.rename(qorRenameRequest("vnf://ns1/d1/b", "vnf://ns1/d1/a"))));
        HalvexFuture listing = HalvexCache.list(qorRequest("list", "vnf://ns1/d1", 0, 0, true));
        check("list answers a reply (" + outcome(listing) + ")", outcome(listing).startsWith("buffer:"));

        // Many natives from many threads: every future completes once.
        int threads = 8;
        int each = 20;
        List<HalvexFuture> futures = java.util.Collections.synchronizedList(new ArrayList<>());
        List<Thread> workers = new ArrayList<>();
        for (int t = 0; t < threads; t++) {
            Thread w = new Thread(() -> {
                for (int i = 0; i < each; i++) {
                    futures.add(HalvexCache.getStatus(qorRequest("status", "vnf://ns1/d1/a", 0, 0, true)));
                }
            });
            w.start();
            workers.add(w);
        }
        for (Thread w : workers) w.join();
        int done = 0;
        for (HalvexFuture f : futures) {
            if (outcome(f).startsWith("buffer:")) done++;
        }
        checkEquals("statuses from 8 threads", threads * each, done);

        // Answered by the namespace service: the future completes on an RPC thread.
        HalvexFuture summary = HalvexCache.getContentSummary(qorRequest("summary", "vnf://ns1/d1", 0, 0, true));
        String s = outcome(summary);
        check("content summary completed (" + s + ")", !s.equals("timeout") && !s.equals("no future"));

        reader(body);
        writer();
        metadataCache();

        checkEquals("delete", "ok", outcome(HalvexCache.delete(qorRequest("delete", "vnf://ns1/d1/a", 0, 0, true))));
        checkEquals("the object is gone", -1L, qorStoredSize("prefix/d1/a"));
        String missing = outcome(HalvexCache.readObject(qorRequest("read", "vnf://ns1/d1/a", 0, 10, true),
                                                        ByteBuffer.allocateDirect(10)));
        check("a read of the deleted object fails (" + missing + ")",
              !missing.equals("ok") && !missing.equals("timeout"));
    }

    // With the metadata cache on, every finished file is registered at the namespace service
    // (3017) with its path and size: a put, and a writer's finalize.
    static void metadataCache() throws Exception {
        qorAcceptFinalize();
        com.quessaro.halvex.HalvexNative.setOption("_metadataCacheEnable", "1");
        try {
            int before = qorNssCalls(3017);
            ByteBuffer data = direct(new byte[777]);
            checkEquals("put with the metadata cache on", "ok",
                        outcome(HalvexCache.putObject(qorRequest("write", "vnf://ns1/d1/metaput", 0, 0, true), data)));
            checkEquals("the put registered the file", before + 1, qorNssCalls(3017));
            String seen = qorLastFinalizeOf();
            check("its registration names the path and size (" + seen + ")",
                  seen != null && seen.endsWith("/d1/metaput:777"));
            checkEquals("the store holds the put", 777L, qorStoredSize("prefix/d1/metaput"));

            HalvexQorWriter w = new HalvexQorWriter();
            check("create with the metadata cache on",
                  outcome(HalvexCache.create(qorRequest("create", "vnf://ns1/d1/metaw", 0, 1 << 20, true), w)).startsWith("buffer:"));
            checkEquals("its first write", "ok", outcome(w.writeInternal(common(true), direct(new byte[3000]))));
            checkEquals("its second write", "ok", outcome(w.writeInternal(common(true), direct(new byte[2000]))));
            checkEquals("writes register nothing", before + 1, qorNssCalls(3017));
            String finalized = outcome(w.finalizeInternal(common(true)));
            check("finalize with the metadata cache on (" + finalized + ")", finalized.startsWith("buffer:"));
            checkEquals("the finalize registered the file", before + 2, qorNssCalls(3017));
            seen = qorLastFinalizeOf();
            check("its registration names the path and the stored size (" + seen + ")",
                  seen != null && seen.endsWith("/d1/metaw:5000"));
            checkEquals("the store holds both writes", 5000L, qorStoredSize("prefix/d1/metaw"));
            w.destroy();
        } finally {
            com.quessaro.halvex.HalvexNative.setOption("_metadataCacheEnable", "0");
        }
    }

    // Waits up to 120 s: an open that waits for the buffer quota takes about 30 s.
    static String slowOutcome(HalvexFuture f) throws InterruptedException {
        if (f == null) return "no future";
        if (!f.await(120, TimeUnit.SECONDS)) return "timeout";
        return outcome(f);
    }

    // The read buffer quota (64 MiB): an idle quota grants an open's buffer whole; with the quota
    // used up an open waits for it and then fails with 24008, its reader dropped; a destroy gives
    // the quota back.
    static void quota() throws Exception {
        checkEquals("put", "ok", outcome(HalvexCache.putObject(
            qorRequest("write", "vnf://ns1/q", 0, 0, true), direct(new byte[4096]))));

        int whole = 64 << 20;
        HalvexQorReader first = new HalvexQorReader();
        HalvexFuture open = HalvexCache.open(qorRequest("open", "vnf://ns1/q", 0, whole, true), first);
        check("the first open answers (" + outcome(open) + ")", outcome(open).startsWith("buffer:"));
        String reply = open.getValue() instanceof ByteBuffer b ? qorOpenReplyOf(b) : null;
        checkEquals("an idle quota grants the whole quota", whole + ":4096", reply);

        HalvexQorReader second = new HalvexQorReader();
        String refused = slowOutcome(HalvexCache.open(qorRequest("open", "vnf://ns1/q", 0, 1 << 20, true), second));
        check("with the quota used up an open fails with 24008 (" + refused + ")",
              refused.startsWith("24008:Failed to allocate buffer for read because memory exhausted"));
        check("the refused reader holds no id", second.handle() == 0);
        checkEquals("and refuses reads", "23005:Native object HalvexQorReaderObject is not initialized properly",
                    read(second, 0, 1, true, ByteBuffer.allocateDirect(1)));

        ByteBuffer into = ByteBuffer.allocateDirect(4096);
        checkEquals("the first reader still reads", "ok", read(first, 0, 4096, true, into));
        first.destroy();
        HalvexQorReader third = new HalvexQorReader();
        HalvexFuture again = HalvexCache.open(qorRequest("open", "vnf://ns1/q", 0, 1 << 20, true), third);
        check("after the destroy an open is granted at once (" + outcome(again) + ")",
              outcome(again).startsWith("buffer:"));
        reply = again.getValue() instanceof ByteBuffer b ? qorOpenReplyOf(b) : null;
        checkEquals("its whole buffer", (1 << 20) + ":4096", reply);
        third.destroy();
    }
}
