import com.quessaro.halvex.HalvexQor;
import com.quessaro.halvex.HalvexResult;
import java.nio.ByteBuffer;
import java.nio.file.Files;
import java.util.Arrays;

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

    public static void main(String[] args) throws Exception {
        System.loadLibrary("kestrun_halvex_testlib");
        String problem = startStore(Files.createTempDirectory("qordirect").toString());
        HalvexDriver.checkNull("store started", problem);
        HalvexDriver.check("load answers JNI 1.8", HalvexDriver.onLoad() == 0x10008);
        try {
            switch (args[0]) {
                case "qordirect_checks" -> checks();
                case "qordirect_options" -> options();
                case "qordirect_multipart" -> multipart();
                default -> HalvexDriver.check("known scenario " + args[0], false);
            }
        } finally {
            stopStore();
        }
        HalvexDriver.report();
    }

    static void check(String name, boolean ok) { HalvexDriver.check(name, ok); }

    static void checkEquals(String name, Object expected, Object actual) {
        check(name + " (expected <" + expected + ">, got <" + actual + ">)",
              expected == null ? actual == null : expected.equals(actual));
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
}
