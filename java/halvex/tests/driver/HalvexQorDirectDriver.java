import com.quessaro.halvex.HalvexQor;
import com.quessaro.halvex.HalvexResult;
import java.nio.ByteBuffer;
import com.quessaro.halvex.HalvexCache;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Arrays;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

// The direct object-store class inside a Java host, one scenario per process, against the local
// Qor store started before the binding loads. Uses the checks of HalvexDriver and prints
// "N passed, M failed".
public class HalvexQorDirectDriver {
    static native String startStore(String dir);
    static native void stopStore();
    static native ByteBuffer request(String kind, String header, String bucket, String path,
                                     String uploadId, int part, String[] parts);
    static native String replyOf(String kind, ByteBuffer reply);
    static native String optionsOf(String header, long timeout);
    static native int journalSize();
    static native String journalEntry(int i);
    static native void inject(String method, String queryParam, int status, String body);
    static native long storedSize(String bucket, String key);
    static native int openUploads(String bucket);
    static native ByteBuffer copyRequest(String srcBucket, String srcPath, String versionId,
                                         String bucket, String path, String uploadId, int part,
                                         long position, long size, boolean withRange,
                                         String[] conditions);
    static native String copyReplyOf(ByteBuffer reply);
    static native ByteBuffer listUploadsRequest(String bucket, String prefix, String keyMarker,
                                                String idMarker, int maxUploads, boolean withMax);
    static native String listUploadsReplyOf(ByteBuffer reply);
    static native void clearFaults();
    static native void injectTimes(String method, String queryParam, int status, int times);
    static native ByteBuffer uploadFileRequest(String bucket, String key, String objectPath,
                                               String localPath, int partSize, String storageClass);
    static native String uploadFileReplyOf(ByteBuffer reply);
    static native ByteBuffer objectRequest(String kind, String bucket, String path, String versionId,
                                           String srcBucket, String srcPath);
    static native String objectReplyOf(String kind, ByteBuffer reply);
    static native ByteBuffer listRequest(String bucket, String prefix, String delimiter,
                                         String marker, int maxKeys, boolean withMax);
    static native String listReplyOf(ByteBuffer reply);
    static native ByteBuffer deleteRequest(String bucket, String[] keys, String[] versions,
                                           boolean quiet);
    static native String deleteReplyOf(ByteBuffer reply);
    static native String journalBody(int i);
    static native String journalHeader(int i, String name);
    static native void injectDelay(String method, String keyPrefix, int delayMs, int times);
    static native ByteBuffer timedHeadRequest(String host, String bucket, String path, long timeoutMs);
    static native void setUploadWaits(long submitMs, long partMs);
    static native int answered(String method, String key);
    static native String storeEndpoint();

    static Path storeDir;

    public static void main(String[] args) throws Exception {
        System.loadLibrary("kestrun_halvex_testlib");
        storeDir = Files.createTempDirectory("qordirect");
        String problem = startStore(storeDir.toString());
        HalvexDriver.checkNull("store started", problem);
        HalvexDriver.check("load answers JNI 1.8", HalvexDriver.onLoad() == 0x10008);
        try {
            switch (args[0]) {
                case "qordirect_checks" -> checks();
                case "qordirect_options" -> options();
                case "qordirect_multipart" -> multipart();
                case "qordirect_partcopy" -> partCopy();
                case "qordirect_uploadlist" -> uploadList();
                case "qordirect_uploadfile" -> uploadFile();
                case "qordirect_objects" -> objects();
                case "qordirect_listdelete" -> listDelete();
                case "qordirect_bench" -> bench(args);
                default -> HalvexDriver.check("known scenario " + args[0], false);
            }
        } finally {
            stopStore();
        }
        HalvexDriver.report();
    }

    static void check(String name, boolean ok) { HalvexDriver.check(name, ok); }

    static void checkEquals(String name, Object expected, Object actual) {
        HalvexDriver.checkEquals(name, expected, actual);
    }

    // "code:message" for an error, "ok" for a null value, "buffer" for a reply buffer.
    static String outcome(HalvexResult r) {
        if (r == null) return "no result";
        if (r.isError()) return r.getErrorCode() + ":" + r.getErrorMessage();
        if (r.getValue() == null) return "ok";
        return r.getValue() instanceof ByteBuffer ? "buffer" : "value:" + r.getValue();
    }

    static ByteBuffer direct(byte[] bytes) {
        ByteBuffer b = ByteBuffer.allocateDirect(bytes.length);
        b.put(bytes).flip();
        return b;
    }

    static ByteBuffer req(String kind, String header, String bucket, String path, String id) {
        return request(kind, header, bucket, path, id, 1, null);
    }

    static HalvexResult run(String kind, ByteBuffer r, ByteBuffer data) {
        return switch (kind) {
            case "init" -> HalvexQor.initUploadObject(r);
            case "part" -> HalvexQor.uploadPart(r, data);
            case "complete" -> HalvexQor.completeUploadObject(r);
            default -> HalvexQor.abortUploadObject(r);
        };
    }

