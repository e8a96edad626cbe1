import com.quessaro.halvex.HalvexCache;
import com.quessaro.halvex.HalvexFuture;
import com.quessaro.halvex.HalvexNative;
import com.quessaro.halvex.HalvexQorWriter;
import com.quessaro.halvex.QorAdmin;
import java.nio.ByteBuffer;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.TimeUnit;
import java.util.function.Function;

// The cache-management natives of HalvexCache and the natives of QorAdmin inside a Java host, one
// scenario per process, against peers started in this process. Uses the checks of HalvexDriver
// and prints "N passed, M failed".
public class HalvexQorAdminDriver {
    static native String adminStartPeers(String dir, boolean kms);
    static native void adminStopPeers();
    static native ByteBuffer adminRequest(String kind, String path, boolean flag, boolean header);
    static native void adminScript(int method, int code, String body, int delayMs);
    static native void adminScriptProgress(String text);
    static native void adminScriptFileStatus(String path, long size);
    static native void adminScriptSummary(int delayMs);
    static native void adminStorageFailure(int code, String text);
    static native String adminStorageAddress();
    static native int adminNssCalls(int method);
    static native int adminStorageCalls(int method);
    static native boolean adminLastBodyIs(int method, ByteBuffer request);
    static native String adminConnectorCall(String op, boolean count);
    static native boolean adminPut(String key, String body);
    static native String adminStorageClass(String key);
    static native String adminCrc(ByteBuffer data);
    static native String adminStoredCrc(String key);
    static native int adminKeysBelow(String prefix);
    static native String adminReplyText(String kind, ByteBuffer reply);
    static native String adminNssAddress();
    static native boolean adminTickingKeyClock();
    static native String adminKeyMaterial(String name);
    static native int adminKmsRequests();
    static native String adminINodeId(String path);
    static native long benchRecoverFromCpp(ByteBuffer request);
    static native long benchKeyListFromCpp(ByteBuffer request, int count);
    static native long benchKeyCreateFromCpp(ByteBuffer request);

    static final String PARSE = "23000:Failed to parse request";
    static final String NOT_INIT = "23005:HalvexCache is not initialized";

    public static void main(String[] args) throws Exception {
        System.loadLibrary("kestrun_halvex_testlib");
        switch (args[0]) {
            case "qoradmin_early" -> early();
            case "qoradmin_cache" -> withPeers(false, HalvexQorAdminDriver::cacheNatives);
            case "qoradmin_keys" -> withPeers(true, HalvexQorAdminDriver::keysAndSummary);
            case "qoradmin_bench" -> withPeers(true, HalvexQorAdminDriver::bench);
            default -> HalvexDriver.check("known scenario " + args[0], false);
        }
        HalvexDriver.report();
    }

    static void check(String name, boolean ok) { HalvexDriver.check(name, ok); }

    static void checkEquals(String name, Object expected, Object actual) {
        HalvexDriver.checkEquals(name, expected, actual);
    }

    static String outcome(HalvexFuture f) throws InterruptedException {
        return HalvexQorDriver.outcome(f);
    }

    static ByteBuffer req(String kind, String path, boolean flag) {
        return adminRequest(kind, path, flag, true);
    }

    static ByteBuffer common() {
        return adminRequest("common", "", false, true);
    }

    static ByteBuffer replyOf(HalvexFuture f) {
        return f.getValue() instanceof ByteBuffer b ? b : null;
    }

    static String text(ByteBuffer b) {
        if (b == null) return null;
        byte[] bytes = new byte[b.remaining()];
        b.duplicate().get(bytes);
        return new String(bytes, java.nio.charset.StandardCharsets.ISO_8859_1);
    }

    interface Scenario {
        void run() throws Exception;
    }

    static void withPeers(boolean kms, Scenario scenario) throws Exception {
        Path dir = Files.createTempDirectory("halvex-qoradmin");
        String problem = adminStartPeers(dir.toString(), kms);
        check("peers started: " + problem, problem == null);
        if (problem != null) return;
        try {
            HalvexDriver.collect();
            check("load answers JNI 1.8", HalvexDriver.onLoad() == 0x10008);
            checkEquals("binding started", null, HalvexNative.checkRovuradudState());
            HalvexQorDriver.qorStartConnectors();
            long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(20);
            while (!HalvexQorDriver.qorNamespaceReady() && System.nanoTime() < deadline) {
                Thread.sleep(10);
            }
            check("the namespace table arrived", HalvexQorDriver.qorNamespaceReady());
            scenario.run();
        } finally {
            adminStopPeers();
        }
    }

