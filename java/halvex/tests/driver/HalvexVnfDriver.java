import com.quessaro.halvex.HalvexFuture;
import com.quessaro.halvex.HalvexNative;
import com.quessaro.halvex.HalvexStorage;
import com.quessaro.halvex.HalvexVnfReader;
import com.quessaro.halvex.HalvexVnfWriter;
import com.quessaro.halvex.VnfAdmin;
import java.nio.ByteBuffer;
import java.nio.file.Files;
import java.nio.file.Path;
import java.security.MessageDigest;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HexFormat;
import java.util.List;
import java.util.concurrent.TimeUnit;
import java.util.function.Function;

// The block-mode classes (HalvexStorage, HalvexVnfReader, HalvexVnfWriter, VnfAdmin) inside a Java
// host, one scenario per process, against peers started in this process: the local Qor store
// holding the blocklets and the fake namespace service answering from its block-mode model. Uses
// the checks of HalvexDriver and prints "N passed, M failed".
public class HalvexVnfDriver {
    static native String vnfStartPeers(String dir, boolean kms, boolean silent, int quotaMb);
    static native void vnfStopPeers();
    static native ByteBuffer vnfRequest(String kind, String ns, String path, long a, long b,
                                        boolean flag, String text);
    static native String vnfReplyText(String kind, ByteBuffer reply);
    static native void vnfScript(int method, int code, String body, boolean always);
    static native int vnfNssCalls(int method);
    static native boolean vnfLastBodyIs(int method, ByteBuffer request);
    static native String vnfLastFsck();
    static native String vnfEntry(String uri);
    static native int vnfPutFile(String uri, String fileId);
    static native boolean vnfPut(String key, String body);
    static native long vnfStoredBytes(String prefix);
    static native void vnfStoreClock(long ms);
    static native void vnfFsckClock(long ms);
    static native void vnfStandby(boolean standby);
    static native void vnfFailGets(int times);
    static native String vnfRegistries();
    static native void vnfForge(Object javaObject, long id);
    static native String vnfNssAddress();
    static native double vnfBenchCppWrite(ByteBuffer createRequest, int block, long total);
    static native double vnfBenchCppRead(ByteBuffer openRequest, int block, long total);

    static final String NOT_INIT = "23005:HalvexStorage is not initialized";
    static final String PARSE = "23000:Failed to parse request";
    static final String READER_GONE =
        "23005:Native object HalvexVnfReaderObject is not initialized properly";
    static final String WRITER_GONE =
        "23005:Native object HalvexVnfWriterObject is not initialized properly";
    static final int MIB = 1 << 20;