    // Requests refused before anything is sent, for each of the natives.
    static void checks() {
        String noHeader = "25030:Client RequestHeader is null";
        ByteBuffer pastLimit = req("init", "good", "bkt", "/a", "u");
        pastLimit.position(pastLimit.limit());
        ByteBuffer garbage = direct(new byte[] {12, 0, 0, 0, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9});
        ByteBuffer data = direct(new byte[] {1, 2, 3});
        for (String kind : new String[] {"init", "part", "complete", "abort"}) {
            Object[][] cases = {
                {"null buffer", null, noHeader},
                {"empty buffer", ByteBuffer.allocateDirect(0), noHeader},
                {"nothing between position and limit", pastLimit, noHeader},
                {"heap buffer", ByteBuffer.wrap(new byte[] {1, 2, 3, 4, 5, 6, 7, 8}), noHeader},
                {"failing verification", garbage, noHeader},
                {"no header", req(kind, "none", "bkt", "/a", "u"), noHeader},
                {"no credentials", req(kind, "nocred", "bkt", "/a", "u"),
                 "25030:Client Credentials is null"},
                {"token flag without token", req(kind, "notoken", "bkt", "/a", "u"),
                 "25032:Token Credential is invalid."},
                {"no provider", req(kind, "noprovider", "bkt", "/a", "u"),
                 "25033:Credential Provider is invalid."},
                {"no bucket", req(kind, "good", null, "/a", "u"), "23000:the request has no bucket"},
                {"no path", req(kind, "good", "bkt", null, "u"), "23000:the request has no path"},
            };
            for (Object[] c : cases) {
                ByteBuffer r = (ByteBuffer) c[1];
                int position = r == null ? 0 : r.position();
                checkEquals(kind + ": " + c[0], c[2], outcome(run(kind, r, data)));
                if (r != null) checkEquals(kind + ": " + c[0] + " keeps the position", position, r.position());
            }
            if (!kind.equals("init")) {
                checkEquals(kind + ": no upload id", "23000:the request has no uploadId",
                            outcome(run(kind, req(kind, "good", "bkt", "/a", null), data)));
            }
        }
        checkEquals("part: null data buffer", "23005:the buffer is null",
                    outcome(HalvexQor.uploadPart(req("part", "good", "bkt", "/a", "u"), null)));
        checkEquals("part: a header error comes before the null data buffer", noHeader,
                    outcome(HalvexQor.uploadPart(req("part", "none", "bkt", "/a", "u"), null)));
        checkEquals("complete: no part list", "23000:the request has no part list",
                    outcome(HalvexQor.completeUploadObject(req("complete", "good", "bkt", "/a", "u"))));
        checkEquals("nothing reached the store", 0, journalSize());
    }

    // Options from the header: absent numbers keep the defaults, large time-outs are clamped.
    static void options() {
        String[][] cases = {
            {"bare", "-1", "5,30000,5000,-,-"},
            {"good", "-1", "1,10000,5000,sld,-"},
            {"vhost", "-1", "1,10000,5000,-,-"},
            {"https", "-1", "1,10000,5000,sld,https"},
            {"good", Long.toString((1L << 32) + 5), "1,2147483647,2147483647,sld,-"},
            {"good", Long.toString(Long.MAX_VALUE), "1,2147483647,2147483647,sld,-"},
            {"good", "0", "1,0,0,sld,-"},
            {"good", "-7", "1,30000,5000,sld,-"},
        };
        for (String[] c : cases) {
            checkEquals("options of " + c[0] + " with time-out " + c[1], c[2],
                        optionsOf(c[0], Long.parseLong(c[1])));
        }

        // The time-out a header asks for is the one the call uses: 2^32 + 5 ms (clamped, not cut
        // to 5 ms) waits for a reply 1.5 s late, while a reply later than 300 ms times out. Each
        // call goes to an address of its own, made by that call: the SDK's channel of an address
        // keeps the time-outs of the call that made it.
        injectDelay("HEAD", "slow/", 1500, 1);
        long start = System.nanoTime();
        String patient = outcome(HalvexQor.headObject(timedHeadRequest("127.0.0.1", "bkt", "/slow/none", (1L << 32) + 5)));
        long tookMs = (System.nanoTime() - start) / 1_000_000;
        clearFaults();
        check("2^32 + 5 ms waits for the store's answer 1.5 s late (" + patient + ", " + tookMs + " ms)",
              patient.startsWith("404:") && tookMs >= 1500);
        injectDelay("HEAD", "slow/", 4000, 2);
        start = System.nanoTime();
        String late = outcome(HalvexQor.headObject(timedHeadRequest("localhost", "bkt", "/slow/none", 300)));
        tookMs = (System.nanoTime() - start) / 1_000_000;
        clearFaults();
        check("a reply later than the 300 ms asked for fails without it (" + late + ", " + tookMs + " ms)",
              late.startsWith("25201:") && late.contains("Timed out") && tookMs < 4000);
    }

    // Start, two parts, complete; an abort; a failing part with a two-line error message.
    static void multipart() {
        HalvexResult init = HalvexQor.initUploadObject(req("init", "good", "bkt", "/dir/obj", null));
        checkEquals("init answers a reply", "buffer", outcome(init));
        String[] started = init.getValue() instanceof ByteBuffer b ? replyOf("init", b).split("\\|") : new String[3];
        checkEquals("the reply names the key without its leading slash", "dir/obj", started[1]);
        String id = started[2];
        check("the reply carries an upload id", id != null && !id.isEmpty() && !id.equals("<none>"));
        String first = journalEntry(-1);
        check("init was a POST of the key without the slash (" + first + ")",
              first.startsWith("POST dir/obj ") && first.contains("uploads"));

        byte[] bytes = new byte[5 << 20];
        Arrays.fill(bytes, (byte) 'a');
        ByteBuffer one = ByteBuffer.allocateDirect(bytes.length + 20);
        one.position(10);
        one.put(bytes);
        one.limit(10 + bytes.length);
        one.position(10);
        HalvexResult p1 = HalvexQor.uploadPart(request("part", "good", "bkt", "/dir/obj", id, 1, null), one);
        checkEquals("part 1 answers a reply", "buffer", outcome(p1));
        checkEquals("the data buffer keeps its position", 10, one.position());
        String[] r1 = p1.getValue() instanceof ByteBuffer b ? replyOf("part", b).split("\\|") : new String[4];
        checkEquals("part 1 reply key", "dir/obj", r1[0]);
        checkEquals("part 1 reply number", "1", r1[1]);
        checkEquals("part 1 reply size counts position to limit", Integer.toString(bytes.length), r1[3]);
        String put = journalEntry(-1);
        check("part 1 sent exactly the bytes between position and limit (" + put + ")",
              put.startsWith("PUT dir/obj ") && put.contains("partNumber=1") &&
              put.endsWith("bytes=" + bytes.length));

        HalvexResult p2 = HalvexQor.uploadPart(request("part", "good", "bkt", "/dir/obj", id, 2, null),
                                               direct(new byte[] {'z', 'z', 'z'}));
        String[] r2 = p2.getValue() instanceof ByteBuffer b ? replyOf("part", b).split("\\|") : new String[4];
        checkEquals("part 2 reply size", "3", r2[3]);

        String[] parts = {"1:" + r1[2] + ":" + bytes.length, "2:" + r2[2] + ":3"};
        HalvexResult done = HalvexQor.completeUploadObject(
            request("complete", "good", "bkt", "/dir/obj", id, 0, parts));
        checkEquals("complete answers a reply", "buffer", outcome(done));
        String[] c = done.getValue() instanceof ByteBuffer b ? replyOf("complete", b).split("\\|") : new String[3];
        checkEquals("the complete reply names the key that was sent", "dir/obj", c[1]);
        checkEquals("the object holds both parts", (long) bytes.length + 3, storedSize("bkt", "dir/obj"));
        checkEquals("no upload is left open", 0, openUploads("bkt"));

        // Abort: a null value, and the upload is gone.
        HalvexResult second = HalvexQor.initUploadObject(req("init", "good", "bkt", "keyed", null));
        String id2 = second.getValue() instanceof ByteBuffer b ? replyOf("init", b).split("\\|")[2] : "";
        checkEquals("a path without a leading slash is the key", "POST keyed",
                    journalEntry(-1).substring(0, "POST keyed".length()));
        checkEquals("one upload open", 1, openUploads("bkt"));
        checkEquals("abort answers a null value", "ok",
                    outcome(HalvexQor.abortUploadObject(req("abort", "good", "bkt", "keyed", id2))));
        checkEquals("the aborted upload is gone", 0, openUploads("bkt"));
        checkEquals("abort of an unknown upload reaches Java with the store's status", "404",
                    outcome(HalvexQor.abortUploadObject(req("abort", "good", "bkt", "keyed", id2))).split(":")[0]);

        // A failing part: the store's status and the message joined without its line break.
        HalvexResult third = HalvexQor.initUploadObject(req("init", "good", "bkt", "/f", null));
        String id3 = third.getValue() instanceof ByteBuffer b ? replyOf("init", b).split("\\|")[2] : "";
        inject("PUT", "uploadId", 403,
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>AccessDenied</Code>"
                   + "<Message>first line\nsecond line</Message><RequestId>REQ1</RequestId>"
                   + "</Error>");
        String failed = outcome(HalvexQor.uploadPart(request("part", "good", "bkt", "/f", id3, 1, null),
                                                     direct(new byte[] {1})));
        check("a failing part reports 403 with the request id and the joined message (" + failed + ")",
              failed.startsWith("403: [RequestId]: ") && failed.contains(" [ErrorMessage]: ") &&
              failed.contains("first linesecond line") && !failed.contains("\n"));
        checkEquals("the failed upload stays for the caller to abort", "ok",
                    outcome(HalvexQor.abortUploadObject(req("abort", "good", "bkt", "/f", id3))));
    }

