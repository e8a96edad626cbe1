/*
 * Checks the single-object calls (put, get, head, object meta, delete, copy and prefix link)
 * against the test store from QorCallEnv. Some tests send calls and read back the requests in the
 * store's journal. Others build requests or responses directly and feed them headers and bodies,
 * to pin down the headers and query parameters the setters add and how reply headers and bodies
 * are parsed. Further cases cover how not-found answers are rewritten, a preset status that stops
 * a call before sending, a forbid-overwrite copy retried after a time-out, and the failure record
 * written to the log.
 */
#include "qor/call/qor_object_calls.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/error_msg.h"
#include "common/kestrun_log_message.h"
#include "common/tests/capture_sink.h"
#include "common/tests/time_scale.h"
#include "qor/qor_utils.h"
#include "qor/tests/qor_call_env.h"
#include "rpc/iobuf.h"

using namespace qortest;
using kestrun::testing::scaledMs;

namespace {

// Adds nothing to the shared call environment. Each test uses its helpers and journal as they are.
class QorObjectCallsTest : public QorCallEnv {};

TEST_F(QorObjectCallsTest, PutGetHeadMetaDeleteOnTheWire) {
    PutObjectCall put(options());
    put.getRequest()->setBucket(S("bkt"));
    put.getRequest()->setObject(S("dir/a b"));
    put.getRequest()->setBody(S("hello world"));
    put.getRequest()->setStorageClass(S("IA"));
    put.getRequest()->setChecksum(S("12345"));
    // Setting the checksum a second time still leaves the single value the journal shows below.
    put.getRequest()->setChecksum(S("12345"));
    ASSERT_EQ(quiet(put).execute()->code, 0) << put.getResponse()->getStatus()->toString();
    EXPECT_EQ(*put.getResponse()->getEtag(),
              "5eb63bbbe01eeed093cb22bb8f5acdc3");  // MD5 of the body, unquoted

    GetObjectCall get(options());
    get.getRequest()->setBucket(S("bkt"));
    get.getRequest()->setObject(S("dir/a b"));
    // A last offset of -1 leaves the range open, so the read runs from byte 6 to the end: the 5
    // bytes "world" of the 11 stored.
    get.getRequest()->setRange(6, -1);
    auto st = quiet(get).execute();
    ASSERT_EQ(st->code, 0) << st->toString();
    EXPECT_EQ(get.getResponse()->getObjectData()->to_string(), "world");
    EXPECT_EQ(get.getResponse()->getSize(), 5);
    // The status length reports the 5 bytes received, matching the response size.
    EXPECT_EQ(st->length, 5);

    HeadObjectCall head(options());
    head.getRequest()->setBucket(S("bkt"));
    head.getRequest()->setObject(S("dir/a b"));
    ASSERT_EQ(quiet(head).execute()->code, 0);
    EXPECT_EQ(head.getResponse()->getSize(), 11);
    EXPECT_EQ(*head.getResponse()->getStorageClass(), "IA");
    EXPECT_EQ(*head.getResponse()->getChecksumCrc32(), "12345");
    EXPECT_GT(head.getResponse()->getModifyTime(), 0);
    // The IA storage class does not count as archive.
    EXPECT_FALSE(head.getResponse()->isArchive());

    GetObjectMetaCall meta(options());
    meta.getRequest()->setBucket(S("bkt"));
    meta.getRequest()->setObject(S("dir/a b"));
    ASSERT_EQ(quiet(meta).execute()->code, 0);
    EXPECT_EQ(*meta.getResponse()->getEtag(), *put.getResponse()->getEtag());

    DeleteObjectCall del(options());
    del.getRequest()->setBucket(S("bkt"));
    del.getRequest()->setObject(S("dir/a b"));
    ASSERT_EQ(quiet(del).execute()->code, 0);

    const auto j = journal();
    // Exactly five requests are expected: put, get, head, meta head and delete, in that order.
    ASSERT_EQ(j.size(), 5u);
    EXPECT_EQ(j[0].method, "PUT");
    EXPECT_EQ(j[0].key, "dir/a b");
    EXPECT_EQ(j[0].Header("Content-Type"), "text/plain");
    EXPECT_EQ(j[0].Header("x-qor-storage-class"), "IA");
    EXPECT_EQ(j[0].Header("x-qor-meta-hash-crc32ecma"), "12345");
    EXPECT_EQ(j[1].Header("Range"), "bytes=6-");
    EXPECT_EQ(j[2].method, "HEAD");
    // A plain head has no query, while the metadata read is also a HEAD but carries only the bare
    // "objectMeta" parameter.
    EXPECT_TRUE(j[2].query.empty());
    EXPECT_EQ(j[3].method, "HEAD");
    EXPECT_TRUE(j[3].HasQuery("objectMeta"));
    EXPECT_EQ(j[3].target.substr(j[3].target.find('?')), "?objectMeta");
    EXPECT_EQ(j[4].method, "DELETE");
    EXPECT_EQ(j[4].target.find('?'), std::string::npos);
}

TEST_F(QorObjectCallsTest, RequestShapesWithOptionalSetters) {
    // Headers and query parameters that only optional setters add, read before sending.
    QorPutObjectRequest put("PUT");
    // An empty checksum and a null storage class add no header at all.
    put.setChecksum(S(""));
    put.setStorageClass(StringPtr());
    EXPECT_EQ(put.getHeaders().count("x-qor-meta-hash-crc32ecma"), 0u);
    EXPECT_EQ(put.getHeaders().count("x-qor-storage-class"), 0u);
    // A fresh put request already has an Expect header, set to an empty value.
    EXPECT_EQ(*put.getHeader(S("Expect")), "");

    struct RangeCase {
        int64_t first, last;
        const char* text;
    };
    // Only -1 marks an open end. Any other last value, even a negative one, is written as given,
    // hence "bytes=5--2".
    for (const auto& c : std::vector<RangeCase>{
             {0, 1048575, "bytes=0-1048575"}, {100, -1, "bytes=100-"}, {5, -2, "bytes=5--2"}}) {
        QorGetObjectRequest get("GET");
        get.setRange(c.first, c.last);
        EXPECT_EQ(*get.getHeader(S("Range")), c.text);
    }
    QorGetObjectRequest plain("GET");
    EXPECT_EQ(plain.getHeaders().count("Range"), 0u);

    QorHeadObjectRequest head("HEAD");
    // An empty version id adds no query parameter; a non-empty one does.
    head.setVersionId(S(""));
    EXPECT_TRUE(head.getQueryParas().empty());
    head.setVersionId(S("v"));
    EXPECT_EQ(*head.getQueryPara(S("versionId")), "v");

    QorCopyObjectRequest copy("PUT");
    copy.setSrcBucket(S("b"));
    copy.setSrcObject(S("d/a b"));
    copy.setVersionId(S("v"));
    // An empty storage class is left out, and forbid-overwrite appears only after it is set to
    // true and prepareRequest runs again.
    copy.setStorageClass(S(""));
    copy.prepareRequest();
    // Unlike a part copy, a whole-object copy puts the version id in the query and keeps the
    // copy-source header to bucket and encoded key.
    EXPECT_EQ(*copy.getHeader(S("x-qor-copy-source")), "/b/d%2Fa%20b");
    EXPECT_EQ(copy.getHeaders().count("x-qor-forbid-overwrite"), 0u);
    EXPECT_EQ(copy.getHeaders().count("x-qor-storage-class"), 0u);
    EXPECT_EQ(*copy.getQueryPara(S("versionId")), "v");
    copy.setQorForbidOverwrite(true);
    copy.prepareRequest();
    EXPECT_EQ(*copy.getHeader(S("x-qor-forbid-overwrite")), "true");

    QorPrefixLinkRequest link("PUT");
    link.setSrcBucket(S("a"));
    link.setDstBucket(S("c"));
    link.setSrcObject(S("a/ b"));
    link.setDstObject(S("b/"));
    link.prepareRequest();
    // After prepareRequest, the source-bucket getter returns the destination bucket "c".
    EXPECT_EQ(*link.getSrcBucket(), "c");
    // The symlink target header holds only the encoded source key, without its bucket.
    EXPECT_EQ(*link.getHeader(S("x-qor-symlink-target")), "a%2F%20b");
    EXPECT_TRUE(link.getQueryParas().count("symlink"));
}

TEST_F(QorObjectCallsTest, ReplyHeaderParsing) {
    struct Case {
        const char* name;
        QorHeaderMap headers;
        int restore;
        const char* storageClass;
        bool archive, coldArchive;
    };
    const std::vector<Case> cases = {
        {"nothing", {}, 0, "Standard", false, false},
        {"restoring",
         {{"x-qor-restore", S("ongoing-request=\"true\"")}},
         1,
         "Standard",
         false,
         false},
        {"restored",
         {{"x-qor-restore", S("ongoing-request=\"false\"")}},
         2,
         "Standard",
         false,
         false},
        {"both words", {{"x-qor-restore", S("true false")}}, 1, "Standard", false, false},
        {"neither word", {{"x-qor-restore", S("x")}}, 0, "Standard", false, false},
        {"archive", {{"x-qor-storage-class", S("Archive")}}, 0, "Archive", true, false},
        {"cold", {{"x-qor-storage-class", S("ColdArchive")}}, 0, "ColdArchive", false, true},
        {"lower case", {{"x-qor-storage-class", S("archive")}}, 0, "archive", false, false},
    };
    for (auto c : cases) {
        QorHeadObjectResponse r;
        r.parseXml(c.headers);
        EXPECT_EQ(r.getRestoreStatus(), c.restore) << c.name;
        EXPECT_EQ(*r.getStorageClass(), c.storageClass) << c.name;
        EXPECT_EQ(r.isArchive(), c.archive) << c.name;
        EXPECT_EQ(r.isColdArchive(), c.coldArchive) << c.name;
        // Without headers, next position defaults to "0" and the CRC64 checksum to an empty
        // string.
        EXPECT_EQ(*r.getNextPosition(), "0") << c.name;
        EXPECT_EQ(*r.getChecksumCrc64(), "") << c.name;
    }
    QorHeaderMap h = {{"ETag", S("\"ab12\"")},
                      {"Last-Modified", S("Wed, 21 Oct 2015 07:28:00 GMT")},
                      {"x-qor-delete-marker", S("true")},
                      {"x-qor-version-id", S("v")}};
    QorHeadObjectResponse head;
    head.parseXml(h);
    // The quotes around the ETag are removed, and the RFC 1123 Last-Modified date is turned into
    // epoch milliseconds.
    EXPECT_EQ(*head.getEtag(), "ab12");
    EXPECT_EQ(head.getModifyTime(), 1445412480000);
    QorDeleteObjectResponse del;
    // The same header map gives the delete response its delete marker and version id.
    del.parseXml(h);
    EXPECT_TRUE(del.getDeleteMarker());
    EXPECT_EQ(*del.getVersionId(), "v");
    QorHeaderMap none;
    QorDeleteObjectResponse plain;
    // An empty map leaves the delete marker false and the version id empty rather than null.
    plain.parseXml(none);
    EXPECT_FALSE(plain.getDeleteMarker());
    EXPECT_EQ(*plain.getVersionId(), "");
}

TEST_F(QorObjectCallsTest, GetObjectBodyLengthCheck) {
    struct Case {
        const char* contentLength;  // null: no header
        std::string body;
        int code;
        int64_t size;
    };
    for (const auto& c : std::vector<Case>{
             {"10", "0123456789", 0, 10}, {nullptr, "01234", 0, 5}, {"10", "0123456", 23000, 10}}) {
        QorGetObjectResponse r;
        QorHeaderMap h;
        // A null contentLength means the header is left out of the map.
        if (c.contentLength) h["Content-Length"] = S(c.contentLength);
        r.parseXml(h);
        auto buf = std::make_shared<rpc::IOBuf>();
        buf->append(c.body);
        r.parseBody(buf);
        EXPECT_EQ(r.getStatus()->code, c.code) << c.body;
        EXPECT_EQ(r.getSize(), c.size) << c.body;
        // Object data is kept only when the length check passes.
        EXPECT_EQ(r.getObjectData() != nullptr, c.code == 0) << c.body;
        if (c.code) {
            EXPECT_EQ(*r.getStatus()->message,
                      "Qor response length 7 does not equal to request length 10");
        }
    }
}

TEST_F(QorObjectCallsTest, NotFoundRewrites) {
    // Head and short-metadata reads of a missing key; a 400 is injected.
    struct Case {
        bool meta;
        int injected;
        int code;
        const char* messageStart;
    };
    // Expected results: a missing key gives 404 with a NoSuchKey message for both calls. An
    // injected 400 is turned into 404 for the metadata read, with the original code named in the
    // message, but stays 400 for a plain head.
    for (const auto& c : std::vector<Case>{{false, 0, 404, "NoSuchKey. The specified key does"},
                                           {true, 0, 404, "NoSuchKey. The specified key does"},
                                           {true, 400, 404, "Original ErrorCode is 400."},
                                           {false, 400, 400, ""}}) {
        if (c.injected) {
            server_->controls().Inject(fault("HEAD", "missing", "", c.injected, "InvalidArgument"));
        }
        QorStatusPtr st;
        std::string message;
        if (c.meta) {
            GetObjectMetaCall call(options());
            call.getRequest()->setBucket(S("bkt"));
            call.getRequest()->setObject(S("missing"));
            st = quiet(call).execute();
            // The metadata call returns the response's own status object, not a copy.
            EXPECT_EQ(st, call.getResponse()->getStatus());
        } else {
            HeadObjectCall call(options());
            call.getRequest()->setBucket(S("bkt"));
            call.getRequest()->setObject(S("missing"));
            st = quiet(call).execute();
        }
        EXPECT_EQ(st->code, c.code);
        // rfind from position 0 only matches at the start, so this checks the message prefix.
        EXPECT_EQ(st->message->rfind(c.messageStart, 0), 0u) << *st->message;
        // The message must be longer than the prefix, so even the 400 case with an empty prefix
        // must carry some text.
        EXPECT_GT(st->message->size(), std::string(c.messageStart).size()) << *st->message;
    }
    // A delete of a missing key comes back as the store said.
    DeleteObjectCall del(options());
    del.getRequest()->setBucket(S("bkt"));
    del.getRequest()->setObject(S("missing"));
    auto st = quiet(del).execute();
    // Either answer is accepted, since the store may treat a delete of a missing key as done.
    EXPECT_TRUE(st->code == 0 || st->code == 404) << st->toString();
}

// While a preset status is set, execute returns that same object and sends nothing; clearing its
// code lets the call go out.
TEST_F(QorObjectCallsTest, PresetStatusSendsNothing) {
    PutObjectCall call(options());
    auto preset = std::make_shared<QorStatus>();
    preset->code = ErrorCode::kFileNotFound;
    call.setPresetStatus(preset);
    call.getRequest()->setBucket(S("bkt"));
    call.getRequest()->setObject(S("k"));
    EXPECT_EQ(quiet(call).execute(), preset);
    EXPECT_TRUE(journal().empty());

    // The call keeps the shared preset object, so changing its code here changes what the next
    // execute sees.
    preset->code = 0;
    // With the preset code now 0, the same call sends exactly one request.
    EXPECT_EQ(call.execute()->code, 0);
    EXPECT_EQ(journal().size(), 1u);
}

TEST_F(QorObjectCallsTest, CopyOnTheWireAndErrorDocumentOnSuccess) {
    ASSERT_FALSE(put("src/a b", "data").empty());
    CopyObjectCall copy(options());
    copy.getRequest()->setSrcBucket(S("bkt"));
    copy.getRequest()->setSrcObject(S("src/a b"));
    copy.getRequest()->setDstBucket(S("bkt"));
    copy.getRequest()->setDstObject(S("dst"));
    copy.getRequest()->setStorageClass(S("Archive"));
    auto st = quiet(copy).execute();
    ASSERT_EQ(st->code, 0) << st->toString();
    auto j = journal("PUT");
    EXPECT_EQ(j.back().Header("x-qor-copy-source"), "/bkt/src%2Fa%20b");
    EXPECT_EQ(j.back().Header("x-qor-storage-class"), "Archive");
    // Forbid-overwrite was never set on this copy, so the journal shows no value for it.
    EXPECT_EQ(j.back().Header("x-qor-forbid-overwrite"), "");

    // A 200 whose body is an error document is a failed copy.
    server_->controls().Inject(
        fault("PUT", "dst2", "", 200, "",
              "<?xml version=\"1.0\"?><Error><Code>InternalError</Code><Message>try again</Message>"
              "</Error>"));
    CopyObjectCall failed(options());
    failed.getRequest()->setSrcBucket(S("bkt"));
    failed.getRequest()->setSrcObject(S("src/a b"));
    failed.getRequest()->setDstBucket(S("bkt"));
    failed.getRequest()->setDstObject(S("dst2"));
    st = quiet(failed).execute();
    EXPECT_EQ(st->code, ErrorCode::kQorOpError);
    // The error document's code and message are joined as "Code: Message" in the status message.
    EXPECT_NE(st->message->find("InternalError: try again"), std::string::npos);
}

// A 1500-character source key must reach the header in full, with only its slash encoded.
TEST_F(QorObjectCallsTest, LongCopySourceKeyIsSentWhole) {
    const std::string key(1500, 'k');
    QorCopyObjectRequest copy("PUT");
    copy.setSrcBucket(S("b"));
    copy.setSrcObject(S(key + "/x"));
    copy.prepareRequest();
    EXPECT_EQ(*copy.getHeader(S("x-qor-copy-source")), "/b/" + key + "%2Fx");
}

TEST_F(QorObjectCallsTest, ForbidOverwriteCopyRetriedAfterTimeout) {
    ASSERT_FALSE(put("src", "payload").empty());
    // The first attempt is held past the client's time-out and still carried out; the retry is
    // then refused because the target exists. The call finds its own copy there.
    server_->controls().Inject(fault("PUT", "dst", "", 0, "", "", scaledMs(400)));
    CopyObjectCall copy(options(2, scaledMs(150), "localhost"));
    // The retry pause matches the hold, so the second attempt reaches the store after the first
    // copy exists.
    copy.getHttpClient()->setSleeper([](std::chrono::milliseconds) {
        std::this_thread::sleep_for(std::chrono::milliseconds(scaledMs(400)));
    });
    copy.getRequest()->setSrcBucket(S("bkt"));
    copy.getRequest()->setSrcObject(S("src"));
    copy.getRequest()->setDstBucket(S("bkt"));
    copy.getRequest()->setDstObject(S("dst"));
    copy.getRequest()->setQorForbidOverwrite(true);
    auto st = copy.execute();
    // Puts back the fixture's sleeper so later calls do not pause 400 ms.
    copy.getHttpClient()->setSleeper(sleeps_.sleeper());
    EXPECT_EQ(st->code, 0) << st->toString();
    auto puts = journal("PUT");
    // At least three PUTs are expected: the source upload, the held copy and the refused retry.
    ASSERT_GE(puts.size(), 3u);
    EXPECT_EQ(puts.back().status, 409);
    EXPECT_EQ(puts.back().Header("x-qor-forbid-overwrite"), "true");

    // A target that already held other bytes stays a refusal.
    ASSERT_FALSE(put("other", "different").empty());
    CopyObjectCall refused(options());
    refused.getRequest()->setSrcBucket(S("bkt"));
    refused.getRequest()->setSrcObject(S("src"));
    refused.getRequest()->setDstBucket(S("bkt"));
    refused.getRequest()->setDstObject(S("other"));
    refused.getRequest()->setQorForbidOverwrite(true);
    EXPECT_EQ(quiet(refused).execute()->code, 409);
}

TEST_F(QorObjectCallsTest, FailureRecordAndErrMsgRequestId) {
    kestrun::testing::ScopedCaptureLogger capture;
    const int saved = FLAGS_v;
    // Raising verbosity to 3 for the one call lets its failure record reach the captured log. The
    // old level is put back right after.
    FLAGS_v = 3;
    DeleteObjectCall del(options());
    del.getRequest()->setBucket(S("bkt"));
    // A null object name shows up as nothing between "DeleteObject" and "from", which is why the
    // expected line has two spaces there.
    del.getRequest()->setObject(StringPtr());
    server_->controls().Inject(fault("DELETE", "", "", 403, "AccessDenied"));
    auto st = quiet(del).execute();
    FLAGS_v = saved;
    EXPECT_EQ(st->code, 403);
    bool found = false;
    for (const auto& line : capture.lines()) {
        if (line.find("Failed to DeleteObject  from bucket bkt, errorCode: 403") !=
            std::string::npos) {
            found = true;
        }
    }
    EXPECT_TRUE(found);

    QorStatus s;
    s.requestId = S("R1");
    s.hostId = S("");
    s.message = S("line one\nline two");
    // The request id is added, an empty host id is left out, and newlines are removed from the
    // message.
    EXPECT_EQ(*s.getErrMsgRequestId(), " [RequestId]: R1 [ErrorMessage]: line oneline two");
    // A default status with nothing set gives an empty string.
    EXPECT_EQ(*QorStatus().getErrMsgRequestId(), "");
}

}  // namespace

