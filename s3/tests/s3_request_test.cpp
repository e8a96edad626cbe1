// The base request: URL, host, query strings, and the version 2 and 4 signatures, checked
// against Authorization values that botocore computed for the same requests
// (testing/s3_sigs/signature_cases.json, made by testing/s3_sigs/make_fixtures.py).
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <fstream>
#include <sstream>
#include <string>

#include "s3/model/s3_abstract_http_request.h"
#include "testing/test_paths.h"

namespace {

// Returns "<absent>" instead of dereferencing a null header pointer, so a missing header shows up
// as a readable mismatch in EXPECT_EQ rather than a crash.
std::string headerOf(S3AbstractHttpRequest& r, const std::string& name) {
    StringPtr v = r.getHeader(name);
    return v ? *v : "<absent>";
}

// A missing fixture file gives an empty string here; the empty text then fails to parse as an
// array, and the ASSERT_TRUE in the test reports it.
std::string readFixtures() {
    std::ifstream in(std::string(KESTRUN_SOURCE_DIR) + "/testing/s3_sigs/signature_cases.json");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(S3RequestSignature, MatchesBotocoreForEveryFixture) {
    rapidjson::Document cases;
    const std::string text = readFixtures();
    cases.Parse(text.c_str());
    ASSERT_TRUE(cases.IsArray()) << "fixture file missing or unreadable";
    // Requiring at least 50 cases keeps a truncated or emptied fixture file from passing with
    // almost nothing checked.
    ASSERT_GE(cases.Size(), 50u);
    for (const auto& c : cases.GetArray()) {
        // Puts the fixture's name into every failure message raised inside this iteration.
        SCOPED_TRACE(c["name"].GetString());
        S3AbstractHttpRequest r;
        const std::string method = c["method"].GetString();
        // Any method name other than GET, PUT, POST or HEAD falls through to S3_DELETE.
        r.setMethod(method == "GET"    ? S3_GET
                    : method == "PUT"  ? S3_PUT
                    : method == "POST" ? S3_POST
                    : method == "HEAD" ? S3_HEAD
                                       : S3_DELETE);
        r.setEndpoint(S(c["endpoint"].GetString()));
        r.setBucket(S(c["bucket"].GetString()));
        r.setObject(S(c["key"].GetString()));
        const bool pathStyle = c["path_style"].GetBool();
        r.setSecondLevelDomain(pathStyle);
        r.setLocation(S(c["region"].GetString()));
        for (const auto& q : c["query"].GetArray()) {
            r.setQueryParas(q[0].GetString(), S(q[1].GetString()));
        }
        for (const auto& h : c["headers"].GetObject()) {
            r.setHeader(h.name.GetString(), S(h.value.GetString()));
        }
        r.setBody(S(c["body"].GetString()));
        const long t = c["time"].GetInt64();
        // A fixed clock makes the signed Date or X-Amz-Date equal the fixture's time, so the
        // signature is reproducible.
        r.setClock([t] { return t; });
        // The fixture's sig 4 maps to auth type 2 (version 4 signing); any other value maps to 0
        // (version 2, "AWS key:signature").
        r.setAuth(S(c["access_key"].GetString()), S(c["secret"].GetString()),
                  S(c["token"].GetString()), c["sig"].GetInt() == 4 ? 2 : 0);
        r.internalPrepareRequest();
        // ASSERT leaves the whole test at the first refused fixture, since its URL and headers
        // would not be comparable.
        ASSERT_EQ(r.getRefusal(), nullptr);
        const auto& expect = c["expect"];
        // The path sent is the path signed: the URL must be botocore's too.
        EXPECT_EQ(*r.getUrl(), expect["url"].GetString());
        EXPECT_EQ(headerOf(r, "Authorization"), expect["Authorization"].GetString());
        if (c["sig"].GetInt() == 2) {
            EXPECT_EQ(headerOf(r, "Date"), expect["Date"].GetString());
        } else {
            EXPECT_EQ(headerOf(r, "X-Amz-Date"), expect["X-Amz-Date"].GetString());
        }
        // The security token header is only compared when the fixture supplies a non-empty token.
        if (std::string(c["token"].GetString()).size() > 0) {
            EXPECT_EQ(headerOf(r, "X-Amz-Security-Token"), c["token"].GetString());
        }
    }
}

// A request in virtual-host style (bucket "b", endpoint "s3.example.test") or path style.
struct Built {
    // Defaults to virtual-host style, where the bucket becomes the first label of the host.
    explicit Built(bool pathStyle = false, const std::string& endpoint = "s3.example.test") {
        r.setEndpoint(S(endpoint));
        r.setBucket(S("b"));
        r.setSecondLevelDomain(pathStyle);
        // A fixed clock keeps every Built request's signing time identical across attempts.
        r.setClock([] { return 1700000000L; });
    }
    S3AbstractHttpRequest r;
};

TEST(S3RequestUrl, QueryOrderAndAddressing) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> query;
        const char* url;
    };
    // Sub-resource parameters such as uploads, versions, uploadId and partNumber come before
    // ordinary ones, and each group is sorted by name. A bare sub-resource has no "=". Values are
    // percent-encoded, so "a+b=c" becomes "a%2Bb%3Dc".
    const Case cases[] = {
        {"no query", {}, "http://b.s3.example.test/dir/a%20b"},
        {"bare sub-resource", {{"uploads", ""}}, "http://b.s3.example.test/dir/a%20b?uploads"},
        {"sub-resources first",
         {{"prefix", "a"}, {"max-keys", "1000"}, {"versions", ""}},
         "http://b.s3.example.test/dir/a%20b?versions&max-keys=1000&prefix=a"},
        {"both groups sorted",
         {{"uploadId", "u1"}, {"partNumber", "3"}},
         "http://b.s3.example.test/dir/a%20b?partNumber=3&uploadId=u1"},
        {"values encoded",
         {{"uploadId", "a+b=c"}},
         "http://b.s3.example.test/dir/a%20b?uploadId=a%2Bb%3Dc"},
    };
    for (const Case& c : cases) {
        Built b;
        // The space is encoded as %20 while the slash is kept, giving /dir/a%20b.
        b.r.setObject(S("dir/a b"));
        for (const auto& [k, v] : c.query) b.r.setQueryParas(k, S(v));
        b.r.internalPrepareRequest();
        EXPECT_EQ(*b.r.getUrl(), c.url) << c.name;
        EXPECT_EQ(*b.r.getHost(), "b.s3.example.test") << c.name;
        EXPECT_EQ(*b.r.getRootUrl(), "http://b.s3.example.test") << c.name;
    }

