import com.quessaro.halvex.HalvexFuture;
import com.quessaro.halvex.HalvexS3;
import com.quessaro.halvex.HalvexS3Reader;
import com.quessaro.halvex.HalvexS3Writer;
import java.lang.reflect.Field;
import java.nio.ByteBuffer;
import java.nio.file.Files;
import java.nio.file.Path;
import java.security.MessageDigest;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HexFormat;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;

// The S3 cache-mode classes inside a Java host, one scenario per process, against moto_server
// and the fake namespace service. Uses the checks of HalvexDriver and prints "N passed, M failed".
public class HalvexS3Driver {
    static native String s3StartPeers(String dir);
    static native void s3StopPeers();
    static native long s3Root();
    static native ByteBuffer s3Request(String kind, String ns, String path, long offset, long length,
                                       boolean withHeader);
    static native byte[] s3StoredBytes(String key);
    static native int s3OpenUploads();
    static native int s3NssCalls(int method);
    static native void s3AnswerEmpty(int method);
    static native void s3StartConnectors();
    static native boolean s3NamespaceReady();
    static native int s3CreateBufferSizeOf(ByteBuffer reply);
    static native byte[] hdfsStoredBytes(String rel);
    static native long hdfsRoot();
    static native long hdfsRootFromCpp();
    static native HalvexFuture s3OpenWithBadAnswer(Object readerOrWriter, boolean forWriter);
    static native double s3BenchCppWrite(ByteBuffer createRequest, int block, long total);
    static native double s3BenchCppRead(ByteBuffer openRequest, int block, long total);
    static native ByteBuffer s3UploadRequest(String kind, String path, String uploadId, int part);

    static final String READER_GONE = "23005:Native object HalvexS3ReaderObject is not initialized properly";
    static final String WRITER_GONE = "23005:Native object HalvexS3WriterObject is not initialized properly";
    static final String NO_HEADER = "25030:Client RequestHeader is null";

    public static void main(String[] args) throws Exception {
        System.loadLibrary("kestrun_halvex_testlib");
        switch (args[0]) {
            case "s3_registration" -> registration();
            case "s3_streams" -> withPeers(HalvexS3Driver::streams);
            case "s3_natives" -> withPeers(HalvexS3Driver::natives);
            case "s3_quota" -> withPeers(HalvexS3Driver::quota);
            case "s3_bench" -> withPeers(HalvexS3Driver::bench);
            default -> HalvexDriver.check("known scenario " + args[0], false);
        }
        HalvexDriver.report();
    }

    static void check(String name, boolean ok) { HalvexDriver.check(name, ok); }

    static void checkEquals(String name, Object expected, Object actual) {
        HalvexQorDriver.checkEquals(name, expected, actual);
    }

    static String outcome(HalvexFuture f) throws InterruptedException { return HalvexQorDriver.outcome(f); }

    static ByteBuffer req(String kind, String path) { return s3Request(kind, "ns1", path, 0, 0, true); }

    static ByteBuffer common() { return s3Request("common", "ns1", "", 0, 0, true); }

    static String digest(byte[] bytes) throws Exception {
        return HexFormat.of().formatHex(MessageDigest.getInstance("SHA-256").digest(bytes));
    }

    static ByteBuffer slice(byte[] body, int off, int n, int pad) {
        ByteBuffer data = ByteBuffer.allocateDirect(n + pad);
        data.position(pad);
        data.put(body, off, n);
        data.position(pad);
        return data;
    }

    // The S3 cache mode's peers: moto and the fake namespace service.
    static final HalvexDriver.ModePeers PEERS =
        new HalvexDriver.ModePeers(HalvexS3Driver::s3StartPeers, HalvexS3::init,
                                   HalvexS3Driver::s3StartConnectors,
                                   HalvexS3Driver::s3NamespaceReady, HalvexS3Driver::s3StopPeers);

    static void withPeers(HalvexDriver.Body body) throws Exception {
        HalvexDriver.withModePeers("halvex-s3", PEERS, body);
    }