    public static void main(String[] args) throws Exception {
        System.loadLibrary("kestrun_halvex_testlib");
        switch (args[0]) {
            case "vnf_early" -> early();
            case "vnf_roundtrip" -> withPeers(false, false, HalvexVnfDriver::roundTrips);
            case "vnf_crypto" -> withPeers(true, false, HalvexVnfDriver::encrypted);
            case "vnf_handles" -> withPeers(false, false, HalvexVnfDriver::handles);
            case "vnf_methods" -> withPeers(false, false, HalvexVnfDriver::methods);
            case "vnf_queries" -> withPeers(false, false, HalvexVnfDriver::queries);
            case "vnf_silent" -> withPeers(false, true, HalvexVnfDriver::silent);
            case "vnf_fsck" -> withPeers(false, false, HalvexVnfDriver::fsck);
            case "vnf_quota" -> withPeers(false, false, 16, HalvexVnfDriver::quota);
            case "vnf_bench" -> withPeers(false, false, 1024, HalvexVnfDriver::bench);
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

    // The outcome of a future that must be complete already.
    static String done(HalvexFuture f) throws InterruptedException {
        if (f == null) return "no future";
        if (!f.isDone()) return "pending";
        return outcome(f);
    }

    static ByteBuffer req(String kind, String path) {
        return vnfRequest(kind, "blk", path, 0, 0, false, "");
    }

    static ByteBuffer replyOf(HalvexFuture f) {
        return f.getValue() instanceof ByteBuffer b ? b : null;
    }

    static String digest(ByteBuffer b) throws Exception {
        MessageDigest md = MessageDigest.getInstance("SHA-256");
        md.update(b.duplicate());
        return HexFormat.of().formatHex(md.digest());
    }

    static byte[] pattern(int size, int seed) {
        byte[] bytes = new byte[size];
        long x = seed * 2654435761L + 1;
        for (int i = 0; i < size; i++) {
            x = x * 6364136223846793005L + 1442695040888963407L;
            bytes[i] = (byte) (x >>> 56);
        }
        return bytes;
    }

    interface Scenario {
        void run() throws Exception;
    }

    static void withPeers(boolean kms, boolean silent, Scenario scenario) throws Exception {
        withPeers(kms, silent, 0, scenario);
    }

    static void withPeers(boolean kms, boolean silent, int quotaMb, Scenario scenario)
        throws Exception {
        Path dir = Files.createTempDirectory("halvex-vnf");
        String problem = vnfStartPeers(dir.toString(), kms, silent, quotaMb);
        check("peers started: " + problem, problem == null);
        if (problem != null) return;
        try {
            check("load answers JNI 1.8", HalvexDriver.onLoad() == 0x10008);
            checkEquals("binding started", null, HalvexNative.checkRovuradudState());
            HalvexStorage.init();
            if (!silent) {
                // The namespace query waits until the connectors are up.
                ByteBuffer info = HalvexStorage.getNamespaceInfo(
                    vnfRequest("nsinfo", "blk", "blk", 0, 0, false, ""));
                checkEquals("namespace blk is known", "blk|<null>", vnfReplyText("nsinfo", info));
            }
            scenario.run();
        } finally {
            vnfStopPeers();
            HalvexQorDriver.deleteTree(dir);
        }
    }

    // Before HalvexStorage.init every native answers, through its future or with null.
    static void early() throws Exception {
        check("load answers JNI 1.8", HalvexDriver.onLoad() == 0x10008);
        ByteBuffer any = vnfRequest("status", "blk", "vnf://blk/f", 0, 0, false, "");
        List<Function<ByteBuffer, HalvexFuture>> natives = Arrays.asList(
            HalvexStorage::getFileChecksum, HalvexStorage::rename, HalvexStorage::delete,
            HalvexStorage::getFileStatus, HalvexStorage::list, HalvexStorage::finalizeFile,
            HalvexStorage::getXattr, HalvexStorage::setXattr, HalvexStorage::listXattrs,
            HalvexStorage::removeXattr, HalvexStorage::setPermission, HalvexStorage::setOwner,
            HalvexStorage::getFileBlockLocations, HalvexStorage::getContentSummary,
            HalvexStorage::checkPermission, HalvexStorage::cache, HalvexStorage::uncache,
            HalvexStorage::archive, HalvexStorage::unarchive, HalvexStorage::checkProgress,
            HalvexStorage::close2, b -> HalvexStorage.create(b, new HalvexVnfWriter()),
            b -> HalvexStorage.open(b, new HalvexVnfReader()), VnfAdmin::archive,
            VnfAdmin::setStoragePolicy, VnfAdmin::getStoragePolicy, VnfAdmin::setCompressionPolicy,
            VnfAdmin::getCompressionPolicy, VnfAdmin::setCryptoPolicy, VnfAdmin::getCryptoPolicy,
            VnfAdmin::fsckFilelet, VnfAdmin::fsckBlocklet, VnfAdmin::queryMetaStatus,
            VnfAdmin::queryTaskStatus, VnfAdmin::transitionLeadership, VnfAdmin::decommission,
            VnfAdmin::dumpMetadata, VnfAdmin::keyCreate, VnfAdmin::keyList, VnfAdmin::keyRoll,
            b -> new HalvexVnfReader().read(b, ByteBuffer.allocateDirect(16)),
            b -> new HalvexVnfWriter().writeInternal(b, ByteBuffer.allocateDirect(16)),
            b -> new HalvexVnfWriter().flushInternal(b),
            b -> new HalvexVnfWriter().finalizeInternal(b));
        for (int i = 0; i < natives.size(); i++) {
            checkEquals("native " + i + " before init", NOT_INIT, done(natives.get(i).apply(any)));
        }
        checkEquals("getNamespaceInfo before init", null, HalvexStorage.getNamespaceInfo(any));
        checkEquals("getNamespaceInfoList before init", null, HalvexStorage.getNamespaceInfoList());
        checkEquals("getSysInfoBucket before init", null, HalvexStorage.getSysInfoBucket(any));
        new HalvexVnfReader().destroy();
        new HalvexVnfWriter().destroy();
        check("destroy without a native object does nothing", true);
    }

    // Creates `path` through a Java writer, writes `body` in pieces of `piece` bytes (alternating
    // writeInternal and writeDirect, a flush in the middle) and finalizes; the reply text of the
    // create, or what failed.
    static String writeFile(String path, byte[] body, int piece, String fileId) throws Exception {
        return writeFile(path, body, piece, fileId, true);
    }

    static String writeFile(String path, byte[] body, int piece, String fileId, boolean flush)
        throws Exception {
        HalvexVnfWriter writer = new HalvexVnfWriter();
        HalvexFuture created = HalvexStorage.create(
            vnfRequest("create", "blk", path, MIB, 0, false, fileId), writer);
        if (!created.isDone()) return "create pending";
        if (created.getErrorCode() != 0) return "create " + outcome(created);
        String reply = vnfReplyText("create", replyOf(created));
        check("the writer is bound after create", writer.handle() != 0);
        if (!fileId.isEmpty()) {
            // A local creation's caller registers the file with its new id itself.
            checkEquals("the locally created file registered", 0,
                        vnfPutFile(path, reply.split("\\|")[0]));
        }
        ByteBuffer data = ByteBuffer.allocateDirect(piece + 100);
        for (int at = 0, n = 0; at < body.length; at += piece, n++) {
            int length = Math.min(piece, body.length - at);
            data.clear();
            data.position(100);
            data.put(body, at, length);
            data.flip();
            data.position(100);
            HalvexFuture w = n % 2 == 0
                ? writer.writeInternal(req("common", ""), data)
                : writer.writeDirect(req("writecache", ""), data);
            String o = outcome(w);
            if (!o.equals("ok")) return "write at " + at + ": " + o;
            if (n == 1 && flush) {
                String f = outcome(writer.flushInternal(req("common", "")));
                if (!f.equals("ok")) return "flush: " + f;
            }
        }
        String fin = outcome(writer.finalizeInternal(req("common", "")));
        if (!fin.equals("ok")) return "finalize: " + fin;
        writer.destroy();
        check("destroy clears the writer's handle", writer.handle() == 0);
        checkEquals("a write after destroy", WRITER_GONE,
                    done(writer.writeInternal(req("common", ""), ByteBuffer.allocateDirect(1))));
        return reply;
    }

    // Reads `path` back sequentially in 1 MiB pieces and by positional reads; the digest of the
    // sequential read, or what failed.
    static String readFile(String path, int size, ByteBuffer openRequest) throws Exception {
        HalvexVnfReader reader = new HalvexVnfReader();
        HalvexFuture opened = HalvexStorage.open(openRequest, reader);
        if (!opened.isDone()) return "open pending";
        if (opened.getErrorCode() != 0) return "open " + outcome(opened);
        String reply = vnfReplyText("open", replyOf(opened));
        check("open reply " + reply + " leaves field 2 unset", !reply.endsWith("|text2"));
        ByteBuffer all = ByteBuffer.allocateDirect(size);
        ByteBuffer data = ByteBuffer.allocateDirect(MIB);
        for (int at = 0; at < size; at += MIB) {
            int length = Math.min(MIB, size - at);
            data.clear();
            data.position(7);
            HalvexFuture r = reader.read(vnfRequest("read", "blk", "", at, length, false, ""), data);
            String o = done(r);
            if (!o.equals("ok")) return "read at " + at + ": " + o;
            if (data.limit() != length) return "read at " + at + " left limit " + data.limit();
            all.put(data.duplicate().position(0));
        }
        all.flip();
        // Positional reads across a blocklet boundary (8 MiB) and at the start.
        long[][] ranges = {{0, 1}, {size / 2 - 3, 4099}, {8L * MIB - 5, 10}};
        for (long[] range : ranges) {
            if (range[0] + range[1] > size) continue;
            ByteBuffer piece = ByteBuffer.allocateDirect((int) range[1]);
            String o = done(reader.read(
                vnfRequest("read", "blk", "", range[0], range[1], true, ""), piece));
            check("positional read " + range[0] + "~" + range[1] + ": " + o, o.equals("ok"));
            ByteBuffer expected = all.duplicate();
            expected.position((int) range[0]).limit((int) (range[0] + range[1]));
            check("positional read " + range[0] + " matches", expected.equals(piece));
        }
        reader.destroy();
        checkEquals("a read after destroy", READER_GONE,
                    done(reader.read(vnfRequest("read", "blk", "", 0, 1, false, ""), data)));
        return digest(all);
    }

    static void roundTrip(String dirUri, String name, int size, String fileId) throws Exception {
        String path = dirUri + "/" + name;
        byte[] body = pattern(size, size + name.length());
        String expected = digest(ByteBuffer.wrap(body));
        String created = writeFile(path, body, 3 * MIB + 17, fileId);
        check(name + " created: " + created, !created.startsWith("create ") &&
                                                   !created.contains(": ") && created.endsWith("|" + MIB));
        String entry = vnfEntry(path);
        String got = readFile(path, size, vnfRequest("open", "blk", path, MIB, 0, false, ""));
        checkEquals(name + " reads back by digest (entry " + entry + ")", expected, got);
    }

    static void roundTrips() throws Exception {
        // {name, size}: empty, one byte, one blocklet and a bit, several blocklets.
        Object[][] cases = {{"empty", 0}, {"one", 1}, {"edge", 8 * MIB + 1}, {"many", 19 * MIB + 5}};
        for (Object[] c : cases) roundTrip("vnf://blk/dir", (String) c[0], (Integer) c[1], "");
        check("the stored blocklets hold the files: " + vnfStoredBytes(""), vnfStoredBytes("data/") >= 27L * MIB);

        // A create that leaves the buffer size out asks the quota for nothing; the reply says so
        // and the file is still written.
        HalvexVnfWriter zero = new HalvexVnfWriter();
        HalvexFuture zeroCreate = HalvexStorage.create(
            vnfRequest("create", "blk", "vnf://blk/dir/zero", 0, 0, false, ""), zero);
        String zeroReply = done(zeroCreate).startsWith("buffer:")
            ? vnfReplyText("create", replyOf(zeroCreate)) : done(zeroCreate);
        check("a create without buffer size: " + zeroReply, zeroReply.endsWith("|0"));
        ByteBuffer ten = ByteBuffer.allocateDirect(10);
        String zeroWrite = outcome(zero.writeInternal(req("common", ""), ten));
        String zeroClose = outcome(zero.finalizeInternal(req("common", "")));
        check("its writes and close complete: " + zeroWrite + " " + zeroClose,
              !zeroWrite.equals("timeout") && !zeroClose.equals("timeout"));
        zero.destroy();
        // A create without a Java writer answers the bare status and makes no native writer.
        String before = vnfRegistries();
        HalvexFuture bare = HalvexStorage.create(
            vnfRequest("create", "blk", "vnf://blk/dir/bare", 0, 0, false, ""), null);
        checkEquals("create without writer", "ok", done(bare).startsWith("buffer:") ? "ok" : done(bare));
        check("its reply is the status", vnfReplyText("status", replyOf(bare)).endsWith("|vnf://blk/dir/bare|0"));
        checkEquals("no native writer made", before, vnfRegistries());
        // The namespace service's refusal reaches the future with its own code; the Java writer
        // keeps its native object until destroy.
        HalvexVnfWriter again = new HalvexVnfWriter();
        String exists = done(HalvexStorage.create(
            vnfRequest("create", "blk", "vnf://blk/dir/bare", 0, 0, false, ""), again));
        check("create of an existing file: " + exists, exists.startsWith("25"));
        check("the writer stays bound", again.handle() != 0);
        checkEquals("and has no SDK writer", WRITER_GONE,
                    done(again.flushInternal(req("common", ""))));
        again.destroy();
        checkEquals("the create sent the caller's bytes", true,
                    vnfLastBodyIs(2003, vnfRequest("create", "blk", "vnf://blk/dir/bare", 0, 0, false, "")));

        // Local creation: the status carries a file id; no create request, a fresh entry id, and
        // the close sends no finalize.
        int creates = vnfNssCalls(2003);
        int finalizes = vnfNssCalls(2010);
        byte[] body = pattern(2 * MIB + 3, 5);
        String local = writeFile("vnf://blk/dir/local", body, MIB, "777", false);
        String[] parts = local.split("\\|");
        check("local create answers a new file id: " + local,
              parts.length == 4 && !parts[0].equals("777") && !parts[0].isEmpty());
        checkEquals("no create request", creates, vnfNssCalls(2003));
        checkEquals("no finalize request", finalizes, vnfNssCalls(2010));
        // Local open: the caller names the file id and length; nothing goes to the service.
        int opens = vnfNssCalls(2017);
        String localRead = readFile("vnf://blk/dir/local", body.length,
                                    vnfRequest("open", "blk", "vnf://blk/dir/local", MIB, body.length,
                                               false, parts[0]));
        checkEquals("local open reads the local file back", digest(ByteBuffer.wrap(body)), localRead);
        checkEquals("no open request", opens, vnfNssCalls(2017));
    }

    static void encrypted() throws Exception {
        roundTrip("vnf://blk/aes", "a1", 9 * MIB + 11, "");
        roundTrip("vnf://blk/sm4", "s1", 3 * MIB + 1, "");
        check("the AES file is encrypted: " + vnfEntry("vnf://blk/aes/a1"),
              vnfEntry("vnf://blk/aes/a1").endsWith("|encrypted"));
        // The key calls reach the key-management service through the client's key provider.
        HalvexFuture created = VnfAdmin.keyCreate(req("keycreate", "k2"));
        checkEquals("keyCreate", "0:", done(created).startsWith("buffer:")
                    ? vnfReplyText("keycreate", replyOf(created)).replaceAll(":.*", ":") : done(created));
        HalvexFuture listed = VnfAdmin.keyList(req("keylist", ""));
        String keys = done(listed).startsWith("buffer:") ? vnfReplyText("keylist", replyOf(listed)) : done(listed);
        check("keyList names both keys: " + keys, keys.contains("mk;") && keys.contains("k2;"));
        String rolled = done(VnfAdmin.keyRoll(req("keyroll", "k2")));
        check("keyRoll answers: " + rolled, rolled.startsWith("buffer:"));
    }

    static void handles() throws Exception {
        byte[] body = pattern(3 * MIB, 9);
        writeFile("vnf://blk/dir/h", body, MIB, "");
        ByteBuffer open = vnfRequest("open", "blk", "vnf://blk/dir/h", MIB, 0, false, "");
        // 22000: no Java reader to bind.
        checkEquals("open without a Java reader", "22000:Allocate HalvexReadBuffer error",
                    done(HalvexStorage.open(open, null)));
        // 24008: the SDK reader cannot start (a file of a namespace the client does not know);
        // the reader is dropped and its handle cleared.
        HalvexVnfReader stray = new HalvexVnfReader();
        String before = vnfRegistries();
        String refused = done(HalvexStorage.open(
            vnfRequest("open", "blk", "vnf://nope/x", MIB, 10, false, "55"), stray));
        check("an SDK reader that cannot start gives 24008: " + refused, refused.startsWith("24008:"));
        check("its handle is cleared", stray.handle() == 0);
        checkEquals("and its entry erased", before, vnfRegistries());
        // The namespace service's refusal of an open passes on; the reader stays bound, with no
        // SDK reader behind it, until destroy.
        HalvexVnfReader missing = new HalvexVnfReader();
        ByteBuffer openMissing = vnfRequest("open", "blk", "vnf://blk/dir/none", MIB, 0, false, "");
        String gone = done(HalvexStorage.open(openMissing, missing));
        check("open of a missing file: " + gone, gone.startsWith("25002:"));
        check("the open sent the caller's bytes", vnfLastBodyIs(2017, openMissing));
        check("the reader stays bound", missing.handle() != 0);
        checkEquals("and reads nothing", READER_GONE,
                    done(missing.read(vnfRequest("read", "blk", "", 0, 1, true, ""),
                                      ByteBuffer.allocateDirect(1))));
        missing.destroy();
        check("until destroy", missing.handle() == 0);
        // Requests that cannot be read.
        HalvexVnfReader reader = new HalvexVnfReader();
        checkEquals("open", "buffer", done(HalvexStorage.open(open, reader)).split(":")[0]);
        ByteBuffer data = ByteBuffer.allocateDirect(MIB);
        checkEquals("read with a null request", PARSE, done(reader.read(null, data)));
        checkEquals("read with bytes that are no request", PARSE,
                    done(reader.read(ByteBuffer.allocateDirect(8), data)));
        checkEquals("read longer than the data buffer", "23000:Buf capacity 1048576, length 1048577",
                    done(reader.read(vnfRequest("read", "blk", "", 0, MIB + 1, false, ""), data)));
        checkEquals("create with a null request", PARSE,
                    done(HalvexStorage.create(null, new HalvexVnfWriter())));
        // A forged id, and the id of a writer handed to a reader, find nothing.
        HalvexVnfReader forged = new HalvexVnfReader();
        vnfForge(forged, 0x7fff_ffff_ffffL);
        checkEquals("read with a forged id", READER_GONE,
                    done(forged.read(vnfRequest("read", "blk", "", 0, 1, false, ""), data)));
        HalvexVnfWriter w = new HalvexVnfWriter();
        HalvexStorage.create(vnfRequest("create", "blk", "vnf://blk/dir/h2", MIB, 0, false, ""), w);
        vnfForge(forged, w.handle());
        checkEquals("read with a writer's id", READER_GONE,
                    done(forged.read(vnfRequest("read", "blk", "", 0, 1, false, ""), data)));
        w.destroy();
        // Reads racing a destroy: each future completes, with the bytes or with 23005.
        List<String> outcomes = new ArrayList<>();
        Thread t = new Thread(() -> {
            ByteBuffer d = ByteBuffer.allocateDirect(MIB);
            try {
                for (int i = 0; i < 200; i++) {
                    d.clear();
                    String o = done(reader.read(vnfRequest("read", "blk", "", (i % 3) * MIB, MIB,
                                                           false, ""), d));
                    synchronized (outcomes) { outcomes.add(o); }
                    if (o.startsWith("23005")) break;
                }
            } catch (InterruptedException e) {
                synchronized (outcomes) { outcomes.add("interrupted"); }
            }
        });
        t.start();
        while (t.isAlive()) {
            synchronized (outcomes) { if (outcomes.size() >= 3) break; }
            Thread.sleep(1);
        }
        reader.destroy();
        t.join(TimeUnit.SECONDS.toMillis(60));
        check("the racing reader ended", !t.isAlive());
        boolean allKnown = true;
        for (String o : outcomes) allKnown &= o.equals("ok") || o.equals(READER_GONE);
        check("every racing read completed with its bytes or 23005: " + outcomes.subList(
                  Math.max(0, outcomes.size() - 3), outcomes.size()), allKnown);
        checkEquals("reads after the race", READER_GONE,
                    done(reader.read(vnfRequest("read", "blk", "", 0, 1, false, ""), data)));
    }

    // Each file native and admin native sends its method id with the caller's bytes unchanged.
    static void methods() throws Exception {
        for (int m : new int[] {2020, 2027, 2028, 2029, 2030, 2031, 2032, 2033}) {
            vnfScript(m, 0, "reply-" + m, true);
        }
        Object[][] table = {
            {"rename", 2006, (Function<ByteBuffer, HalvexFuture>) HalvexStorage::rename},
            {"delete", 2005, (Function<ByteBuffer, HalvexFuture>) HalvexStorage::delete},
            {"status", 2007, (Function<ByteBuffer, HalvexFuture>) HalvexStorage::getFileStatus},
            {"list", 2008, (Function<ByteBuffer, HalvexFuture>) HalvexStorage::list},
            {"finalize", 2010, (Function<ByteBuffer, HalvexFuture>) HalvexStorage::finalizeFile},
            {"getxattr", 2012, (Function<ByteBuffer, HalvexFuture>) HalvexStorage::getXattr},
            {"setxattr", 2013, (Function<ByteBuffer, HalvexFuture>) HalvexStorage::setXattr},
            {"listxattrs", 2014, (Function<ByteBuffer, HalvexFuture>) HalvexStorage::listXattrs},
            {"removexattr", 2015, (Function<ByteBuffer, HalvexFuture>) HalvexStorage::removeXattr},
            {"locations", 2016, (Function<ByteBuffer, HalvexFuture>) HalvexStorage::getFileBlockLocations},
            {"setperm", 2023, (Function<ByteBuffer, HalvexFuture>) HalvexStorage::setPermission},
            {"setowner", 2024, (Function<ByteBuffer, HalvexFuture>) HalvexStorage::setOwner},
            {"summary", 2025, (Function<ByteBuffer, HalvexFuture>) HalvexStorage::getContentSummary},
            {"checkperm", 2026, (Function<ByteBuffer, HalvexFuture>) HalvexStorage::checkPermission},
            {"cache", 2029, (Function<ByteBuffer, HalvexFuture>) HalvexStorage::cache},
            {"uncache", 2020, (Function<ByteBuffer, HalvexFuture>) HalvexStorage::uncache},
            {"archive", 2030, (Function<ByteBuffer, HalvexFuture>) HalvexStorage::archive},
            {"unarchive", 2031, (Function<ByteBuffer, HalvexFuture>) HalvexStorage::unarchive},
            {"progress", 2033, (Function<ByteBuffer, HalvexFuture>) HalvexStorage::checkProgress},
            {"close2", 2039, (Function<ByteBuffer, HalvexFuture>) HalvexStorage::close2},
            {"uncache", 2020, (Function<ByteBuffer, HalvexFuture>) VnfAdmin::archive},
            {"setsp", 2021, (Function<ByteBuffer, HalvexFuture>) VnfAdmin::setStoragePolicy},
            {"getsp", 2022, (Function<ByteBuffer, HalvexFuture>) VnfAdmin::getStoragePolicy},
            {"setcomp", 2034, (Function<ByteBuffer, HalvexFuture>) VnfAdmin::setCompressionPolicy},
            {"getcomp", 2035, (Function<ByteBuffer, HalvexFuture>) VnfAdmin::getCompressionPolicy},
            {"setcrypto", 2037, (Function<ByteBuffer, HalvexFuture>) VnfAdmin::setCryptoPolicy},
            {"getcrypto", 2038, (Function<ByteBuffer, HalvexFuture>) VnfAdmin::getCryptoPolicy},
            {"fsckfile", 2028, (Function<ByteBuffer, HalvexFuture>) VnfAdmin::fsckFilelet},
            {"leader", 2032, (Function<ByteBuffer, HalvexFuture>) VnfAdmin::transitionLeadership},
        };
        for (int i = 0; i < table.length; i++) {
            String kind = (String) table[i][0];
            int method = (Integer) table[i][1];
            @SuppressWarnings("unchecked")
            Function<ByteBuffer, HalvexFuture> call = (Function<ByteBuffer, HalvexFuture>) table[i][2];
            ByteBuffer request = req(kind, "vnf://blk/dir/m" + i);
            int calls = vnfNssCalls(method);
            String o = outcome(call.apply(request));
            checkEquals("native " + i + " (" + kind + ") sends " + method, calls + 1, vnfNssCalls(method));
            check("native " + i + " (" + kind + ") sends the caller's bytes (" + o + ")",
                  vnfLastBodyIs(method, request));
        }
        // A plain call's reply reaches Java byte for byte.
        HalvexFuture archived = VnfAdmin.archive(req("uncache", "vnf://blk/dir/x"));
        outcome(archived);
        checkEquals("VnfAdmin.archive answers the uncache reply", "reply-2020",
                    vnfReplyText("raw", replyOf(archived)));
        // A namespace without a connector, and no key service provider: 23005 before return.
        String unknownNs = outcome(HalvexStorage.getFileStatus(vnfRequest("status", "nope", "vnf://nope/x", 0, 0, false, "")));
        check("an unknown namespace completes with the service's refusal: " + unknownNs,
              unknownNs.startsWith("23"));
        String key = done(VnfAdmin.keyList(req("keylist", "")));
        check("keyList without a key provider: " + key, key.startsWith("23005:Crypto Key"));
        String noNs = outcome(HalvexStorage.delete(vnfRequest("delete", "", "vnf://blk/x", 0, 0, false, "")));
        check("a header without namespace fails: " + noNs, noNs.startsWith("230"));
        // close2 with its abort flag completes with null at once and sends nothing.
        int close2s = vnfNssCalls(2039);
        checkEquals("close2 abort", "ok",
                    done(HalvexStorage.close2(vnfRequest("close2", "blk", "", 0, 0, true, ""))));
        checkEquals("close2 abort sends nothing", close2s, vnfNssCalls(2039));
        // getFileChecksum runs to its end before returning.
        String written = writeFile("vnf://blk/dir/sum", pattern(MIB + 3, 3), MIB, "");
        check("a file to checksum: " + written, written.endsWith("|" + MIB));
        checkEquals("checksum with algorithm 2", "23000:Invalid checksum algorithm",
                    done(HalvexStorage.getFileChecksum(vnfRequest("checksum", "blk", "vnf://blk/dir/sum", 2, 0, false, ""))));
        String crc = done(HalvexStorage.getFileChecksum(vnfRequest("checksum", "blk", "vnf://blk/dir/sum", 1, 0, false, "")));
        check("composite CRC checksum: " + crc, crc.startsWith("buffer:"));
        HalvexVnfWriter open = new HalvexVnfWriter();
        done(HalvexStorage.create(vnfRequest("create", "blk", "vnf://blk/dir/open", MIB, 0, false, ""), open));
        checkEquals("checksum of a file being written",
                    "25007:Fail to get checksum\uFF0C since file vnf://blk/dir/open is under construction.",
                    done(HalvexStorage.getFileChecksum(vnfRequest("checksum", "blk", "vnf://blk/dir/open", 1, 0, false, ""))));
        open.destroy();
        // The HTTP administration calls against the fake's administrative paths.
        String meta = done(VnfAdmin.queryMetaStatus(vnfRequest("metastatus", "blk", "", 0, 0, true, "")));
        check("queryMetaStatus: " + meta, meta.startsWith("buffer:"));
        String task = done(VnfAdmin.queryTaskStatus(vnfRequest("taskstatus", "blk", "", 0, 0, false, "")));
        check("queryTaskStatus: " + task, task.startsWith("buffer:"));
        HalvexFuture dec = VnfAdmin.decommission(vnfRequest("decommission", "blk", "", 0, 0, false, "h1"));
        String decText = done(dec).startsWith("buffer:") ? vnfReplyText("decommission", replyOf(dec)) : done(dec);
        check("decommission: " + decText, decText.contains("h1"));
        String noHost = done(VnfAdmin.decommission(vnfRequest("decommission", "blk", "", 0, 0, false, "")));
        check("decommission without a host completes with an error: " + noHost, noHost.startsWith("23000:"));
        String dump = done(VnfAdmin.dumpMetadata(vnfRequest("dump", "blk", "", 0, 0, false, "")));
        check("dumpMetadata: " + dump, dump.startsWith("buffer:"));
        vnfStandby(true);
        HalvexFuture standby = VnfAdmin.queryMetaStatus(vnfRequest("metastatus", "blk", "", 0, 0, false, ""));
        String s = done(standby);
        check("queryMetaStatus of a standby server completes: " + s + " "
                  + (s.startsWith("buffer:") ? vnfReplyText("metastatus", replyOf(standby)) : ""),
              s.startsWith("buffer:") && vnfReplyText("metastatus", replyOf(standby)).contains("Not Active"));
        String d2 = done(VnfAdmin.decommission(vnfRequest("decommission", "blk", "", 0, 0, false, "h2")));
        check("decommission with no active server completes with an error: " + d2, d2.startsWith("23001:"));
        String t2 = done(VnfAdmin.queryTaskStatus(vnfRequest("taskstatus", "blk", "", 0, 0, false, "")));
        check("queryTaskStatus of a standby server completes: " + t2, !t2.equals("pending"));
        String dump2 = done(VnfAdmin.dumpMetadata(vnfRequest("dump", "blk", "", 0, 0, false, "")));
        check("dumpMetadata of a standby server completes: " + dump2, !dump2.equals("pending"));
        vnfStandby(false);
    }

    static void queries() throws Exception {
        String unknown = vnfReplyText("nsinfo", HalvexStorage.getNamespaceInfo(
            vnfRequest("nsinfo", "blk", "nope", 0, 0, false, "")));
        check("an unknown namespace: " + unknown,
              unknown.startsWith("<null>|Namespace nope does not exist in "));
        String list = vnfReplyText("nslist", HalvexStorage.getNamespaceInfoList());
        check("the namespace list: " + list, list.startsWith("1|blk:"));
        checkEquals("the sysinfo key unset", "present:",
                    vnfReplyText("audit", HalvexStorage.getSysInfoBucket(req("audit", ""))));
        checkEquals("the same for bytes that are no request", "present:",
                    vnfReplyText("audit", HalvexStorage.getSysInfoBucket(ByteBuffer.allocateDirect(4))));
        checkEquals("getNamespaceInfo with a null request", null, HalvexStorage.getNamespaceInfo(null));
        checkEquals("getNamespaceInfo with bytes that are no request", null,
                    HalvexStorage.getNamespaceInfo(ByteBuffer.allocateDirect(4)));
        HalvexStorage.init();
        check("a second init keeps the library", vnfReplyText("nslist", HalvexStorage.getNamespaceInfoList()).startsWith("1|"));
    }

    static void silent() throws Exception {
        long start = System.nanoTime();
        String list = vnfReplyText("nslist", HalvexStorage.getNamespaceInfoList());
        long ms = TimeUnit.NANOSECONDS.toMillis(System.nanoTime() - start);
        check("a silent service: one entry with the time-out text: " + list,
              list.startsWith("1|<null>:Timeout to get namespace infos from with conf file "));
        check("after about one second (" + ms + " ms)", ms >= 900 && ms < 30_000);
    }

    static void fsck() throws Exception {
        long t0 = 1_700_000_000_000L;
        long hour = 3_600_000L;
        vnfStoreClock(t0);
        check("objects stored", vnfPut("blocks/7-0", "x") && vnfPut("blocks/7-1", "yy"));
        vnfStoreClock(t0 + hour);
        check("a younger object stored", vnfPut("blocks/8-0", "z"));
        vnfStoreClock(0);
        vnfScript(2027, 0, "", true);
        String path = "qor://bkt/blocks/";
        // {age, now, ids selected}: exactly age x 3,600,000 ms old is selected, 1 ms less is not.
        Object[][] cases = {
            {2L, t0 + 2 * hour, "qor://bkt/blocks/7-0;qor://bkt/blocks/7-1;"},
            {1L, t0 + 2 * hour, "qor://bkt/blocks/7-0;qor://bkt/blocks/7-1;qor://bkt/blocks/8-0;"},
            {2L, t0 + 2 * hour - 1, ""},
            {0L, t0 + hour, "qor://bkt/blocks/7-0;qor://bkt/blocks/7-1;qor://bkt/blocks/8-0;"},
        };
        for (Object[] c : cases) {
            vnfFsckClock((Long) c[1]);
            int before = vnfNssCalls(2027);
            HalvexFuture f = VnfAdmin.fsckBlocklet(vnfRequest("fsck", "blk", path, (Long) c[0], 100, false, ""));
            String o = done(f);
            checkEquals("age " + c[0] + " at +" + ((Long) c[1] - t0) + " completes", "ok", o.startsWith("buffer") || o.equals("ok") ? "ok" : o);
            checkEquals("age " + c[0] + " at +" + ((Long) c[1] - t0) + " sends", before + 1, vnfNssCalls(2027));
            checkEquals("age " + c[0] + " at +" + ((Long) c[1] - t0) + " selects", c[2] + "||0", vnfLastFsck());
        }
        vnfFsckClock(0);
        int before = vnfNssCalls(2027);
        checkEquals("a path without objects", "-1:Backend path is empty.",
                    done(VnfAdmin.fsckBlocklet(vnfRequest("fsck", "blk", "qor://bkt/none/", 1, 100, false, ""))));
        vnfFailGets(5);
        String refused = done(VnfAdmin.fsckBlocklet(vnfRequest("fsck", "blk", path, 1, 100, false, "")));
        vnfFailGets(0);
        check("a failed listing passes its own code on: " + refused, refused.startsWith("403:"));
        checkEquals("a negative age", "23000:Invalid age in hours -1",
                    done(VnfAdmin.fsckBlocklet(vnfRequest("fsck", "blk", path, -1, 100, false, ""))));
        checkEquals("an age that overflows", "23000:Invalid age in hours " + (Long.MAX_VALUE / 1000),
                    done(VnfAdmin.fsckBlocklet(vnfRequest("fsck", "blk", path, Long.MAX_VALUE / 1000, 100, false, ""))));
        checkEquals("a null request", PARSE, done(VnfAdmin.fsckBlocklet(null)));
        checkEquals("nothing sent for the refused ones", before, vnfNssCalls(2027));
        vnfScript(2027, 25000, "refused by the service", false);
        checkEquals("the service's refusal", "25000:refused by the service",
                    done(VnfAdmin.fsckBlocklet(vnfRequest("fsck", "blk", path, 0, 100, false, ""))));
    }

    static long grantedOf(HalvexFuture open) throws Exception {
        String o = done(open);
        if (!o.startsWith("buffer:")) return -1;
        String[] parts = vnfReplyText("open", replyOf(open)).split("\\|");
        return parts.length >= 4 ? Long.parseLong(parts[3]) : -1;
    }

    // The IO-buffer quota (64 MiB, its least): an idle quota grants an open's buffer whole; with
    // the quota used up an open waits for it and then fails with 24008, its reader dropped; a
    // destroy gives the quota back; past the low watermark an open is granted less than it asked
    // for, and the reply says how much.
    static void quota() throws Exception {
        writeFile("vnf://blk/dir/q", pattern(4096, 1), 4096, "");
        ByteBuffer whole = vnfRequest("open", "blk", "vnf://blk/dir/q", 64 * MIB, 0, false, "");
        HalvexVnfReader first = new HalvexVnfReader();
        checkEquals("an idle quota grants the whole quota", (long) 64 * MIB,
                    grantedOf(HalvexStorage.open(whole, first)));
        HalvexVnfReader second = new HalvexVnfReader();
        String o = done(HalvexStorage.open(
            vnfRequest("open", "blk", "vnf://blk/dir/q", MIB, 0, false, ""), second));
        check("with the quota used up an open fails with 24008: " + o,
              o.startsWith("24008:Failed to allocate buffer for read because memory exhausted"));
        check("the refused reader holds no id", second.handle() == 0);
        checkEquals("and refuses reads", READER_GONE,
                    done(second.read(vnfRequest("read", "blk", "", 0, 1, true, ""),
                                     ByteBuffer.allocateDirect(1))));
        first.destroy();
        HalvexVnfReader third = new HalvexVnfReader();
        checkEquals("after the destroy an open is granted whole", (long) 32 * MIB,
                    grantedOf(HalvexStorage.open(
                        vnfRequest("open", "blk", "vnf://blk/dir/q", 32 * MIB, 0, false, ""), third)));
        HalvexVnfReader fourth = new HalvexVnfReader();
        checkEquals("past the low watermark the reply holds the smaller grant", 262144L,
                    grantedOf(HalvexStorage.open(
                        vnfRequest("open", "blk", "vnf://blk/dir/q", MIB, 0, false, ""), fourth)));
        ByteBuffer data = ByteBuffer.allocateDirect(4096);
        checkEquals("the smaller reader reads", "ok",
                    done(fourth.read(vnfRequest("read", "blk", "", 0, 4096, true, ""), data)));
        third.destroy();
        fourth.destroy();
    }

    // By-hand figures, not a test: writer and reader MB/s for 64 KiB-8 MiB blocks through the
    // natives beside the same writer and reader driven from C++ in this process.
    static void bench() throws Exception {
        long total = Long.getLong("bench.mib", 256L) << 20;
        int bufferSize = 8 * MIB;
        System.out.println("block     writer natives / C++ MB/s       reader natives / C++ MB/s");
        for (int block : new int[] {64 << 10, 256 << 10, MIB, 8 * MIB}) {
            String path = "vnf://blk/dir/bench-" + block;
            HalvexVnfWriter w = new HalvexVnfWriter();
            String c = outcome(HalvexStorage.create(vnfRequest("create", "blk", path, bufferSize, 0, false, ""), w));
            if (!c.startsWith("buffer:")) throw new IllegalStateException("create: " + c);
            ByteBuffer chunk = ByteBuffer.allocateDirect(block);
            ByteBuffer common = req("common", "");
            long start = System.nanoTime();
            for (long off = 0; off < total; off += block) {
                chunk.clear();
                String r = outcome(w.writeInternal(common, chunk));
                if (!r.equals("ok")) throw new IllegalStateException("write: " + r);
            }
            String f = outcome(w.finalizeInternal(common));
            if (!f.equals("ok")) throw new IllegalStateException("finalize: " + f);
            double writeJni = total / 1e6 / ((System.nanoTime() - start) / 1e9);
            w.destroy();
            double writeCpp = vnfBenchCppWrite(
                vnfRequest("create", "blk", path + "-cpp", bufferSize, 0, false, ""), block, total);

            ByteBuffer open = vnfRequest("open", "blk", path, bufferSize, 0, false, "");
            // One untimed pass first, so that the timed passes find the objects as warm; then the
            // best of three interleaved passes each, as the machine may be shared.
            vnfBenchCppRead(open, bufferSize, total);
            ByteBuffer into = ByteBuffer.allocateDirect(block);
            // The request tables are made before the clock starts, as a caller would reuse its own.
            List<ByteBuffer> reads = new ArrayList<>();
            for (long off = 0; off + block <= total; off += block) {
                reads.add(vnfRequest("read", "blk", "", off, block, true, ""));
            }
            double readJni = 0;
            double readCpp = 0;
            for (int pass = 0; pass < 3; pass++) {
                HalvexVnfReader r = new HalvexVnfReader();
                String o = outcome(HalvexStorage.open(open, r));
                if (!o.startsWith("buffer:")) throw new IllegalStateException("open: " + o);
                start = System.nanoTime();
                for (ByteBuffer read : reads) {
                    into.clear();
                    String got = outcome(r.read(read, into));
                    if (!got.equals("ok")) throw new IllegalStateException("read: " + got);
                }
                readJni = Math.max(readJni, total / 1e6 / ((System.nanoTime() - start) / 1e9));
                r.destroy();
                readCpp = Math.max(readCpp, vnfBenchCppRead(open, block, total));
            }
            System.out.printf("%5d KiB  %6.0f / %6.0f (%3.0f%%)          %6.0f / %6.0f (%3.0f%%)%n",
                              block >> 10, writeJni, writeCpp, 100 * writeJni / writeCpp, readJni,
                              readCpp, 100 * readJni / readCpp);
        }
    }
}