    static String startUpload(String path) {
        HalvexResult r = HalvexQor.initUploadObject(req("init", "good", "bkt", path, null));
        return r.getValue() instanceof ByteBuffer b ? replyOf("init", b).split("\\|")[2] : "";
    }

    // Stores `size` bytes 0, 1, 2, ... under `path` through a one-part upload; the object's ETag.
    static String storeObject(String path, int size) {
        String id = startUpload(path);
        byte[] bytes = new byte[size];
        for (int i = 0; i < size; i++) bytes[i] = (byte) i;
        HalvexResult p = HalvexQor.uploadPart(request("part", "good", "bkt", path, id, 1, null), direct(bytes));
        String etag = p.getValue() instanceof ByteBuffer b ? replyOf("part", b).split("\\|")[2] : "";
        HalvexResult done = HalvexQor.completeUploadObject(
            request("complete", "good", "bkt", path, id, 0, new String[] {"1:" + etag + ":" + size}));
        return done.getValue() instanceof ByteBuffer b ? replyOf("complete", b).split("\\|")[2] : "";
    }

    // Part copies: the range on the wire, whole-object copies, the conditions, and refusals.
    static void partCopy() {
        String srcEtag = storeObject("/src/a.gz", 200);
        checkEquals("the source is stored", 200L, storedSize("bkt", "src/a.gz"));
        String id = startUpload("/dst/b");
        HalvexResult copied = HalvexQor.uploadPartCopy(
            copyRequest("bkt", "/src/a.gz", null, "bkt", "/dst/b", id, 1, 100, 50, true, null));
        checkEquals("a ranged copy answers a reply", "buffer", outcome(copied));
        String wire = journalEntry(-1);
        check("the copy asked for bytes 100 to 149 of src/a.gz into dst/b (" + wire + ")",
              wire.startsWith("PUT dst/b ") && wire.contains("range=bytes=100-149") &&
              wire.contains("partNumber=1") && wire.contains("copy-source=/bkt/src%2Fa.gz"));
        String[] reply = copied.getValue() instanceof ByteBuffer b ? copyReplyOf(b).split("\\|") : new String[3];
        checkEquals("the reply echoes the bucket", "bkt", reply[0]);
        checkEquals("the reply names the destination key", "dst/b", reply[1]);
        check("the reply carries the part's ETag", reply[2] != null && !reply[2].isEmpty() && !reply[2].equals("<none>"));

        // -1 as size or position copies the whole object without a range.
        for (long[] whole : new long[][] {{-1, 50}, {100, -1}, {-1, -1}}) {
            HalvexResult r = HalvexQor.uploadPartCopy(
                copyRequest("bkt", "/src/a.gz", null, "bkt", "/dst/b", id, 2, whole[0], whole[1], true, null));
            String sent = journalEntry(-1);
            check("position " + whole[0] + " size " + whole[1] + " copies the whole object (" + outcome(r) + ", " + sent + ")",
                  outcome(r).equals("buffer") && !sent.contains("range="));
        }
        HalvexResult done = HalvexQor.completeUploadObject(request("complete", "good", "bkt", "/dst/b", id, 0,
            new String[] {"1:" + reply[2] + ":50"}));
        checkEquals("the copied part completes", "buffer", outcome(done));
        checkEquals("the object holds the copied range", 50L, storedSize("bkt", "dst/b"));

        // The four conditions, each on the wire.
        String id2 = startUpload("/dst/c");
        String[] conditions = {srcEtag, "\"other\"", "Thu, 01 Jan 1970 00:00:00 GMT", "Fri, 01 Jan 2100 00:00:00 GMT"};
        HalvexResult conditional = HalvexQor.uploadPartCopy(
            copyRequest("bkt", "/src/a.gz", null, "bkt", "/dst/c", id2, 1, 0, 10, true, conditions));
        String sent = journalEntry(-1);
        check("the conditional copy answers a reply (" + outcome(conditional) + ")", outcome(conditional).equals("buffer"));
        check("the four conditions went out (" + sent + ")",
              sent.contains("if-match=" + srcEtag) && sent.contains("if-none-match=\"other\"") &&
              sent.contains("if-modified-since=Thu, 01 Jan 1970") && sent.contains("if-unmodified-since=Fri, 01 Jan 2100"));
        HalvexResult emptyConditions = HalvexQor.uploadPartCopy(
            copyRequest("bkt", "/src/a.gz", null, "bkt", "/dst/c", id2, 2, 0, 10, true, new String[] {"", "", "", ""}));
        sent = journalEntry(-1);
        check("empty conditions are not sent (" + sent + ")",
              outcome(emptyConditions).equals("buffer") && !sent.contains("match=") && !sent.contains("since="));
        HalvexResult failed = HalvexQor.uploadPartCopy(
            copyRequest("bkt", "/src/a.gz", null, "bkt", "/dst/c", id2, 3, 0, 10, true, new String[] {"\"nomatch\"", null, null, null}));
        check("a failed condition reaches Java as the store's status (" + outcome(failed) + ")",
              outcome(failed).startsWith("412:"));

        // Refused before anything is sent.
        int before = journalSize();
        Object[][] refused = {
            {"size 0", copyRequest("bkt", "/src/a.gz", null, "bkt", "/dst/c", id2, 1, 0, 0, true, null),
             "23000:the request's copy range is invalid: position 0, size 0"},
            {"no range fields", copyRequest("bkt", "/src/a.gz", null, "bkt", "/dst/c", id2, 1, 0, 0, false, null),
             "23000:the request's copy range is invalid: position 0, size 0"},
            {"position -2", copyRequest("bkt", "/src/a.gz", null, "bkt", "/dst/c", id2, 1, -2, 10, true, null),
             "23000:the request's copy range is invalid: position -2, size 10"},
            {"size -3", copyRequest("bkt", "/src/a.gz", null, "bkt", "/dst/c", id2, 1, 5, -3, true, null),
             "23000:the request's copy range is invalid: position 5, size -3"},
            {"last byte past 64 bits", copyRequest("bkt", "/src/a.gz", null, "bkt", "/dst/c", id2, 1, Long.MAX_VALUE, 2, true, null),
             "23000:the request's copy range is invalid: position " + Long.MAX_VALUE + ", size 2"},
            {"destination /", copyRequest("bkt", "/src/a.gz", null, "bkt", "/", id2, 1, 0, 10, true, null),
             "23000:the request's path names no object"},
            {"source /", copyRequest("bkt", "/", null, "bkt", "/dst/c", id2, 1, 0, 10, true, null),
             "23000:the request's srcPath names no object"},
            {"no source path", copyRequest("bkt", null, null, "bkt", "/dst/c", id2, 1, 0, 10, true, null),
             "23000:the request has no srcPath"},
            {"no source bucket", copyRequest(null, "/src/a.gz", null, "bkt", "/dst/c", id2, 1, 0, 10, true, null),
             "23000:the request has no srcBucket"},
            {"no upload id", copyRequest("bkt", "/src/a.gz", null, "bkt", "/dst/c", null, 1, 0, 10, true, null),
             "23000:the request has no uploadId"},
        };
        for (Object[] c : refused) {
            checkEquals("copy refused: " + c[0], c[2], outcome(HalvexQor.uploadPartCopy((ByteBuffer) c[1])));
        }
        checkEquals("no refused copy reached the store", before, journalSize());
        HalvexQor.abortUploadObject(req("abort", "good", "bkt", "/dst/c", id2));
    }