    // Every native refuses to run before init; concurrent first inits make one root; a request
    // without header is refused with 25030 before any call is built.
    static void registration() throws Exception {
        check("load answers JNI 1.8", HalvexDriver.onLoad() == 0x10008);
        ByteBuffer any = HalvexQorDriver.direct(new byte[] {1, 2, 3});
        List<HalvexFuture> early = Arrays.asList(
            HalvexS3.initUploadObject(any), HalvexS3.uploadPart(any, any), HalvexS3.copyPart(any),
            HalvexS3.completeUploadObject(any), HalvexS3.listMultipartUpload(any),
            HalvexS3.abortUploadObject(any), HalvexS3.readObject(any, any), HalvexS3.putObject(any, any),
            HalvexS3.mkdir(any), HalvexS3.rename(any), HalvexS3.delete(any), HalvexS3.getStatus(any),
            HalvexS3.list(any), HalvexS3.create(any, new HalvexS3Writer()),
            HalvexS3.open(any, new HalvexS3Reader()), HalvexS3.getFileBlockLocations(any),
            HalvexS3.checkPermission(any), HalvexS3.cache(any), HalvexS3.uncache(any),
            HalvexS3.archive(any), HalvexS3.unarchive(any), HalvexS3.checkProgress(any),
            HalvexS3.getContentSummary(any), HalvexS3.getFileChecksum(any),
            HalvexS3.getFileChecksum2(any), HalvexS3.destroyCache(), HalvexS3.archiveDir(any),
            HalvexS3.restoreDir(any), HalvexS3.atomicCache(any), HalvexS3.unarchiveDir(any),
            new HalvexS3Reader().read(any, any), new HalvexS3Writer().writeInternal(any, any));
        for (int i = 0; i < early.size(); i++) {
            checkEquals("native " + i + " before init", "23005:HalvexS3 is not initialized",
                        outcome(early.get(i)));
        }
        check("no root before init", s3Root() == 0);

        int threads = 8;
        HalvexDriver.startTogether(threads, HalvexS3::init);
        long root = s3Root();
        check("concurrent init made a root", root != 0);
        HalvexS3.init();
        check("a second init keeps the root", s3Root() == root);

        // {name, outcome} of requests that carry no usable header.
        ByteBuffer empty = ByteBuffer.allocateDirect(4);
        empty.position(4);
        Object[][] refused = {
            {"a null request", HalvexS3.mkdir(null)},
            {"an empty request", HalvexS3.getStatus(empty)},
            {"a malformed checkPermission", HalvexS3.checkPermission(any)},
            {"a table without header", HalvexS3.delete(s3Request("delete", "ns1", "vnf://ns1/x", 0, 0, false))},
            {"a put without header", HalvexS3.putObject(s3Request("write", "ns1", "vnf://ns1/x", 0, 0, false), any)},
            {"a create without header", HalvexS3.create(s3Request("create", "ns1", "vnf://ns1/x", 0, 0, false), new HalvexS3Writer())},
            {"an open without header", HalvexS3.open(s3Request("open", "ns1", "vnf://ns1/x", 0, 0, false), new HalvexS3Reader())},
        };
        for (Object[] c : refused) checkEquals((String) c[0], NO_HEADER, outcome((HalvexFuture) c[1]));

        HalvexS3Reader stranger = new HalvexS3Reader();
        checkEquals("a reader never opened", READER_GONE,
                    outcome(stranger.read(s3Request("reader", "ns1", "", 0, 1, true), ByteBuffer.allocateDirect(1))));
        checkEquals("a reader request that does not decode", "23000:Failed to parse request",
                    outcome(stranger.read(any, ByteBuffer.allocateDirect(1))));
        checkEquals("a reader request without header", NO_HEADER,
                    outcome(stranger.read(s3Request("reader", "ns1", "", 0, 1, false), ByteBuffer.allocateDirect(1))));
        HalvexS3Writer idle = new HalvexS3Writer();
        checkEquals("a writer never created", WRITER_GONE, outcome(idle.flushInternal(common())));
        checkEquals("a writer request without header", NO_HEADER,
                    outcome(idle.finalizeInternal(s3Request("common", "ns1", "", 0, 0, false))));
        stranger.destroy();
        idle.destroy();
    }

