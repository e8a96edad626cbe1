// Listings, multi-object requests and multipart uploads of the local object-store server.
#include <gtest/gtest.h>

#include "testing/qor_store/tests/qor_store_fixture.h"

namespace kestrun::testing {
namespace {

// Joins with commas and no trailing separator; an empty vector gives "". This lets a whole ordered
// list be compared in one EXPECT.
std::string Join(const std::vector<std::string>& v) {
    std::string out;
    for (const auto& s : v) out += (out.empty() ? "" : ",") + s;
    return out;
}

class QorStoreListTest : public QorStoreTest {
  protected:
    // The base SetUp must run first, since the bucket is written through its client and server. An
    // ASSERT failing here stops the test before its body runs.
    void SetUp() override {
        QorStoreTest::SetUp();
        // Each object's body is its own key. The keys are arranged so that a "/" delimiter folds
        // five keys into a/ and one into c/, while b and d stay at the top level.
        for (const char* k : {"a/1", "a/2", "a/b/3", "a/b/4", "a/c/5", "b", "c/6", "d"}) {
            ASSERT_EQ(client().Put("bk", k, k).status, 200);
        }
    }
};

TEST_F(QorStoreListTest, ListingTable) {
    struct Case {
        Pairs query;
        const char* keys;
        const char* prefixes;
        const char* truncated;
        const char* next_marker;
    };
    // Keys come back sorted. max-keys counts keys and common prefixes together: with delimiter "/"
    // and max-keys 2 the result is prefix a/ plus key b, truncated with NextMarker b; with
    // max-keys 1 only a/ comes back and NextMarker is a/. A marker skips everything up to and
    // including itself, so marker a/b/3 also hides the rest of a/. max-keys 0 is empty and not
    // truncated, and 5000 is accepted.
    const Case cases[] = {
        {{}, "a/1,a/2,a/b/3,a/b/4,a/c/5,b,c/6,d", "", "false", ""},
        {{{"delimiter", "/"}}, "b,d", "a/,c/", "false", ""},
        {{{"prefix", "a/"}, {"delimiter", "/"}}, "a/1,a/2", "a/b/,a/c/", "false", ""},
        {{{"prefix", "a/b"}}, "a/b/3,a/b/4", "", "false", ""},
        {{{"prefix", "zz"}}, "", "", "false", ""},
        {{{"max-keys", "3"}}, "a/1,a/2,a/b/3", "", "true", "a/b/3"},
        {{{"marker", "a/b/3"}, {"max-keys", "2"}}, "a/b/4,a/c/5", "", "true", "a/c/5"},
        {{{"marker", "a/c/5"}}, "b,c/6,d", "", "false", ""},
        {{{"delimiter", "/"}, {"max-keys", "2"}}, "b", "a/", "true", "b"},
        {{{"delimiter", "/"}, {"max-keys", "1"}}, "", "a/", "true", "a/"},
        {{{"delimiter", "/"}, {"marker", "a/"}}, "b,d", "c/", "false", ""},
        {{{"delimiter", "/"}, {"marker", "a/b/3"}}, "b,d", "c/", "false", ""},
        {{{"max-keys", "0"}}, "", "", "false", ""},
        {{{"max-keys", "5000"}}, "a/1,a/2,a/b/3,a/b/4,a/c/5,b,c/6,d", "", "false", ""},
    };
    for (const auto& c : cases) {
        auto r = client().List("bk", c.query);
        std::string label;
        for (const auto& [n, v] : c.query) label += n + "=" + v + " ";
        ASSERT_EQ(r.status, 200) << label << r.body;
        EXPECT_EQ(Join(r.XmlAll("Key")), c.keys) << label;
        std::vector<std::string> prefixes;
        // Each CommonPrefixes block is found by searching again from one past the previous match.
        // Xml("Prefix", pos) then reads the first Prefix element after that point.
        for (size_t pos = r.body.find("<CommonPrefixes>"); pos != std::string::npos;
             pos = r.body.find("<CommonPrefixes>", pos + 1)) {
            prefixes.push_back(r.Xml("Prefix", pos));
        }
        EXPECT_EQ(Join(prefixes), c.prefixes) << label;
        EXPECT_EQ(r.Xml("IsTruncated"), c.truncated) << label;
        EXPECT_EQ(r.Xml("NextMarker"), c.next_marker) << label;
    }
    // A negative or non-numeric max-keys is answered with InvalidArgument rather than being
    // clamped.
    EXPECT_EQ(client().List("bk", {{"max-keys", "-1"}}).Code(), "InvalidArgument");
    EXPECT_EQ(client().List("bk", {{"max-keys", "x"}}).Code(), "InvalidArgument");
}

// For every page size from 1 to 4, with and without a delimiter, the test follows NextMarker until
// IsTruncated is no longer "true". Sorting and joining what was seen must give each entry exactly
// once, so a repeat or a gap between pages changes the string.
TEST_F(QorStoreListTest, PagingWithNextMarkerVisitsEveryEntryOnce) {
    for (const char* delimiter : {"", "/"}) {
        for (int page = 1; page <= 4; ++page) {
            std::vector<std::string> seen;
            std::string marker;
            // The guard caps the walk at 20 requests, so a marker that never advances fails the
            // comparison instead of looping forever.
            for (int guard = 0; guard < 20; ++guard) {
                Pairs q = {{"max-keys", std::to_string(page)}};
                // An empty delimiter string means no delimiter parameter is sent at all.
                if (*delimiter) q.emplace_back("delimiter", delimiter);
                if (!marker.empty()) q.emplace_back("marker", marker);
                auto r = client().List("bk", q);
                for (const auto& k : r.XmlAll("Key")) seen.push_back(k);
                for (size_t pos = r.body.find("<CommonPrefixes>"); pos != std::string::npos;
                     pos = r.body.find("<CommonPrefixes>", pos + 1)) {
                    seen.push_back(r.Xml("Prefix", pos));
                }
                if (r.Xml("IsTruncated") != "true") break;
                marker = r.Xml("NextMarker");
                // A truncated page must always name where the next page starts.
                ASSERT_FALSE(marker.empty());
            }
            std::sort(seen.begin(), seen.end());
            // With the delimiter, the entries are the prefixes a/ and c/ plus the keys b and d.
            EXPECT_EQ(Join(seen), *delimiter ? "a/,b,c/,d" : "a/1,a/2,a/b/3,a/b/4,a/c/5,b,c/6,d")
                << "page " << page << " delimiter " << delimiter;
        }
    }
}

// Objects without versions report VersionId "null". This listing pages with key-marker instead of
// marker, and NextKeyMarker is the last key returned.
TEST_F(QorStoreListTest, VersionListingShape) {
    auto r = client().List("bk", {{"versions", ""}, {"prefix", "a/"}, {"max-keys", "2"}});
    ASSERT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("<ListVersionsResult>"), std::string::npos);
    EXPECT_EQ(Join(r.XmlAll("Key")), "a/1,a/2");
    EXPECT_EQ(Join(r.XmlAll("VersionId")), "null,null");
    EXPECT_EQ(r.Xml("IsLatest"), "true");
    EXPECT_EQ(r.Xml("IsTruncated"), "true");
    EXPECT_EQ(r.Xml("NextKeyMarker"), "a/2");
    EXPECT_EQ(r.Xml("NextVersionIdMarker"), "null");
    // Resuming from key-marker a/2 returns the remaining three keys under a/ and is no longer
    // truncated.
    auto next = client().List("bk", {{"versions", ""}, {"prefix", "a/"}, {"key-marker", "a/2"}});
    EXPECT_EQ(Join(next.XmlAll("Key")), "a/b/3,a/b/4,a/c/5");
    EXPECT_EQ(next.Xml("IsTruncated"), "false");
}

TEST_F(QorStoreListTest, ListingEntryFields) {
    auto r = client().List("bk", {{"prefix", "d"}});
    EXPECT_EQ(r.Xml("Name"), "bk");
    // The body of "d" is its own key, so the size is one byte.
    EXPECT_EQ(r.Xml("Size"), "1");
    EXPECT_EQ(r.Xml("StorageClass"), "Standard");
    EXPECT_EQ(r.Xml("Type"), "Normal");
    // The ETag carries quotes, which come back XML-escaped as &quot;.
    EXPECT_EQ(r.Xml("ETag").substr(0, 6), "&quot;");
    // 24 is the length of the ISO form that IsoDate produces, e.g. "2021-03-04T05:06:07.000Z".
    EXPECT_EQ(r.Xml("LastModified").size(), 24u);
    EXPECT_EQ(r.Xml("ID"), "qor-store");
    // Keys with XML special characters come back escaped.
    ASSERT_EQ(client().Put("bk", "x&<y>", "1").status, 200);
    EXPECT_EQ(client().List("bk", {{"prefix", "x"}}).Xml("Key"), "x&amp;&lt;y&gt;");
}

TEST_F(QorStoreTest, MultiDeleteChecksContentMd5AndReportsEachKey) {
    for (const char* k : {"a", "b&c", "keep"}) ASSERT_EQ(client().Put("b", k, "x").status, 200);
    // The body covers five cases: a plain key, a key with an escaped ampersand, a key that does
    // not exist, a key with a VersionId, and an empty Object element.
    std::string body =
        "<?xml version=\"1.0\"?><Delete><Quiet>false</Quiet><Object><Key>a</Key></Object>"
        "<Object><Key>b&amp;c</Key></Object><Object><Key>gone</Key></Object>"
        "<Object><Key>v</Key><VersionId>v9</VersionId></Object><Object/></Delete>";
    Pairs headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                     {"Content-MD5", ContentMd5(body)}};
    auto r = client().Send({"POST", "b", "", {{"delete", ""}}, headers, body});
    ASSERT_EQ(r.status, 200) << r.body;
    // Every Object yields a Key element. The missing key "gone" is reported like a deletion, and
    // the empty Object gives an empty key, hence the trailing comma. Only the versioned entry and
    // the empty one carry error codes.
    EXPECT_EQ(Join(r.XmlAll("Key")), "a,b&amp;c,gone,v,");
    EXPECT_EQ(Join(r.XmlAll("Code")), "NoSuchVersion,InvalidObjectName");
    EXPECT_EQ(client().Get("b", "a").status, 404);
    EXPECT_EQ(client().Get("b", "b&c").status, 404);
    EXPECT_EQ(client().Get("b", "keep").status, 200);
    // The journal records requests as the store received them: the raw XML body, the query names,
    // and headers looked up by lowercase name.
    auto journal = server().controls().Journal();
    auto post = std::find_if(journal.begin(), journal.end(),
                             [](const JournalEntry& e) { return e.method == "POST"; });
    ASSERT_NE(post, journal.end());
    EXPECT_EQ(post->xml_body, body);
    EXPECT_TRUE(post->HasQuery("delete"));
    EXPECT_EQ(post->Header("content-md5"), ContentMd5(body));