    // Path style keeps the first server's host and port in Host; the root URL names them all,
    // with the scheme when it is https.
    Built plain(true, " 127.0.0.1:9000 , 127.0.0.2:9001");
    plain.r.internalPrepareRequest();
    // Without https and an object, the root URL is the endpoint string exactly as given, blanks
    // included.
    EXPECT_EQ(*plain.r.getRootUrl(), " 127.0.0.1:9000 , 127.0.0.2:9001");
    Built p(true, " 127.0.0.1:9000 , 127.0.0.2:9001");
    p.r.setObject(S("k"));
    p.r.setEnableHttps(true);
    p.r.internalPrepareRequest();
    // With https, blanks around each server are dropped and the scheme is put in front of the
    // whole list.
    EXPECT_EQ(*p.r.getRootUrl(), "https://127.0.0.1:9000,127.0.0.2:9001");
    EXPECT_EQ(*p.r.getHost(), "127.0.0.1:9000");
    EXPECT_EQ(*p.r.getUrl(), "https://127.0.0.1:9000/b/k");

    Built named(true, "minio.local:9000");
    named.r.internalPrepareRequest();
    EXPECT_EQ(*named.r.getHost(), "minio.local:9000");
    EXPECT_EQ(*named.r.getUrl(), "http://minio.local:9000/b/");

    // An endpoint made only of separators names no server: the URL stays empty and no
    // Authorization header is set.
    Built empty(true, " , ,");
    empty.r.internalPrepareRequest();
    EXPECT_EQ(*empty.r.getUrl(), "");
    EXPECT_EQ(empty.r.getHeader("Authorization"), nullptr);
}

// A key or value of 1025 characters is refused with code 23000 instead of being truncated; 1024
// characters is the largest length accepted.
TEST(S3RequestUrl, OverlongQueryIsRefusedNotCut) {
    for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
             {"prefix", std::string(1025, 'p')}, {std::string(1025, 'k'), "v"}}) {
        Built b;
        b.r.setQueryParas(key, S(value));
        b.r.internalPrepareRequest();
        ASSERT_NE(b.r.getRefusal(), nullptr);
        EXPECT_EQ(b.r.getRefusal()->code, 23000);
    }
    Built ok;
    ok.r.setQueryParas("prefix", S(std::string(1024, 'p')));
    ok.r.internalPrepareRequest();
    EXPECT_EQ(ok.r.getRefusal(), nullptr);
}