    // Create, writes from position to limit across a part boundary, flush (28000), finalize; the
    // bytes in moto by digest; open, sequential and random reads; destroy.
    static void streams() throws Exception {
        byte[] body = new byte[(9 << 20) + 12345];
        for (int i = 0; i < body.length; i++) body[i] = (byte) (i * 31 + (i >> 13));
        String path = "vnf://ns1/d/a";

        HalvexS3Writer w = new HalvexS3Writer();
        HalvexFuture created = HalvexS3.create(s3Request("create", "ns1", path, 0, 1 << 20, true), w);
        String answer = outcome(created);
        check("create answers a reply (" + answer + ")", answer.startsWith("buffer:"));
        int writeSize = created.getValue() instanceof ByteBuffer b ? s3CreateBufferSizeOf(b) : -1;
        check("the create reply grants a write buffer (" + writeSize + ")", writeSize > 0);
        check("the Java writer holds an id", w.handle() != 0);
        int chunk = 1 << 20;
        for (int off = 0; off < body.length; off += chunk) {
            int n = Math.min(chunk, body.length - off);
            checkEquals("write at " + off, "ok", outcome(w.writeInternal(common(), slice(body, off, n, 20))));
        }
        checkEquals("write without data", "23005:the buffer is null", outcome(w.writeInternal(common(), null)));
        checkEquals("flush is not supported", "28000:Flush not supported", outcome(w.flushInternal(common())));
        String finalized = outcome(w.finalizeInternal(common()));
        check("finalize answers (" + finalized + ")", finalized.equals("ok") || finalized.startsWith("buffer:"));
        byte[] stored = s3StoredBytes("prefix/d/a");
        checkEquals("moto holds the written bytes (by digest)", digest(body),
                    stored == null ? "<missing>" : digest(stored));
        checkEquals("no upload left open", 0, s3OpenUploads());
        w.destroy();
        check("destroy cleared the writer's handle", w.handle() == 0);
        checkEquals("write after destroy", WRITER_GONE, outcome(w.writeInternal(common(), HalvexQorDriver.direct(new byte[1]))));

        HalvexS3Reader r = new HalvexS3Reader();
        HalvexFuture open = HalvexS3.open(s3Request("open", "ns1", path, 0, 1 << 20, true), r);
        answer = outcome(open);
        check("open answers a reply (" + answer + ")", answer.startsWith("buffer:"));
        String reply = open.getValue() instanceof ByteBuffer b ? HalvexQorDriver.qorOpenReplyOf(b) : null;
        check("the open reply names the granted size and the file size (" + reply + ")",
              reply != null && reply.endsWith(":" + body.length) && !reply.startsWith("0:"));
        String requestId = open.getValue() instanceof ByteBuffer b ? HalvexQorDriver.qorOpenRequestIdOf(b) : null;
        check("the open reply's field 8 quotes the store's request id (" + requestId + ")",
              requestId != null && !requestId.isEmpty());
        int granted = reply == null ? 1 << 20 : Integer.parseInt(reply.split(":")[0]);

        // Sequential reads of the whole file in pieces of the granted size, by digest.
        MessageDigest seq = MessageDigest.getInstance("SHA-256");
        boolean allOk = true;
        for (long off = 0; off < body.length; off += granted) {
            int n = (int) Math.min(granted, body.length - off);
            ByteBuffer into = ByteBuffer.allocateDirect(granted);
            String o = outcome(r.read(s3Request("reader", "ns1", "", off, n, true), into));
            if (!o.equals("ok") || into.limit() != n) {
                check("sequential read at " + off + " (" + o + ", limit " + into.limit() + ")", false);
                allOk = false;
                break;
            }
            byte[] got = new byte[n];
            into.get(0, got);
            seq.update(got);
        }
        check("sequential reads succeed", allOk);
        checkEquals("sequential reads give the file (by digest)", digest(body), HexFormat.of().formatHex(seq.digest()));

        // {offset, length} of random reads: start, inside, across the 8 MiB part, last byte.
        long[][] reads = {{0, 100}, {1000, 65536}, {(8 << 20) - 10, 20}, {body.length - 1, 1}, {5_000_000, 1 << 20}};
        for (long[] c : reads) {
            ByteBuffer into = ByteBuffer.allocateDirect((int) c[1] + 8);
            String name = "random read " + c[0] + "+" + c[1];
            checkEquals(name, "ok", outcome(r.read(s3Request("randomreader", "ns1", "", c[0], c[1], true), into)));
            checkEquals(name + " limit", (int) c[1], into.limit());
            byte[] got = new byte[(int) c[1]];
            into.get(0, got);
            check(name + " bytes", Arrays.equals(got, Arrays.copyOfRange(body, (int) c[0], (int) (c[0] + c[1]))));
        }
        checkEquals("a read longer than the buffer", "23000:Buf capacity 10, length 11",
                    outcome(r.read(s3Request("randomreader", "ns1", "", 0, 11, true), ByteBuffer.allocateDirect(10))));
        check("a random read past the end fails",
              outcome(r.read(s3Request("randomreader", "ns1", "", body.length - 5, 10, true),
                             ByteBuffer.allocateDirect(10))).startsWith("23000:"));
        checkEquals("a read without data", "23005:the buffer is null",
                    outcome(r.read(s3Request("reader", "ns1", "", 0, 10, true), null)));

        // An id of another class's object, and a forged one, find nothing.
        HalvexS3Reader forged = new HalvexS3Reader();
        Field f = HalvexS3Reader.class.getDeclaredField("nativeObjectPtr");
        f.setAccessible(true);
        f.setLong(forged, w.handle() == 0 ? 987_654_321L : w.handle());
        checkEquals("a forged reader id", READER_GONE,
                    outcome(forged.read(s3Request("randomreader", "ns1", "", 0, 1, true), ByteBuffer.allocateDirect(1))));
        r.destroy();
        check("destroy cleared the reader's handle", r.handle() == 0);
        checkEquals("read after destroy", READER_GONE,
                    outcome(r.read(s3Request("randomreader", "ns1", "", 0, 1, true), ByteBuffer.allocateDirect(1))));
        r.destroy();

        // An answer that does not decode drops the native object; nothing crashes.
        HalvexS3Reader broken = new HalvexS3Reader();
        checkEquals("an open answer that does not decode", "23000:the open answered no file status",
                    outcome(s3OpenWithBadAnswer(broken, false)));
        check("and the reader holds no id", broken.handle() == 0);
        HalvexS3Writer brokenWriter = new HalvexS3Writer();
        checkEquals("a create answer that does not decode", "23000:the create answered no file status",
                    outcome(s3OpenWithBadAnswer(brokenWriter, true)));
        check("and the writer holds no id", brokenWriter.handle() == 0);
        checkEquals("the dropped writer refuses writes", WRITER_GONE,
                    outcome(brokenWriter.writeInternal(common(), HalvexQorDriver.direct(new byte[1]))));

        checkEquals("open without a Java reader", "22000:Allocate HalvexReadBuffer error",
                    outcome(HalvexS3.open(s3Request("open", "ns1", path, 0, 1 << 20, true), null)));
        checkEquals("create without a Java writer", "22000:Allocate HalvexReadBuffer error",
                    outcome(HalvexS3.create(s3Request("create", "ns1", "vnf://ns1/d/none", 0, 1 << 20, true), null)));
        HalvexS3Reader missing = new HalvexS3Reader();
        String gone = outcome(HalvexS3.open(s3Request("open", "ns1", "vnf://ns1/d/none", 0, 1 << 20, true), missing));
        check("open of a missing file fails with the call's error (" + gone + ")",
              !gone.startsWith("buffer:") && !gone.equals("timeout"));
        missing.destroy();

        // A whole object from one buffer.
        HalvexS3Writer direct = new HalvexS3Writer();
        check("create for a direct upload",
              outcome(HalvexS3.create(s3Request("create", "ns1", "vnf://ns1/d/direct", 0, 1 << 20, true), direct)).startsWith("buffer:"));
        byte[] small = Arrays.copyOf(body, 300_000);
        String uploaded = outcome(direct.directUpload(common(), slice(small, 0, small.length, 7)));
        check("direct upload answers (" + uploaded + ")", uploaded.equals("ok") || uploaded.startsWith("buffer:"));
        byte[] directStored = s3StoredBytes("prefix/d/direct");
        check("moto holds the directly uploaded bytes", directStored != null && Arrays.equals(directStored, small));
        direct.destroy();

        // A writer that failed answers 23009 from then on; destroy still releases it.
        HalvexS3Writer failing = new HalvexS3Writer();
        check("create in a namespace whose bucket is missing",
              outcome(HalvexS3.create(s3Request("create", "ns2", "vnf://ns2/f", 0, 1 << 20, true), failing)).startsWith("buffer:"));
        ByteBuffer ns2 = s3Request("common", "ns2", "", 0, 0, true);
        checkEquals("its write is staged", "ok", outcome(failing.writeInternal(ns2, HalvexQorDriver.direct(new byte[4096]))));
        String failed = outcome(failing.finalizeInternal(s3Request("common", "ns2", "", 0, 0, true)));
        check("its finalize fails at the store (" + failed + ")", !failed.equals("ok") && !failed.startsWith("buffer:")
                                                                   && !failed.equals("timeout"));
        checkEquals("a write after the failure", "23009:Writer has already failed",
                    outcome(failing.writeInternal(s3Request("common", "ns2", "", 0, 0, true), HalvexQorDriver.direct(new byte[1]))));
        checkEquals("a finalize after the failure", "23009:Writer has already failed",
                    outcome(failing.finalizeInternal(s3Request("common", "ns2", "", 0, 0, true))));
        failing.destroy();
        check("the failed writer's handle is cleared", failing.handle() == 0);

        // Reads from one thread, destroy from another: every read ends with data or 23005.
        HalvexS3Reader busy = new HalvexS3Reader();
        check("second open", outcome(HalvexS3.open(s3Request("open", "ns1", path, 0, 1 << 20, true), busy)).startsWith("buffer:"));
        List<String> outcomes = java.util.Collections.synchronizedList(new ArrayList<>());
        CountDownLatch started = new CountDownLatch(1);
        Thread reading = new Thread(() -> {
            for (int i = 0; i < 100; i++) {
                try {
                    outcomes.add(outcome(busy.read(s3Request("randomreader", "ns1", "", (i * 7919L) % 9_000_000, 4096, true),
                                                   ByteBuffer.allocateDirect(4096))));
                } catch (InterruptedException e) {
                    return;
                }
                if (i == 3) started.countDown();
            }
        });
        reading.start();
        started.await(60, TimeUnit.SECONDS);
        busy.destroy();
        reading.join();
        long bad = outcomes.stream().filter(o -> !o.equals("ok") && !o.equals(READER_GONE)).count();
        checkEquals("reads around a destroy end with data or 23005", 0L, bad);
        checkEquals("reads after the destroy are refused", READER_GONE, outcomes.get(outcomes.size() - 1));
    }