    // With Quiet set to true, successful deletions are left out of the reply, so no Deleted
    // element appears, yet the key is still removed.
    std::string quiet = "<Delete><Quiet>true</Quiet><Object><Key>keep</Key></Object></Delete>";
    auto q = client().Send(
        {"POST", "b", "", {{"delete", ""}}, {{"Content-MD5", ContentMd5(quiet)}}, quiet});
    EXPECT_EQ(q.status, 200);
    EXPECT_EQ(q.body.find("<Deleted>"), std::string::npos);
    EXPECT_EQ(client().Get("b", "keep").status, 404);

    // 1001 Object elements are rejected below as MalformedXML even though the XML itself parses.
    std::string tooMany = "<Delete>";
    for (int i = 0; i < 1001; ++i) {
        tooMany += "<Object><Key>k" + std::to_string(i) + "</Key></Object>";
    }
    tooMany += "</Delete>";
    struct Bad {
        Pairs headers;
        std::string body;
        const char* code;
    };
    // A missing Content-MD5 gives InvalidRequest and a mismatched one gives BadDigest. A truncated
    // document or a wrong root element gives MalformedXML. Every case answers 400.
    const Bad bad[] = {
        {{}, quiet, "InvalidRequest"},
        {{{"Content-MD5", ContentMd5("other")}}, quiet, "BadDigest"},
        {{{"Content-MD5", ContentMd5("<Delete")}}, "<Delete", "MalformedXML"},
        {{{"Content-MD5", ContentMd5("<Other/>")}}, "<Other/>", "MalformedXML"},
        {{{"Content-MD5", ContentMd5(tooMany)}}, tooMany, "MalformedXML"},
    };
    for (const auto& c : bad) {
        auto e = client().Send({"POST", "b", "", {{"delete", ""}}, c.headers, c.body});
        EXPECT_EQ(e.status, 400) << c.code;
        EXPECT_EQ(e.Code(), c.code);
    }
}

