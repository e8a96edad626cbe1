import com.quessaro.halvex.HalvexFuture;
import com.quessaro.halvex.HalvexHdfs;
import com.quessaro.halvex.HalvexHdfsReader;
import com.quessaro.halvex.HalvexHdfsWriter;
import com.quessaro.halvex.HalvexS3;
import com.quessaro.halvex.HalvexS3Reader;
import com.quessaro.halvex.HalvexS3Writer;
import java.lang.reflect.Field;
import java.nio.ByteBuffer;
import java.util.Arrays;
import java.util.List;

// The HDFS-mode classes inside a Java host, one scenario per process, against the local WebHDFS
// server and the fake namespace service (started by HalvexS3Driver's natives, moto beside them).
// Prints "N passed, M failed".
public class HalvexHdfsDriver {
    static final String READER_GONE = "23005:Native object HalvexHdfsReaderObject is not initialized properly";
    static final String NO_HEADER = "25030:Client RequestHeader is null";

    public static void main(String[] args) throws Exception {
        System.loadLibrary("kestrun_halvex_testlib");
        switch (args[0]) {
            case "hdfs_registration" -> registration();
            case "hdfs_streams" -> HalvexS3Driver.withPeers(HalvexHdfsDriver::streams);
            default -> HalvexDriver.check("known scenario " + args[0], false);
        }
        HalvexDriver.report();
    }

    static void check(String name, boolean ok) { HalvexDriver.check(name, ok); }

    static void checkEquals(String name, Object expected, Object actual) {
        HalvexQorDriver.checkEquals(name, expected, actual);
    }

    static String outcome(HalvexFuture f) throws InterruptedException { return HalvexQorDriver.outcome(f); }

    static ByteBuffer req(String kind, String path, long offset, long length) {
        return HalvexS3Driver.s3Request(kind, "hd1", path, offset, length, true);
    }

    static ByteBuffer common() { return req("common", "", 0, 0); }

    // Every native refuses to run before a root exists; a root made from C++ first is the one
    // init keeps; requests without header are refused with 25030.
    static void registration() throws Exception {
        check("load answers JNI 1.8", HalvexDriver.onLoad() == 0x10008);
        ByteBuffer any = HalvexQorDriver.direct(new byte[] {1, 2, 3});
        List<HalvexFuture> early = Arrays.asList(
            HalvexHdfs.mkdir(any), HalvexHdfs.rename(any), HalvexHdfs.delete(any), HalvexHdfs.getStatus(any),
            HalvexHdfs.list(any), HalvexHdfs.create(any, new HalvexHdfsWriter()),
            HalvexHdfs.open(any, new HalvexHdfsReader()), HalvexHdfs.getFileBlockLocations(any),
            HalvexHdfs.checkPermission(any), HalvexHdfs.cache(any), HalvexHdfs.uncache(any),
            HalvexHdfs.archive(any), HalvexHdfs.unarchive(any), HalvexHdfs.checkProgress(any),
            HalvexHdfs.getContentSummary(any), HalvexHdfs.getFileChecksum(any), HalvexHdfs.atomicCache(any),
            HalvexHdfs.metaDiff(any), HalvexHdfs.metaSync(any),
            new HalvexHdfsReader().read(any, any), new HalvexHdfsWriter().writeInternal(any, any));
        for (int i = 0; i < early.size(); i++) {
            checkEquals("native " + i + " before init", "23005:HalvexHdfs is not initialized",
                        outcome(early.get(i)));
        }
        check("no root before init", HalvexS3Driver.hdfsRoot() == 0);
        long made = HalvexS3Driver.hdfsRootFromCpp();
        check("a root made from C++", made != 0);
        HalvexHdfs.init();
        HalvexHdfs.init();
        check("init keeps the root made first", HalvexS3Driver.hdfsRoot() == made);
        Object[][] refused = {
            {"a null request", HalvexHdfs.mkdir(null)},
            {"garbage to checkPermission", HalvexHdfs.checkPermission(any)},
            {"a table without header", HalvexHdfs.delete(HalvexS3Driver.s3Request("delete", "hd1", "vnf://hd1/x", 0, 0, false))},
            {"checkProgress without header", HalvexHdfs.checkProgress(HalvexS3Driver.s3Request("progress", "hd1", "t", 0, 0, false))},
            {"an open without header", HalvexHdfs.open(HalvexS3Driver.s3Request("open", "hd1", "vnf://hd1/x", 0, 0, false), new HalvexHdfsReader())},
        };
        for (Object[] c : refused) checkEquals((String) c[0], NO_HEADER, outcome((HalvexFuture) c[1]));
    }

