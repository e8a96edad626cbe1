// The string to sign and its HMAC, checked against hand-made vectors and the openssl tool.
#include "testing/qor_store/qor_signature.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "testing/qor_store/store_util.h"

namespace kestrun::testing {
namespace {

// HMAC-SHA1 in Base64 as the openssl command line computes it over the bytes of a file.
std::string OpensslHmac(const std::string& key, const std::string& data) {
    // mkstemp rewrites the trailing XXXXXX of path in place, so path names the real file
    // afterwards. The data goes through a file so that openssl hashes exactly these bytes,
    // including any newlines in the string to sign.
    char path[] = "/tmp/qor-sts-XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    close(fd);
    // With -binary, openssl emits the raw 20-byte digest and base64 turns it into 28 characters
    // plus a newline. That trailing newline is stripped below so the result can be compared
    // directly with HmacSha1Base64.
    std::string cmd = "openssl dgst -sha1 -hmac '" + key + "' -binary " + path + " | base64";
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[256];
    while (p && fgets(buf, sizeof buf, p)) out += buf;
    if (p) pclose(p);
    // The temporary file is removed only after the pipe has been read to the end and closed.
    unlink(path);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

TEST(QorSignatureTest, ExampleRequestStringAndSignatureMatchOpenssl) {
    // PUT of key "dir/a b" in bucket B with uploadId=U and partNumber=3, no other header.
    StringToSignParts parts;
    parts.method = "PUT";
    parts.content_type = "text/plain";
    parts.date = "Tue, 05 Mar 2024 07:08:09 GMT";
    parts.resource = "/B/dir/a b";
    // The parameters go in as uploadId then partNumber, but the expected string lists partNumber
    // first, so CanonicalSubResources sorts them by name. The space in the resource stays
    // unescaped in the string to sign.
    parts.sub_resources = CanonicalSubResources({{"uploadId", "U"}, {"partNumber", "3"}});
    std::string sts = BuildStringToSign(parts);
    // The string to sign has the method, Content-MD5 (empty here, hence the blank second line),
    // Content-Type and Date, each ending in a newline. The resource with its sub-resources follows
    // with no trailing newline.
    EXPECT_EQ(
        sts,
        "PUT\n\ntext/plain\nTue, 05 Mar 2024 07:08:09 GMT\n/B/dir/a b?partNumber=3&uploadId=U");
    std::string sig = HmacSha1Base64("secret", sts);
    // Base64 of a 20-byte SHA-1 digest takes ceil(20/3) = 7 groups of 4 characters, which is 28.
    EXPECT_EQ(sig.size(), 28u);
    EXPECT_EQ(sig, OpensslHmac("secret", sts));
}

TEST(QorSignatureTest, CanonicalHeadersAreSortedAndCaseSensitive) {
    StringToSignParts parts;
    parts.method = "POST";
    parts.content_md5 = "1B2M2Y8AsgTpgAmY7PhCfg==";
    parts.content_type = "application/x-www-form-urlencoded";
    parts.date = "Wed, 21 Oct 2015 07:28:00 GMT";
    // The headers are given out of order, yet the expected string puts x-qor-meta-a before
    // x-qor-security-token. Each one is written as name:value on its own line between the Date and
    // the resource.
    parts.qor_headers = {{"x-qor-security-token", "tok"}, {"x-qor-meta-a", "1"}};
    parts.resource = "/bkt/";
    // sub_resources is set directly here rather than built by CanonicalSubResources.
    // BuildStringToSign appends it to the resource exactly as given.
    parts.sub_resources = "?delete";
    std::string sts = BuildStringToSign(parts);
    EXPECT_EQ(sts,
              "POST\n1B2M2Y8AsgTpgAmY7PhCfg==\napplication/x-www-form-urlencoded\n"
              "Wed, 21 Oct 2015 07:28:00 GMT\nx-qor-meta-a:1\nx-qor-security-token:tok\n"
              "/bkt/?delete");
    EXPECT_EQ(HmacSha1Base64("k2", sts), OpensslHmac("k2", sts));
}

TEST(QorSignatureTest, SubResourceTable) {
    struct Case {
        std::vector<QueryParam> query;
        std::string expected;
    };
    // Ordinary parameters such as prefix and max-keys produce nothing. Value-less ones appear as a
    // bare name, and values are percent-encoded ("v 1" becomes v%201). Names are matched
    // case-sensitively, so "Versions" is dropped while "versions" is kept.
    const Case cases[] = {
        {{}, ""},
        {{{"prefix", "a/"}, {"max-keys", "10"}}, ""},
        {{{"uploads", ""}}, "?uploads"},
        {{{"restore", ""}}, "?restore"},
        {{{"uploadId", "U"}, {"partNumber", "7"}}, "?partNumber=7&uploadId=U"},
        {{{"append", ""}, {"position", "0"}}, "?append&position=0"},
        {{{"append", ""}}, "?append"},
        {{{"objectMeta", ""}, {"versionId", "v 1"}}, "?objectMeta&versionId=v%201"},
        {{{"prefix", "x"}, {"versions", ""}}, "?versions"},
        {{{"Versions", ""}}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(CanonicalSubResources(c.query), c.expected);
}

TEST(QorSignatureTest, AuthorizationHeaderForms) {
    std::string id;
    std::string sig;
    // The accepted form is "QOR <id>:<signature>". Each of the following is refused: another
    // scheme word, a missing colon, an empty id and an empty signature.
    EXPECT_TRUE(ParseAuthorization("QOR AKID:abc=", &id, &sig));
    EXPECT_EQ(id, "AKID");
    EXPECT_EQ(sig, "abc=");
    EXPECT_FALSE(ParseAuthorization("AWS AKID:abc", &id, &sig));
    EXPECT_FALSE(ParseAuthorization("QOR AKID", &id, &sig));
    EXPECT_FALSE(ParseAuthorization("QOR :abc", &id, &sig));
    EXPECT_FALSE(ParseAuthorization("QOR AKID:", &id, &sig));
}

TEST(StoreUtilTest, PercentCodingAndChecksums) {
    // Space and slash are encoded, tilde is kept as is, and a byte above 0x7F becomes uppercase
    // hex (%E4).
    EXPECT_EQ(PercentEncode("a b/c~\xE4"), "a%20b%2Fc~%E4");
    // With the second argument true, '+' decodes to a space, and hex digits are accepted in either
    // case. With it false, '+' stays literal.
    EXPECT_EQ(PercentDecode("%2f%2F+x", true).value(), "// x");
    EXPECT_EQ(PercentDecode("a+b", false).value(), "a+b");
    // A truncated escape or non-hex digits make the decode fail as a whole, giving an empty
    // optional.
    EXPECT_FALSE(PercentDecode("ab%2", false).has_value());
    EXPECT_FALSE(PercentDecode("%zz", false).has_value());
    EXPECT_EQ(Crc64(0, "123456789", 9), 0x995DC9BBDF1939FAULL);
    EXPECT_EQ(Crc64(0, "abc", 3), 0x2CD8094A1A277627ULL);
    // Crc64 takes the previous value as its seed, so chunks chain: "1234" followed by "56789"
    // gives the same value as one pass over "123456789".
    EXPECT_EQ(Crc64(Crc64(0, "1234", 4), "56789", 5), 0x995DC9BBDF1939FAULL);
    // Empty input with a zero seed returns zero.
    EXPECT_EQ(Crc64(0, "", 0), 0u);
    // HttpDate takes milliseconds and ParseHttpDate returns them, so these two lines check one
    // round trip.
    EXPECT_EQ(HttpDate(1445412480000), "Wed, 21 Oct 2015 07:28:00 GMT");
    EXPECT_EQ(ParseHttpDate("Wed, 21 Oct 2015 07:28:00 GMT").value(), 1445412480000);
    EXPECT_EQ(IsoDate(1614834367000), "2021-03-04T05:06:07.000Z");
    // The empty segment between "&&" is skipped, so five segments yield four parameters. "uploads"
    // has no '=' at all, and "y=" keeps an empty value. Index 2 is x, with its value decoded.
    auto q = ParseQuery("uploads&partNumber=3&x=a%20b&&y=").value();
    ASSERT_EQ(q.size(), 4u);
    EXPECT_EQ(q[0].name, "uploads");
    EXPECT_EQ(q[2].value, "a b");
    // A single bad escape (%G1) rejects the whole query, not just that parameter.
    EXPECT_FALSE(ParseQuery("a=%G1").has_value());
}

}  // namespace
}  // namespace kestrun::testing