    // Before HalvexCache.init and without a key provider: every native answers through its future.
    static void early() throws Exception {
        check("load answers JNI 1.8", HalvexDriver.onLoad() == 0x10008);
        ByteBuffer any = adminRequest("recover", "vnf://ns1/f", false, true);
        List<Function<ByteBuffer, HalvexFuture>> cacheNatives = Arrays.asList(
            HalvexCache::cache, HalvexCache::uncache, HalvexCache::archive, HalvexCache::unarchive,
            HalvexCache::checkProgress, HalvexCache::recover, b -> HalvexCache.destroyCache(),
            HalvexCache::archiveDir, HalvexCache::restoreDir, HalvexCache::atomicCache,
            HalvexCache::unarchiveDir, HalvexCache::metaDiff, HalvexCache::metaSync,
            QorAdmin::recover);
        for (int i = 0; i < cacheNatives.size(); i++) {
            checkEquals("cache-management native " + i + " before init", NOT_INIT,
                        outcome(cacheNatives.get(i).apply(any)));
        }
        // {kind, native}: a client without a key provider refuses every key operation.
        String noProvider = "23005:Crypto Key Provider is not initialized";
        checkEquals("keyCreate without a provider", noProvider,
                    outcome(QorAdmin.keyCreate(req("keycreate", "k1", false))));
        checkEquals("keyList without a provider", noProvider,
                    outcome(QorAdmin.keyList(req("keylist", "", false))));
        checkEquals("keyRoll without a provider", noProvider,
                    outcome(QorAdmin.keyRoll(req("keyroll", "k1", false))));
        // Requests that cannot be read are refused before any call.
        Object[][] refused = {
            {"keyCreate without header", QorAdmin.keyCreate(adminRequest("keycreate", "k1", false, false))},
            {"keyList of a null buffer", QorAdmin.keyList(null)},
            {"keyRoll of garbage", QorAdmin.keyRoll(HalvexQorDriver.direct(new byte[] {9, 9, 9, 9, 9}))},
            {"reportSummary without header", QorAdmin.reportSummary(adminRequest("summary", "", false, false))},
        };
        for (Object[] c : refused) {
            checkEquals((String) c[0], PARSE, outcome((HalvexFuture) c[1]));
        }

        // {path, block id or null}
        String[][] ids = {{"/dir/3054-17", "3054"}, {"/a/b/7-1-2", "7"}, {"/a/b/9", "9"},
                          {"a//b/5-", "5"}, {"/", null}, {"", null}, {null, null},
                          {"/a/-", null}, {"/a/ - 4", "4"}, {"x-y", "x"}};
        for (String[] c : ids) {
            checkEquals("block id of <" + c[0] + ">", c[1], adminINodeId(c[0]));
        }
    }

