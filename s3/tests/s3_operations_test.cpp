// Every S3 operation on the wire (method, target with its query order, headers, body) as a
// scripted peer journals it, and how each response reads the replies of a store, including the
// replies that look like a success but are not.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/dezev_credential_info.h"
#include "rpc/iobuf.h"
#include "s3/common/s3_http_client.h"
#include "s3/common/s3_utils.h"
#include "s3/model/base/s3_list_operations.h"
#include "s3/model/base/s3_multipart_operations.h"
#include "s3/model/base/s3_object_operations.h"
#include "s3/model/s3_delete_objects.h"
#include "s3/model/s3_dir_records.h"
#include "s3/tests/scripted_s3_server.h"

namespace {

using s3test::Reply;
using s3test::ScriptedS3Server;
using s3test::SeenRequest;

class S3OperationsTest : public ::testing::Test {
  protected:
    // server_ is declared before credential_ and client_, so it is built first and its address is
    // ready when the client is constructed. Reordering these members would break that.
    S3OperationsTest()
        : credential_(std::make_shared<DezevCredentialInfo>(S("AKID"), S("SECRET"), S(""))),
          client_(S(server_.address()), credential_, 1, 5000, 1000, 30000, 0) {}

    template <class Req>
    std::shared_ptr<Req> make(const std::string& label, const std::string& key = "") {
        auto r = std::make_shared<Req>(label);
        r->setEndpoint(S(server_.address()));
        r->setSecondLevelDomain(true);
        r->setBucket(S("b"));
        r->setLocation(S("us-east-1"));
        if (!key.empty()) r->setObject(S(key));
        return r;
    }

    // Prepares, sends and returns what the peer saw.
    template <class Req, class Resp>
    SeenRequest exchange(const std::shared_ptr<Req>& req, const std::shared_ptr<Resp>& resp) {
        req->prepareRequest();
        const size_t before = server_.requests().size();
        client_.sendS3Request(req, resp);
        auto seen = server_.requests();
        if (seen.size() == before) return SeenRequest{"<none>", "", {}, ""};
        return seen.back();
    }