    // Upload listing: paging by the returned markers, and the page size on the wire.
    static void uploadList() {
        for (String k : new String[] {"/l/1", "/l/2", "/l/3", "/other"}) startUpload(k);
        HalvexResult page = HalvexQor.listMultipartUploads(listUploadsRequest("bkt", "l/", null, null, 2, true));
        checkEquals("the first page answers", "buffer", outcome(page));
        check("max-uploads 2 on the wire (" + journalEntry(-1) + ")", journalEntry(-1).contains("max-uploads=2"));
        String[] first = page.getValue() instanceof ByteBuffer b ? listUploadsReplyOf(b).split("\\|", -1) : new String[5];
        checkEquals("the first page is truncated", "true", first[0]);
        checkEquals("the first page's keys", "l/1,l/2", first[3]);
        HalvexResult next = HalvexQor.listMultipartUploads(listUploadsRequest("bkt", "l/", first[1], first[2], 2, true));
        String[] second = next.getValue() instanceof ByteBuffer b ? listUploadsReplyOf(b).split("\\|", -1) : new String[5];
        checkEquals("the second page is the last", "false", second[0]);
        checkEquals("the second page's keys", "l/3", second[3]);
        HalvexResult all = HalvexQor.listMultipartUploads(listUploadsRequest("bkt", null, null, null, -1, true));
        String sent = journalEntry(-1);
        check("max-uploads -1 sends no page size and no prefix (" + sent + ")",
              !sent.contains("max-uploads") && !sent.contains("prefix"));
        String[] every = all.getValue() instanceof ByteBuffer b ? listUploadsReplyOf(b).split("\\|", -1) : new String[5];
        checkEquals("without a page size every upload is listed", "l/1,l/2,l/3,other", every[3]);
        checkEquals("the listing carries an empty prefix list", "0", every[4]);
        HalvexQor.listMultipartUploads(listUploadsRequest("bkt", "", null, null, 0, false));
        sent = journalEntry(-1);
        check("an absent page size sends 0 and an empty prefix is sent empty (" + sent + ")",
              sent.contains("max-uploads=0") && sent.contains("prefix="));
        int before = journalSize();
        checkEquals("a listing without bucket is refused", "23000:the request has no bucket",
                    outcome(HalvexQor.listMultipartUploads(listUploadsRequest(null, null, null, null, -1, true))));
        checkEquals("the refused listing sent nothing", before, journalSize());
    }