    // Whole-object, multipart and namespace natives against moto; the namespace-service methods
    // of the forwarding natives in the fake's journal; destroyCache.
    static void natives() throws Exception {
        byte[] body = new byte[70_000];
        for (int i = 0; i < body.length; i++) body[i] = (byte) (i * 7 + 3);
        checkEquals("mkdir", "ok", outcome(HalvexS3.mkdir(req("mkdir", "vnf://ns1/n"))));
        checkEquals("put from position to limit", "ok",
                    outcome(HalvexS3.putObject(req("write", "vnf://ns1/n/a"), slice(body, 0, body.length, 9))));
        byte[] stored = s3StoredBytes("prefix/n/a");
        check("moto holds the put bytes", stored != null && Arrays.equals(stored, body));
        ByteBuffer into = ByteBuffer.allocateDirect(1000);
        checkEquals("readObject", "ok", outcome(HalvexS3.readObject(s3Request("read", "ns1", "vnf://ns1/n/a", 500, 1000, true), into)));
        byte[] got = new byte[1000];
        into.get(0, got);
        check("readObject bytes", into.limit() == 1000 && Arrays.equals(got, Arrays.copyOfRange(body, 500, 1500)));
        checkEquals("readObject longer than the buffer", "23000:Buf capacity 8, length 9",
                    outcome(HalvexS3.readObject(s3Request("read", "ns1", "vnf://ns1/n/a", 0, 9, true), ByteBuffer.allocateDirect(8))));
        String status = outcome(HalvexS3.getStatus(req("status", "vnf://ns1/n/a")));
        check("status answers (" + status + ")", status.startsWith("buffer:"));
        String listing = outcome(HalvexS3.list(req("list", "vnf://ns1/n")));
        check("list answers (" + listing + ")", listing.startsWith("buffer:"));
        String checksum = outcome(HalvexS3.getFileChecksum(req("checksum", "vnf://ns1/n/a")));
        check("checksum answers (" + checksum + ")", checksum.startsWith("buffer:"));

        // Multipart: start, one part from a direct buffer, the open uploads, abort.
        HalvexFuture init = HalvexS3.initUploadObject(req("initupload", "vnf://ns1/n/m"));
        check("initUploadObject answers (" + outcome(init) + ")", outcome(init).startsWith("buffer:"));
        String uploadId = init.getValue() instanceof ByteBuffer b ? HalvexQorDriver.qorUploadIdOf(b) : null;
        check("its reply names an upload id", uploadId != null && !uploadId.isEmpty());
        checkEquals("moto holds one open upload", 1, s3OpenUploads());
        HalvexFuture part = HalvexS3.uploadPart(s3UploadRequest("part", "vnf://ns1/n/m", uploadId, 1),
                                                slice(body, 0, body.length, 3));
        check("uploadPart answers (" + outcome(part) + ")", outcome(part).startsWith("buffer:"));
        check("the part reply carries its record",
              part.getValue() instanceof ByteBuffer b && HalvexQorDriver.qorPartReplyHasPart(b));
        String open = outcome(HalvexS3.listMultipartUpload(s3UploadRequest("list", "s3://halvex-s3/prefix/n", "", 0)));
        check("listMultipartUpload answers (" + open + ")", open.startsWith("buffer:"));
        checkEquals("abortUploadObject", "ok",
                    outcome(HalvexS3.abortUploadObject(s3UploadRequest("abort", "vnf://ns1/n/m", uploadId, 0))));
        checkEquals("moto holds no open upload", 0, s3OpenUploads());

        // Forwards to the namespace service: each reaches the fake with its method id.
        s3AnswerEmpty(3011);
        s3AnswerEmpty(3013);
        s3AnswerEmpty(3014);
        s3AnswerEmpty(3015);
        s3AnswerEmpty(3018);
        Object[][] forwards = {
            {"getFileBlockLocations", 3011, "locations"}, {"uncache", 3013, "uncache"},
            {"archive", 3014, "archive"}, {"unarchive", 3015, "unarchive"}, {"checkProgress", 3018, "progress"},
        };
        for (Object[] c : forwards) {
            int method = (Integer) c[1];
            int before = s3NssCalls(method);
            ByteBuffer r = req((String) c[2], "vnf://ns1/n/a");
            HalvexFuture f = switch ((String) c[0]) {
                case "getFileBlockLocations" -> HalvexS3.getFileBlockLocations(r);
                case "uncache" -> HalvexS3.uncache(r);
                case "archive" -> HalvexS3.archive(r);
                case "unarchive" -> HalvexS3.unarchive(r);
                default -> HalvexS3.checkProgress(r);
            };
            String o = outcome(f);
            check(c[0] + " completes (" + o + ")", !o.equals("timeout") && !o.equals("no future"));
            if (!c[0].equals("getFileBlockLocations")) {
                checkEquals(c[0] + " reached the fake with method " + method, before + 1, s3NssCalls(method));
            }
        }
        checkEquals("a malformed checkPermission", NO_HEADER,
                    outcome(HalvexS3.checkPermission(HalvexQorDriver.direct(new byte[] {9, 9}))));
        String permitted = outcome(HalvexS3.checkPermission(req("permission", "vnf://ns1/n/a")));
        check("checkPermission completes (" + permitted + ")", !permitted.equals("timeout"));

        checkEquals("rename", "ok", outcome(HalvexS3.rename(req("rename", "vnf://ns1/n/a"))));
        check("moto moved the object", s3StoredBytes("prefix/n/a") == null && s3StoredBytes("prefix/n/a.renamed") != null);
        checkEquals("delete", "ok", outcome(HalvexS3.delete(req("delete", "vnf://ns1/n/a.renamed"))));
        check("moto no longer holds it", s3StoredBytes("prefix/n/a.renamed") == null);
        s3AnswerEmpty(1011);
        checkEquals("destroyCache completes with null", "ok", outcome(HalvexS3.destroyCache()));
        check("destroyCache reached the namespace service", s3NssCalls(1011) >= 1);
    }