    // {name, kind, path, namespace-service method, native}: forwarded requests reach the service
    // byte for byte and the service's reply bytes reach the future unchanged.
    static void forwards() throws Exception {
        Object[][] cases = {
            {"uncache", "uncache", "vnf://ns1/f", 3013, (Function<ByteBuffer, HalvexFuture>) HalvexCache::uncache},
            {"archive", "archive", "vnf://ns1/f", 3014, (Function<ByteBuffer, HalvexFuture>) HalvexCache::archive},
            {"unarchive", "unarchive", "vnf://ns1/f", 3015, (Function<ByteBuffer, HalvexFuture>) HalvexCache::unarchive},
            {"metaDiff", "diff", "vnf://ns1/d", 2018, (Function<ByteBuffer, HalvexFuture>) HalvexCache::metaDiff},
            {"metaSync without progress", "sync", "vnf://ns1/d", 2019, (Function<ByteBuffer, HalvexFuture>) b -> HalvexCache.metaSync(b)},
            {"cache left to the service", "cache", "vnf://ns1/f", 3012, (Function<ByteBuffer, HalvexFuture>) HalvexCache::cache},
        };
        for (Object[] c : cases) {
            String name = (String) c[0];
            int method = (Integer) c[3];
            @SuppressWarnings("unchecked")
            Function<ByteBuffer, HalvexFuture> run = (Function<ByteBuffer, HalvexFuture>) c[4];
            String reply = "reply of " + method;
            adminScript(method, 0, reply, 0);
            ByteBuffer request = req((String) c[1], (String) c[2], false);
            int before = adminNssCalls(method);
            HalvexFuture f = run.apply(request);
            checkEquals(name + " completes with the reply", "buffer:" + reply.length(), outcome(f));
            checkEquals(name + " reply bytes unchanged", reply, text(replyOf(f)));
            checkEquals(name + " sent once under " + method, before + 1, adminNssCalls(method));
            check(name + " sent the request bytes unchanged", adminLastBodyIs(method, request));
        }
        adminScript(3014, 25002, "File Not Found", 0);
        checkEquals("a refused archive passes the service's code and text", "25002:File Not Found",
                    outcome(HalvexCache.archive(req("archive", "vnf://ns1/none", false))));

        adminScriptProgress("12 of 40 files");
        ByteBuffer progress = req("progress", "task-7", false);
        HalvexFuture p = HalvexCache.checkProgress(progress);
        checkEquals("checkProgress answers the progress text", "buffer:14", outcome(p));
        checkEquals("the progress text", "12 of 40 files", text(replyOf(p)));
        check("checkProgress sent its request under 3018", adminLastBodyIs(3018, progress));
    }

    static void cacheNatives() throws Exception {
        HalvexCache.init();
        // A table that does not verify names its table and runs no call.
        int sent = adminNssCalls(3012);
        checkEquals("cache of garbage", PARSE,
                    outcome(HalvexCache.cache(HalvexQorDriver.direct(new byte[] {12, 0, 0, 0, 1, 2, 3, 4}))));
        checkEquals("cache without header", PARSE,
                    outcome(HalvexCache.cache(adminRequest("cache", "vnf://ns1/f", false, false))));
        checkEquals("nothing sent for refused requests", sent, adminNssCalls(3012));
        check("the refusal names the table",
              HalvexDriver.lineArrives("Decoding and verifying NssFileletCacheRequest buffer failed"));
        forwards();

        // Cached by the client: the status of the file, then the connector's cache of it.
        adminScriptFileStatus("vnf://ns1/f", 4096);
        int statusAsks = adminNssCalls(3009);
        int forwarded = adminNssCalls(3012);
        checkEquals("cache done by the client", "ok", outcome(HalvexCache.cache(req("cache", "vnf://ns1/f", true))));
        checkEquals("the client asked the file's status", statusAsks + 1, adminNssCalls(3009));
        checkEquals("and forwarded nothing", forwarded, adminNssCalls(3012));
        checkEquals("the connector cached it", "1", adminConnectorCall("cache", true));
        checkEquals("the connector's record (names, loadMemory, replica, user)", "vnf://ns1/f|0|2|tester",
                    adminConnectorCall("cache", false));

        // metaSync with progress: the connector syncs; nothing is forwarded.
        int syncs = adminNssCalls(2019);
        checkEquals("metaSync with progress", "ok", outcome(HalvexCache.metaSync(req("sync", "vnf://ns1/d", true))));
        checkEquals("the connector's sync", "vnf://ns1/d|0|0|tester", adminConnectorCall("metaSync", false));
        checkEquals("no sync forwarded", syncs, adminNssCalls(2019));

        // The atomic cache: refused with the metadata cache off, run by the connector with it on.
        HalvexNative.setOption("_metadataCacheEnable", "0");
        checkEquals("atomicCache with the metadata cache off",
                    "23000:Must turn on meta cache to enable atomic cache command",
                    outcome(HalvexCache.atomicCache(req("atomic", "vnf://ns1/t", true))));
        checkEquals("the connector was not asked", "0", adminConnectorCall("atomicCache", true));
        HalvexNative.setOption("_metadataCacheEnable", "1");
        checkEquals("atomicCache with the metadata cache on", "ok",
                    outcome(HalvexCache.atomicCache(req("atomic", "vnf://ns1/t", true))));
        checkEquals("the connector's atomic cache", "vnf://ns1/t|1|3|tester",
                    adminConnectorCall("atomicCache", false));
        HalvexNative.setOption("_metadataCacheEnable", "0");

        directories();
        destroy();
        recover();
    }