    static Path fileOf(Path dir, String name, int size) throws Exception {
        byte[] bytes = new byte[size];
        for (int i = 0; i < size; i++) bytes[i] = (byte) (i * 31);
        return Files.write(dir.resolve(name), bytes);
    }

    // Sizes of the part uploads since journal entry `from`, in order.
    static String partsSince(int from) {
        StringBuilder out = new StringBuilder();
        for (int i = from; i < journalSize(); i++) {
            String e = journalEntry(i);
            if (e.startsWith("PUT ") && e.contains("partNumber=")) {
                String n = e.replaceAll(".*partNumber=([0-9]+).*", "$1");
                String b = e.replaceAll(".* bytes=([0-9]+).*", "$1");
                out.append(out.length() == 0 ? "" : ",").append(n).append(':').append(b);
            }
        }
        return out.toString();
    }

    // File uploads: the part plan, the keys, the local-file checks and the aborts after failures.
    static void uploadFile() throws Exception {
        Path dir = Files.createTempDirectory("qordirect-files");
        Path big = fileOf(dir, "big", 20 << 20);
        checkEquals("before HalvexCache.init the call is refused", "23005:HalvexCache is not initialized",
                    outcome(HalvexQor.uploadFile(uploadFileRequest("bkt", "big", "qor://bkt/big", big.toString(), 0, null))));
        HalvexCache.init();

        int from = journalSize();
        HalvexResult r = HalvexQor.uploadFile(uploadFileRequest("/bkt", "big", "qor://bkt/big", big.toString(), 0, ""));
        checkEquals("20 MiB uploads", "buffer", outcome(r));
        String parts = partsSince(from);
        check("20 MiB goes as three parts of 8, 8 and 4 MiB (" + parts + ")",
              Arrays.asList(parts.split(",")).containsAll(Arrays.asList("1:8388608", "2:8388608", "3:4194304"))
              && parts.split(",").length == 3);
        checkEquals("the object holds the file", (long) (20 << 20), storedSize("bkt", "big"));
        String[] reply = r.getValue() instanceof ByteBuffer b ? uploadFileReplyOf(b).split("\\|") : new String[2];
        check("the reply carries the ETag (" + Arrays.toString(reply) + ")", reply[1] != null && !reply[1].equals("<none>") && !reply[1].isEmpty());
        check("no storage class was sent for an empty one", !journalEntry(from).contains("storage"));

        from = journalSize();
        Path sixteen = fileOf(dir, "sixteen", 16 << 20);
        checkEquals("16 MiB uploads", "buffer", outcome(HalvexQor.uploadFile(
            uploadFileRequest("bkt", "sixteen", "qor://bkt/sixteen", sixteen.toString(), 0, null))));
        parts = partsSince(from);
        check("16 MiB goes as two parts of 8 MiB (" + parts + ")", parts.split(",").length == 2 && !parts.contains("3:"));

        // A key with a leading slash loses it once, and every step names that one object.
        Path small = fileOf(dir, "small", 1);
        from = journalSize();
        String lead = outcome(HalvexQor.uploadFile(uploadFileRequest("bkt", "/lead", "qor://bkt/lead", small.toString(), 0, null)));
        checkEquals("a key with a leading slash uploads", "buffer", lead);
        check("its upload starts under the key without the slash (" + journalEntry(from) + ")",
              journalEntry(from).startsWith("POST lead "));
        checkEquals("one byte makes one part", "1:1", partsSince(from));
        StringBuilder keys = new StringBuilder();
        for (int i = from; i < journalSize(); i++) keys.append(journalEntry(i).split(" ")[1]).append(' ');
        checkEquals("initiate, part and complete name the same key", "lead lead lead ", keys.toString());
        checkEquals("the object holds the byte", 1L, storedSize("bkt", "lead"));
        checkEquals("no upload is left open", 0, openUploads("bkt"));
        checkEquals("a part size of 3 cuts 1 byte into one part", "buffer", outcome(HalvexQor.uploadFile(
            uploadFileRequest("bkt", "tiny", "qor://bkt/tiny", small.toString(), 3, null))));

        // An empty file completes with no parts; the store's answer decides, and nothing stays open.
        Path empty = fileOf(dir, "empty", 0);
        String emptyOutcome = outcome(HalvexQor.uploadFile(uploadFileRequest("bkt", "empty", "qor://bkt/empty", empty.toString(), 0, null)));
        check("an empty file is initiated and completed without parts (" + emptyOutcome + ")",
              journalEntry(-1).startsWith("POST empty") || journalEntry(-1).startsWith("DELETE empty"));
        checkEquals("no upload open after the empty file", 0, openUploads("bkt"));

        // Refused before anything is initiated.
        Path link = dir.resolve("link");
        Files.createSymbolicLink(link, big);
        Path sub = Files.createDirectory(dir.resolve("sub"));
        int before = journalSize();
        Object[][] refused = {
            {"a symbolic link", uploadFileRequest("bkt", "k", "qor://bkt/k", link.toString(), 0, null),
             "23010:the local file cannot be opened: " + link},
            {"a directory", uploadFileRequest("bkt", "k", "qor://bkt/k", sub.toString(), 0, null),
             "23010:the local file is not a regular file: " + sub},
            {"a missing file", uploadFileRequest("bkt", "k", "qor://bkt/k", dir.resolve("none").toString(), 0, null),
             "23010:the local file cannot be opened: " + dir.resolve("none")},
            {"no local path", uploadFileRequest("bkt", "k", "qor://bkt/k", null, 0, null),
             "23010:the request has no local file"},
            {"part size -5", uploadFileRequest("bkt", "k", "qor://bkt/k", big.toString(), -5, null),
             "23000:the request's part size is invalid: -5"},
            {"no bucket", uploadFileRequest(null, "k", "qor://bkt/k", big.toString(), 0, null),
             "23000:the request has no bucket"},
            {"no path", uploadFileRequest("bkt", null, "qor://bkt/k", big.toString(), 0, null),
             "23000:the request has no path"},
            {"no object path", uploadFileRequest("bkt", "k", null, big.toString(), 0, null),
             "23000:the request has no objectPath"},
        };
        for (Object[] c : refused) {
            checkEquals("upload refused: " + c[0], c[2], outcome(HalvexQor.uploadFile((ByteBuffer) c[1])));
        }
        checkEquals("no refused upload reached the store", before, journalSize());

        // A part the store keeps refusing: that part's failure, and the upload aborted.
        injectTimes("PUT", "uploadId", 500, 1000);
        String partFailure = outcome(HalvexQor.uploadFile(uploadFileRequest("bkt", "pf", "qor://bkt/pf", sixteen.toString(), 0, null)));
        clearFaults();
        check("a failed part is reported (" + partFailure + ")", !partFailure.equals("buffer") && !partFailure.startsWith("-1:"));
        checkEquals("the failed upload was aborted", 0, openUploads("bkt"));
        checkEquals("nothing was stored after the failed part", -1L, storedSize("bkt", "pf"));

        // A completion the store keeps refusing: its own status, and the upload aborted.
        injectTimes("POST", "uploadId", 500, 1000);
        String completeFailure = outcome(HalvexQor.uploadFile(uploadFileRequest("bkt", "cf", "qor://bkt/cf", small.toString(), 0, null)));
        clearFaults();
        check("a failed completion reports the store's status (" + completeFailure + ")", completeFailure.startsWith("500:"));
        checkEquals("the upload of the failed completion was aborted", 0, openUploads("bkt"));

        // A part slower than the wait: the wait's time-out, and the upload aborted. The slow part
        // reaches the store after the abort and stores nothing.
        setUploadWaits(-1, 1000);
        injectDelay("PUT", "slowpart", 5000, 1);
        String waitFailure = outcome(HalvexQor.uploadFile(uploadFileRequest("bkt", "slowpart", "qor://bkt/slowpart", small.toString(), 0, null)));
        setUploadWaits(-1, -1);
        checkEquals("a part the wait gave up on reports the wait's time-out",
                    "24006:Wait upload timeout for the parts of slowpart", waitFailure);
        checkEquals("the upload the wait gave up on was aborted", 0, openUploads("bkt"));
        // The part, unless the pool had not started it when the native returned, is answered
        // once its delay has passed.
        long deadline = System.nanoTime() + 15_000_000_000L;
        while (answered("PUT", "slowpart") == 0 && System.nanoTime() < deadline) Thread.sleep(20);
        checkEquals("nothing was stored for it", -1L, storedSize("bkt", "slowpart"));
        checkEquals("and no upload is open", 0, openUploads("bkt"));
    }

