/*
 * Unit tests for the KMS request path: percent and base64 encoding in KmsUtils2, query building
 * and signing in KmsHttpRequest under a fixed clock, which parameters the setters store, and
 * lenient XML parsing of replies. The tables pin exact outputs and return codes, so any change in
 * encoding, parameter order or masking shows up as a failure.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/tests/capture_sink.h"
#include "kms/kms_http_request.h"
#include "kms/kms_messages.h"
#include "kms/kms_utils2.h"

namespace {

constexpr int64_t kFixedTime = 1797379200;  // 2026-12-16T00:00:00Z

// Scoped clock override. It installs the fixed timestamp so signatures and the Timestamp parameter
// can be reproduced, and clears it on destruction so later tests use the real clock.
struct FixedClock {
    FixedClock() {
        KmsHttpRequest::setClockForTest([] { return kFixedTime; });
    }
    ~FixedClock() { KmsHttpRequest::setClockForTest(nullptr); }
};

}  // namespace

TEST(KmsUtils2Test, PercentEncodingTable) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"AZaz09-._~", "AZaz09-._~"},
        {" ", "%20"},
        {"+", "%2B"},
        {"*", "%2A"},
        {"/", "%2F"},
        {"=", "%3D"},
        {"&", "%26"},
        {"%", "%25"},
        {":", "%3A"},
        {"\xC3\xA9", "%C3%A9"},
        {"", ""},
        {"\x7f\xff", "%7F%FF"},
    };
    // Every input byte can grow to three characters, so 1024 input bytes need 3 * 1024 characters
    // plus one for the terminator.
    char buf[3 * 1024 + 1];
    for (const auto& c : cases) {
        EXPECT_EQ(KmsUtils2::url_encode(c.in), c.out) << c.in;
        // The buffer form returns 0 on success and leaves a NUL-terminated string that must equal
        // the string form.
        ASSERT_EQ(KmsUtils2::url_encode(buf, c.in.c_str(), 1024), 0);
        EXPECT_EQ(std::string(buf), c.out);
    }
    // The limit counts input characters: exactly 1024 passes and 1025 returns -1. A zero limit
    // rejects any non-empty input but accepts an empty one.
    EXPECT_EQ(KmsUtils2::url_encode(buf, std::string(1024, 'a').c_str(), 1024), 0);
    EXPECT_EQ(KmsUtils2::url_encode(buf, std::string(1025, 'a').c_str(), 1024), -1);
    EXPECT_EQ(KmsUtils2::url_encode(buf, "a", 0), -1);
    EXPECT_EQ(KmsUtils2::url_encode(buf, "", 0), 0);
}

TEST(KmsUtils2Test, Base64Tables) {
    struct Enc {
        std::string in;
        std::string out;
    } encs[] = {{"", ""}, {"A", "QQ=="}, {"AB", "QUI="}, {"ABC", "QUJD"}, {"\xfb\xff", "+/8="}};
    for (const auto& c : encs) {
        EXPECT_EQ(KmsUtils2::base64_encode(c.in), c.out);
    }
    // The maximum includes a terminator: 20 bytes need ceil(20/3) * 4 = 28 characters plus one,
    // giving 29. For 32 bytes it is 44 + 1 = 45.
    EXPECT_EQ(KmsUtils2::base64_encode_max_length(20), 29);
    EXPECT_EQ(KmsUtils2::base64_encode_max_length(32), 45);

    // The table's return codes are the decoded length on success, -2 for a bad length or
    // character, -3 when the capacity is too small, and -1 for a null input. Capacity must leave
    // room for a terminator, so 3 bytes in capacity 3 fail. Capacity 0 puts no limit on the
    // output.
    struct Dec {
        const char* in;
        int capacity;
        int result;
        std::string bytes;
    } decs[] = {
        {"QUJD", 4, 3, "ABC"},      {"QUJD", 3, -3, ""},
        {"QUI=", 4, 2, "AB"},       {"QQ==", 4, 1, "A"},
        {"QUJDR", 4, -2, ""},       {"QU!D", 4, -2, ""},
        {"QUJ", 4, -2, ""},         {"", 4, 0, ""},
        {"QUJD", 1, -3, ""},        {"QUJD", 0, 3, "ABC"},
        {"+/8=", 4, 2, "\xfb\xff"}, {"QU\xc3\xa9", 8, -2, ""},
    };
    for (const auto& c : decs) {
        SCOPED_TRACE(c.in);
        unsigned char out[16];
        // Filling with 0x55 shows whether the decoder wrote the terminator or cleared the first
        // byte.
        std::memset(out, 0x55, sizeof(out));
        int r =
            KmsUtils2::base64_decode(out, c.in, static_cast<int>(std::strlen(c.in)), c.capacity);
        EXPECT_EQ(r, c.result);
        // On success the byte after the data is NUL. On a -2 or -3 failure with nonzero capacity,
        // the first byte is cleared.
        if (r > 0) {
            EXPECT_EQ(std::string(reinterpret_cast<char*>(out), r), c.bytes);
            EXPECT_EQ(out[r], 0);
        } else if (r < -1 && c.capacity != 0) {
            EXPECT_EQ(out[0], 0);
        }
    }
    unsigned char out[4];
    EXPECT_EQ(KmsUtils2::base64_decode(out, nullptr, 4, 4), -1);
}

// Expected signatures computed with
//   printf '%s' "<string to sign>" | openssl dgst -sha1 -hmac "secret&" -binary | base64
TEST(KmsHttpRequestTest, SignatureMatchesOpenssl) {
    FixedClock clock;
    KmsGetSecretRequest get;
    get.setSecretName("a b*c");
    // An empty value is still stored, and the URL shows it as the bare name with no equals sign.
    get.setQueryParas("VersionId", "");  // a bare name in the canonical query
    get.setEndpoint("kms.example.test");
    get.setAuth("testid", "secret", "");
    ASSERT_TRUE(get.prepareRequest());
    EXPECT_EQ(get.getQueryPara("Signature"), "5IfSifaCVZWKV1HV7c0qew/jbjU=");
    // No SecurityToken parameter is added when the token is empty.
    EXPECT_EQ(get.getQueryParas().count("SecurityToken"), 0u);
    // Parameters appear sorted by name and percent-encoded, the Signature included, so the slash
    // and equals sign in its base64 become %2F and %3D.
    EXPECT_EQ(get.getUrl(),
              "https://kms.example.test/?AccessKeyId=testid&Action=GetSecretValue&Format=xml&"
              "SecretName=a%20b%2Ac&Signature=5IfSifaCVZWKV1HV7c0qew%2FjbjU%3D&"
              "SignatureMethod=HMAC-SHA1&SignatureVersion=1.0&Timestamp=2026-12-16T00%3A00%3A00Z&"
              "Version=2016-01-20&VersionId");

    KmsPutSecretRequest put;
    put.setSecretName("k1");
    put.setSecretName("k2");  // the first value is kept
    put.setVersionId("1700000000");
    put.setSecretData("QUJD+/==");
    put.setEndpoint("kms.example.test:8443");
    put.setAuth("STS.id", "secret", "tok/en+1");
    ASSERT_TRUE(put.prepareRequest());
    ASSERT_TRUE(put.prepareRequest());  // preparing again signs without the old signature
    // POST still carries every parameter in the query string and leaves the body empty.
    EXPECT_EQ(put.getMethod(), KMS_HTTP_POST);
    EXPECT_EQ(put.getQueryPara("Signature"), "UcbsCPBxeuOpGnKnzzp+Z7yPaAY=");
    EXPECT_EQ(put.getQueryPara("SecretName"), "k1");
    EXPECT_EQ(put.getQueryPara("SecurityToken"), "tok/en+1");
    EXPECT_EQ(put.getBody(), "");
    // maskedUrl hides the SecretData and SecurityToken values but leaves SecretName readable.
    EXPECT_EQ(KmsHttpRequest::maskedUrl(put.getUrl()).find("QUJD"), std::string::npos);
    EXPECT_EQ(KmsHttpRequest::maskedUrl(put.getUrl()).find("tok"), std::string::npos);
    EXPECT_NE(KmsHttpRequest::maskedUrl(put.getUrl()).find("SecretName=k1"), std::string::npos);
}

TEST(KmsHttpRequestTest, RefusedBeforeSigning) {
    FixedClock clock;
    // Anything beyond a host with an optional port from 1 to 65535 is refused: a scheme, a path,
    // userinfo, a query, a space, an empty port, port 0 or port 99999.
    const char* badEndpoints[] = {"",
                                  "https://kms.example.test",
                                  "kms.example.test/path",
                                  "kms.example.test:0",
                                  "kms.example.test:99999",
                                  "kms.example.test:",
                                  "user@kms.example.test",
                                  "kms.example.test?x=1",
                                  "kms example"};
    for (const char* endpoint : badEndpoints) {
        KmsGetSecretRequest get;
        get.setSecretName("k");
        get.setEndpoint(endpoint);
        get.setAuth("id", "secret", "");
        // A refused endpoint stops the request before signing, so no URL is built and no Signature
        // is stored.
        EXPECT_FALSE(get.prepareRequest()) << endpoint;
        EXPECT_EQ(get.getUrl(), "");
        EXPECT_EQ(get.getQueryParas().count("Signature"), 0u);
    }
    // Accepted forms include a plain name, IPv4 with a port, bracketed IPv6 with a port, and names
    // containing hyphens.
    for (const char* endpoint : {"kms.example.test", "127.0.0.1:443", "[::1]:8443", "h-1.x"}) {
        EXPECT_TRUE(KmsHttpRequest::isValidEndpoint(endpoint)) << endpoint;
    }

    // A value over 1024 characters fails the request; the warning does not show the value.
    kestrun::testing::ScopedCaptureLogger capture("%v");
    KmsPutSecretRequest put;
    put.setSecretName("k");
    put.setSecretData(std::string(1025, 'S'));
    put.setEndpoint("kms.example.test");
    put.setAuth("id", "secret", "");
    EXPECT_FALSE(put.prepareRequest());
    EXPECT_EQ(put.getUrl(), "");
    ASSERT_FALSE(capture.lines().empty());
    EXPECT_NE(capture.lines()[0].find("query params args too big"), std::string::npos);
    EXPECT_EQ(capture.lines()[0].find("SSSS"), std::string::npos);
    std::string query;
    // The oversized entry is erased before a 1024-character value is stored, and 1024 characters
    // is the largest accepted.
    put.getQueryParas().erase("SecretData");
    put.setSecretData(std::string(1024, 'S'));
    EXPECT_TRUE(put.prepareRequest());
}

TEST(KmsMessagesTest, RequestParameters) {
    KmsGetSecretRequest get;
    // An empty version id stores nothing, while an empty description below is still stored.
    get.setVersionId("");
    EXPECT_EQ(get.getQueryParas().count("VersionId"), 0u);
    EXPECT_EQ(get.getQueryPara("Action"), "GetSecretValue");
    EXPECT_EQ(get.getMethod(), KMS_HTTP_GET);

    KmsCreateSecretRequest create;
    create.setDescription("");
    EXPECT_EQ(create.getQueryParas().count("Description"), 1u);
    EXPECT_EQ(create.getMethod(), KMS_HTTP_POST);
    EXPECT_EQ(create.getQueryPara("Action"), "CreateSecret");

    KmsListSecretsRequest list;
    // A zero page size, a negative page number, and null or empty filters are all ignored, which
    // leaves Action as the only parameter.
    list.setPageSize(0);
    list.setPageNumber(-3);
    list.setFilters(nullptr);
    list.setFilters(std::make_shared<std::string>(""));
    EXPECT_EQ(list.getQueryParas().size(), 1u);
    list.setPageNumber(250);
    // Page numbers are stored as decimal text.
    EXPECT_EQ(list.getQueryPara("PageNumber"), "250");
}

TEST(KmsMessagesTest, RepliesAreReadLeniently) {
    {
        KmsGetSecretResponse r;
        // Duplicate elements keep the first value and entities are decoded. SecretData keeps its
        // surrounding spaces, but a VersionId of only spaces reads as empty.
        std::string body =
            "<?xml version=\"1.0\"?><SMGetSecretValueRet><SecretName>n1</SecretName>"
            "<SecretName>n2</SecretName><SecretData> a&amp;b </SecretData>"
            "<VersionId>  </VersionId></SMGetSecretValueRet>";
        r.parseXml(body);
        EXPECT_EQ(r.getSecretName(), "n1");
        EXPECT_EQ(r.getSecretData(), " a&b ");
        EXPECT_EQ(r.getVersionId(), "");
    }
    // The root tag must match in case. A wrong-case root or an empty body yields empty fields and
    // no log line, while unparsable text logs exactly one line.
    for (const char* text :
         {"<smgetsecretvalueret><SecretName>x</SecretName></smgetsecretvalueret>", "",
          "not xml at all"}) {
        kestrun::testing::ScopedCaptureLogger capture("%v");
        KmsGetSecretResponse r;
        std::string body = text;
        r.parseXml(body);
        EXPECT_EQ(r.getSecretName(), "");
        bool parseLine = std::string(text) == "not xml at all";
        EXPECT_EQ(capture.lines().size(), parseLine ? 1u : 0u) << text;
        if (parseLine) {
            // A get reply logs the same message as list results do.
            EXPECT_EQ(capture.lines()[0], "parseXml cannot parse list result");
        }
    }
    {
        KmsListSecretsResponse r;
        std::string body =
            "<SMListSecretsRet><PageNumber> 12ab</PageNumber><PageSize>-1</PageSize>"
            "<SecretList><Secret><SecretName>a</SecretName><CreateTime>c1</CreateTime>"
            "</Secret><Other/><Secret><SecretName>b</SecretName><UpdateTime>u2</UpdateTime>"
            "</Secret></SecretList></SMListSecretsRet>";
        r.parseXml(body);
        // A leading blank is skipped and reading stops at the first non-digit, so the page number
        // reads as 12. A page size of -1 wraps to 2^64 - 1, a missing TotalCount stays 0, and the
        // unknown Other element inside SecretList is skipped.
        EXPECT_EQ(r.getPageNumber(), 12u);
        EXPECT_EQ(r.getPageSize(), 18446744073709551615ull);
        EXPECT_EQ(r.getTotalCount(), 0u);
        ASSERT_EQ(r.getSecretList().size(), 2u);
        EXPECT_EQ(r.getSecretList()[0].getCreateTime(), "c1");
        EXPECT_EQ(r.getSecretList()[0].getUpdateTime(), "");
        EXPECT_EQ(r.getSecretList()[1].getSecretName(), "b");
        // clear() empties the secret list but leaves the page fields as they were.
        r.clear();
        EXPECT_TRUE(r.getSecretList().empty());
        EXPECT_EQ(r.getPageNumber(), 12u);
    }
    {
        KmsListSecretVersionsResponse r;
        std::string body =
            "<SMListSecretsVersionIdsRet><TotalCount>2</TotalCount><VersionIds>"
            "<VersionId><VersionId>v1</VersionId><CreateTime>t1</CreateTime></VersionId>"
            "<VersionId><VersionId>v2</VersionId></VersionId></VersionIds>"
            "</SMListSecretsVersionIdsRet>";
        r.parseXml(body);
        ASSERT_EQ(r.getSecretVersionList().size(), 2u);
        EXPECT_EQ(r.getSecretVersionList()[0].getCreateTime(), "t1");
        EXPECT_EQ(r.getSecretVersionList()[1].getVersionId(), "v2");
    }
    // The string is built with an explicit length so that the leading NUL byte is kept. Each byte
    // prints as two upper-case hex digits followed by a space.
    EXPECT_EQ(*KmsUtils::toHex(std::make_shared<std::string>(std::string("\x00\xab\xff", 3))),
              "00 AB FF ");
}
