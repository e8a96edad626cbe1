/*
 * Drives the list, version-list, multi-delete, batch-copy, restore and prefix-link calls against
 * the local Qor store of QorCallEnv. Each test builds a call from options(), fills its request and
 * runs it through quiet() and execute(). It then checks the returned status, the parsed response,
 * and the requests the store journalled, fetched per method through journal(). Injected faults
 * replace the store's reply with a chosen body, which feeds malformed or partial listings, delete
 * results and copy results to the parsers. Log capture with a raised FLAGS_v checks the text of
 * failure and success records.
 */
#include "qor/call/qor_list_calls.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/error_msg.h"
#include "common/kestrun_log_message.h"
#include "common/tests/capture_sink.h"
#include "qor/tests/qor_call_env.h"

using namespace qortest;

namespace {

class QorListCallsTest : public QorCallEnv {
  protected:
    // Pages through a prefix; fails the test instead of looping without end.
    std::vector<std::string> listAll(const std::string& prefix, const std::string& delimiter,
                                     int pageSize, int* pages, std::vector<std::string>* dirs) {
        std::vector<std::string> keys;
        // Starts from an empty marker; each page's NextMarker becomes the next request's marker.
        StringPtr marker = S("");
        *pages = 0;
        // pages counts every request, including the last one, whose IsTruncated is false.
        for (bool more = true; more; ++*pages) {
            if (*pages > 100) {
                ADD_FAILURE() << "listing does not end";
                break;
            }
            ListObjectsCall list(options());
            list.getRequest()->setBucket(S("bkt"));
            list.getRequest()->setPrefix(S(prefix));
            list.getRequest()->setDelimter(S(delimiter));
            list.getRequest()->setMaxKeys(pageSize);
            list.getRequest()->setMarker(marker);
            auto st = quiet(list).execute();
            if (st->code != 0) {
                ADD_FAILURE() << st->toString();
                break;
            }
            for (const auto& o : *list.getResponse()->getObjectList()) keys.push_back(*o->getKey());
            // Keys and common prefixes accumulate over all pages in the order the store returns
            // them.
            for (const auto& p : *list.getResponse()->getCommonPrefix()) dirs->push_back(*p);
            more = list.getResponse()->getIsTruncated();
            marker = list.getResponse()->getNextMarker();
        }
        return keys;
    }
};

TEST_F(QorListCallsTest, RequestShapes) {
    QorListObjectsRequest list("LIST");
    // maxKeys defaults to 1000 but only enters the query once set explicitly, so the three
    // parameters before that are prefix, delimiter and marker. Setting 1000, equal to the default,
    // still adds max-keys.
    EXPECT_EQ(list.getMaxKeys(), 1000);
    list.setPrefix(S("a/"));
    list.setDelimter(S("/"));
    list.setMarker(S("a/m"));
    EXPECT_EQ(list.getQueryParas().size(), 3u);
    EXPECT_EQ(list.getQueryParas().count("max-keys"), 0u);
    list.setMaxKeys(1000);
    EXPECT_EQ(*list.getQueryPara(S("max-keys")), "1000");
    QorListObjectVersionsRequest versions("LIST");
    // The version request defaults to 100 keys, and setVersions adds a versions parameter with an
    // empty value.
    EXPECT_EQ(versions.getMaxKeys(), 100);
    versions.setVersions();
    EXPECT_EQ(versions.getQueryParas().size(), 1u);
    EXPECT_EQ(*versions.getQueryPara(S("versions")), "");
}

TEST_F(QorListCallsTest, PagingAcross2500Keys) {
    std::vector<std::string> expected;
    for (int i = 0; i < 2500; ++i) {
        char key[32];
        // %05d zero-pads the numbers so that byte order of the keys matches numeric order;
        // expected is therefore already in listing order.
        snprintf(key, sizeof key, "p/%05d", i);
        ASSERT_FALSE(put(key, "x").empty());
        expected.push_back(key);
    }
    // With delimiter "/", this key rolls up into the common prefix p/sub/ and never appears among
    // the keys.
    ASSERT_FALSE(put("p/sub/inner", "y").empty());
    int pages = 0;
    std::vector<std::string> dirs;
    auto keys = listAll("p/", "/", 1000, &pages, &dirs);
    EXPECT_EQ(keys, expected);
    EXPECT_EQ(dirs, std::vector<std::string>{"p/sub/"});
    // 2500 keys at 1000 per page give pages of 1000, 1000 and 500.
    EXPECT_EQ(pages, 3);
    const auto gets = journal("GET");
    ASSERT_EQ(gets.size(), 3u);
    EXPECT_EQ(gets[0].Query("max-keys"), "1000");
    EXPECT_EQ(gets[0].Query("delimiter"), "/");
    // The first request either omits marker or sends it empty.
    EXPECT_FALSE(gets[0].HasQuery("marker") && !gets[0].Query("marker").empty());
    // The second page starts after expected[999], the last key of page one.
    EXPECT_EQ(gets[1].Query("marker"), expected[999]);
}

TEST_F(QorListCallsTest, BadPages) {
    struct Case {
        const char* name;
        std::string body;
        int code;
        const char* nextMarker;
        size_t objects;
    };
    // Case 1 traced: the body lists a, then prefix c/, then b, with no NextMarker. The expected
    // marker is c/, the greatest of the three names, not b, which comes last in the body. Case 3
    // fails because its only key a is not past its marker z. The expected "<null>" marks bodies
    // that never parsed, against the empty marker of pages that parsed but failed.
    const std::vector<Case> cases = {
        {"truncated without NextMarker continues after its last key",
         "<ListBucketResult><IsTruncated>true</IsTruncated><MaxKeys>2</MaxKeys>"
         "<Contents><Key>a</Key><Size>1</Size></Contents>"
         "<CommonPrefixes><Prefix>c/</Prefix></CommonPrefixes>"
         "<Contents><Key>b</Key><Size>1</Size></Contents></ListBucketResult>",
         0, "c/", 2},
        {"truncated without anything to go on from fails",
         "<ListBucketResult><IsTruncated>true</IsTruncated></ListBucketResult>",
         ErrorCode::kQorOpError, "", 0},
        {"truncated without a key past the marker fails",
         "<ListBucketResult><Marker>z</Marker><IsTruncated>true</IsTruncated>"
         "<Contents><Key>a</Key></Contents></ListBucketResult>",
         ErrorCode::kQorOpError, "", 1},
        {"not XML is an error, not an empty directory", "Service Unavailable",
         ErrorCode::kQorOpError, "<null>", 0},
        {"error document is an error",
         "<Error><Code>InternalError</Code><Message>retry</Message></Error>",
         ErrorCode::kQorOpError, "<null>", 0},
        {"a plain last page",
         "<ListBucketResult><IsTruncated>false</IsTruncated></ListBucketResult>", 0, "", 0},
    };
    for (const auto& c : cases) {
        // Each case's body comes back as a 200 reply to the next GET.
        server_->controls().Inject(fault("GET", "", "", 200, "", c.body));
        ListObjectsCall list(options());
        list.getRequest()->setBucket(S("bkt"));
        EXPECT_EQ(quiet(list).execute()->code, c.code) << c.name;
        EXPECT_EQ(qor::show(list.getResponse()->getNextMarker()), c.nextMarker) << c.name;
        EXPECT_EQ(list.getResponse()->getObjectList()->size(), c.objects) << c.name;
    }
}

TEST_F(QorListCallsTest, ReplyParsing) {
    QorListObjectsResponse r;
    std::string body =
        "<ListBucketResult><Name>bkt</Name><MaxKeys>100abc</MaxKeys>"
        "<IsTruncated>true</IsTruncated><NextMarker>k</NextMarker>"
        "<Contents><Key>a</Key></Contents><Contents><Key>b</Key></Contents>"
        "<Contents><Key>c</Key></Contents>"
        "<CommonPrefixes><Prefix>d/</Prefix></CommonPrefixes>"
        "<CommonPrefixes><Prefix>e/</Prefix></CommonPrefixes></ListBucketResult>";
    r.parseXml(body);
    // getSize counts both entry kinds: 3 Contents plus 2 CommonPrefixes give 5.
    EXPECT_EQ(r.getSize(), 5u);
    // The MaxKeys text "100abc" still reads as 100 from its leading digits.
    EXPECT_EQ(r.getMaxKeys(), 100);
    EXPECT_EQ(*r.getNextMarker(), "k");
    EXPECT_EQ(*(*r.getObjectList())[2]->getKey(), "c");
    r.clear();
    EXPECT_EQ(r.getSize(), 0u);

    QorListObjectVersionsResponse v;
    std::string versions =
        "<ListVersionsResult><IsTruncated>true</IsTruncated>"
        "<Version><Key>a</Key><VersionId>1</VersionId></Version>"
        "<DeleteMarker><Key>b</Key><VersionId>2</VersionId></DeleteMarker>"
        "<Version><Key>c</Key><VersionId>3</VersionId></Version></ListVersionsResult>";
    v.parseXml(versions);
    EXPECT_EQ(v.getStatus()->code, 0);
    ASSERT_EQ(v.getObjectList()->size(), 3u);
    // Versions come first in the object list and delete markers after. So c, the third XML entry,
    // sits at index 1 and the delete marker b at index 2.
    EXPECT_EQ(*(*v.getObjectList())[1]->getKey(), "c");
    EXPECT_TRUE((*v.getObjectList())[2]->isDeleteMarker());
    // No NextKeyMarker: the entry listed last in the reply is where the next page starts.
    EXPECT_EQ(*v.getNextKeyMarker(), "c");
    // The version id marker comes from the same entry as the key marker: c, with version 3.
    EXPECT_EQ(*v.getNextVersionIdMarker(), "3");

    QorListObjectVersionsResponse bad;
    std::string notXml = "nope";
    bad.parseXml(notXml);
    // An unreadable body sets kQorOpError on the response status and leaves the marker null and
    // the size zero.
    EXPECT_EQ(bad.getStatus()->code, ErrorCode::kQorOpError);
    EXPECT_EQ(bad.getNextKeyMarker(), nullptr);
    EXPECT_EQ(bad.getSize(), 0u);
}

TEST_F(QorListCallsTest, VersionListingCallAndRecord) {
    ASSERT_FALSE(put("v/a", "1").empty());
    ListObjectVersionsCall call(options());
    call.getRequest()->setBucket(S("bkt"));
    call.getRequest()->setPrefix(S("v/"));
    ASSERT_EQ(quiet(call).execute()->code, 0);
    EXPECT_EQ(call.getResponse()->getObjectList()->size(), 1u);
    // The version listing is a GET carrying the versions query parameter.
    EXPECT_TRUE(journal("GET").back().HasQuery("versions"));

    kestrun::testing::ScopedCaptureLogger capture;
    const int saved = FLAGS_v;
    // Level 2 suffices for the failure record.
    FLAGS_v = 2;
    server_->controls().Inject(fault("GET", "", "versions", 500, "InternalError"));
    ListObjectVersionsCall failing(options(0));
    failing.getRequest()->setBucket(S("bkt"));
    auto st = quiet(failing).execute();
    FLAGS_v = saved;
    EXPECT_EQ(st->code, 500);
    ASSERT_FALSE(capture.lines().empty());
    // The failure record is the last captured line, with the request id ahead of the message.
    EXPECT_NE(capture.lines().back().find("[RequestId:"), std::string::npos);
    EXPECT_NE(capture.lines().back().find("] Failed to listObjectVersions from bucket bkt"),
              std::string::npos);
}

// Builds a delete request's object list from key and version pairs; an empty version string leaves
// the version id unset.
std::shared_ptr<ObjectSummaryList> summaries(
    const std::vector<std::pair<std::string, std::string>>& keys) {
    auto list = std::make_shared<ObjectSummaryList>();
    for (const auto& [k, v] : keys) {
        auto s = std::make_shared<ObjectSummary>();
        s->setKey(S(k));
        if (!v.empty()) s->setVersionId(S(v));
        list->push_back(s);
    }
    return list;
}

TEST_F(QorListCallsTest, MultiDeleteOnTheWire) {
    ASSERT_FALSE(put("a", "1").empty());
    ASSERT_FALSE(put("b&c", "2").empty());
    DeleteMultipleObjectsCall call(options());
    call.getRequest()->setBucket(S("bkt"));
    call.getRequest()->setObjects(summaries({{"a", ""}, {"b&c", ""}}));
    call.getRequest()->setQuiet(false);
    ASSERT_EQ(quiet(call).execute()->code, 0);
    // With quiet off, the response holds a result for each of the two keys.
    EXPECT_EQ(call.getResponse()->getDeleteResults()->size(), 2u);
    const auto post = journal("POST").back();
    // The delete is a POST carrying only the delete query.
    EXPECT_EQ(post.target.substr(post.target.find('?')), "?delete");
    EXPECT_EQ(post.Header("Content-Type"), "application/x-www-form-urlencoded");
    // Content-MD5 must match the exact XML body sent, recomputed here from the journalled body.
    EXPECT_EQ(post.Header("Content-MD5"), *QorUtils::contentMd5(S(post.xml_body)));
    EXPECT_NE(post.xml_body.find("<Quiet>false</Quiet>"), std::string::npos);
    // The & in the key is escaped as &amp; inside the XML.
    EXPECT_NE(post.xml_body.find("<Key>b&amp;c</Key>"), std::string::npos);
    EXPECT_EQ(post.status, 200);
}

TEST_F(QorListCallsTest, MultiDeleteRetriesKeysTheStoreDidNotDelete) {
    ASSERT_FALSE(put("a", "1").empty());
    ASSERT_FALSE(put("b", "2").empty());
    // The first reply deletes nothing for real and reports b as failed; the retry runs on the
    // store and sends b alone.
    server_->controls().Inject(fault("POST", "", "delete", 200, "",
                                     "<DeleteResult><Deleted><Key>a</Key></Deleted><Error><Key>b"
                                     "</Key><Code>InternalError</Code></Error></DeleteResult>"));
    DeleteMultipleObjectsCall call(options());
    call.getRequest()->setBucket(S("bkt"));
    call.getRequest()->setObjects(summaries({{"a", ""}, {"b", ""}}));
    call.getRequest()->setQuiet(false);
    auto st = quiet(call).execute();
    EXPECT_EQ(st->code, 0) << st->toString();
    auto posts = journal("POST");
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_NE(posts[1].xml_body.find("<Key>b</Key>"), std::string::npos);
    EXPECT_EQ(posts[1].xml_body.find("<Key>a</Key>"), std::string::npos);
    EXPECT_TRUE(call.getResponse()->getDeleteErrors().empty());
    // After the successful retry no error remains, and the results hold a from the first reply and
    // b from the retry.
    EXPECT_EQ(call.getResponse()->getDeleteResults()->size(), 2u);
    HeadObjectCall gone(options());
    gone.getRequest()->setBucket(S("bkt"));
    gone.getRequest()->setObject(S("b"));
    // A 404 from HEAD shows b is really gone from the store.
    EXPECT_EQ(quiet(gone).execute()->code, 404);

    // A version that keeps failing is sent again with its version id, then reported: never
    // passed as deleted.
    server_->controls().ClearJournal();
    // Going by the expected post count, this reply fails b at version v1 on the first post and on
    // each of the kRetries posts after it.
    server_->controls().Inject(fault("POST", "", "delete", 200, "",
                                     "<DeleteResult><Error><Key>b</Key><VersionId>v1</VersionId>"
                                     "<Code>InternalError</Code></Error></DeleteResult>"));
    DeleteMultipleObjectsCall failing(options());
    failing.getRequest()->setBucket(S("bkt"));
    failing.getRequest()->setObjects(summaries({{"b", "v1"}}));
    failing.getRequest()->setDeleteVersions(true);
    st = quiet(failing).execute();
    EXPECT_EQ(st->code, ErrorCode::kQorOpError);
    // Once the retries are spent, the status becomes kQorOpError and its message names the key
    // still not deleted.
    EXPECT_NE(st->message->find("keys not deleted: b ("), std::string::npos);
    posts = journal("POST");
    ASSERT_EQ(posts.size(), 1u + DeleteMultipleObjectsCall::kRetries);
    EXPECT_NE(posts.back().xml_body.find("<Key>b</Key><VersionId>v1</VersionId>"),
              std::string::npos);
    EXPECT_EQ(failing.getResponse()->getDeleteErrors().size(), 1u);

    // A reply that cannot be read is a failure too.
    server_->controls().Inject(fault("POST", "", "delete", 200, "", "<Delete"));
    DeleteMultipleObjectsCall unreadable(options());
    unreadable.getRequest()->setBucket(S("bkt"));
    unreadable.getRequest()->setObjects(summaries({{"a", ""}}));
    // The cut-off body "<Delete" cannot be parsed, so the call fails.
    EXPECT_EQ(quiet(unreadable).execute()->code, ErrorCode::kQorOpError);
}

TEST_F(QorListCallsTest, BatchCopyReportsFailedPairs) {
    ASSERT_FALSE(put("s1", "1").empty());
    ASSERT_FALSE(put("s&2", "2").empty());
    BatchCopyCall call(options());
    call.getRequest()->setBucket(S("bkt"));
    auto pairs = std::make_shared<StringPtrPairMap>();
    (*pairs)[S("s1")] = S("t1");
    (*pairs)[S("s&2")] = S("t<2");
    (*pairs)[S("missing")] = S("t3");
    // Three pairs: two real sources, one of which has a name and target that need XML escapes, and
    // one source that does not exist.
    call.getRequest()->setBatchCopyObjects(pairs);
    kestrun::testing::ScopedCaptureLogger capture;
    auto st = quiet(call).execute();
    // A failed pair does not fail the call: status stays 0, the pair goes to the failed results,
    // and a warning names its source and target.
    EXPECT_EQ(st->code, 0) << st->toString();
    EXPECT_EQ(call.getResponse()->getCopySuccessResult().size(), 2u);
    ASSERT_EQ(call.getResponse()->getCopyFailedResult().size(), 1u);
    EXPECT_EQ(*call.getResponse()->getCopyFailedResult()[0].getSourceKey(), "missing");
    bool warned = false;
    for (const auto& l : capture.lines()) {
        warned |=
            l.find("Failed to BatchCopy size 1, errorMessage: Error in missing to t3, err: ") !=
            std::string::npos;
    }
    EXPECT_TRUE(warned);
    const auto post = journal("POST").back();
    // The copy body carries a Content-MD5 matching the exact XML sent.
    EXPECT_EQ(post.Header("Content-MD5"), *QorUtils::contentMd5(S(post.xml_body)));
    EXPECT_NE(post.xml_body.find("<SourceKey>s&amp;2</SourceKey><TargetKey>t&lt;2</TargetKey>"),
              std::string::npos);
    HeadObjectCall copied(options());
    copied.getRequest()->setBucket(S("bkt"));
    copied.getRequest()->setObject(S("t<2"));
    // HEAD on t<2 shows the escaped target arrived as the intended key.
    EXPECT_EQ(quiet(copied).execute()->code, 0);

    server_->controls().Inject(fault("POST", "", "copy", 200, "", "garbage"));
    BatchCopyCall unreadable(options());
    unreadable.getRequest()->setBucket(S("bkt"));
    unreadable.getRequest()->setBatchCopyObjects(pairs);
    // An unreadable copy reply fails the whole call.
    EXPECT_EQ(quiet(unreadable).execute()->code, ErrorCode::kQorOpError);
}

TEST_F(QorListCallsTest, RestoreAndPrefixLink) {
    PutObjectCall archived(options());
    archived.getRequest()->setBucket(S("bkt"));
    archived.getRequest()->setObject(S("cold"));
    // The object is stored with the Archive storage class before the restore.
    archived.getRequest()->setStorageClass(S("Archive"));
    archived.getRequest()->setBody(S("z"));
    ASSERT_EQ(quiet(archived).execute()->code, 0);
    RestoreObjectCall restore(options());
    restore.getRequest()->setBucket(S("bkt"));
    restore.getRequest()->setObject(S("cold"));
    auto st = quiet(restore).execute();
    EXPECT_EQ(st->code, 0) << st->toString();
    const auto post = journal("POST").back();
    EXPECT_EQ(post.target.substr(post.target.find('?')), "?restore");
    // Restore is a POST with only the restore query and an empty body.
    EXPECT_EQ(post.body_bytes, 0);

    ASSERT_FALSE(put("a/x", "1").empty());
    PrefixLinkCall link(options());
    link.getRequest()->setBucket(S("bkt"));
    link.getRequest()->setSrcObject(S("a/"));
    link.getRequest()->setDstObject(S("b/"));
    st = quiet(link).execute();
    EXPECT_EQ(st->code, 0) << st->toString();
    const auto linkPut = journal("PUT").back();
    EXPECT_EQ(linkPut.key, "b/");
    EXPECT_TRUE(linkPut.HasQuery("symlink"));
    // The link is a PUT on the destination b/ with the symlink query; the target a/ travels
    // URL-encoded in a header, with the slash as %2F.
    EXPECT_EQ(linkPut.Header("x-qor-symlink-target"), "a%2F");
}

}  // namespace