    // The read buffer quota (64 MiB): an idle quota grants an open's buffer whole; with the quota
    // used up an open waits for it (about 30 seconds) and then fails with 24008, its reader
    // dropped; a destroy gives the quota back.
    static void quota() throws Exception {
        checkEquals("put", "ok", outcome(HalvexS3.putObject(req("write", "vnf://ns1/q"), HalvexQorDriver.direct(new byte[4096]))));
        int whole = 64 << 20;
        HalvexS3Reader first = new HalvexS3Reader();
        HalvexFuture open = HalvexS3.open(s3Request("open", "ns1", "vnf://ns1/q", 0, whole, true), first);
        check("the first open answers (" + outcome(open) + ")", outcome(open).startsWith("buffer:"));
        String reply = open.getValue() instanceof ByteBuffer b ? HalvexQorDriver.qorOpenReplyOf(b) : null;
        checkEquals("an idle quota grants the whole quota", whole + ":4096", reply);
        HalvexS3Reader second = new HalvexS3Reader();
        String refused = HalvexQorDriver.slowOutcome(HalvexS3.open(s3Request("open", "ns1", "vnf://ns1/q", 0, 1 << 20, true), second));
        check("with the quota used up an open fails with 24008 (" + refused + ")", refused.startsWith("24008:"));
        check("the refused reader holds no id", second.handle() == 0);
        checkEquals("and refuses reads", READER_GONE,
                    outcome(second.read(s3Request("randomreader", "ns1", "", 0, 1, true), ByteBuffer.allocateDirect(1))));
        first.destroy();
        HalvexS3Reader third = new HalvexS3Reader();
        HalvexFuture again = HalvexS3.open(s3Request("open", "ns1", "vnf://ns1/q", 0, 1 << 20, true), third);
        check("after the destroy an open is granted at once (" + outcome(again) + ")", outcome(again).startsWith("buffer:"));
        third.destroy();
    }