    // Head, short metadata, copy and delete of single objects; paths that name no object.
    static void objects() {
        String etag = storeObject("/obj/a", 300);
        HalvexResult head = HalvexQor.headObject(objectRequest("head", "bkt", "/obj/a", null, null, null));
        checkEquals("head answers a reply", "buffer", outcome(head));
        String[] h = head.getValue() instanceof ByteBuffer b ? objectReplyOf("head", b).split("\\|") : new String[3];
        checkEquals("head reports the size", "300", h[0]);
        checkEquals("head reports the ETag without quotes", etag, h[1]);
        check("head went to obj/a without a version (" + journalEntry(-1) + ")",
              journalEntry(-1).startsWith("HEAD obj/a ") && !journalEntry(-1).contains("versionId"));

        HalvexQor.headObject(objectRequest("head", "bkt", "/obj/a", "v1", null, null));
        check("a version id is sent (" + journalEntry(-1) + ")", journalEntry(-1).contains("versionId=v1"));
        HalvexQor.headObject(objectRequest("head", "bkt", "/obj/a", "", null, null));
        check("an empty version id is not sent", !journalEntry(-1).contains("versionId"));

        String missing = outcome(HalvexQor.headObject(objectRequest("head", "bkt", "/obj/none", null, null, null)));
        check("head of a missing key is 404 NoSuchKey (" + missing + ")",
              missing.startsWith("404:") && missing.contains(" [ErrorMessage]: NoSuchKey. The specified key does not exist."));

        HalvexResult meta = HalvexQor.getObjectMeta(objectRequest("meta", "bkt", "/obj/a", null, null, null));
        String[] m = meta.getValue() instanceof ByteBuffer b ? objectReplyOf("meta", b).split("\\|") : new String[2];
        checkEquals("metadata reports the size", "300", m[0]);
        check("metadata asked for objectMeta (" + journalEntry(-1) + ")",
              journalEntry(-1).startsWith("HEAD obj/a ") && journalEntry(-1).contains("objectMeta"));
        inject("HEAD", "objectMeta", 400, "");
        String meta400 = outcome(HalvexQor.getObjectMeta(objectRequest("meta", "bkt", "/obj/a", null, null, null)));
        check("a 400 of the metadata call reaches Java as 404 (" + meta400 + ")",
              meta400.startsWith("404:") && meta400.contains("Original ErrorCode is 400."));

        HalvexResult copy = HalvexQor.copyObject(objectRequest("copy", "bkt", "/obj/b", null, "bkt", "/obj/a"));
        checkEquals("copy answers a reply", "buffer", outcome(copy));
        String wire = journalEntry(-1);
        check("copy was a PUT of obj/b from /bkt/obj/a without a version (" + wire + ")",
              wire.startsWith("PUT obj/b ") && wire.contains("copy-source=/bkt/obj%2Fa") && !wire.contains("versionId"));
        String[] c = copy.getValue() instanceof ByteBuffer b ? objectReplyOf("copy", b).split("\\|") : new String[3];
        checkEquals("the copy reply names the bucket", "bkt", c[0]);
        checkEquals("the copy reply names the destination key", "obj/b", c[1]);
        checkEquals("the copy holds the source", 300L, storedSize("bkt", "obj/b"));
        check("a copy from a missing source reports the store's status",
              outcome(HalvexQor.copyObject(objectRequest("copy", "bkt", "/obj/c", null, "bkt", "/obj/none"))).startsWith("404:"));

        checkEquals("delete answers a null value", "ok",
                    outcome(HalvexQor.deleteObject(objectRequest("delete", "bkt", "/obj/b", null, null, null))));
        check("delete went to obj/b without a version (" + journalEntry(-1) + ")",
              journalEntry(-1).startsWith("DELETE obj/b ") && !journalEntry(-1).contains("versionId"));
        checkEquals("the object is gone", -1L, storedSize("bkt", "obj/b"));
        HalvexQor.deleteObject(objectRequest("delete", "bkt", "obj/x", "v9", null, null));
        check("a delete with a version sends it (" + journalEntry(-1) + ")",
              journalEntry(-1).startsWith("DELETE obj/x ") && journalEntry(-1).contains("versionId=v9"));

        int before = journalSize();
        Object[][] refused = {
            {"head of /", HalvexQor.headObject(objectRequest("head", "bkt", "/", null, null, null)), "23000:the request's path names no object"},
            {"head without path", HalvexQor.headObject(objectRequest("head", "bkt", null, null, null, null)), "23000:the request has no path"},
            {"metadata of /", HalvexQor.getObjectMeta(objectRequest("meta", "bkt", "/", null, null, null)), "23000:the request's path names no object"},
            {"delete of /", HalvexQor.deleteObject(objectRequest("delete", "bkt", "/", null, null, null)), "23000:the request's key names no object"},
            {"delete of an empty key", HalvexQor.deleteObject(objectRequest("delete", "bkt", "", null, null, null)), "23000:the request's key names no object"},
            {"delete without key", HalvexQor.deleteObject(objectRequest("delete", "bkt", null, null, null, null)), "23000:the request has no key"},
            {"delete without summary", HalvexQor.deleteObject(objectRequest("delete", "bkt", "-", null, null, null)), "23000:the request has no key summary"},
            {"delete without bucket", HalvexQor.deleteObject(objectRequest("delete", null, "/obj/a", null, null, null)), "23000:the request has no bucket"},
            {"copy to /", HalvexQor.copyObject(objectRequest("copy", "bkt", "/", null, "bkt", "/obj/a")), "23000:the request's path names no object"},
            {"copy from /", HalvexQor.copyObject(objectRequest("copy", "bkt", "/obj/d", null, "bkt", "/")), "23000:the request's srcPath names no object"},
            {"copy without source bucket", HalvexQor.copyObject(objectRequest("copy", "bkt", "/obj/d", null, null, "/obj/a")), "23000:the request has no srcBucket"},
        };
        for (Object[] r : refused) checkEquals("refused: " + r[0], r[2], outcome((HalvexResult) r[1]));
        checkEquals("no refused request reached the store", before, journalSize());
        checkEquals("the source is still there", 300L, storedSize("bkt", "obj/a"));
    }