namespace {

// Success records of the calls, written when the verbosity is above 2.
TEST_F(QorListCallsTest, SuccessRecords) {
    // 300 bytes, so the range 100 to 199 lies inside the object.
    ASSERT_FALSE(put("r/d/x", std::string(300, 'x')).empty());
    kestrun::testing::ScopedCaptureLogger capture;
    const int saved = FLAGS_v;
    FLAGS_v = 3;
    GetObjectCall get(options());
    get.getRequest()->setBucket(S("bkt"));
    get.getRequest()->setObject(S("r/d/x"));
    // The range ends are inclusive: 100 to 199 is 100 bytes, recorded as offset 100, length 100
    // and as range 100~100, start then length.
    get.getRequest()->setRange(100, 199);
    EXPECT_EQ(quiet(get).execute()->code, 0);
    ListObjectsCall list(options());
    list.getRequest()->setBucket(S("bkt"));
    list.getRequest()->setPrefix(S("r/"));
    // r/ holds no key directly, only the prefix r/d/, so the list record shows resultSize 0 and an
    // empty priorKey.
    list.getRequest()->setDelimter(S("/"));
    EXPECT_EQ(quiet(list).execute()->code, 0);
    FLAGS_v = saved;
    auto has = [&](const std::string& text) {
        for (const auto& l : capture.lines()) {
            if (l.find(text) != std::string::npos) return true;
        }
        return false;
    };
    EXPECT_TRUE(has("GetObject r/d/x from bucket bkt, offset =  100, length = 100"));
    EXPECT_TRUE(
        has("] Successfully GetObject r/d/x from bucket bkt range 100~100 buffer len 100 dur "));
    EXPECT_TRUE(
        has("Successfully ListObjects from bucket bkt prefix r/ delimiter / maxListLen 1000 "
            "priorKey  resultSize 0 dur "));
    // Some record also carries the elapsed time reported by the store.
    EXPECT_TRUE(has("qorServerElapsed "));
}

}  // namespace