    // Not a test: writer and reader MB/s through the natives against moto, each beside the same
    // S3 writer and reader driven from C++ in this process over the same root and request tables
    // (run by hand, see java/bench/s3_stream_bench.sh). moto's speed drifts within a run, so each
    // figure is the best of two passes, the C++ and the natives' passes alternating.
    static void bench() throws Exception {
        long total = Long.getLong("bench.mib", 64L) << 20;
        int bufferSize = 8 << 20;
        System.out.println("block     writer natives / C++ MB/s       reader natives / C++ MB/s");
        for (int block : new int[] {256 << 10, 1 << 20, 8 << 20}) {
            String path = "vnf://ns1/bench-" + block;
            double writeJni = 0, writeCpp = 0, readJni = 0, readCpp = 0;
            for (int pass = 0; pass < 2; pass++) {
                writeCpp = Math.max(writeCpp, s3BenchCppWrite(
                    s3Request("create", "ns1", path + "-cpp", 0, bufferSize, true), block, total));
                writeJni = Math.max(writeJni, benchWrite(path, block, total, bufferSize));
                readCpp = Math.max(readCpp, s3BenchCppRead(s3Request("open", "ns1", path, 0, bufferSize, true), block, total));
                readJni = Math.max(readJni, benchRead(path, block, total, bufferSize));
            }
            System.out.printf("%5d KiB  %6.0f / %6.0f (%3.0f%%)          %6.0f / %6.0f (%3.0f%%)%n", block >> 10,
                              writeJni, writeCpp, 100 * writeJni / writeCpp, readJni, readCpp,
                              100 * readJni / readCpp);
            outcome(HalvexS3.delete(req("delete", path)));
            outcome(HalvexS3.delete(req("delete", path + "-cpp")));
        }
    }