TEST_F(QorStoreTest, BatchCopyReportsSuccessAndFailure) {
    ASSERT_EQ(client().Put("b", "s1", "one").status, 200);
    ASSERT_EQ(client().Put("b", "s&2", "two").status, 200);
    // The four entries are: a plain copy, a source key with an escaped ampersand, a missing
    // source, and an entry with no TargetKey.
    std::string body =
        "<Copy><Object><SourceKey>s1</SourceKey><TargetKey>t/1</TargetKey></Object>"
        "<Object><SourceKey>s&amp;2</SourceKey><TargetKey>t/2</TargetKey></Object>"
        "<Object><SourceKey>none</SourceKey><TargetKey>t/3</TargetKey></Object>"
        "<Object><SourceKey>s1</SourceKey></Object></Copy>";
    Pairs headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                     {"Content-MD5", ContentMd5(body)}};
    auto r = client().Send({"POST", "b", "", {{"copy", ""}}, headers, body});
    ASSERT_EQ(r.status, 200) << r.body;
    std::string success = r.Xml("Success");
    std::string failed = r.Xml("Failed");
    // The Success block echoes the escaped source key and a quoted ETag. The missing source fails
    // with NoSuchKey and the entry without a target fails with InvalidObjectName.
    EXPECT_NE(success.find("<TargetKey>t/1</TargetKey>"), std::string::npos);
    EXPECT_NE(success.find("<SourceKey>s&amp;2</SourceKey>"), std::string::npos);
    EXPECT_NE(success.find("<ETag>&quot;"), std::string::npos);
    EXPECT_NE(failed.find("<ErrorStatus>NoSuchKey</ErrorStatus>"), std::string::npos);
    EXPECT_NE(failed.find("<ErrorStatus>InvalidObjectName</ErrorStatus>"), std::string::npos);
    EXPECT_EQ(client().Get("b", "t/2").body, "two");
    // The same body without Content-MD5 is refused before any copy is reported.
    auto nomd5 = client().Send({"POST", "b", "", {{"copy", ""}}, {}, body});
    EXPECT_EQ(nomd5.Code(), "InvalidRequest");
}