    // Archive, restore and unarchive a three-level tree in the local store.
    static void directories() throws Exception {
        String[] tree = {"t/a", "t/b/c", "t/b/d/e"};
        for (String key : tree) check("put " + key, adminPut(key, "data of " + key));
        check("put outside the tree", adminPut("other/x", "outside"));
        // {native, kind, reply text, storage class of every tree object afterwards}
        Object[][] steps = {
            {(Function<ByteBuffer, HalvexFuture>) HalvexCache::archiveDir, "archivedir", "3 archived, 0 skipped", "Archive"},
            {(Function<ByteBuffer, HalvexFuture>) HalvexCache::restoreDir, "restoredir", "3 restored, 0 skipped", "Archive+restore"},
            {(Function<ByteBuffer, HalvexFuture>) HalvexCache::unarchiveDir, "unarchivedir", "3 unarchived, 0 skipped", "IA"},
        };
        for (Object[] s : steps) {
            String kind = (String) s[1];
            @SuppressWarnings("unchecked")
            Function<ByteBuffer, HalvexFuture> run = (Function<ByteBuffer, HalvexFuture>) s[0];
            HalvexFuture f = run.apply(req(kind, "vnf://ns1/t", false));
            String answer = outcome(f);
            check(kind + " answers a reply (" + answer + ")", answer.startsWith("buffer:"));
            ByteBuffer reply = replyOf(f);
            checkEquals(kind + " reply", s[2], reply == null ? null : adminReplyText(kind, reply));
            for (String key : tree) {
                String seen = adminStorageClass(key);
                check(kind + " left " + key + " " + s[3] + " (" + seen + ")", seen.startsWith((String) s[3]));
            }
        }
        checkEquals("the object outside the tree is untouched", "Standard", adminStorageClass("other/x"));
        checkEquals("archiveDir of a path outside every namespace", "23000:Url error for the path",
                    outcome(HalvexCache.archiveDir(req("archivedir", "vnf://nons/t", false))));
    }

    static void destroy() throws Exception {
        int nss = adminNssCalls(1011);
        int sts = adminStorageCalls(1003);
        checkEquals("destroyCache", "ok", outcome(HalvexCache.destroyCache()));
        checkEquals("the namespace service was asked once", nss + 1, adminNssCalls(1011));
        checkEquals("the storage node was asked once", sts + 1, adminStorageCalls(1003));
        adminStorageFailure(23002, "disk gone");
        String failed = outcome(HalvexCache.destroyCache());
        check("a failed node gives 23001 naming it (" + failed + ")",
              failed.startsWith("23001:") && failed.contains(adminStorageAddress()) && failed.contains("disk gone"));
    }