    static double benchWrite(String path, int block, long total, int bufferSize) throws Exception {
        HalvexS3Writer w = new HalvexS3Writer();
        outcome(HalvexS3.create(s3Request("create", "ns1", path, 0, bufferSize, true), w));
        ByteBuffer chunk = ByteBuffer.allocateDirect(block);
        long start = System.nanoTime();
        for (long off = 0; off < total; off += block) {
            chunk.clear();
            String r = outcome(w.writeInternal(common(), chunk));
            if (!r.equals("ok")) throw new IllegalStateException("write: " + r);
        }
        String f = outcome(w.finalizeInternal(common()));
        if (!f.equals("ok") && !f.startsWith("buffer:")) throw new IllegalStateException("finalize: " + f);
        double mbps = total / 1e6 / ((System.nanoTime() - start) / 1e9);
        w.destroy();
        return mbps;
    }

    static double benchRead(String path, int block, long total, int bufferSize) throws Exception {
        HalvexS3Reader r = new HalvexS3Reader();
        outcome(HalvexS3.open(s3Request("open", "ns1", path, 0, bufferSize, true), r));
        ByteBuffer into = ByteBuffer.allocateDirect(block);
        long start = System.nanoTime();
        for (long off = 0; off + block <= total; off += block) {
            String o = outcome(r.read(s3Request("randomreader", "ns1", "", off, block, true), into));
            if (!o.equals("ok")) throw new IllegalStateException("read: " + o);
        }
        double mbps = (total - total % block) / 1e6 / ((System.nanoTime() - start) / 1e9);
        r.destroy();
        return mbps;
    }
}