TEST_F(QorStoreTest, MultipartRoundTrip) {
    // The storage class given at initiation is later reported in the upload listing and on the
    // completed object.
    auto init = client().Send({"POST",
                               "b",
                               "big/obj",
                               {{"uploads", ""}},
                               {{"x-qor-storage-class", "IA"}, {"encoding-type", "url"}},
                               ""});
    ASSERT_EQ(init.status, 200) << init.body;
    EXPECT_EQ(init.Xml("Bucket"), "b");
    EXPECT_EQ(init.Xml("Key"), "big/obj");
    std::string id = init.Xml("UploadId");
    ASSERT_FALSE(id.empty());

    // The first part is 1 MiB of '1' characters; the second is a short string.
    std::string p1(1 << 20, '1');
    std::string p2 = "second part";
    auto up1 =
        client().Send({"PUT", "b", "big/obj", {{"partNumber", "1"}, {"uploadId", id}}, {}, p1});
    ASSERT_EQ(up1.status, 200) << up1.body;
    // 34 characters are the 32 that the test later cuts out of the escaped XML ETag, plus the two
    // surrounding quotes.
    EXPECT_EQ(up1.Header("ETag").size(), 34u);
    auto up2 =
        client().Send({"PUT", "b", "big/obj", {{"partNumber", "2"}, {"uploadId", id}}, {}, p2});
    ASSERT_EQ(client().Put("b", "src", "0123456789").status, 200);
    // The third part is copied from bytes 2 to 5 of "0123456789", inclusive at both ends, so its
    // content is "2345".
    auto cp =
        client().Send({"PUT",
                       "b",
                       "big/obj",
                       {{"partNumber", "3"}, {"uploadId", id}},
                       {{"x-qor-copy-source", "/b/src"}, {"x-qor-copy-source-range", "bytes=2-5"}},
                       ""});
    ASSERT_EQ(cp.status, 200) << cp.body;
    EXPECT_EQ(cp.Xml("ETag").substr(0, 6), "&quot;");
    EXPECT_EQ(cp.Xml("LastModified").size(), 24u);

    auto list = client().Send({"GET", "b", "", {{"uploads", ""}}, {}, ""});
    EXPECT_EQ(list.Xml("UploadId"), id);
    EXPECT_EQ(list.Xml("StorageClass"), "IA");
    // MaxUploads reports 1000 when the request sets no max-uploads.
    EXPECT_EQ(list.Xml("MaxUploads"), "1000");

    auto etag = [](const TestReply& r) { return r.Header("ETag"); };
    // The three parts use three ETag forms. Part 1 uses the header ETag with its quotes. Part 2
    // has no ETag and is still accepted. Part 3 uses the ETag pulled from escaped XML by skipping
    // the 6-character "&quot;" and taking 32 characters.
    std::string complete =
        "<?xml version=\"1.0\"?><CompleteMultipartUpload>"
        "<Part><PartNumber>1</PartNumber><ETag>" +
        etag(up1) +
        "</ETag></Part>"
        "<Part><PartNumber>2</PartNumber></Part>"
        "<Part><PartNumber>3</PartNumber><ETag>" +
        cp.Xml("ETag").substr(6, 32) + "</ETag></Part></CompleteMultipartUpload>";
    auto done = client().Send({"POST", "b", "big/obj", {{"uploadId", id}}, {}, complete});
    ASSERT_EQ(done.status, 200) << done.body;
    EXPECT_EQ(done.Xml("Bucket"), "b");
    EXPECT_EQ(done.Xml("Key"), "big/obj");
    // The combined ETag carries "-3", matching the three parts.
    EXPECT_NE(done.Xml("ETag").find("-3"), std::string::npos);
    EXPECT_FALSE(done.Xml("Location").empty());
    std::string whole = p1 + p2 + "2345";
    auto get = client().Get("b", "big/obj");
    EXPECT_EQ(get.body, whole);
    EXPECT_EQ(get.Header("x-qor-storage-class"), "IA");
    // The CRC64 header holds the decimal form of Crc64 over the whole assembled body, and the
    // completion reply carries the same value.
    EXPECT_EQ(get.Header("x-qor-hash-crc64ecma"),
              std::to_string(Crc64(0, whole.data(), whole.size())));
    EXPECT_EQ(done.Header("x-qor-hash-crc64ecma"), get.Header("x-qor-hash-crc64ecma"));
    // Once completed, the upload is gone from the listing, and a second completion answers
    // NoSuchUpload.
    EXPECT_EQ(client().Send({"GET", "b", "", {{"uploads", ""}}, {}, ""}).Xml("UploadId"), "");
    EXPECT_EQ(client().Send({"POST", "b", "big/obj", {{"uploadId", id}}, {}, complete}).Code(),
              "NoSuchUpload");
    std::error_code ec;
    // The uploads directory under the bucket's root is left empty, so no part data remains after
    // completion.
    EXPECT_TRUE(std::filesystem::is_empty(options_.root + "/b/uploads", ec));
}