namespace {

// A copy reply is a copy only with an ETag (header or result document) and, when it has a body,
// a CopyObjectResult body: a listing, cut XML or an error document sent with 200 is a failure.
TEST(QorCopyObjectResponse, SuccessNeedsTheCopyResult) {
    struct Case {
        const char* name;
        const char* etagHeader;
        std::string body;
        int code;
        const char* etag;
    };
    const Case cases[] = {
        {"header, no body", "\"e1\"", "", 0, "e1"},
        {"header and result", "\"e1\"", "<CopyObjectResult><ETag>\"e1\"</ETag></CopyObjectResult>",
         0, "e1"},
        {"result only", "", "<CopyObjectResult><ETag>\"e2\"</ETag></CopyObjectResult>", 0, "e2"},
        {"nothing", "", "", ErrorCode::kQorOpError, ""},
        {"listing", "\"e1\"", "<ListBucketResult><Name>b</Name></ListBucketResult>",
         ErrorCode::kQorOpError, ""},
        {"cut XML", "\"e1\"", "<CopyObjectResult><ETag>\"e1\"</ETag><La", ErrorCode::kQorOpError,
         ""},
        {"error document", "", "<Error><Code>InternalError</Code></Error>", ErrorCode::kQorOpError,
         ""},
    };
    for (const Case& c : cases) {
        QorCopyObjectResponse r;
        // Each case starts from a reset response before its headers and body are parsed.
        r.reset();
        QorHeaderMap headers;
        // An empty etagHeader means no ETag header is sent.
        if (*c.etagHeader) headers["ETag"] = S(c.etagHeader);
        r.parseXml(headers);
        // The body is checked only after the headers, so an ETag from either the header or the
        // result document can satisfy the copy.
        r.checkBody(c.body);
        EXPECT_EQ(r.getStatus()->code, c.code) << c.name;
        if (c.code == 0) { EXPECT_EQ(qor::show(r.getEtag()), c.etag) << c.name; }
    }
}

}  // namespace