    static int count(String text, String what) {
        Matcher m = Pattern.compile(Pattern.quote(what)).matcher(text);
        int n = 0;
        while (m.find()) n++;
        return n;
    }

    // Listing pages and batch deletes: the wire shapes, the per-key outcome, unreadable replies.
    static void listDelete() {
        for (String k : new String[] {"/ls/a", "/ls/b", "/ls/c", "/ls/sub/d"}) storeObject(k, 10);
        HalvexResult page = HalvexQor.listObjects(listRequest("bkt", "ls/", "/", null, 2, true));
        checkEquals("the first page answers", "buffer", outcome(page));
        String sent = journalEntry(-1);
        check("the listing sent its parameters unchanged (" + sent + ")",
              sent.startsWith("GET ") && sent.contains("prefix=ls/") && sent.contains("delimiter=/") && sent.contains("max-keys=2"));
        String[] first = page.getValue() instanceof ByteBuffer b ? listReplyOf(b).split("\\|", -1) : new String[5];
        checkEquals("the first page is truncated", "true", first[0]);
        checkEquals("the first page's keys", "ls/a,ls/b", first[2]);
        checkEquals("every summary carries the request's bucket", "bkt,bkt", first[4]);
        HalvexResult next = HalvexQor.listObjects(listRequest("bkt", "ls/", "/", first[1], 2, true));
        String[] second = next.getValue() instanceof ByteBuffer b ? listReplyOf(b).split("\\|", -1) : new String[5];
        checkEquals("the next marker continues the listing", "ls/c", second[2]);
        checkEquals("the common prefix", "ls/sub/", second[3]);
        HalvexQor.listObjects(listRequest("bkt", "ls/", null, null, -1, true));
        check("max-keys -1 sends none (" + journalEntry(-1) + ")", !journalEntry(-1).contains("max-keys"));
        HalvexQor.listObjects(listRequest("bkt", "/ls/", null, null, 0, false));
        check("an absent max-keys sends 0 and a prefix keeps its slash (" + journalEntry(-1) + ")",
              journalEntry(-1).contains("max-keys=0") && journalEntry(-1).contains("prefix=/ls/"));
        HalvexResult empty = HalvexQor.listObjects(listRequest("bkt", "none/", null, null, -1, true));
        String[] nothing = empty.getValue() instanceof ByteBuffer b ? listReplyOf(b).split("\\|", -1) : new String[5];
        checkEquals("an empty listing still carries both lists", "false||||", String.join("|", nothing));
        inject("GET", "max-keys", 200, "this is not a listing");
        String garbled = outcome(HalvexQor.listObjects(listRequest("bkt", "ls/", null, null, 5, true)));
        check("a listing reply that does not parse is an error (" + garbled + ")", !garbled.equals("buffer"));

        // Batch delete: one request with Content-MD5, keys without their slash.
        HalvexResult deleted = HalvexQor.deleteObjects(deleteRequest("bkt", new String[] {"/ls/a", "ls/b"}, null, false));
        checkEquals("the batch delete answers", "buffer", outcome(deleted));
        String body = journalBody(-1);
        check("one POST with Content-MD5 (" + journalEntry(-1) + ")",
              journalEntry(-1).startsWith("POST ") && journalEntry(-1).contains("delete") && !journalHeader(-1, "Content-MD5").isEmpty());
        check("the keys went without their slash, not quiet (" + body + ")",
              body.contains("<Key>ls/a</Key>") && body.contains("<Key>ls/b</Key>") && body.contains("<Quiet>false</Quiet>")
              && !body.contains("VersionId"));
        String results = deleted.getValue() instanceof ByteBuffer b ? deleteReplyOf(b) : null;
        checkEquals("one result per deleted key", "ls/a:false:<none>,ls/b:false:<none>", results);
        checkEquals("the objects are gone", -1L, storedSize("bkt", "ls/a"));

        String[] many = new String[2000];
        for (int i = 0; i < many.length; i++) many[i] = "/bulk/" + i;
        int before = journalSize();
        HalvexResult bulk = HalvexQor.deleteObjects(deleteRequest("bkt", many, null, true));
        checkEquals("2,000 keys go in one request", 1, journalSize() - before);
        checkEquals("the request holds 2,000 objects", 2000, count(journalBody(-1), "<Object>"));
        check("the store's answer to the batch decides (" + outcome(bulk) + ")",
              outcome(bulk).startsWith("400:") && outcome(bulk).contains("MalformedXML"));

        // Version ids switch the versions on, and reach the store; the reply is injected, as the
        // store keeps no versions.
        HalvexQor.deleteObjects(deleteRequest("bkt", new String[] {"/v/a", "/v/b"}, new String[] {"v1", ""}, false));
        body = journalBody(-1);
        check("the version id reached the request, an empty one did not (" + body + ")",
              body.contains("<VersionId>v1</VersionId>") && count(body, "<VersionId>") == 1);
        inject("POST", "delete", 200, "<?xml version=\"1.0\" encoding=\"UTF-8\"?><DeleteResult><Deleted><Key>v/a</Key>"
            + "<DeleteMarker>true</DeleteMarker><DeleteMarkerVersionId>dm1</DeleteMarkerVersionId></Deleted></DeleteResult>");
        HalvexResult versioned = HalvexQor.deleteObjects(deleteRequest("bkt", new String[] {"/v/a", "/v/b"}, new String[] {"v1", null}, false));
        String vr = versioned.getValue() instanceof ByteBuffer b ? deleteReplyOf(b) : outcome(versioned);
        checkEquals("the delete marker reaches Java", "v/a:true:dm1", vr);

        // A key the store keeps failing to delete fails the call; so does an unreadable reply.
        String errorBody = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><DeleteResult><Deleted><Key>e/a</Key></Deleted>"
            + "<Error><Key>e/b</Key><Code>AccessDenied</Code><Message>Access Denied</Message></Error></DeleteResult>";
        for (int i = 0; i < 3; i++) inject("POST", "delete", 200, errorBody);
        String partial = outcome(HalvexQor.deleteObjects(deleteRequest("bkt", new String[] {"e/a", "e/b"}, null, true)));
        clearFaults();
        check("a quiet batch with a failed key is an error naming it (" + partial + ")",
              !partial.equals("buffer") && partial.contains("e/b"));
        inject("POST", "delete", 200, "not a delete result");
        String unreadable = outcome(HalvexQor.deleteObjects(deleteRequest("bkt", new String[] {"x"}, null, false)));
        clearFaults();
        check("a delete reply that does not parse is an error (" + unreadable + ")", !unreadable.equals("buffer"));

        before = journalSize();
        checkEquals("a batch without key list is refused", "23000:the request has no key list",
                    outcome(HalvexQor.deleteObjects(deleteRequest("bkt", null, null, false))));
        checkEquals("a batch with a missing key is refused", "23000:the request has no key",
                    outcome(HalvexQor.deleteObjects(deleteRequest("bkt", new String[] {"a", null}, null, false))));
        checkEquals("a listing without bucket is refused", "23000:the request has no bucket",
                    outcome(HalvexQor.listObjects(listRequest(null, null, null, null, -1, true))));
        checkEquals("no refused request reached the store", before, journalSize());
    }