TEST_F(QorStoreTest, MultipartErrors) {
    std::string id = client().Send({"POST", "b", "k", {{"uploads", ""}}, {}, ""}).Xml("UploadId");
    auto part = [&](const char* n, const std::string& body) {
        return client().Send({"PUT", "b", "k", {{"partNumber", n}, {"uploadId", id}}, {}, body});
    };
    ASSERT_EQ(part("1", "a").status, 200);
    ASSERT_EQ(part("2", "b").status, 200);
    // Part numbers 0 and 10001 are rejected, while 1 and 2 were accepted above.
    EXPECT_EQ(part("0", "x").Code(), "InvalidArgument");
    EXPECT_EQ(part("10001", "x").Code(), "InvalidArgument");
    // Both an unknown upload id and a real id used with a different key answer NoSuchUpload.
    EXPECT_EQ(client()
                  .Send({"PUT", "b", "k", {{"partNumber", "1"}, {"uploadId", "feed"}}, {}, "x"})
                  .Code(),
              "NoSuchUpload");
    EXPECT_EQ(client()
                  .Send({"PUT", "b", "other", {{"partNumber", "1"}, {"uploadId", id}}, {}, "x"})
                  .Code(),
              "NoSuchUpload");
    auto complete = [&](const std::string& parts) {
        return client().Send({"POST",
                              "b",
                              "k",
                              {{"uploadId", id}},
                              {},
                              "<CompleteMultipartUpload>" + parts + "</CompleteMultipartUpload>"});
    };
    // No parts gives MalformedXML and a descending order gives InvalidPartOrder. A part never
    // uploaded (3) or a wrong ETag gives InvalidPart, and a non-numeric part number gives
    // MalformedXML.
    const std::pair<std::string, const char*> cases[] = {
        {"", "MalformedXML"},
        {"<Part><PartNumber>2</PartNumber></Part><Part><PartNumber>1</PartNumber></Part>",
         "InvalidPartOrder"},
        {"<Part><PartNumber>1</PartNumber></Part><Part><PartNumber>3</PartNumber></Part>",
         "InvalidPart"},
        {"<Part><PartNumber>1</PartNumber><ETag>\"00\"</ETag></Part>", "InvalidPart"},
        {"<Part><PartNumber>x</PartNumber></Part>", "MalformedXML"},
    };
    for (const auto& [parts, code] : cases) EXPECT_EQ(complete(parts).Code(), code) << parts;
    // Abort answers 204 and a second abort NoSuchUpload. The failed completions above left no
    // object behind, hence the 404.
    auto abort = client().Send({"DELETE", "b", "k", {{"uploadId", id}}, {}, ""});
    EXPECT_EQ(abort.status, 204);
    EXPECT_EQ(client().Send({"DELETE", "b", "k", {{"uploadId", id}}, {}, ""}).Code(),
              "NoSuchUpload");
    EXPECT_EQ(client().Get("b", "k").status, 404);
}