    static void streams() throws Exception {
        HalvexHdfs.init();
        checkEquals("mkdir", "ok", outcome(HalvexHdfs.mkdir(req("mkdir", "vnf://hd1/h", 0, 0))));
        checkEquals("checksum is not supported", "-1:Not Support checksum for hdfs",
                    outcome(HalvexHdfs.getFileChecksum(req("checksum", "vnf://hd1/h/none", 0, 0))));
        checkEquals("checkProgress completes with 28000", "28000:Check progress not supported for hdfs",
                    outcome(HalvexHdfs.checkProgress(req("progress", "task-1", 0, 0))));

        // The metadata diff goes to the namespace service under 2018 and its reply reaches the
        // future; the sync goes through the "dist" cache connector to the namespace service under
        // 3023, which this fake does not serve.
        HalvexS3Driver.s3AnswerEmpty(2018);
        int diffs = HalvexS3Driver.s3NssCalls(2018);
        String diff = outcome(HalvexHdfs.metaDiff(req("diff", "vnf://hd1/h", 0, 0)));
        check("metaDiff completes (" + diff + ")", !diff.equals("timeout") && !diff.equals("no future"));
        checkEquals("metaDiff reached the service under 2018", diffs + 1, HalvexS3Driver.s3NssCalls(2018));
        int syncs = HalvexS3Driver.s3NssCalls(3023);
        String sync = outcome(HalvexHdfs.metaSync(req("sync", "vnf://hd1/h", 0, 0)));
        check("metaSync ends with the service's refusal (" + sync + ")", sync.startsWith("23002:"));
        checkEquals("metaSync reached the service under 3023", syncs + 1, HalvexS3Driver.s3NssCalls(3023));

        byte[] body = new byte[(3 << 20) + 4321];
        for (int i = 0; i < body.length; i++) body[i] = (byte) (i * 13 + (i >> 11));
        HalvexHdfsWriter w = new HalvexHdfsWriter();
        String created = outcome(HalvexHdfs.create(req("create", "vnf://hd1/h/a", 0, 1 << 20), w));
        check("create answers a reply (" + created + ")", created.startsWith("buffer:"));
        int chunk = 1 << 20;
        for (int off = 0; off < body.length; off += chunk) {
            int n = Math.min(chunk, body.length - off);
            checkEquals("write at " + off, "ok", outcome(w.writeInternal(common(), HalvexS3Driver.slice(body, off, n, 11))));
        }
        String finalized = outcome(w.finalizeInternal(common()));
        check("finalize answers (" + finalized + ")", finalized.equals("ok") || finalized.startsWith("buffer:"));
        byte[] stored = HalvexS3Driver.hdfsStoredBytes("h/a");
        checkEquals("the cluster holds the written bytes (by digest)", HalvexS3Driver.digest(body),
                    stored == null ? "<missing>" : HalvexS3Driver.digest(stored));
        w.destroy();
        check("destroy cleared the writer's handle", w.handle() == 0);

        HalvexFuture statusFuture = HalvexHdfs.getStatus(req("status", "vnf://hd1/h/a", 0, 0));
        String status = outcome(statusFuture);
        check("status answers (" + status + ")", status.startsWith("buffer:"));
        String seen = statusFuture.getValue() instanceof ByteBuffer b ? HalvexQorDriver.qorStatusOf(b) : null;
        check("status names the size (" + seen + ")", seen != null && seen.endsWith(":" + body.length));
        String listing = outcome(HalvexHdfs.list(req("list", "vnf://hd1/h", 0, 0)));
        check("list answers (" + listing + ")", listing.startsWith("buffer:"));

        HalvexHdfsReader r = new HalvexHdfsReader();
        HalvexFuture open = HalvexHdfs.open(req("open", "vnf://hd1/h/a", 0, 1 << 20), r);
        String answer = outcome(open);
        check("open answers a reply (" + answer + ")", answer.startsWith("buffer:"));
        String reply = open.getValue() instanceof ByteBuffer b ? HalvexQorDriver.qorOpenReplyOf(b) : null;
        check("the open reply names the granted size and the file size (" + reply + ")",
              reply != null && reply.endsWith(":" + body.length) && !reply.startsWith("0:"));
        int granted = reply == null ? 1 << 20 : Integer.parseInt(reply.split(":")[0]);
        java.security.MessageDigest seq = java.security.MessageDigest.getInstance("SHA-256");
        boolean allOk = true;
        for (long off = 0; off < body.length; off += granted) {
            int n = (int) Math.min(granted, body.length - off);
            ByteBuffer into = ByteBuffer.allocateDirect(granted);
            String o = outcome(r.read(req("reader", "", off, n), into));
            if (!o.equals("ok") || into.limit() != n) {
                check("sequential read at " + off + " (" + o + ")", false);
                allOk = false;
                break;
            }
            byte[] got = new byte[n];
            into.get(0, got);
            seq.update(got);
        }
        check("sequential reads succeed", allOk);
        checkEquals("sequential reads give the file (by digest)", HalvexS3Driver.digest(body),
                    java.util.HexFormat.of().formatHex(seq.digest()));
        long[][] reads = {{0, 10}, {123_456, 70_000}, {body.length - 3, 3}};
        for (long[] c : reads) {
            ByteBuffer into = ByteBuffer.allocateDirect((int) c[1]);
            String name = "random read " + c[0] + "+" + c[1];
            checkEquals(name, "ok", outcome(r.read(req("randomreader", "", c[0], c[1]), into)));
            byte[] got = new byte[(int) c[1]];
            into.get(0, got);
            check(name + " bytes", Arrays.equals(got, Arrays.copyOfRange(body, (int) c[0], (int) (c[0] + c[1]))));
        }

        // HDFS and S3 readers live in one registry: each finds only its own objects, and
        // destroying one leaves the other.
        HalvexS3.init();
        HalvexS3Writer sw = new HalvexS3Writer();
        check("an S3 create", outcome(HalvexS3.create(HalvexS3Driver.s3Request("create", "ns1", "vnf://ns1/shared", 0, 1 << 20, true), sw)).startsWith("buffer:"));
        checkEquals("its write", "ok", outcome(sw.writeInternal(HalvexS3Driver.common(), HalvexQorDriver.direct(Arrays.copyOf(body, 5000)))));
        String s3Final = outcome(sw.finalizeInternal(HalvexS3Driver.common()));
        check("its finalize (" + s3Final + ")", s3Final.equals("ok") || s3Final.startsWith("buffer:"));
        sw.destroy();
        HalvexS3Reader s3r = new HalvexS3Reader();
        check("an S3 open beside the HDFS reader",
              outcome(HalvexS3.open(HalvexS3Driver.s3Request("open", "ns1", "vnf://ns1/shared", 0, 1 << 20, true), s3r)).startsWith("buffer:"));
        check("the two readers hold different ids", s3r.handle() != 0 && s3r.handle() != r.handle());
        HalvexS3Reader crossed = new HalvexS3Reader();
        Field f = HalvexS3Reader.class.getDeclaredField("nativeObjectPtr");
        f.setAccessible(true);
        f.setLong(crossed, r.handle());
        checkEquals("an S3 reader holding the HDFS reader's id", HalvexS3Driver.READER_GONE,
                    outcome(crossed.read(HalvexS3Driver.s3Request("randomreader", "ns1", "", 0, 1, true), ByteBuffer.allocateDirect(1))));
        crossed.destroy();
        checkEquals("the HDFS reader survives a destroy through a crossed id", "ok",
                    outcome(r.read(req("randomreader", "", 0, 10), ByteBuffer.allocateDirect(10))));
        r.destroy();
        checkEquals("read after destroy", READER_GONE, outcome(r.read(req("randomreader", "", 0, 1), ByteBuffer.allocateDirect(1))));
        ByteBuffer into = ByteBuffer.allocateDirect(5000);
        checkEquals("the S3 reader still reads after the HDFS reader went", "ok",
                    outcome(s3r.read(HalvexS3Driver.s3Request("randomreader", "ns1", "", 0, 5000, true), into)));
        byte[] got = new byte[5000];
        into.get(0, got);
        check("with its bytes", Arrays.equals(got, Arrays.copyOf(body, 5000)));
        s3r.destroy();

        checkEquals("rename", "ok", outcome(HalvexHdfs.rename(req("rename", "vnf://hd1/h/a", 0, 0))));
        check("the cluster moved the file", HalvexS3Driver.hdfsStoredBytes("h/a") == null
                                             && HalvexS3Driver.hdfsStoredBytes("h/a.renamed") != null);
        checkEquals("delete", "ok", outcome(HalvexHdfs.delete(req("delete", "vnf://hd1/h/a.renamed", 0, 0))));
        check("the file is gone", HalvexS3Driver.hdfsStoredBytes("h/a.renamed") == null);
    }
}