    // A writer flushes a staged file and is dropped without close; recover makes the object.
    static void recover() throws Exception {
        HalvexNative.setOption("_metadataCacheEnable", "0");
        byte[] body = new byte[(3 << 20) + 777];
        for (int i = 0; i < body.length; i++) body[i] = (byte) (i * 7 + 3);
        ByteBuffer all = HalvexQorDriver.direct(body);
        String[][] files = {{"HalvexCache", "vnf://ns1/r/one", "r/one"}, {"QorAdmin", "vnf://ns1/r/two", "r/two"}};
        for (String[] file : files) {
            HalvexQorWriter w = new HalvexQorWriter();
            String created = outcome(HalvexCache.create(req("stagedcreate", file[1], false), w));
            check("staged create of " + file[2] + " (" + created + ")", created.startsWith("buffer:"));
            checkEquals("staged write of " + file[2], "ok",
                        outcome(w.writeInternal(common(), all.duplicate())));
            checkEquals("flush of " + file[2], "ok", outcome(w.flushInternal(common())));
            checkEquals("nothing stored before the recovery of " + file[2], "<missing>", adminStoredCrc(file[2]));
            check("a manifest was staged for " + file[2], adminKeysBelow("stage/prefix/" + file[2] + "/") > 0);
            // Dropped without close: the writer is never finalized.
            HalvexFuture f = file[0].equals("QorAdmin") ? QorAdmin.recover(req("recover", file[1], false))
                                                        : HalvexCache.recover(req("recover", file[1], false));
            String answer = outcome(f);
            check("recover through " + file[0] + " answers a reply (" + answer + ")", answer.startsWith("buffer:"));
            String crc = adminCrc(all);
            checkEquals("the recover reply names the file and its digest", file[1] + "|" + crc + ";",
                        replyOf(f) == null ? null : adminReplyText("recover", replyOf(f)));
            checkEquals("the stored object has the written bytes' digest", crc, adminStoredCrc(file[2]));
            checkEquals("the staging folder is gone", 0, adminKeysBelow("stage/prefix/" + file[2] + "/"));
        }
        checkEquals("recover without a path", "-1:path invalid",
                    outcome(HalvexCache.recover(req("recover", "", false))));
        checkEquals("recover with flushing off", "-1:flush disabled",
                    outcome(QorAdmin.recover(req("recovernoflush", "vnf://ns1/r/one", false))));
        checkEquals("QorAdmin.recover of garbage", PARSE,
                    outcome(QorAdmin.recover(HalvexQorDriver.direct(new byte[] {1, 2, 3, 4, 5}))));
    }

    static void keysAndSummary() throws Exception {
        check("the key provider is the key-management fake", adminTickingKeyClock());
        ByteBuffer create = req("keycreate", "driver-key", false);
        HalvexFuture created = QorAdmin.keyCreate(create);
        checkEquals("keyCreate answers a reply", true, outcome(created).startsWith("buffer:"));
        checkEquals("keyCreate reply", "0:<null>", adminReplyText("keycreate", replyOf(created)));
        String material = adminKeyMaterial("driver-key");
        check("the fake holds key material for it", material.length() > 16);
        HalvexFuture again = QorAdmin.keyCreate(req("keycreate", "driver-key", false));
        outcome(again);
        String refused = adminReplyText("keycreate", replyOf(again));
        check("a second create is refused inside the reply (" + refused + ")",
              refused.startsWith("400:") && refused.contains("ResourceExist"));
        HalvexFuture listed = QorAdmin.keyList(req("keylist", "", false));
        outcome(listed);
        checkEquals("keyList reply", "0:driver-key;", adminReplyText("keylist", replyOf(listed)));
        HalvexFuture rolled = QorAdmin.keyRoll(req("keyroll", "driver-key", false));
        outcome(rolled);
        checkEquals("keyRoll reply", "0:driver-key", adminReplyText("keyroll", replyOf(rolled)));
        HalvexFuture missing = QorAdmin.keyRoll(req("keyroll", "no-such-key", false));
        outcome(missing);
        checkEquals("keyRoll of a missing key", "404:<no summary>", adminReplyText("keyroll", replyOf(missing)));
        check("the key operations were logged", HalvexDriver.lineArrives("Successful create encryption key: driver-key"));
        check("no key material in the log", !HalvexDriver.anyLineContains(material));
        check("no key-management secret in the log", !HalvexDriver.anyLineContains("kms-driver-secret"));

        // The summary report: completed later, on the RPC thread, with the client's own values.
        int kms = adminKmsRequests();
        adminScriptSummary(2000);
        ByteBuffer summaryRequest = req("summary", "", false);
        HalvexFuture summary = QorAdmin.reportSummary(summaryRequest);
        check("reportSummary returns before the service answers", summary != null && !summary.isDone());
        checkEquals("reportSummary answers a reply", true, outcome(summary).startsWith("buffer:"));
        checkEquals("the reply carries the client's address and data mode", adminNssAddress() + "|BLOCK|41",
                    adminReplyText("summary", replyOf(summary)));
        check("the request went out unchanged under 1010", adminLastBodyIs(1010, summaryRequest));
        checkEquals("the summary asked nothing of the key service", kms, adminKmsRequests());
        int sent = adminNssCalls(1010);
        checkEquals("an undecodable summary request", PARSE,
                    outcome(QorAdmin.reportSummary(HalvexQorDriver.direct(new byte[] {8, 0, 0, 0, 7, 7, 7, 7, 7}))));
        checkEquals("nothing sent for it", sent, adminNssCalls(1010));
        check("the refusal names the table",
              HalvexDriver.lineArrives("Decoding and verifying NssReportSummaryRequest buffer failed"));
        adminScript(1010, 0, "not a summary", 0);
        checkEquals("an undecodable summary reply", "23001:Failed to parse report summary reply",
                    outcome(QorAdmin.reportSummary(req("summary", "", false))));
    }