TEST_F(QorStoreTest, ListUploadsPagingAndPrefixes) {
    std::vector<std::string> ids;
    // d/a is started twice, so paging has to tell two uploads of the same key apart.
    for (const char* k : {"d/a", "d/a", "d/b", "e/x", "f"}) {
        ids.push_back(client().Send({"POST", "b", k, {{"uploads", ""}}, {}, ""}).Xml("UploadId"));
    }
    auto page1 = client().Send({"GET", "b", "", {{"uploads", ""}, {"max-uploads", "2"}}, {}, ""});
    EXPECT_EQ(page1.Xml("IsTruncated"), "true");
    EXPECT_EQ(Join(page1.XmlAll("Key")), "d/a,d/a");
    // Page 2 resumes with both markers from page 1. Key-marker alone would sit on d/a, which has
    // two uploads; with the upload-id marker the second d/a is not returned again.
    auto page2 = client().Send({"GET",
                                "b",
                                "",
                                {{"uploads", ""},
                                 {"key-marker", page1.Xml("NextKeyMarker")},
                                 {"upload-id-marker", page1.Xml("NextUploadIdMarker")}},
                                {},
                                ""});
    EXPECT_EQ(Join(page2.XmlAll("Key")), "d/b,e/x,f");
    EXPECT_EQ(page2.Xml("IsTruncated"), "false");
    // The delimiter folds d/a, d/a and d/b into d/ (and e/x into its own prefix), leaving f as the
    // only upload listed by key.
    auto grouped = client().Send({"GET", "b", "", {{"uploads", ""}, {"delimiter", "/"}}, {}, ""});
    EXPECT_EQ(Join(grouped.XmlAll("Key")), "f");
    EXPECT_NE(grouped.body.find("<CommonPrefixes><Prefix>d/</Prefix></CommonPrefixes>"),
              std::string::npos);
    auto prefixed = client().Send({"GET", "b", "", {{"uploads", ""}, {"prefix", "e/"}}, {}, ""});
    EXPECT_EQ(Join(prefixed.XmlAll("Key")), "e/x");
}

