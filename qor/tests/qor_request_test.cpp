/*
 * Tests how QorAbstractHttpRequest prepares a request and how QorAbstractHttpResponse resets, with
 * a fixed clock so the Date header and the signatures come out the same on every run. Each request
 * test builds a request with makeRequest, changes fields, calls internalPrepareRequest, and then
 * reads what preparation produced: host, URL, headers, the string to sign or prepareError. Setters
 * must run before that call, and calling it again derives everything afresh from the same inputs.
 * The logger is captured wherever a test checks what preparation wrote, or what it must not write.
 * The response test also pins the derived flags of the summary records.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/kestrun_log_message.h"
#include "common/tests/capture_sink.h"
#include "qor/qor_abstract_http_request.h"
#include "qor/qor_abstract_http_response.h"
#include "qor/qor_records.h"
#include "qor/qor_utils.h"
#include "rpc/iobuf.h"

namespace {

constexpr int64_t kNow = 1709622489;  // Tue, 05 Mar 2024 07:08:09 GMT
// Installed through setClockForTesting, so every prepared request carries the kNow date no matter
// when the test runs.
int64_t fixedClock() { return kNow; }

// Builds a virtual-host request for bucket B on endpoint E, signed with key id and secret and no
// token. Tests change fields on it before calling internalPrepareRequest.
std::shared_ptr<QorAbstractHttpRequest> makeRequest(HTTP_METHOD method, const std::string& key) {
    auto r = std::make_shared<QorAbstractHttpRequest>();
    r->setClockForTesting(&fixedClock);
    r->setMethod(method);
    r->setEndpoint(S("E"));
    r->setBucket(S("B"));
    r->setObject(S(key));
    r->setAuth(S("id"), S("secret"), S(""));
    return r;
}

// The worked example: virtual host, PUT of "dir/a b" with uploadId and partNumber.
TEST(QorRequestTest, SigningExample) {
    auto r = makeRequest(PUT, "dir/a b");
    // The parameters are set as uploadId and then partNumber, yet both the URL and the signed
    // resource list partNumber first.
    r->setQueryParas(S("uploadId"), S("U"));
    r->setQueryParas(S("partNumber"), S("3"));
    // Method, an empty second line, the default Content-Type text/plain, the Date, and then the
    // resource. The resource keeps the key unencoded, slash and space included, and appends the
    // sub-resource parameters.
    const std::string expected =
        "PUT\n\ntext/plain\nTue, 05 Mar 2024 07:08:09 GMT\n/B/dir/a b?partNumber=3&uploadId=U";
    r->internalPrepareRequest();
    EXPECT_EQ(r->prepareError(), nullptr);
    EXPECT_EQ(*r->getHost(), "B.E");
    EXPECT_EQ(*r->getRootUrl(), "http://B.E");
    // The URL percent-encodes the whole key, slash included as %2F, unlike the resource that is
    // signed.
    EXPECT_EQ(*r->getUrl(), "http://B.E/dir%2Fa%20b?partNumber=3&uploadId=U");
    // The value is the word QOR, the access key id, a colon, and then the base64 HMAC-SHA1 of the
    // string to sign, keyed by the secret.
    EXPECT_EQ(*r->getHeader(S("Authorization")),
              "QOR id:" + *QorUtils::HMAC_SHA1(S(expected), S("secret")));
    EXPECT_EQ(*r->getHeader(S("Date")), "Tue, 05 Mar 2024 07:08:09 GMT");
    // A second attempt keeps the resource and URL.
    r->internalPrepareRequest();
    // Preparing again must not append a second key or query to the stored resource or URL.
    EXPECT_EQ(*r->getResource(), "/B/dir/a b");
    EXPECT_EQ(*r->getUrl(), "http://B.E/dir%2Fa%20b?partNumber=3&uploadId=U");
}

TEST(QorRequestTest, QueryAndResourceCases) {
    struct Case {
        const char* name;
        std::string key;
        std::vector<std::pair<std::string, std::string>> query;
        std::string url;
        std::string signedTail;  // what follows the Date line and canonical headers
    };
    // Plain parameters such as prefix and max-keys appear only in the URL. Signed sub-resources
    // appear in both, and bare parameters like uploads and append are written without "=". Once
    // the sub-resources come first, prefix follows them, as the mixed case shows.
    const std::vector<Case> cases = {
        {"bucket level", "", {}, "http://B.E/", "/B/"},
        {"plain parameters",
         "",
         {{"prefix", "p/"}, {"max-keys", "10"}},
         "http://B.E/?max-keys=10&prefix=p%2F",
         "/B/"},
        {"bare sub-resource", "k", {{"uploads", ""}}, "http://B.E/k?uploads", "/B/k?uploads"},
        {"mixed",
         "k",
         {{"uploadId", "u1"}, {"prefix", "x"}},
         "http://B.E/k?uploadId=u1&prefix=x",
         "/B/k?uploadId=u1"},
        {"append",
         "k",
         {{"append", ""}, {"position", "0"}},
         "http://B.E/k?append&position=0",
         "/B/k?append&position=0"},
        {"raw key in resource", "\xE4/x", {}, "http://B.E/%E4%2Fx", "/B/\xE4/x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = makeRequest(GET, c.key);
        for (const auto& [k, v] : c.query) r->setQueryParas(S(k), S(v));
        // Taken before preparation. The test joins the last line of this text with the
        // sub-resource query from query_paras_to_str to form the signed tail.
        const std::string toSign = r->stringToSign(nullptr);
        r->internalPrepareRequest();
        EXPECT_EQ(*r->getUrl(), c.url);
        auto sub = std::make_shared<std::string>();
        // With true only signed sub-resource parameters are written, as the mixed case shows by
        // dropping prefix, and '?' is the leading separator. A request with no such parameter
        // yields an empty string.
        r->query_paras_to_str(sub, true, '?');
        EXPECT_EQ(toSign.substr(toSign.rfind('\n') + 1) + *sub, c.signedTail);
    }
}

TEST(QorRequestTest, CanonicalHeadersAndUserHeaders) {
    auto r = makeRequest(PUT, "k");
    r->setHeader(S("Content-Type"), S("application/xml"));
    r->setHeader(S("x-qor-meta-b"), S("2"));
    r->setHeader(S("x-qor-meta-a"), S(" 1 "));
    r->setHeader(S("X-Qor-Meta-C"), S("3"));  // capitals: not canonical
    auto user = std::make_shared<QorStringMap>();
    (*user)["Content-Type"] = S("text/csv");
    // User request headers override headers set on the request, so Content-Type is text/csv both
    // in the sent header and in the signed text.
    r->setUserRequestHeaders(user);
    // A non-empty token adds the x-qor-security-token header, which is then signed like any other
    // canonical header.
    r->setAuth(S("id"), S("secret"), S("tok"));
    r->internalPrepareRequest();
    EXPECT_EQ(*r->getHeader(S("Content-Type")), "text/csv");
    EXPECT_EQ(*r->getHeader(S("x-qor-security-token")), "tok");
    // Canonical headers are the lower-case x-qor- names, sorted and written one per line as
    // name:value, between the Date and the resource. Values are kept as given, so the spaces
    // around 1 survive, and the capitalised X-Qor-Meta-C is left out.
    EXPECT_EQ(r->stringToSign(nullptr),
              "PUT\n\ntext/csv\nTue, 05 Mar 2024 07:08:09 GMT\nx-qor-meta-a: 1 \nx-qor-meta-b:2\n"
              "x-qor-security-token:tok\n/B/k");
}

TEST(QorRequestTest, PathStyleAddressing) {
    auto r = makeRequest(GET, "a b");
    // In path-style mode with a comma-separated endpoint list, the root URL keeps the list as
    // given. The request URL uses only the first host, h1:9000, with the bucket as the first path
    // segment.
    r->setEndpoint(S("h1:9000, h2:9000"));
    r->setSecondLevelDomain(true);
    r->setEnableHttps(true);
    r->internalPrepareRequest();
    EXPECT_EQ(*r->getRootUrl(), "https://h1:9000, h2:9000");
    EXPECT_EQ(*r->getUrl(), "https://h1:9000/B/a%20b");
    EXPECT_EQ(*r->getHost(), "127.0.0.2");

    kestrun::testing::ScopedCaptureLogger capture;
    auto bad = makeRequest(GET, "k");
    // An endpoint list that holds no host makes preparation fail, leaves the URL empty and logs
    // the endpoint text.
    bad->setEndpoint(S(",,"));
    bad->setSecondLevelDomain(true);
    bad->internalPrepareRequest();
    ASSERT_NE(bad->prepareError(), nullptr);
    EXPECT_EQ(*bad->getUrl(), "");
    ASSERT_FALSE(capture.lines().empty());
    EXPECT_NE(capture.lines().back().find("Not invalid endpoint ,,"), std::string::npos);
}

// A request that cannot be carried whole is refused, never sent cut.
TEST(QorRequestTest, OversizedPartsAreErrors) {
    kestrun::testing::ScopedCaptureLogger capture;
    auto exact = makeRequest(GET, "k");
    // A 1024-character query value is accepted whole, and 1025 characters is refused, so the bound
    // lies exactly between the two.
    exact->setQueryParas(S("marker"), S(std::string(1024, 'm')));
    exact->internalPrepareRequest();
    EXPECT_EQ(exact->prepareError(), nullptr);
    EXPECT_NE(exact->getUrl()->find(std::string(1024, 'm')), std::string::npos);

    auto over = makeRequest(GET, "k");
    over->setQueryParas(S("marker"), S(std::string(1025, 'm')));
    over->internalPrepareRequest();
    ASSERT_NE(over->prepareError(), nullptr);

    auto body = makeRequest(PUT, "k");
    const char byte = 'x';
    EXPECT_FALSE(body->setBody(&byte, uint64_t{1} << 31));  // length checked before any read
    // The refused setBody still makes preparation fail. A later valid setBody clears that error at
    // the next preparation.
    body->internalPrepareRequest();
    ASSERT_NE(body->prepareError(), nullptr);
    EXPECT_TRUE(body->setBody(&byte, 1));
    body->internalPrepareRequest();
    EXPECT_EQ(body->prepareError(), nullptr);
    EXPECT_EQ(*body->getBody(), "x");

    // Keys longer than 2048 characters are encoded whole.
    auto longKey = makeRequest(GET, std::string(3000, 'k'));
    longKey->internalPrepareRequest();
    EXPECT_EQ(longKey->prepareError(), nullptr);
    EXPECT_EQ(*longKey->getUrl(), "http://B.E/" + std::string(3000, 'k'));
}

TEST(QorRequestTest, VerboseRecordsCarryNoToken) {
    kestrun::testing::ScopedCaptureLogger capture;
    // Raising verbosity to 99 makes preparation log its signing records, and the old level is
    // restored before checking. No captured line may contain the token or the secret, while at
    // least one must carry the Signed Str record.
    const int saved = FLAGS_v;
    FLAGS_v = 99;
    auto r = makeRequest(GET, "k");
    r->setAuth(S("id"), S("secret"), S("TOKEN-VALUE"));
    r->internalPrepareRequest();
    FLAGS_v = saved;
    bool signedLine = false;
    for (const auto& line : capture.lines()) {
        EXPECT_EQ(line.find("TOKEN-VALUE"), std::string::npos) << line;
        EXPECT_EQ(line.find("secret"), std::string::npos) << line;
        signedLine = signedLine || line.find("Signed Str ") != std::string::npos;
    }
    EXPECT_TRUE(signedLine);
}

TEST(QorResponseTest, BaseAndRecords) {
    QorAbstractHttpResponse r;
    EXPECT_EQ(r.getRespBody(), nullptr);
    EXPECT_EQ(r.getStatus()->code, 0);
    EXPECT_EQ(*r.getHeader("x-qor-request-id"), "");
    rpc::IOBuf body("bytes");
    // setRespBody takes over the buffer's contents and leaves the caller's IOBuf empty.
    r.setRespBody(body);
    EXPECT_TRUE(body.empty());
    EXPECT_EQ(r.getRespBody()->to_string(), "bytes");
    r.setStatus(500, S("boom"));
    // reset returns the status to code 0 and replaces the body with an empty buffer rather than
    // null.
    r.reset();
    EXPECT_EQ(r.getStatus()->code, 0);
    ASSERT_NE(r.getRespBody(), nullptr);
    EXPECT_TRUE(r.getRespBody()->empty());  // never the body of an earlier attempt

    struct DirCase {
        std::string key;
        int64_t size;
        bool dir;
    };
    for (const auto& c :
         std::vector<DirCase>{{"d/", 0, true}, {"d/", 5, false}, {"d", 0, false}, {"", 0, false}}) {
        ObjectSummary s;
        s.setKey(S(c.key));
        s.setSize(c.size);
        EXPECT_EQ(s.isDir(), c.dir) << c.key << " " << c.size;
    }
    // A default summary reads as the latest version, not a delete marker, and with no restore
    // started.
    ObjectSummary fresh;
    EXPECT_TRUE(fresh.isLatest());
    EXPECT_FALSE(fresh.isDeleteMarker());
    EXPECT_FALSE(fresh.isRestoreStarted());
    EXPECT_FALSE(QorDeleteResult().isDeleteMarker());
}

}  // namespace
