// End to end against moto_server: put, get, head, ranged get, copy, listings with paging,
// versions, multipart uploads (part upload and part copy), multi-delete, delete and the bucket
// location, signed with version 4 and version 2.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "common/dezev_credential_info.h"
#include "rpc/iobuf.h"
#include "rpc/settings.h"
#include "s3/call/s3_client_factory.h"
#include "s3/call/s3_request_options.h"
#include "s3/common/s3_http_client.h"
#include "s3/model/base/s3_list_operations.h"
#include "s3/model/base/s3_multipart_operations.h"
#include "s3/model/base/s3_object_operations.h"
#include "s3/model/s3_delete_objects.h"
#include "s3/tests/moto_process.h"

namespace {

// Started by the moto suite alone (not a global environment), so the other tests of this
// program do not pay for a moto_server start.
s3test::MotoProcess* gMoto = nullptr;

// Each test runs once per signature parameter. The value goes straight to setAuthType and also
// picks the bucket and the access key id, so the two instantiations share one moto_server but keep
// their objects in separate buckets.
class S3MotoTest : public ::testing::TestWithParam<int> {
  public:
    // Runs once for the instantiated suite, so every test of both parameters talks to the same
    // server process.
    static void SetUpTestSuite() { gMoto = new s3test::MotoProcess(); }
    static void TearDownTestSuite() {
        // Nulling the pointer after the delete makes a later SetUp take the skip branch instead of
        // touching a freed process.
        delete gMoto;
        gMoto = nullptr;
    }

  protected:
    void SetUp() override {
        // A server that failed to start turns every test into a skip rather than a failure.
        if (gMoto == nullptr || !gMoto->ready()) GTEST_SKIP() << "moto_server is not available";
        // Parameter 2 gets "v4-bucket"; any other value, here 0, gets "v2-bucket".
        bucket_ = GetParam() == 2 ? "v4-bucket" : "v2-bucket";
        // The access key id ends in the parameter, for example AKIDMOTO2 for the V4 run.
        options_ = std::make_shared<S3RequestOptions>(
            S(gMoto->address()),
            std::make_shared<DezevCredentialInfo>(S("AKIDMOTO" + std::to_string(GetParam())),
                                                  S("secret"), S("")));
        options_->setAuthType(GetParam());
        // With this setting the bucket travels in the request path, as the wire-shape tests show
        // with targets such as /b/k.
        options_->setSecondLevelDomain(true);
        options_->setLocation(S("us-east-1"));
        // Up to two retries are allowed, and the no-op sleep on the next lines keeps those retries
        // from waiting between attempts.
        options_->setRetryCount(2);
        client_ = S3ClientFactory::getInstance()->getHttpClient(options_);
        client_->setSleepForTest([](int64_t) {});
        // Create the bucket (a PUT of the bucket itself) once per signature type.
        auto create = make<S3AbstractHttpRequest>();
        create->setMethod(S3_PUT);
        auto created = std::make_shared<S3AbstractHttpResponse>();
        client_->sendS3Request(create, created);
    }

    template <class Req>
    std::shared_ptr<Req> make(const std::string& key = "") {
        std::shared_ptr<Req> r;
        // Only the abstract request is default-constructed; every operation request takes a label,
        // and "OP" is used for all of them.
        if constexpr (std::is_same_v<Req, S3AbstractHttpRequest>) {
            r = std::make_shared<Req>();
        } else {
            r = std::make_shared<Req>("OP");
        }
        options_->applyTo(*r);
        r->setBucket(S(bucket_));
        if (!key.empty()) r->setObject(S(key));
        return r;
    }

    template <class Req, class Resp>
    std::shared_ptr<Resp> send(const std::shared_ptr<Req>& req) {
        auto resp = std::make_shared<Resp>();
        req->prepareRequest();
        client_->sendS3Request(req, resp);
        return resp;
    }

    void put(const std::string& key, const std::string& body) {
        auto req = make<S3PutObjectRequest>(key);
        req->setBody(S(body));
        auto resp = send<S3PutObjectRequest, S3PutObjectResponse>(req);
        // ASSERT inside a void helper returns only from the helper, so the calling test keeps
        // running after a failed put.
        ASSERT_EQ(resp->getStatus()->code, 0) << *resp->getStatus()->message;
    }

    // Returns the object body, or "<failed>" when the status is nonzero. When code is given it
    // receives the status, for example 404 for a deleted key.
    std::string get(const std::string& key, int* code = nullptr) {
        auto resp = send<S3GetObjectRequest, S3GetObjectResponse>(make<S3GetObjectRequest>(key));
        if (code) *code = resp->getStatus()->code;
        if (resp->getStatus()->code != 0) return "<failed>";
        // Headers are parsed before the body because the body check compares its length with
        // Content-Length.
        resp->parseXml(resp->getHeaders());
        resp->parseBody(resp->getRespBody());
        return resp->getObjectData()->to_string();
    }