TEST_F(QorStoreTest, UnfinishedUploadsSurviveARestart) {
    std::string id = client().Send({"POST", "b", "k", {{"uploads", ""}}, {}, ""}).Xml("UploadId");
    auto p1 = client().Send({"PUT", "b", "k", {{"partNumber", "1"}, {"uploadId", id}}, {}, "abc"});
    ASSERT_EQ(p1.status, 200);
    // The assignment destroys the first server and starts a new one on the same options_, and so
    // the same root. The upload can only complete if its state is read back from disk.
    server_ = std::make_unique<QorStoreServer>(options_);
    // Credentials are put again on the new server before Start, and a new client is made for the
    // new port.
    server_->credentials().Put({"AKID", "secret", "", 0});
    std::string error;
    ASSERT_TRUE(server_->Start(&error)) << error;
    QorTestClient c(server_->port(), "AKID", "secret");
    auto done = c.Send({"POST",
                        "b",
                        "k",
                        {{"uploadId", id}},
                        {},
                        "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>" +
                            p1.Header("ETag") + "</ETag></Part></CompleteMultipartUpload>"});
    EXPECT_EQ(done.status, 200) << done.body;
    EXPECT_EQ(c.Get("b", "k").body, "abc");
}

class NoAutoCreateTest : public QorStoreTest {
  protected:
    // auto_create_buckets set to false makes writes to an unknown bucket fail instead of creating
    // it.
    void Configure(QorStoreServerOptions& o) override { o.auto_create_buckets = false; }
};

TEST_F(NoAutoCreateTest, UnknownBucketsAnswerNoSuchBucket) {
    EXPECT_EQ(client().Put("nb", "k", "x").Code(), "NoSuchBucket");
    EXPECT_EQ(client().Head("nb", "").status, 404);
    EXPECT_EQ(client().List("nb", {}).Code(), "NoSuchBucket");
    // A PUT with an empty key creates the bucket, after which HEAD and object writes succeed.
    EXPECT_EQ(client().Send({"PUT", "nb", "", {}, {}, ""}).status, 200);
    EXPECT_EQ(client().Head("nb", "").status, 200);
    EXPECT_EQ(client().Put("nb", "k", "x").status, 200);
    // This request goes through Raw with no headers, so it carries neither Date nor Authorization,
    // and the store answers 403.
    auto buckets = client().Raw("GET", "/", "127.0.0.1", {}, "");
    EXPECT_EQ(buckets.status, 403);
}

}  // namespace
}  // namespace kestrun::testing
