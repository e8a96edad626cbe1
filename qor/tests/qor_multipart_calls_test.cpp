/*
 * Runs the multipart-upload calls (initiate, upload part, upload part copy, complete, abort and
 * list) against the test store from QorCallEnv. It checks their results, and through the store's
 * journal, the requests they sent. Some tests feed canned reply bodies straight into the response
 * classes. Others inject faults into the server (a held answer, an error status, an error document
 * sent with 200) and steer the client's retry pause with a sleeper that waits on the journal. The
 * fixture's helpers run one initiate, one part upload or one head and hand back the upload id, the
 * part entry or the ETag. Journal checks index entries by position, so each test depends on the
 * exact order of the calls it makes.
 */
#include "qor/call/qor_multipart_calls.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/error_msg.h"
#include "common/kestrun_log_message.h"
#include "common/tests/time_scale.h"
#include "qor/tests/qor_call_env.h"
#include "rpc/iobuf.h"

using namespace qortest;
using kestrun::testing::scaledMs;

namespace {

// Adds small helpers to the shared call environment so tests can set up uploads in one line each.
class QorMultipartCallsTest : public QorCallEnv {
  protected:
    // A non-null `o` replaces the default options. A failure is only an EXPECT, so the test goes
    // on and gets whatever upload id the response holds.
    std::string initiate(const std::string& key, std::shared_ptr<QorRequestOptions> o = nullptr) {
        InitiateMultipartUploadCall call(o ? o : options());
        call.getRequest()->setBucket(S("bkt"));
        call.getRequest()->setObject(S(key));
        auto st = quiet(call).execute();
        EXPECT_EQ(st->code, 0) << st->toString();
        return *call.getResponse()->getUploadId();
    }
    // Returns the part number paired with the ETag the store returned, which is the entry
    // CompleteMultipartUpload needs in its part list.
    std::shared_ptr<QorPartInfo> part(const std::string& key, const std::string& id, int n,
                                      const std::string& data) {
        UploadPartCall call(options());
        call.getRequest()->setBucket(S("bkt"));
        call.getRequest()->setObject(S(key));
        call.getRequest()->setUploadId(S(id));
        call.getRequest()->setPartNum(n);
        call.getRequest()->setBody(S(data));
        auto st = quiet(call).execute();
        EXPECT_EQ(st->code, 0) << st->toString();
        auto p = std::make_shared<QorPartInfo>();
        p->setPartNum(n);
        p->setPartEtag(call.getResponse()->getEtag());
        return p;
    }
    // Any non-zero head status maps to the text "<missing>", so callers can compare an absent
    // object against an ETag string.
    std::string head(const std::string& key) {
        HeadObjectCall call(options());
        call.getRequest()->setBucket(S("bkt"));
        call.getRequest()->setObject(S(key));
        return quiet(call).execute()->code == 0 ? *call.getResponse()->getEtag() : "<missing>";
    }
    // The first attempt is held past the client's time-out but carried out; the pause before the
    // retry lasts until the store has answered it (its journal has the POST with that query and a
    // 200), so the retry always meets the finished first attempt, however slow the build.
    void slowRetries(QorCallBase& call, const std::string& key, const std::string& query) {
        // Stands in for the client's pause between attempts. The requested duration is ignored.
        call.getHttpClient()->setSleeper([this, key, query](std::chrono::milliseconds) {
            // The 60-second cap means a store that never journals the answer lets the call go on
            // and fail, rather than hanging the test.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (std::chrono::steady_clock::now() < deadline) {
                for (const auto& e : journal("POST")) {
                    // An entry counts only when key, query parameter and a 200 status all match,
                    // so a refused or still-held attempt does not end the wait.
                    if (e.key == key && e.HasQuery(query) && e.status == 200) return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
    }
};

// The object is built from an uploaded part and a copied byte range, then read back whole to check
// that the parts were joined in order.
TEST_F(QorMultipartCallsTest, UploadCopyPartAndCompleteOnTheWire) {
    ASSERT_FALSE(put("src/a b", "0123456789").empty());
    const std::string id = initiate("big");
    ASSERT_FALSE(id.empty());
    auto parts = std::make_shared<QorPartInfoList>();
    parts->push_back(part("big", id, 1, "hello "));

    UploadPartCopyCall copy(options());
    copy.getRequest()->setBucket(S("bkt"));
    copy.getRequest()->setObject(S("big"));
    copy.getRequest()->setSrcBucket(S("bkt"));
    copy.getRequest()->setSrcObject(S("src/a b"));
    copy.getRequest()->setUploadId(S(id));
    copy.getRequest()->setPartNumber(2);
    // Both ends are inclusive: bytes 2 to 5 of "0123456789" are "2345", which shows up after
    // "hello " in the read-back below.
    copy.getRequest()->setRange(2, 5);
    ASSERT_EQ(quiet(copy).execute()->code, 0);
    // A part-copy ETag is expected to be 32 characters, the length of a hex MD5 digest.
    EXPECT_EQ(copy.getResponse()->getEtag()->size(), 32u);
    EXPECT_GT(copy.getResponse()->getLastModifyTime(), 0);
    auto p2 = std::make_shared<QorPartInfo>();
    p2->setPartNum(2);
    p2->setPartEtag(copy.getResponse()->getEtag());
    parts->push_back(p2);

    CompleteMultipartUploadCall complete(options());
    complete.getRequest()->setBucket(S("bkt"));
    complete.getRequest()->setObject(S("big"));
    complete.getRequest()->setUploadId(S(id));
    complete.getRequest()->setParts(parts);
    auto st = quiet(complete).execute();
    ASSERT_EQ(st->code, 0) << st->toString();
    // qorMultipartEtag derives the ETag from the part list. The complete reply and a later head
    // must both agree with it.
    EXPECT_EQ(*complete.getResponse()->getEtag(), *qorMultipartEtag(*parts));
    EXPECT_EQ(head("big"), *qorMultipartEtag(*parts));

    GetObjectCall get(options());
    get.getRequest()->setBucket(S("bkt"));
    get.getRequest()->setObject(S("big"));
    ASSERT_EQ(quiet(get).execute()->code, 0);
    EXPECT_EQ(get.getResponse()->getObjectData()->to_string(), "hello 2345");

    // Journal order follows the calls above: source put, initiate, upload part, part copy,
    // complete, then head and get.
    const auto j = journal();
    ASSERT_GE(j.size(), 5u);
    const auto& init = j[1];
    EXPECT_EQ(init.method, "POST");
    // Taking the target from its '?' onward shows the initiate carries the bare "uploads"
    // parameter and nothing else.
    EXPECT_EQ(init.target.substr(init.target.find('?')), "?uploads");
    EXPECT_EQ(j[2].Query("partNumber"), "1");
    EXPECT_EQ(j[2].Query("uploadId"), id);
    // In the copy source, the slash and space inside the key are percent-encoded, while the slash
    // between bucket and key is not.
    EXPECT_EQ(j[3].Header("x-qor-copy-source"), "/bkt/src%2Fa%20b");
    EXPECT_EQ(j[3].Header("x-qor-copy-source-range"), "bytes=2-5");
    EXPECT_EQ(j[4].method, "POST");
    EXPECT_EQ(j[4].Query("uploadId"), id);
    EXPECT_EQ(j[4].Header("Content-Type"), "text/plain");
    EXPECT_NE(j[4].xml_body.find("<PartNumber>2</PartNumber>"), std::string::npos);
}

// Requests are built and read without being sent, so only the request classes' own header and
// query handling is exercised.
TEST_F(QorMultipartCallsTest, RequestShapes) {
    QorUploadPartCopyRequest copy("PUT");
    copy.setSrcBucket(S("b"));
    copy.setSrcObject(S("d/a b"));
    copy.setVersionId(S("v"));
    copy.setPartNumber(7);
    copy.prepareRequest();
    // For a part copy, the version id goes inside the copy-source header as a query suffix rather
    // than as a query parameter of the request.
    EXPECT_EQ(*copy.getHeader(S("x-qor-copy-source")), "/b/d%2Fa%20b?versionId=v");
    // With no range set, no range header is added.
    EXPECT_EQ(copy.getHeaders().count("x-qor-copy-source-range"), 0u);
    EXPECT_EQ(*copy.getQueryPara(S("partNumber")), "7");

    QorListMultipartUploadsRequest list("LIST");
    // A fresh list request already carries one query parameter before any setter runs.
    EXPECT_EQ(list.getQueryParas().size(), 1u);
    // A negative count is passed through as text, and a null prefix becomes an empty value rather
    // than being left out.
    list.setMaxUploads(-1);
    list.setPrefix(StringPtr());
    EXPECT_EQ(*list.getQueryPara(S("max-uploads")), "-1");
    EXPECT_EQ(*list.getQueryPara(S("prefix")), "");

    QorAbortMultipartUploadRequest abort("DELETE");
    // A null upload id is likewise sent as an empty query value.
    abort.setUploadId(StringPtr());
    abort.prepareRequest();
    EXPECT_EQ(*abort.getQueryPara(S("uploadId")), "");
}

TEST_F(QorMultipartCallsTest, ReplyParsing) {
    struct Case {
        const char* name;
        std::string body;
        int code;        // after the parse
        const char* id;  // initiate: upload id
    };
    const std::vector<Case> initiate = {
        {"whole",
         "<InitiateMultipartUploadResult><Bucket>b</Bucket><Key>k</Key><UploadId>U1</UploadId>"
         "</InitiateMultipartUploadResult>",
         0, "U1"},
        {"no upload id",
         "<InitiateMultipartUploadResult><Bucket>b</Bucket></"
         "InitiateMultipartUploadResult>",
         ErrorCode::kQorOpError, ""},
        {"not xml", "<<<", ErrorCode::kQorOpError, ""},
        {"error document", "<Error><Code>InternalError</Code></Error>", ErrorCode::kQorOpError, ""},
    };
    // Each case uses a fresh response. A missing UploadId, unparsable text and an Error document
    // all end as kQorOpError with an empty id.
    for (auto c : initiate) {
        QorInitiateMultipartUploadResponse r;
        r.parseXml(c.body);
        EXPECT_EQ(r.getStatus()->code, c.code) << c.name;
        EXPECT_EQ(*r.getUploadId(), c.id) << c.name;
    }
    struct EtagCase {
        std::string etag, expected;
    };
    // Expected results: a fully quoted ETag loses both quotes, a bare pair of quotes is kept as
    // is, a value that only opens with a quote loses its first and last characters, and an
    // unquoted value is unchanged.
    for (auto c : std::vector<EtagCase>{
             {"\"abcd\"", "abcd"}, {"\"\"", "\"\""}, {"\"abcd", "abc"}, {"abcd", "abcd"}}) {
        QorUploadPartCopyResponse r;
        std::string body =
            "<CopyPartResult><LastModified>2021-03-04T05:06:07.000Z</LastModified>"
            "<ETag>" +
            c.etag + "</ETag></CopyPartResult>";
        r.parseXml(body);
        EXPECT_EQ(*r.getEtag(), c.expected);
        // The LastModified text, including its zero fraction, comes out as epoch milliseconds.
        EXPECT_EQ(r.getLastModifyTime(), 1614834367000);
    }
    QorCompleteMultipartUploadResponse complete;
    std::string error = "<Error><Code>InternalError</Code><Message>m</Message></Error>";
    complete.parseXml(error);
    EXPECT_EQ(complete.getStatus()->code, ErrorCode::kQorOpError);
    QorCompleteMultipartUploadResponse noLocation;
    std::string ok =
        "<CompleteMultipartUploadResult><Bucket>b</Bucket><Key>k</Key>"
        "<ETag>\"e-2\"</ETag></CompleteMultipartUploadResult>";
    // Headers are parsed first (here none), then the body. A missing Location or VersionId reads
    // back as an empty string, not null.
    QorHeaderMap h;
    noLocation.parseXml(h);
    noLocation.parseXml(ok);
    EXPECT_EQ(noLocation.getStatus()->code, 0);
    EXPECT_EQ(*noLocation.getEtag(), "e-2");
    EXPECT_EQ(*noLocation.getLocation(), "");
    EXPECT_EQ(*noLocation.getVersionId(), "");

    QorListMultipartUploadsResponse list;
    std::string page =
        "<ListMultipartUploadsResult><IsTruncated>false</IsTruncated>"
        "<Upload><Key>a</Key><UploadId>1</UploadId></Upload>"
        "<Upload><Key>b</Key><UploadId>2</UploadId></Upload>"
        "</ListMultipartUploadsResult>";
    list.parseXml(page);
    ASSERT_EQ(list.getUploadList().size(), 2u);
    EXPECT_EQ(*list.getUploadList()[1].getKey(), "b");
    // With no MaxUploads element in the page, the count stays 0.
    EXPECT_EQ(list.getMaxUploads(), 0);
}

// A completion answered 200 with an Error document must fail and must not leave a finished object
// behind.
TEST_F(QorMultipartCallsTest, CompleteAnsweredWithErrorDocumentFails) {
    const std::string id = initiate("k");
    auto parts = std::make_shared<QorPartInfoList>();
    parts->push_back(part("k", id, 1, "abc"));
    // The fault targets the POST on key "k" that carries an uploadId parameter, which is the
    // completion rather than the initiate.
    server_->controls().Inject(
        fault("POST", "k", "uploadId", 200, "",
              "<Error><Code>InternalError</Code><Message>We encountered an internal error</Message>"
              "</Error>"));
    CompleteMultipartUploadCall complete(options());
    complete.getRequest()->setBucket(S("bkt"));
    complete.getRequest()->setObject(S("k"));
    complete.getRequest()->setUploadId(S(id));
    complete.getRequest()->setParts(parts);
    auto st = quiet(complete).execute();
    EXPECT_EQ(st->code, ErrorCode::kQorOpError);
    EXPECT_NE(st->message->find("InternalError"), std::string::npos);
    // The head finding nothing shows the store itself did not finish the upload.
    EXPECT_EQ(head("k"), "<missing>");
}

// The first completion is carried out but answered too late. The retry then finds the upload gone,
// and the call must still report success with the finished object's ETag.
TEST_F(QorMultipartCallsTest, CompleteRetriedAfterTimeoutFindsItsObject) {
    const std::string id = initiate("k");
    auto parts = std::make_shared<QorPartInfoList>();
    parts->push_back(part("k", id, 1, "abc"));
    parts->push_back(part("k", id, 2, "def"));
    // The 350 ms hold is longer than the 150 ms passed to options below, so the client gives up on
    // the first attempt.
    server_->controls().Inject(fault("POST", "k", "uploadId", 0, "", "", scaledMs(350)));
    CompleteMultipartUploadCall complete(options(2, scaledMs(150), "localhost"));
    slowRetries(complete, "k", "uploadId");
    complete.getRequest()->setBucket(S("bkt"));
    complete.getRequest()->setObject(S("k"));
    complete.getRequest()->setUploadId(S(id));
    complete.getRequest()->setParts(parts);
    auto st = complete.execute();
    quiet(complete);
    EXPECT_EQ(st->code, 0) << st->toString();
    EXPECT_EQ(*complete.getResponse()->getEtag(), *qorMultipartEtag(*parts));
    auto posts = journal("POST");
    // The last completion the store saw was refused with NoSuchUpload, so the success above came
    // from the call recognising its own finished object.
    EXPECT_EQ(posts.back().error_code, "NoSuchUpload");

    // A completion of an upload that never existed stays a failure.
    CompleteMultipartUploadCall unknown(options());
    unknown.getRequest()->setBucket(S("bkt"));
    unknown.getRequest()->setObject(S("k"));
    unknown.getRequest()->setUploadId(S("no-such-upload"));
    unknown.getRequest()->setParts(parts);
    // With an id that was never initiated there is nothing of its own to find, so the 404 stands.
    EXPECT_EQ(quiet(unknown).execute()->code, 404);
}

// The first attempt creates an upload whose id the client never receives. The second is refused
// with 503, and the call must still end with a usable id.
TEST_F(QorMultipartCallsTest, InitiateRetriedAfterTimeoutTakesTheUnseenUpload) {
    // First attempt held past the time-out (and carried out), second refused.
    server_->controls().Inject(fault("POST", "k", "uploads", 0, "", "", scaledMs(350)));
    server_->controls().Inject(fault("POST", "k", "uploads", 503, "SlowDown"));
    InitiateMultipartUploadCall call(options(2, scaledMs(150), "localhost"));
    slowRetries(call, "k", "uploads");
    call.getRequest()->setBucket(S("bkt"));
    call.getRequest()->setObject(S("k"));
    auto st = call.execute();
    quiet(call);
    ASSERT_EQ(st->code, 0) << st->toString();
    const std::string id = *call.getResponse()->getUploadId();
    ASSERT_FALSE(id.empty());
    // The adopted id is a live upload.
    part("k", id, 1, "x");
}

// 1001 uploads listed 400 at a time take pages of 400, 400 and 201, so the listing must stop after
// exactly three.
TEST_F(QorMultipartCallsTest, AbortAndListPagesOf1001Uploads) {
    std::set<std::string> ids;
    for (int i = 0; i < 1001; ++i) {
        char key[32];
        // Zero-padding to four digits makes the keys "u/0000" to "u/1000" sort in the order they
        // were created.
        snprintf(key, sizeof key, "u/%04d", i);
        ids.insert(initiate(key));
    }
    // Since a set drops duplicates, a size of 1001 shows every initiate returned a distinct id.
    ASSERT_EQ(ids.size(), 1001u);
    std::set<std::string> listed;
    // Empty markers ask for the first page; each later page starts from the markers the previous
    // reply returned.
    StringPtr keyMarker = S(""), idMarker = S("");
    int pages = 0;
    // The increment runs after each page, so `pages` ends as the number of pages fetched.
    for (bool more = true; more; ++pages) {
        // The bound stops a listing that never clears its truncated flag from looping forever.
        ASSERT_LT(pages, 10);
        ListMultipartUploadsCall list(options());
        list.getRequest()->setBucket(S("bkt"));
        list.getRequest()->setPrefix(S("u/"));
        list.getRequest()->setMaxUploads(400);
        list.getRequest()->setKeyMarker(keyMarker);
        list.getRequest()->setUploadIdMarker(idMarker);
        ASSERT_EQ(quiet(list).execute()->code, 0);
        for (const auto& u : list.getResponse()->getUploadList()) listed.insert(*u.getUploadId());
        more = list.getResponse()->isTruncated();
        keyMarker = list.getResponse()->getNextKeyMarker();
        idMarker = list.getResponse()->getNextUploadIdMarker();
    }
    EXPECT_EQ(pages, 3);
    EXPECT_EQ(listed, ids);

    AbortMultipartUploadCall abort(options());
    abort.getRequest()->setBucket(S("bkt"));
    abort.getRequest()->setObject(S("u/0000"));
    // The set's first id is the smallest string, not necessarily the upload for "u/0000", so
    // either a success or a 404 is accepted below.
    abort.getRequest()->setUploadId(S(*ids.begin()));
    // Whichever key the id belongs to, aborting it under the wrong key is refused.
    auto st = quiet(abort).execute();
    EXPECT_TRUE(st->code == 0 || st->code == 404) << st->toString();
    EXPECT_EQ(journal("DELETE").back().Query("uploadId"), *ids.begin());
}

// A truncated page without NextKeyMarker may continue from its last upload's key. When it lists no
// uploads, there is nothing to continue from and the parse fails.
TEST_F(QorMultipartCallsTest, TruncatedUploadPageWithoutNextMarker) {
    struct Case {
        const char* name;
        std::string body;
        int code;
        const char* nextKey;
    };
    const std::vector<Case> cases = {
        {"continues after last upload",
         "<ListMultipartUploadsResult><IsTruncated>true</IsTruncated>"
         "<Upload><Key>a</Key><UploadId>1</UploadId></Upload>"
         "<Upload><Key>b</Key><UploadId>2</UploadId></Upload></ListMultipartUploadsResult>",
         0, "b"},
        {"nothing to go on from",
         "<ListMultipartUploadsResult><IsTruncated>true</IsTruncated></ListMultipartUploadsResult>",
         ErrorCode::kQorOpError, ""},
    };
    for (const auto& c : cases) {
        // The fault replaces the store's answer to the bucket-level GET with the "uploads"
        // parameter by the case's body, sent with a 200.
        server_->controls().Inject(fault("GET", "", "uploads", 200, "", c.body));
        ListMultipartUploadsCall list(options());
        list.getRequest()->setBucket(S("bkt"));
        EXPECT_EQ(quiet(list).execute()->code, c.code) << c.name;
        EXPECT_EQ(*list.getResponse()->getNextKeyMarker(), c.nextKey) << c.name;
    }
}

}  // namespace