    // Walks every page of a listing, two keys per page, and returns the keys followed by each
    // distinct common prefix. With six plain keys and no delimiter this takes three pages.
    std::vector<std::string> listAll(const std::string& prefix, const std::string& delimiter) {
        std::vector<std::string> names;
        StringPtr marker = S("");
        // The cap of 20 pages bounds the loop if a store keeps answering truncated.
        for (int page = 0; page < 20; ++page) {
            auto req = make<S3ListObjectsRequest>();
            req->setPrefix(S(prefix));
            req->setDelimter(S(delimiter));
            req->setMarker(marker);
            // A page size of 2 forces paging even on the handful of keys these tests write.
            req->setMaxKeys(2);
            auto resp = send<S3ListObjectsRequest, S3ListObjectsResponse>(req);
            EXPECT_EQ(resp->getStatus()->code, 0);
            std::string body = resp->getRespBodyText();
            resp->parseXml(body);
            EXPECT_EQ(resp->getStatus()->code, 0);
            for (const auto& o : *resp->getObjectList()) names.push_back(*o->getKey());
            // moto repeats a common prefix on later pages; S3 does not. One entry per prefix.
            for (const auto& p : *resp->getCommonPrefix()) {
                if (std::find(names.begin(), names.end(), *p) == names.end()) names.push_back(*p);
            }
            // A page that is not truncated is the last one. A marker that fails to advance also
            // ends the walk, so a store that repeats a page cannot loop forever.
            if (!resp->getIsTruncated()) break;
            StringPtr next = resp->nextPageMarker();
            if (!S3ListObjectsResponse::markerAdvances(marker, next)) break;
            marker = next;
        }
        return names;
    }