    // Writes a staged file of `mib` MiB through a Java writer, flushes it and drops the writer.
    static void stageFile(String path, int mib) throws Exception {
        HalvexQorWriter w = new HalvexQorWriter();
        outcome(HalvexCache.create(req("stagedcreate", path, false), w));
        ByteBuffer chunk = ByteBuffer.allocateDirect(8 << 20);
        for (int i = 0; i < chunk.capacity(); i++) chunk.put(i, (byte) (i * 31 + path.length()));
        for (int off = 0; off < mib; off += 8) {
            chunk.clear();
            String w8 = outcome(w.writeInternal(common(), chunk));
            if (!w8.equals("ok")) throw new IllegalStateException("write: " + w8);
        }
        String flushed = outcome(w.flushInternal(common()));
        if (!flushed.equals("ok")) throw new IllegalStateException("flush: " + flushed);
    }

    // Not a test: recovery of a large staged file through the native and from C++, and key
    // operations per second through the natives and from C++, against the local peers. Run by
    // hand (see the README); prints figures only.
    static void bench() throws Exception {
        int mib = Integer.getInteger("bench.mib", 1024);
        int rounds = Integer.getInteger("bench.rounds", 3);
        HalvexCache.init();
        HalvexNative.setOption("_metadataCacheEnable", "0");
        for (int round = 0; round < rounds; round++) {
            String nativePath = "vnf://ns1/bench/native-" + round;
            String cppPath = "vnf://ns1/bench/cpp-" + round;
            stageFile(nativePath, mib);
            long start = System.nanoTime();
            String answer = outcome(QorAdmin.recover(req("recover", nativePath, false)));
            long nativeNs = System.nanoTime() - start;
            stageFile(cppPath, mib);
            long cppNs = benchRecoverFromCpp(req("recover", cppPath, false));
            System.out.printf("recover of %d MiB, round %d: native %.2f s (%s), C++ %.2f s, native/C++ %.3f%n",
                              mib, round, nativeNs / 1e9, answer, cppNs / 1e9, (double) nativeNs / cppNs);
        }

        adminTickingKeyClock();
        int n = Integer.getInteger("bench.keys", 2000);
        ByteBuffer list = req("keylist", "", false);
        outcome(QorAdmin.keyCreate(req("keycreate", "bench-key", false)));
        for (int round = 0; round < rounds; round++) {
            long start = System.nanoTime();
            for (int i = 0; i < n; i++) outcome(QorAdmin.keyList(list));
            double nativeOps = n / ((System.nanoTime() - start) / 1e9);
            double cppOps = n / (benchKeyListFromCpp(list, n) / 1e9);
            int creates = n / 4;
            ByteBuffer[] javaKeys = new ByteBuffer[creates];
            ByteBuffer[] cppKeys = new ByteBuffer[creates];
            for (int i = 0; i < creates; i++) {
                javaKeys[i] = req("keycreate", "jk-" + round + "-" + i, false);
                cppKeys[i] = req("keycreate", "ck-" + round + "-" + i, false);
            }
            start = System.nanoTime();
            for (int i = 0; i < creates; i++) outcome(QorAdmin.keyCreate(javaKeys[i]));
            double nativeCreates = creates / ((System.nanoTime() - start) / 1e9);
            long cppCreateNs = 0;
            for (int i = 0; i < creates; i++) cppCreateNs += benchKeyCreateFromCpp(cppKeys[i]);
            double cppCreates = creates / (cppCreateNs / 1e9);
            System.out.printf("keys, round %d: list %.0f/s native, %.0f/s C++; create %.0f/s native, %.0f/s C++%n",
                              round, nativeOps, cppOps, nativeCreates, cppCreates);
        }
    }
}