    ScriptedS3Server server_;
    std::shared_ptr<DezevCredentialInfo> credential_;
    S3HttpClient client_;
};

TEST_F(S3OperationsTest, WireShapes) {
    // Each case sends one request and lists the method, target, headers and body the peer must
    // see. The header value "<absent>" marks a header that must not arrive.
    struct Case {
        const char* name;
        std::function<SeenRequest()> send;
        const char* method;
        const char* target;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
    };
    auto parts = std::make_shared<S3PartInfoList>();
    // The ETags carry quotes, which appear as &quot; in the completion body expected below.
    for (auto [n, e] : std::vector<std::pair<int, const char*>>{{1, "\"e1\""}, {2, "\"e2\""}}) {
        auto p = std::make_shared<S3PartInfo>();
        p->setPartNum(n);
        p->setPartEtag(S(e));
        parts->push_back(p);
    }
    auto doomed = std::make_shared<S3ObjectSummaryList>();
    for (const char* k : {"x", "y/z"}) {
        auto s = std::make_shared<S3ObjectSummary>();
        s->setKey(k);
        doomed->push_back(s);
    }
    // The multi-delete body asks for quiet mode and lists the keys in the order they were added.
    const std::string deleteBody =
        "<Delete><Quiet>true</Quiet><Object><Key>x</Key></Object><Object><Key>y/z</Key>"
        "</Object></Delete>";

    std::vector<Case> cases = {
        {"get range",
         [&] {
             // In the path, the space in "dir/a b" becomes %20 while the slash stays, giving
             // /b/dir/a%20b.
             auto r = make<S3GetObjectRequest>("GET", "dir/a b");
             // The inclusive bounds go out verbatim as bytes=0-1048575.
             r->setRange(0, 1048575);
             return exchange(r, std::make_shared<S3GetObjectResponse>());
         },
         "GET",
         "/b/dir/a%20b",
         {{"Range", "bytes=0-1048575"}},
         ""},
        {"head",
         [&] {
             return exchange(make<S3HeadObjectRequest>("HEAD", "k"),
                             std::make_shared<S3HeadObjectResponse>());
         },
         "HEAD",
         "/b/k",
         {{"Range", "<absent>"}},
         ""},
        {"put with class and checksum",
         [&] {
             // The storage class and checksum appear as x-amz-storage-class and
             // x-amz-meta-hash-crc32ecma, and the body is sent as application/octet-stream.
             auto r = make<S3PutObjectRequest>("PUT", "k");
             r->setStorageClass(S("STANDARD_IA"));
             r->setChecksum(S("1234"));
             r->setBody(S("payload"));
             // The transport's user agent and the request's host replace the caller's.
             r->setHeader("User-Agent", S("caller agent"));
             r->setHeader("host", S("elsewhere.example"));
             return exchange(r, std::make_shared<S3PutObjectResponse>());
         },
         "PUT",
         "/b/k",
         {{"Content-Type", "application/octet-stream"},
          {"x-amz-storage-class", "STANDARD_IA"},
          {"x-amz-meta-hash-crc32ecma", "1234"},
          {"user-agent", "PYX VornelFS 3.7.3"},
          {"Host", server_.address()}},
         "payload"},
        {"put without class or checksum",
         [&] {
             auto r = make<S3PutObjectRequest>("PUT", "k");
             // Empty class and checksum values leave both headers out entirely, and the empty body
             // is sent with Content-Length 0.
             r->setStorageClass(S(""));
             r->setChecksum(S(""));
             return exchange(r, std::make_shared<S3PutObjectResponse>());
         },
         "PUT",
         "/b/k",
         {{"x-amz-storage-class", "<absent>"},
          {"x-amz-meta-hash-crc32ecma", "<absent>"},
          {"Content-Length", "0"}},
         ""},
        {"copy",
         [&] {
             // The copy source is "/" + bucket + "/" + key with the key fully encoded, so the
             // slash in "a b/c" becomes %2F, unlike in the request path.
             auto r = make<S3CopyObjectRequest>("PUT");
             r->setDstObject(S("dst"));
             r->setSrcBucket(S("src"));
             r->setSrcObject(S("a b/c"));
             return exchange(r, std::make_shared<S3CopyObjectResponse>());
         },
         "PUT",
         "/b/dst",
         {{"x-amz-copy-source", "/src/a%20b%2Fc"}},
         ""},
        {"delete version",
         [&] {
             auto r = make<S3DeleteObjectRequest>("DELETE", "k");
             // The "+" in the version id is encoded as %2B in the query.
             r->setVersionId(S("v+1"));
             return exchange(r, std::make_shared<S3DeleteObjectResponse>());
         },
         "DELETE",
         "/b/k?versionId=v%2B1",
         {},
         ""},
        {"delete without version",
         [&] {
             auto r = make<S3DeleteObjectRequest>("DELETE", "k");
             // An empty version id adds no query at all.
             r->setVersionId(S(""));
             return exchange(r, std::make_shared<S3DeleteObjectResponse>());
         },
         "DELETE",
         "/b/k",
         {},
         ""},
        {"bucket location",
         [&] {
             // A bucket-level request keeps the trailing slash and adds the bare location key.
             return exchange(make<S3GetBucketLocationRequest>("GET"),
                             std::make_shared<S3GetBucketLocationResponse>());
         },
         "GET",
         "/b/?location",
         {},
         ""},
        {"create upload",
         [&] {
             auto r = make<S3CreateMultipartUploadRequest>("POST", "big");
             // Unlike put, an empty checksum here still sends the header with an empty value,
             // while the empty storage class is left out.
             r->setStorageClass(S(""));
             r->setCheckSum(S(""));
             return exchange(r, std::make_shared<S3CreateMultipartUploadResponse>());
         },
         "POST",
         "/b/big?uploads",
         {{"x-amz-storage-class", "<absent>"}, {"x-amz-meta-hash-crc32ecma", ""}},
         ""},
        {"upload part",
         [&] {
             auto r = make<S3UploadPartRequest>("PUT", "big");
             // The second setUploadId replaces the first, so only u%2B1%3D reaches the query,
             // after partNumber in alphabetical order.
             r->setUploadId(S("first"));
             r->setUploadId(S("u+1="));
             r->setPartNum(3);
             r->setBody("part", 4);
             return exchange(r, std::make_shared<S3UploadPartResponse>());
         },
         "PUT",
         "/b/big?partNumber=3&uploadId=u%2B1%3D",
         {},
         "part"},
        {"upload part copy",
         [&] {
             auto r = make<S3UploadPartCopyRequest>("PUT", "big");
             r->setUploadId(S("u1"));
             r->setPartNum(2);
             // The range is passed through without a check: start 5 and end 4 go out as bytes=5-4.
             r->setRange(5, 4);
             r->setSrcBucket(S("src"));
             r->setSrcObject(S("s k"));
             return exchange(r, std::make_shared<S3UploadPartCopyResponse>());
         },
         "PUT",
         "/b/big?partNumber=2&uploadId=u1",
         {{"x-amz-copy-source", "/src/s%20k"}, {"x-amz-copy-source-range", "bytes=5-4"}},
         ""},
        {"complete",
         [&] {
             // The completion body lists the parts in order with XML-escaped ETags and carries no
             // Content-MD5.
             auto r = make<S3CompleteMultipartUploadRequest>("POST", "big");
             r->setUploadId(S("u1"));
             r->setParts(parts);
             return exchange(r, std::make_shared<S3CompleteMultipartUploadResponse>());
         },
         "POST",
         "/b/big?uploadId=u1",
         {{"Content-MD5", "<absent>"}},
         "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>&quot;e1&quot;</ETag>"
         "</Part><Part><PartNumber>2</PartNumber><ETag>&quot;e2&quot;</ETag></Part>"
         "</CompleteMultipartUpload>"},
        {"abort",
         [&] {
             auto r = make<S3AbortMultipartUploadRequest>("DELETE", "big");
             // A null upload id still adds the uploadId key, but with no value.
             r->setUploadId(nullptr);
             return exchange(r, std::make_shared<S3AbortMultipartUploadResponse>());
         },
         "DELETE",
         "/b/big?uploadId",
         {},
         ""},
        {"list uploads",
         [&] {
             // The label reads LIST, yet the request goes out as GET. "uploads" comes first, and
             // the other keys follow in alphabetical order. Empty and null values both appear as
             // bare keys, and "p/" is encoded as p%2F.
             auto r = make<S3ListMultipartUploadsRequest>("LIST");
             r->setPrefix(S("p/"));
             r->setKeyMarker(S(""));
             r->setUploadIdMarker(nullptr);
             r->setDelimiter(S(""));
             r->setMaxUploads(1000);
             return exchange(r, std::make_shared<S3ListMultipartUploadsResponse>());
         },
         "GET",
         "/b/?uploads&delimiter&key-marker&max-uploads=1000&prefix=p%2F&upload-id-marker",
         {},
         ""},
        {"list objects",
         [&] {
             auto r = make<S3ListObjectsRequest>("LIST");
             // In an object listing an empty prefix is dropped entirely, while max-keys=0 is still
             // sent.
             r->setPrefix(S(""));
             r->setDelimter(S("/"));
             r->setMarker(S("m"));
             r->setMaxKeys(0);
             return exchange(r, std::make_shared<S3ListObjectsResponse>());
         },
         "GET",
         "/b/?delimiter=%2F&marker=m&max-keys=0",
         {},
         ""},
        {"list versions",
         [&] {
             // Here "versions" leads, an empty prefix stays as a bare key, and the negative
             // max-keys value is sent unchanged.
             auto r = make<S3ListObjectVersionsRequest>("LIST");
             r->setPrefix(S(""));
             r->setKeyMarker(S("k"));
             r->setMaxKeys(-1);
             r->setVersions();
             return exchange(r, std::make_shared<S3ListObjectVersionsResponse>());
         },
         "GET",
         "/b/?versions&key-marker=k&max-keys=-1&prefix",
         {},
         ""},
        {"multi-delete",
         [&] {
             // Sent as POST to ?delete with a Content-MD5 taken over exactly the body the peer
             // receives.
             auto r = make<S3DeleteObjectsRequest>("DELETE_OBJS");
             r->setObjects(doomed);
             return exchange(r, std::make_shared<S3DeleteObjectsResponse>());
         },
         "POST",
         "/b/?delete",
         {{"Content-MD5", *S3Utils::contentMd5(S(deleteBody))}},
         deleteBody},
    };
    // The cases run in order against one peer. Each check carries the case name so a failure
    // points at its row.
    for (const Case& c : cases) {
        SeenRequest seen = c.send();
        EXPECT_EQ(seen.method, c.method) << c.name;
        EXPECT_EQ(seen.target, c.target) << c.name;
        for (const auto& [name, value] : c.headers) {
            EXPECT_EQ(seen.header(name), value) << c.name << ": " << name;
        }
        EXPECT_EQ(seen.body, c.body) << c.name;
        // Every request must carry an Authorization header in the version 2 form, which begins
        // with "AWS", the access key id and a colon.
        EXPECT_EQ(seen.header("Authorization").rfind("AWS AKID:", 0), 0u) << c.name;
    }
}

TEST_F(S3OperationsTest, SingleObjectReplies) {
    // push scripts the next reply the peer sends back.
    server_.push({200,
                  {{"ETag", "\"etag-1\""},
                   {"Last-Modified", "Sun, 06 Nov 1994 08:49:37 GMT"},
                   {"x-amz-restore", "ongoing-request=\"true\""},
                   {"x-amz-meta-hash-crc32ecma", "99"},
                   {"Content-Length", "5"},
                   {"x-amz-request-id", "RID1"}},
                  ""});
    auto head = std::make_shared<S3HeadObjectResponse>();
    exchange(make<S3HeadObjectRequest>("HEAD", "k"), head);
    ASSERT_EQ(head->getStatus()->code, 0);
    // The head response takes its fields from the headers map passed here.
    head->parseXml(head->getHeaders());
    EXPECT_EQ(head->getSize(), 5);
    EXPECT_EQ(*head->getEtag(), "etag-1");
    // The Last-Modified header is read as milliseconds since the epoch.
    EXPECT_EQ(head->getModifyTime(), 784111777000);
    // The restore header with ongoing-request="true" reads as restoring and not yet completed.
    EXPECT_TRUE(head->isRestoring());
    EXPECT_FALSE(head->isRestoreCompleted());
    // With no storage class header the class reads as STANDARD, and that is not an archive.
    EXPECT_EQ(*head->getStorageClass(), "STANDARD");
    EXPECT_FALSE(head->isArchive());
    EXPECT_EQ(*head->getChecksumCrc32(), "99");
    EXPECT_EQ(*head->getRequestId(), "RID1");
    // The scripted reply carries no Date header, and the server time reads empty.
    EXPECT_EQ(*head->getServerTime(), "");

    // A GLACIER class counts as archive, and a restore header without ongoing-request="true" reads
    // as both started and completed.
    server_.push({200, {{"x-amz-storage-class", "GLACIER"}, {"x-amz-restore", "x=\"false\""}}, ""});
    auto archived = std::make_shared<S3HeadObjectResponse>();
    exchange(make<S3HeadObjectRequest>("HEAD", "k"), archived);
    archived->parseXml(archived->getHeaders());
    EXPECT_TRUE(archived->isArchive());
    EXPECT_TRUE(archived->isRestoreCompleted());
    EXPECT_TRUE(archived->isRestoreStarted());

    server_.push({200, {{"ETag", "\"g\""}, {"x-amz-version-id", "v9"}}, "0123456789"});
    auto get = std::make_shared<S3GetObjectResponse>();
    exchange(make<S3GetObjectRequest>("GET", "k"), get);
    ASSERT_EQ(get->getStatus()->code, 0);
    get->parseXml(get->getHeaders());
    get->parseBody(get->getRespBody());
    EXPECT_EQ(get->getStatus()->code, 0);
    // The length is the number of body bytes received, here 10.
    EXPECT_EQ(get->getS3Status()->length, 10);
    EXPECT_EQ(get->getObjectData()->to_string(), "0123456789");
    EXPECT_EQ(*get->getVersionId(), "v9");

    server_.push({200, {{"x-amz-delete-marker", "true"}, {"x-amz-version-id", "dv"}}, ""});
    auto del = std::make_shared<S3DeleteObjectResponse>();
    exchange(make<S3DeleteObjectRequest>("DELETE", "k"), del);
    del->parseXml(del->getHeaders());
    // The delete-marker and version-id headers of a versioned delete reach the response.
    EXPECT_TRUE(del->getDeleteMarker());
    EXPECT_EQ(*del->getVersionId(), "dv");
}

TEST(S3GetObjectResponse, BodyLengthMustMatchContentLength) {
    struct Case {
        std::string contentLength;
        size_t bodyBytes;
        int code;
    };
    // The cases are an exact match, a body one byte short, and no Content-Length at all, in which
    // case any body length is accepted.
    for (const Case& c : {Case{"100", 100, 0}, Case{"100", 99, 23000}, Case{"", 7, 0}}) {
        S3GetObjectResponse r;
        if (!c.contentLength.empty()) r.setHeader("Content-Length", S(c.contentLength));
        r.parseXml(r.getHeaders());
        auto body = std::make_shared<rpc::IOBuf>(std::string(c.bodyBytes, 'x'));
        r.parseBody(body);
        EXPECT_EQ(r.getStatus()->code, c.code) << c.contentLength << "/" << c.bodyBytes;
        if (c.code == 0) {
            EXPECT_EQ(r.getS3Status()->length, static_cast<int64_t>(c.bodyBytes));
            ASSERT_NE(r.getObjectData(), nullptr);
        } else {
            // On a mismatch the status carries the message and code 23000. No object data is kept,
            // and the S3 status code stays 0.
            EXPECT_EQ(*r.getStatus()->message,
                      "S3 response length 99 does not equal to request length 100");
            EXPECT_EQ(r.getObjectData(), nullptr);
            EXPECT_EQ(r.getS3Status()->code, 0);
        }
    }
}

TEST_F(S3OperationsTest, SuccessRepliesThatCarryAnError) {
    // The store's error document, sent with HTTP 200 in each case below.
    const std::string error =
        "<?xml version=\"1.0\"?><Error><Code>InternalError</Code><Message>We encountered an "
        "internal error.</Message></Error>";

    server_.push({200, {}, error});
    auto copy = std::make_shared<S3CopyObjectResponse>();
    auto copyReq = make<S3CopyObjectRequest>("PUT");
    copyReq->setDstObject(S("d"));
    copyReq->setSrcBucket(S("b"));
    copyReq->setSrcObject(S("s"));
    exchange(copyReq, copy);
    // The transport sees a 200, so the status stays 0 until parsing. Only the copy response's
    // parseXml turns the error body into code 25201, even though it is handed the headers.
    ASSERT_EQ(copy->getStatus()->code, 0);
    copy->parseXml(copy->getHeaders());
    EXPECT_EQ(copy->getStatus()->code, 25201);
    EXPECT_NE(copy->getStatus()->message->find("InternalError"), std::string::npos);

    server_.push({200, {}, error});
    auto complete = std::make_shared<S3CompleteMultipartUploadResponse>();
    auto completeReq = make<S3CompleteMultipartUploadRequest>("POST", "big");
    // An empty part list is enough here, because the reply alone decides the outcome.
    completeReq->setParts(std::make_shared<S3PartInfoList>());
    exchange(completeReq, complete);
    std::string body = complete->getRespBodyText();
    complete->parseXml(body);
    EXPECT_EQ(complete->getStatus()->code, 25201);

    server_.push({200, {}, error});
    auto partCopy = std::make_shared<S3UploadPartCopyResponse>();
    auto partReq = make<S3UploadPartCopyRequest>("PUT", "big");
    // The request has no upload id or source, since only the parsing of the reply is checked.
    exchange(partReq, partCopy);
    body = partCopy->getRespBodyText();
    partCopy->parseXml(body);
    EXPECT_EQ(partCopy->getStatus()->code, 25201);

    // A real result still reads as one; the ETag keeps the quotes of the XML text.
    server_.push({200,
                  {},
                  "<CompleteMultipartUploadResult><Location>L</Location><Bucket>b</Bucket>"
                  "<Key>big</Key><ETag>&quot;x-2&quot;</ETag>"
                  "</CompleteMultipartUploadResult>"});
    auto done = std::make_shared<S3CompleteMultipartUploadResponse>();
    // The same completion request is prepared and sent again, this time receiving a real result.
    exchange(completeReq, done);
    body = done->getRespBodyText();
    done->parseXml(body);
    EXPECT_EQ(done->getStatus()->code, 0);
    // Unlike the head response, the completion keeps the quotes around the ETag.
    EXPECT_EQ(*done->getEtag(), "\"x-2\"");
    EXPECT_EQ(*done->getLocation(), "L");
}

// A 200 reply is a copy or a multi-delete only when its body is that result: a listing, a cut
// XML body or an empty one is a failure; the copy's ETag comes from the result document when the
// reply carries no ETag header (as S3 sends it).
TEST_F(S3OperationsTest, CopyAndMultiDeleteNeedTheirResultDocument) {
    const std::string listing =
        "<ListBucketResult><Name>b</Name><IsTruncated>false</IsTruncated><Contents><Key>k</Key>"
        "</Contents></ListBucketResult>";
    struct Case {
        const char* name;
        std::string body;
        int code;
        const char* etag;
    };
    // Only a complete CopyObjectResult that has an ETag reads as success. A listing, cut XML, an
    // empty body or a result without an ETag each give code 25201.
    const Case copies[] = {
        {"result", "<CopyObjectResult><ETag>&quot;e9&quot;</ETag></CopyObjectResult>", 0, "\"e9\""},
        {"listing", listing, 25201, ""},
        {"cut XML", "<CopyObjectResult><ETag>\"e9\"</ETag><Last", 25201, ""},
        {"empty", "", 25201, ""},
        {"result without ETag", "<CopyObjectResult></CopyObjectResult>", 25201, ""},
    };
    for (const Case& c : copies) {
        server_.push({200, {}, c.body});
        auto copy = std::make_shared<S3CopyObjectResponse>();
        auto req = make<S3CopyObjectRequest>("PUT");
        req->setDstObject(S("d"));
        req->setSrcBucket(S("b"));
        req->setSrcObject(S("s"));
        exchange(req, copy);
        // Every case reaches the peer with status 0, so the code checked below comes from parsing
        // alone.
        ASSERT_EQ(copy->getStatus()->code, 0) << c.name;
        copy->parseXml(copy->getHeaders());
        EXPECT_EQ(copy->getStatus()->code, c.code) << c.name;
        if (c.code == 0) { EXPECT_EQ(*copy->getEtag(), c.etag) << c.name; }
    }
    // A DeleteResult document, even an empty one, is a success. Anything else sent with a 200 is
    // code 25201.
    const Case deletes[] = {
        {"result", "<DeleteResult></DeleteResult>", 0, ""},
        {"listing", listing, 25201, ""},
        {"cut XML", "<DeleteResult><Deleted><Key>a</Key>", 25201, ""},
        {"empty", "", 25201, ""},
    };
    for (const Case& c : deletes) {
        server_.push({200, {}, c.body});
        auto del = std::make_shared<S3DeleteObjectsResponse>();
        auto req = make<S3DeleteObjectsRequest>("POST");
        // An empty object list is still sent, since only the reply is being judged.
        req->setObjects(std::make_shared<S3ObjectSummaryList>());
        exchange(req, del);
        ASSERT_EQ(del->getStatus()->code, 0) << c.name;
        std::string body = del->getRespBodyText();
        del->parseXml(body);
        EXPECT_EQ(del->getStatus()->code, c.code) << c.name;
    }
}

TEST_F(S3OperationsTest, MultiDeleteReportsKeysItDidNotDelete) {
    server_.push({200,
                  {},
                  "<DeleteResult><Error><Key>y/z</Key><Code>AccessDenied</Code>"
                  "<Message>Access Denied</Message></Error></DeleteResult>"});
    auto r = make<S3DeleteObjectsRequest>("DELETE_OBJS");
    auto resp = std::make_shared<S3DeleteObjectsResponse>();
    exchange(r, resp);
    ASSERT_EQ(resp->getStatus()->code, 0);
    std::string body = resp->getRespBodyText();
    resp->parseXml(body);
    // A single per-key error turns the whole response into code 25201, and getErrors keeps each
    // key with its store code.
    EXPECT_EQ(resp->getStatus()->code, 25201);
    ASSERT_EQ(resp->getErrors().size(), 1u);
    EXPECT_EQ(resp->getErrors()[0].key, "y/z");
    EXPECT_EQ(resp->getErrors()[0].code, "AccessDenied");

    S3DeleteObjectsResponse clean;
    std::string empty = "<DeleteResult/>";
    // A self-closing DeleteResult parses as success with no errors.
    clean.parseXml(empty);
    EXPECT_EQ(clean.getStatus()->code, 0);
    EXPECT_TRUE(clean.getErrors().empty());
}

TEST(S3ListingReplies, PagesParseOrFail) {
    std::string page =
        "<ListBucketResult><IsTruncated>true</IsTruncated><Contents><Key>a</Key></Contents>"
        "<Contents><Key>c</Key><Size>3</Size></Contents>"
        "<CommonPrefixes><Prefix>b/</Prefix></CommonPrefixes></ListBucketResult>";
    S3ListObjectsResponse list;
    list.parseXml(page);
    EXPECT_EQ(list.getStatus()->code, 0);
    EXPECT_TRUE(list.getIsTruncated());
    // The size counts both entries and common prefixes: two Contents and one prefix give 3.
    EXPECT_EQ(list.getSize(), 3);
    EXPECT_EQ(*list.getNextMarker(), "");
    // Without NextMarker the next page starts after the greatest entry of this one.
    EXPECT_EQ(*list.nextPageMarker(), "c");
    // A marker advances only when the next one is greater: a to c advances, while c to c and c to
    // empty do not.
    EXPECT_TRUE(S3ListObjectsResponse::markerAdvances(S("a"), list.nextPageMarker()));
    EXPECT_FALSE(S3ListObjectsResponse::markerAdvances(S("c"), list.nextPageMarker()));
    EXPECT_FALSE(S3ListObjectsResponse::markerAdvances(S("c"), S("")));

    std::string grouped =
        "<ListBucketResult><IsTruncated>true</IsTruncated><NextMarker>l/c/</NextMarker>"
        "<CommonPrefixes><Prefix>l/c/</Prefix></CommonPrefixes></ListBucketResult>";
    S3ListObjectsResponse delimited;
    delimited.parseXml(grouped);
    // When the next marker is a common prefix, its final "/" is raised to the next character, "0",
    // so "l/c/" becomes "l/c0" and the next page skips every key under it.
    EXPECT_EQ(*delimited.nextPageMarker(), "l/c0");

    std::string second =
        "<ListBucketResult><IsTruncated>false</IsTruncated>"
        "<NextMarker>z</NextMarker><Contents><Key>d</Key></Contents>"
        "</ListBucketResult>";
    // Parsing a second page into the same response adds to it: 3 plus one key gives 4, and the
    // explicit NextMarker z now leads.
    list.parseXml(second);
    EXPECT_EQ(list.getSize(), 4);
    EXPECT_FALSE(list.getIsTruncated());
    EXPECT_EQ(*list.nextPageMarker(), "z");

    // Malformed, empty and blank bodies all fail, leaving no entries and not truncated.
    for (std::string bad : {std::string("not xml <"), std::string(""), std::string("   ")}) {
        S3ListObjectsResponse broken;
        broken.parseXml(bad);
        EXPECT_NE(broken.getStatus()->code, 0) << "'" << bad << "'";
        EXPECT_EQ(broken.getSize(), 0);
        EXPECT_FALSE(broken.getIsTruncated());
    }

    std::string versions =
        "<ListVersionsResult><IsTruncated>true</IsTruncated><NextKeyMarker>k</NextKeyMarker>"
        "<NextVersionIdMarker>v</NextVersionIdMarker><Version><Key>A</Key></Version>"
        "<DeleteMarker><Key>B</Key></DeleteMarker><Version><Key>C</Key></Version>"
        "</ListVersionsResult>";
    S3ListObjectVersionsResponse v;
    v.parseXml(versions);
    ASSERT_EQ(v.getObjectList()->size(), 3u);
    // Delete markers are listed after the versions, so the order is A, C, B and index 2 is B.
    EXPECT_EQ(*(*v.getObjectList())[2]->getKey(), "B");
    EXPECT_EQ(*v.getNextKeyMarker(), "k");
    EXPECT_EQ(*v.getNextVersionIdMarker(), "v");
    // clear empties the entries but leaves the truncated flag as it was.
    v.clear();
    EXPECT_EQ(v.getSize(), 0);
    EXPECT_TRUE(v.getIsTruncated());

    std::string uploads =
        "<ListMultipartUploadsResult><IsTruncated>False</IsTruncated>"
        "<NextKeyMarker>k</NextKeyMarker><NextUploadIdMarker>u</NextUploadIdMarker>"
        "<Upload><Key>k</Key><UploadId>u</UploadId></Upload></ListMultipartUploadsResult>";
    S3ListMultipartUploadsResponse up;
    up.parseXml(uploads);
    // Here the text False is read as truncated.
    EXPECT_TRUE(up.isTruncated());
    EXPECT_EQ(up.getUploadList().size(), 1u);
    std::string junk = "<<<";
    S3ListMultipartUploadsResponse brokenUploads;
    brokenUploads.parseXml(junk);
    // A malformed upload listing fails with code 25201.
    EXPECT_EQ(brokenUploads.getStatus()->code, 25201);
}

// An upload listing pages on the store's markers, or after its last upload when the store
// sends none, and stops when the markers stand still. moto never pages upload listings, so a
// scripted peer plays a store that forgets its markers.
TEST_F(S3OperationsTest, UploadListingPagesAndStopsWhenMarkersStandStill) {
    // Every reply is this same truncated page with no next markers, so the client must take its
    // markers from the last upload, b and u2.
    const std::string page =
        "<ListMultipartUploadsResult><IsTruncated>true</IsTruncated>"
        "<Upload><Key>a</Key><UploadId>u1</UploadId></Upload>"
        "<Upload><Key>b</Key><UploadId>u2</UploadId></Upload></ListMultipartUploadsResult>";
    server_.setDefault({200, {}, page});
    std::pair<StringPtr, StringPtr> markers{S(""), S("")};
    std::vector<std::string> seenKeys;
    int pages = 0;
    // The first page asks with empty markers. The second asks after b/u2 and gets the same page
    // back, so the markers stand still and the loop breaks with pages at 1. Four keys are
    // collected, since a and b each appear twice.
    for (; pages < 10; ++pages) {
        auto req = make<S3ListMultipartUploadsRequest>("LIST");
        req->setPrefix(S(""));
        req->setDelimiter(S(""));
        req->setMaxUploads(1000);
        req->setKeyMarker(markers.first);
        req->setUploadIdMarker(markers.second);
        auto resp = std::make_shared<S3ListMultipartUploadsResponse>();
        exchange(req, resp);
        ASSERT_EQ(resp->getStatus()->code, 0);
        std::string body = resp->getRespBodyText();
        resp->parseXml(body);
        for (const auto& u : resp->getUploadList()) seenKeys.push_back(*u.getKey());
        if (!resp->isTruncated()) break;
        auto next = resp->nextPageMarkers();
        if (!S3ListMultipartUploadsResponse::markersAdvance(markers, next)) break;
        markers = next;
    }
    // The second page asked after the last upload of the first and got the same page back.
    auto seen = server_.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_NE(seen[1].target.find("key-marker=b"), std::string::npos) << seen[1].target;
    EXPECT_NE(seen[1].target.find("upload-id-marker=u2"), std::string::npos) << seen[1].target;
    EXPECT_EQ(pages, 1);
    EXPECT_EQ(seenKeys.size(), 4u);
}

TEST(S3BucketLocation, EmptyMeansUsEast1) {
    struct Case {
        std::string body;
        std::string location;
    };
    // An empty constraint element means us-east-1, and a body that is not XML leaves the location
    // empty.
    for (Case c : {Case{"<LocationConstraint>eu-west-1</LocationConstraint>", "eu-west-1"},
                   Case{"<?xml version=\"1.0\"?><LocationConstraint/>", "us-east-1"},
                   Case{"not xml <", ""}}) {
        S3GetBucketLocationResponse r;
        r.parseXml(c.body);
        EXPECT_EQ(*r.getLocation(), c.location) << c.body;
    }
}

TEST(S3DirRecords, InitialValuesAndSharing) {
    S3GetFileStatusInnerResponse status;
    EXPECT_FALSE(status.getIsFolder());
    // A new status record reads -1 for size and modify time and is never a folder. Its name is an
    // empty string rather than null.
    EXPECT_EQ(status.getSize(), -1);
    EXPECT_EQ(status.getModifyTime(), -1);
    ASSERT_NE(status.getName(), nullptr);
    status.setLastModifyTime(5);
    EXPECT_EQ(status.getModifyTime(), 5);

    S3DeleteFilesInnerRequest files;
    EXPECT_EQ(files.getObjects(), nullptr);
    EXPECT_EQ(*files.getEndpoint(), "");
    // Both listing requests default to 100 keys per page, and a directory copy defaults to a batch
    // size of 0.
    EXPECT_EQ(S3ListDirInnerRequest().getMaxKeys(), 100);
    EXPECT_EQ(S3ListPathRequest().getMaxKeys(), 100);
    EXPECT_EQ(S3CopyDirInnerRequest().getBatchSize(), 0);

    S3CopyDirInnerRequest copy;
    // The source set through setSrcPath is the same value that getSrcDir reads back.
    copy.setSrcPath(S("a/"));
    EXPECT_EQ(*copy.getSrcDir(), "a/");

    S3ListAllMultipartUploadsResponse all;
    S3ListUploadInfo info;
    info.setKey(S("k"));
    all.setUploadList({info});
    // getUploadList returns a copy, so clearing it leaves the stored list of one upload intact.
    all.getUploadList().clear();
    EXPECT_EQ(all.getUploadList().size(), 1u);

    S3CopyDirInnerResponse results;
    (*results.getCopyResultList())[S("src")] = S("dst");
    EXPECT_EQ(*(*results.getCopyResultList())[S("src")], "dst");
}

}  // namespace