TEST(S3RequestSignatureV2, DateResourceAndHeaderBlock) {
    // A preset Date is kept and signed; a preset resource replaces /bucket/key.
    Built b;
    b.r.setObject(S("k"));
    b.r.setHeader("Date", S("Mon, 01 Jan 2024 00:00:00 GMT"));
    b.r.setHeader("x-amz-storage-class", S("STANDARD"));
    b.r.setHeader("x-amzfoo", S("not signed"));
    // Auth type 0 with token "TOKEN" gives a version 2 signature whose header block includes the
    // security token.
    b.r.setAuth(S("AK"), S("SK"), S("TOKEN"), 0);
    b.r.internalPrepareRequest();
    EXPECT_EQ(headerOf(b.r, "Date"), "Mon, 01 Jan 2024 00:00:00 GMT");
    auto block = std::make_shared<std::string>();
    // Only headers starting with "x-amz-" enter the block, lowercased and sorted as name:value
    // lines; "x-amzfoo" lacks the dash and is left out.
    b.r.getCanonicalHeaderV2(block);
    EXPECT_EQ(*block, "x-amz-security-token:TOKEN\nx-amz-storage-class:STANDARD\n");
    const std::string first = headerOf(b.r, "Authorization");
    // rfind at position 0 returns 0 only when the value starts with "AWS AK:".
    EXPECT_EQ(first.rfind("AWS AK:", 0), 0u);

    // A retried attempt signs the same date and resource again.
    b.r.internalPrepareRequest();
    EXPECT_EQ(headerOf(b.r, "Authorization"), first);

    Built empty;
    empty.r.setHeader("Date", S(""));
    // An empty preset Date is treated as unset, so the clock's time is formatted in GMT and
    // signed.
    empty.r.setAuth(S("AK"), S("SK"), S(""), 1);
    empty.r.internalPrepareRequest();
    EXPECT_EQ(headerOf(empty.r, "Date"), "Tue, 14 Nov 2023 22:13:20 GMT");
    // With no object set, the default resource is "/" + bucket + "/".
    EXPECT_EQ(*empty.r.getResource(), "/b/");

    Built unsigned_;
    // Auth type 3 signs nothing and leaves Authorization absent.
    unsigned_.r.setAuth(S("AK"), S("SK"), S(""), 3);
    unsigned_.r.internalPrepareRequest();
    EXPECT_EQ(unsigned_.r.getHeader("Authorization"), nullptr);
}

TEST(S3RequestSignatureV4, CanonicalPieces) {
    Built b;
    b.r.setObject(S("k"));
    b.r.setLocation(S("us-east-1"));
    b.r.setQueryParas("uploads", S(""));
    b.r.setQueryParas("prefix", S("a b"));
    b.r.setHeader("User-Agent", S("someone"));
    b.r.setHeader("x-amz-meta-x", S("  padded  "));
    b.r.setAuth(S("AK"), S("SK"), S(""), 2);
    b.r.internalPrepareRequest();
    // The signed query string sorts every parameter by name alone, gives each one "=", and encodes
    // spaces as %20. The URL on the next line keeps sub-resources first, so the two orders differ.
    EXPECT_EQ(*b.r.query_paras_to_str_v4(), "prefix=a%20b&uploads=");
    EXPECT_EQ(*b.r.getUrl(), "http://b.s3.example.test/k?uploads&prefix=a%20b");
    auto signedList = std::make_shared<std::string>();
    b.r.getSignedHeaderV4(signedList);
    // User-Agent is not signed; host, the payload hash, the date and x-amz-* headers are.
    EXPECT_EQ(*signedList, "host;x-amz-content-sha256;x-amz-date;x-amz-meta-x");
    // The header is sent as it was signed, without the blanks.
    EXPECT_EQ(headerOf(b.r, "x-amz-meta-x"), "padded");
    // With no body, the payload hash header is the hash of the empty payload.
    EXPECT_EQ(headerOf(b.r, "X-Amz-Content-Sha256"), b.r.emptyPayloadHash);

    // Every attempt signs with its own time.
    long now = 1700000000;
    // The clock reads "now" by reference, so moving it an hour forward shows that a repeated
    // prepare re-signs with the new time.
    b.r.setClock([&now] { return now; });
    now += 3600;
    b.r.internalPrepareRequest();
    EXPECT_EQ(headerOf(b.r, "X-Amz-Date"), "20231114T231320Z");

    Built body;
    body.r.setBody(S("abc"));
    body.r.setAuth(S("AK"), S("SK"), S(""), 2);
    body.r.internalPrepareRequest();
    // The payload hash is the hex SHA-256 of the body "abc".
    EXPECT_EQ(headerOf(body.r, "X-Amz-Content-Sha256"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    Built path(true, "127.0.0.1:9000");
    path.r.setObject(S("k"));
    // In path style the canonical path carries the bucket as "/b/k", followed by an empty query
    // line; the first 10 characters cover the method, the path and that empty line.
    StringPtr canonical = path.r.getCanonicalRequestV4(S(""), "UNSIGNED-PAYLOAD");
    EXPECT_EQ(canonical->substr(0, 10), "GET\n/b/k\n\n");
}

TEST(S3RequestBase, SettersAndBodies) {
    S3AbstractHttpRequest r;
    // setBody appends to the existing body instead of replacing it, giving "abcd".
    r.setBody("ab", 2);
    r.setBody("cd", 2);
    EXPECT_EQ(*r.getBody(), "abcd");
    r.setObject(S("a/b c"));
    // setObject percent-encodes the key but keeps its slashes.
    EXPECT_EQ(*r.getObject(), "a/b%20c");
    // An empty endpoint takes the credential manager's default, which is empty here.
    r.setEndpoint(S(""));
    EXPECT_EQ(*r.getEndpoint(), "");
    r.setEndpoint(S("e"));
    EXPECT_EQ(*r.getEndpoint(), "e");
    EXPECT_TRUE(S3AbstractHttpRequest::is_s3_sub_resources("uploadId"));
    EXPECT_FALSE(S3AbstractHttpRequest::is_s3_sub_resources("prefix"));
}

}  // namespace
