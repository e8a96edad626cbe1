import com.quessaro.halvex.HalvexFuture;
import com.quessaro.halvex.HalvexS3;
import com.quessaro.halvex.S3Admin;
import java.nio.ByteBuffer;

// S3Admin inside a Java host, one scenario per process, against the peers of the object-store
// admin driver (the local store, the fake namespace service, the key-management fake and the fake
// cache connector, all in this process). Prints "N passed, M failed".
public class HalvexS3AdminDriver {
    static final String NO_HEADER = "25030:Client RequestHeader is null";

    public static void main(String[] args) throws Exception {
        System.loadLibrary("kestrun_halvex_testlib");
        switch (args[0]) {
            case "s3admin_early" -> early();
            case "s3admin_keys" -> HalvexQorAdminDriver.withPeers(true, HalvexS3AdminDriver::keysAndMetadata);
            default -> HalvexDriver.check("known scenario " + args[0], false);
        }
        HalvexDriver.report();
    }

    static void check(String name, boolean ok) { HalvexDriver.check(name, ok); }

    static void checkEquals(String name, Object expected, Object actual) {
        HalvexQorDriver.checkEquals(name, expected, actual);
    }

    static String outcome(HalvexFuture f) throws InterruptedException { return HalvexQorDriver.outcome(f); }

    static ByteBuffer req(String kind, String path, boolean flag) {
        return HalvexQorAdminDriver.adminRequest(kind, path, flag, true);
    }

    // Before HalvexS3.init the metadata natives answer 23005; without a key provider the key
    // natives answer the provider's 23005; unreadable requests are refused with 25030.
    static void early() throws Exception {
        check("load answers JNI 1.8", HalvexDriver.onLoad() == 0x10008);
        String notInit = "23005:HalvexS3 is not initialized";
        checkEquals("metaDiff before init", notInit, outcome(S3Admin.metaDiff(req("diff", "vnf://ns1/d", false))));
        checkEquals("metaSync before init", notInit, outcome(S3Admin.metaSync(req("sync", "vnf://ns1/d", true))));
        String noProvider = "23005:Crypto Key Provider is not initialized";
        checkEquals("keyCreate without a provider", noProvider, outcome(S3Admin.keyCreate(req("keycreate", "k1", false))));
        checkEquals("keyList without a provider", noProvider, outcome(S3Admin.keyList(req("keylist", "", false))));
        checkEquals("keyRoll without a provider", noProvider, outcome(S3Admin.keyRoll(req("keyroll", "k1", false))));
        Object[][] refused = {
            {"keyCreate without header", S3Admin.keyCreate(HalvexQorAdminDriver.adminRequest("keycreate", "k1", false, false))},
            {"keyList of a null buffer", S3Admin.keyList(null)},
            {"keyRoll of garbage", S3Admin.keyRoll(HalvexQorDriver.direct(new byte[] {9, 9, 9, 9, 9}))},
            {"reportSummary without header", S3Admin.reportSummary(HalvexQorAdminDriver.adminRequest("summary", "", false, false))},
        };
        for (Object[] c : refused) checkEquals((String) c[0], NO_HEADER, outcome((HalvexFuture) c[1]));
    }

    static void keysAndMetadata() throws Exception {
        check("the key provider is the key-management fake", HalvexQorAdminDriver.adminTickingKeyClock());
        HalvexFuture created = S3Admin.keyCreate(req("keycreate", "s3-key", false));
        checkEquals("keyCreate answers a reply", true, outcome(created).startsWith("buffer:"));
        checkEquals("keyCreate reply", "0:<null>",
                    HalvexQorAdminDriver.adminReplyText("keycreate", HalvexQorAdminDriver.replyOf(created)));
        check("the key-management fake holds the key", HalvexQorAdminDriver.adminKeyMaterial("s3-key").length() > 16);
        HalvexFuture listed = S3Admin.keyList(req("keylist", "", false));
        outcome(listed);
        checkEquals("keyList reply", "0:s3-key;",
                    HalvexQorAdminDriver.adminReplyText("keylist", HalvexQorAdminDriver.replyOf(listed)));
        HalvexFuture rolled = S3Admin.keyRoll(req("keyroll", "s3-key", false));
        outcome(rolled);
        checkEquals("keyRoll reply", "0:s3-key",
                    HalvexQorAdminDriver.adminReplyText("keyroll", HalvexQorAdminDriver.replyOf(rolled)));
        int summaries = HalvexQorAdminDriver.adminNssCalls(1010);
        HalvexQorAdminDriver.adminScriptSummary(500);
        String summary = outcome(S3Admin.reportSummary(req("summary", "", false)));
        check("reportSummary answers a reply (" + summary + ")", summary.startsWith("buffer:"));
        checkEquals("the summary went out under 1010", summaries + 1, HalvexQorAdminDriver.adminNssCalls(1010));

        HalvexS3.init();
        // metaDiff: the service answers late, so the native returns first and an RPC thread
        // completes the future.
        String reply = "diff of d";
        HalvexQorAdminDriver.adminScript(2018, 0, reply, 1000);
        int diffs = HalvexQorAdminDriver.adminNssCalls(2018);
        ByteBuffer diffRequest = req("diff", "vnf://ns1/d", false);
        HalvexFuture diff = S3Admin.metaDiff(diffRequest);
        check("metaDiff returns before the service answers", diff != null && !diff.isDone());
        checkEquals("metaDiff completes with the reply", "buffer:" + reply.length(), outcome(diff));
        checkEquals("its reply bytes", reply, HalvexQorAdminDriver.text(HalvexQorAdminDriver.replyOf(diff)));
        checkEquals("metaDiff sent once under 2018", diffs + 1, HalvexQorAdminDriver.adminNssCalls(2018));
        check("with the request bytes unchanged", HalvexQorAdminDriver.adminLastBodyIs(2018, diffRequest));

        // metaSync runs through the cache connector; nothing is forwarded.
        int syncs = HalvexQorAdminDriver.adminNssCalls(2019);
        checkEquals("metaSync", "ok", outcome(S3Admin.metaSync(req("sync", "vnf://ns1/d", false))));
        checkEquals("the connector's sync", "vnf://ns1/d|0|0|tester",
                    HalvexQorAdminDriver.adminConnectorCall("metaSync", false));
        checkEquals("no sync forwarded", syncs, HalvexQorAdminDriver.adminNssCalls(2019));
        checkEquals("metaDiff without header", NO_HEADER,
                    outcome(S3Admin.metaDiff(HalvexQorAdminDriver.adminRequest("diff", "vnf://ns1/d", false, false))));
    }
}