    static long peakRssKiB() throws Exception {
        for (String line : Files.readAllLines(Path.of("/proc/self/status"))) {
            if (line.startsWith("VmHWM:")) return Long.parseLong(line.replaceAll("[^0-9]", ""));
        }
        return -1;
    }

    // Not a test: "uploadFile" of a large file (1 GiB unless given) against the store of this
    // process, its MB/s and the growth of the process's peak RSS, beside qor-cli's multipart upload
    // of the same file when its path is given. Run by hand: java/bench/upload_file_bench.sh.
    static void bench(String[] args) throws Exception {
        long size = args.length > 1 ? Long.parseLong(args[1]) : 1L << 30;
        String cli = args.length > 2 ? args[2] : null;
        Path dir = Files.createTempDirectory("qordirect-bench");
        Path file = dir.resolve("big");
        byte[] chunk = new byte[8 << 20];
        new java.util.Random(7).nextBytes(chunk);
        try (var out = Files.newOutputStream(file)) {
            for (long done = 0; done < size; done += chunk.length) {
                out.write(chunk, 0, (int) Math.min(chunk.length, size - done));
            }
        }
        try {
            HalvexCache.init();
            System.gc();
            Files.writeString(Path.of("/proc/self/clear_refs"), "5");
            long before = peakRssKiB();
            long start = System.nanoTime();
            String r = outcome(HalvexQor.uploadFile(uploadFileRequest("bkt", "bench", "qor://bkt/bench", file.toString(), 0, null)));
            double seconds = (System.nanoTime() - start) / 1e9;
            long grown = peakRssKiB() - before;
            System.out.printf("uploadFile %d MiB (8 MiB parts): %s, %.1f s, %.0f MB/s, peak RSS growth %d MiB%n",
                              size >> 20, r, seconds, size / 1e6 / seconds, grown >> 10);
            if (cli != null) {
                ProcessBuilder pb = new ProcessBuilder("/usr/bin/time", "-f", "peak RSS %M KiB", cli,
                                                       "--endpoint", storeEndpoint(), "mpu", "bkt", "bench-cli",
                                                       file.toString());
                pb.environment().put("QOR_ACCESS_KEY_ID", "AKID");
                pb.environment().put("QOR_ACCESS_KEY_SECRET", "secret");
                pb.redirectErrorStream(true);
                start = System.nanoTime();
                Process p = pb.start();
                String output = new String(p.getInputStream().readAllBytes()).trim().replace('\n', ' ');
                int rc = p.waitFor();
                seconds = (System.nanoTime() - start) / 1e9;
                System.out.printf("qor-cli mpu %d MiB: exit %d, %.1f s, %.0f MB/s, %s%n", size >> 20, rc, seconds,
                                  size / 1e6 / seconds, output);
            }
        } finally {
            Files.deleteIfExists(file);
            Files.deleteIfExists(dir);
            HalvexQorDriver.deleteTree(storeDir.resolve("store"));
        }
    }
}