    std::string bucket_;
    std::shared_ptr<S3RequestOptions> options_;
    std::shared_ptr<S3HttpClient> client_;
};

// A key with a space and a slash exercises path encoding through put, get, head, copy and delete.
TEST_P(S3MotoTest, ObjectRoundTrip) {
    const std::string body = "hello from the S3 SDK";
    put("dir/a b.txt", body);
    EXPECT_EQ(get("dir/a b.txt"), body);

    auto head =
        send<S3HeadObjectRequest, S3HeadObjectResponse>(make<S3HeadObjectRequest>("dir/a b.txt"));
    ASSERT_EQ(head->getStatus()->code, 0);
    head->parseXml(head->getHeaders());
    EXPECT_EQ(head->getSize(), static_cast<int64_t>(body.size()));
    EXPECT_FALSE(head->getEtag()->empty());
    // The head response strips the quotes from the ETag that the store sends.
    EXPECT_NE(head->getEtag()->front(), '"');
    EXPECT_GT(head->getModifyTime(), 0);

    auto ranged = make<S3GetObjectRequest>("dir/a b.txt");
    // The range is inclusive. In "hello from the S3 SDK", bytes 6 through 9 are "from", so four
    // bytes come back.
    ranged->setRange(6, 9);
    auto part = send<S3GetObjectRequest, S3GetObjectResponse>(ranged);
    ASSERT_EQ(part->getStatus()->code, 0);
    part->parseXml(part->getHeaders());
    part->parseBody(part->getRespBody());
    EXPECT_EQ(part->getObjectData()->to_string(), "from");
    EXPECT_EQ(part->getS3Status()->length, 4);

    // Copies within the same bucket to a new key that also contains a space.
    auto copy = make<S3CopyObjectRequest>();
    copy->setDstObject(S("copy/of a b.txt"));
    copy->setSrcBucket(S(bucket_));
    copy->setSrcObject(S("dir/a b.txt"));
    auto copied = send<S3CopyObjectRequest, S3CopyObjectResponse>(copy);
    ASSERT_EQ(copied->getStatus()->code, 0) << *copied->getStatus()->message;
    copied->parseXml(copied->getHeaders());
    EXPECT_EQ(copied->getStatus()->code, 0);
    EXPECT_EQ(get("copy/of a b.txt"), body);

    auto del = send<S3DeleteObjectRequest, S3DeleteObjectResponse>(
        make<S3DeleteObjectRequest>("copy/of a b.txt"));
    EXPECT_EQ(del->getStatus()->code, 0);
    // After the delete, the get reports 404 through the code pointer and returns "<failed>".
    int code = 0;
    get("copy/of a b.txt", &code);
    EXPECT_EQ(code, 404);

    auto location = send<S3GetBucketLocationRequest, S3GetBucketLocationResponse>(
        make<S3GetBucketLocationRequest>());
    ASSERT_EQ(location->getStatus()->code, 0);
    std::string text = location->getRespBodyText();
    location->parseXml(text);
    // The expected value is the region set in SetUp.
    EXPECT_EQ(*location->getLocation(), "us-east-1");
}

TEST_P(S3MotoTest, ListingsPageAndMultiDelete) {
    for (const char* key : {"l/a", "l/b", "l/c/1", "l/c/2", "l/d", "l/e"}) put(key, "x");
    // With no delimiter every key comes back in key order, including both keys under l/c/.
    EXPECT_EQ(listAll("l/", ""),
              (std::vector<std::string>{"l/a", "l/b", "l/c/1", "l/c/2", "l/d", "l/e"}));
    // With "/" as delimiter, the two keys under l/c/ collapse into the single prefix "l/c/".
    EXPECT_EQ(listAll("l/", "/"), (std::vector<std::string>{"l/a", "l/b", "l/c/", "l/d", "l/e"}));

    auto versions = make<S3ListObjectVersionsRequest>();
    versions->setPrefix(S("l/c/"));
    // This request goes out directly rather than through send, with prepareRequest called before
    // setVersions.
    versions->prepareRequest();
    versions->setVersions();
    auto listed = std::make_shared<S3ListObjectVersionsResponse>();
    client_->sendS3Request(versions, listed);
    ASSERT_EQ(listed->getStatus()->code, 0);
    std::string body = listed->getRespBodyText();
    listed->parseXml(body);
    // The two keys under l/c/ were each put once, so two entries are expected.
    EXPECT_EQ(listed->getObjectList()->size(), 2u);

    auto doomed = std::make_shared<S3ObjectSummaryList>();
    // "l/missing" was never written, yet the multi-delete below is still expected to succeed with
    // code 0.
    for (const char* key : {"l/a", "l/b", "l/c/1", "l/c/2", "l/d", "l/e", "l/missing"}) {
        auto s = std::make_shared<S3ObjectSummary>();
        s->setKey(key);
        doomed->push_back(s);
    }
    auto del = make<S3DeleteObjectsRequest>();
    del->setObjects(doomed);
    auto deleted = send<S3DeleteObjectsRequest, S3DeleteObjectsResponse>(del);
    ASSERT_EQ(deleted->getStatus()->code, 0) << *deleted->getStatus()->message;
    body = deleted->getRespBodyText();
    deleted->parseXml(body);
    EXPECT_EQ(deleted->getStatus()->code, 0);
    // An empty listing afterwards shows that all six written keys were removed.
    EXPECT_TRUE(listAll("l/", "").empty());
}

TEST_P(S3MotoTest, MultipartUpload) {
    // The first part is 10 bytes over the store's minimum part size. Every part except the last
    // must meet that minimum, and part two is smaller.
    const std::string partOne(s3test::MotoProcess::kPartMinSize + 10, 'a');
    // The source object is 1200 bytes: 600 'b' followed by 600 'c'.
    const std::string source = std::string(600, 'b') + std::string(600, 'c');
    put("mp/source", source);

    auto create = make<S3CreateMultipartUploadRequest>("mp/big");
    create->setStorageClass(S("STANDARD"));
    auto created = send<S3CreateMultipartUploadRequest, S3CreateMultipartUploadResponse>(create);
    ASSERT_EQ(created->getStatus()->code, 0);
    std::string body = created->getRespBodyText();
    created->parseXml(body);
    StringPtr uploadId = created->getUploadId();
    ASSERT_FALSE(uploadId->empty());
    EXPECT_EQ(*created->getObject(), "mp/big");

    // Completion needs each part's number and ETag, collected here in part order.
    auto parts = std::make_shared<S3PartInfoList>();
    auto upload = make<S3UploadPartRequest>("mp/big");
    upload->setUploadId(uploadId);
    upload->setPartNum(1);
    upload->setBody(S(partOne));
    auto uploaded = send<S3UploadPartRequest, S3UploadPartResponse>(upload);
    ASSERT_EQ(uploaded->getStatus()->code, 0);
    uploaded->parseXml(uploaded->getHeaders());
    auto p1 = std::make_shared<S3PartInfo>();
    p1->setPartNum(1);
    // An uploaded part's ETag comes from the reply headers, while the copied part's ETag on the
    // lines below comes from its XML body.
    p1->setPartEtag(uploaded->getEtag());
    parts->push_back(p1);

    auto copyPart = make<S3UploadPartCopyRequest>("mp/big");
    copyPart->setUploadId(uploadId);
    copyPart->setPartNum(2);
    copyPart->setSrcBucket(S(bucket_));
    copyPart->setSrcObject(S("mp/source"));
    // The inclusive range 600 through 1199 selects exactly the 600 'c' bytes, so the finished
    // object is partOne followed by 600 'c'.
    copyPart->setRange(600, 1199);
    auto copiedPart = send<S3UploadPartCopyRequest, S3UploadPartCopyResponse>(copyPart);
    ASSERT_EQ(copiedPart->getStatus()->code, 0) << *copiedPart->getStatus()->message;
    body = copiedPart->getRespBodyText();
    copiedPart->parseXml(body);
    ASSERT_EQ(copiedPart->getStatus()->code, 0);
    auto p2 = std::make_shared<S3PartInfo>();
    p2->setPartNum(2);
    p2->setPartEtag(copiedPart->getEtag());
    parts->push_back(p2);

    auto uploads = make<S3ListMultipartUploadsRequest>();
    uploads->setPrefix(S("mp/"));
    uploads->setMaxUploads(1000);
    auto listed = send<S3ListMultipartUploadsRequest, S3ListMultipartUploadsResponse>(uploads);
    ASSERT_EQ(listed->getStatus()->code, 0);
    body = listed->getRespBodyText();
    listed->parseXml(body);
    // Only mp/big is in progress at this point, because the abandoned upload is created later.
    ASSERT_EQ(listed->getUploadList().size(), 1u);
    EXPECT_EQ(*listed->getUploadList()[0].getUploadId(), *uploadId);

    auto complete = make<S3CompleteMultipartUploadRequest>("mp/big");
    complete->setUploadId(uploadId);
    complete->setParts(parts);
    auto completed =
        send<S3CompleteMultipartUploadRequest, S3CompleteMultipartUploadResponse>(complete);
    ASSERT_EQ(completed->getStatus()->code, 0) << *completed->getStatus()->message;
    body = completed->getRespBodyText();
    completed->parseXml(body);
    EXPECT_EQ(completed->getStatus()->code, 0);
    EXPECT_EQ(get("mp/big"), partOne + std::string(600, 'c'));

    // An upload that is abandoned leaves nothing behind.
    auto second = send<S3CreateMultipartUploadRequest, S3CreateMultipartUploadResponse>(
        make<S3CreateMultipartUploadRequest>("mp/abandoned"));
    body = second->getRespBodyText();
    second->parseXml(body);
    auto abort = make<S3AbortMultipartUploadRequest>("mp/abandoned");
    abort->setUploadId(second->getUploadId());
    EXPECT_EQ((send<S3AbortMultipartUploadRequest, S3AbortMultipartUploadResponse>(abort))
                  ->getStatus()
                  ->code,
              0);
    int code = 0;
    get("mp/abandoned", &code);
    // An aborted upload never produces the object, so the get reports 404.
    EXPECT_EQ(code, 404);
}

// The maximum body size bounds the replies that are parsed, not object data.
TEST_P(S3MotoTest, ObjectDataAboveTheParsedReplyLimit) {
    // The limit is 1 MiB, and the object is three limits plus 7 bytes, so both the whole get and
    // the ranged get are larger than the limit.
    constexpr int64_t kLimit = 1 << 20;
    // The setting is global, so it is saved here and restored at the end. Every check in between
    // is an EXPECT, and put's ASSERT returns only from put, so the restore is always reached.
    const int64_t saved = rpc::GetSettings().max_body_size.load();
    rpc::GetSettings().max_body_size = kLimit;
    std::string body(3 * kLimit + 7, '\0');
    // Each byte depends on its position, for example byte 2 is 262 % 251 = 11, so a shifted or cut
    // read cannot compare equal.
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 131 % 251);
    put("big", body);
    EXPECT_TRUE(get("big") == body);
    auto ranged = make<S3GetObjectRequest>("big");
    // An inclusive range from 1 to 2*kLimit is 2*kLimit bytes starting at offset 1, which matches
    // substr(1, 2*kLimit).
    ranged->setRange(1, 2 * kLimit);
    auto resp = send<S3GetObjectRequest, S3GetObjectResponse>(ranged);
    EXPECT_EQ(resp->getStatus()->code, 0);
    resp->parseXml(resp->getHeaders());
    resp->parseBody(resp->getRespBody());
    EXPECT_TRUE(resp->getObjectData()->equals(body.substr(1, 2 * kLimit)));
    rpc::GetSettings().max_body_size = saved;
}

// Parameter 2 is named V4 and 0 is named V2. The name lambda maps any value other than 2 to V2.
INSTANTIATE_TEST_SUITE_P(Signatures, S3MotoTest, ::testing::Values(2, 0),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return info.param == 2 ? std::string("V4") : std::string("V2");
                         });

}  // namespace
