#include "common/kestrun_url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/kestrun_util.h"
#include "common/tests/capture_sink.h"

namespace {

struct UrlCase {
    std::string text;
    bool valid;
    std::string scheme;
    std::string userInfo;
    std::string host;
    int32_t port;
    std::string rawPath;
    std::string path;
    std::string query;
    std::string bucket;
    std::string endpoint;
    std::string toString;
};

// Every part of every case: an invalid URL shows empty parts and port -1.
const std::vector<UrlCase> kUrlCases = {
    {"hdfs://nn:8020/a/b?x", true, "hdfs", "", "nn", 8020, "/a/b?x", "/a/b?x", "", "nn", "",
     "hdfs://nn:8020/a/b?x"},
    {"qor://b1.e1/d1/", true, "qor", "", "b1.e1", -1, "/d1/", "/d1", "", "b1", "e1",
     "qor://b1.e1/d1/"},
    {"qor://b1", true, "qor", "", "b1", -1, "/", "/", "", "b1", "", "qor://b1/"},
    {"   qor://b1.e1/d1/", true, "qor", "", "b1.e1", -1, "/d1/", "/d1", "", "b1", "e1",
     "qor://b1.e1/d1/"},
    {"qor://b1   ", true, "qor", "", "b1", -1, "/", "/", "", "b1", "", "qor://b1/"},
    {"qor://b1?x=1", true, "qor", "", "b1", -1, "/", "/", "x=1", "b1", "", "qor://b1/"},
    {"qor://b1?x=1   ", true, "qor", "", "b1", -1, "/", "/", "x=1", "b1", "", "qor://b1/"},
    {"qor://b1?x=1 y", false, "", "", "", -1, "", "", "", "", "", ""},
    {"qor://b 1/d", false, "", "", "", -1, "", "", "", "", "", ""},
    {"hdfs://[::1]:8020/x", true, "hdfs", "", "[::1]", 8020, "/x", "/x", "", "[::1]", "",
     "hdfs://[::1]:8020/x"},
    {"hdfs://[::1]/x", true, "hdfs", "", "[::1]", -1, "/x", "/x", "", "[::1]", "",
     "hdfs://[::1]/x"},
    {"qor://b1:/d", true, "qor", "", "b1", 0, "/d", "/d", "", "b1", "", "qor://b1:0/d"},
    {"qor://:80/d", true, "qor", "", ":80", -1, "/d", "/d", "", ":80", "", "qor://:80/d"},
    {"qor://b1:8a/d", true, "qor", "", "b1:8a", -1, "/d", "/d", "", "b1:8a", "", "qor://b1:8a/d"},
    {"qor://b:7", true, "qor", "", "b", 7, "/", "/", "", "b", "", "qor://b:7/"},
    {"qor://7/d", true, "qor", "", "7", -1, "/d", "/d", "", "7", "", "qor://7/d"},
    {"qor://u1@u2@b1", true, "qor", "u1", "u2@b1", -1, "/", "/", "", "u2@b1", "",
     "qor://u1@u2@b1/"},
    {"qor://ak:sk@b1.e1:99/k/", true, "qor", "ak:sk", "b1.e1", 99, "/k/", "/k", "", "b1", "e1",
     "qor://ak:sk@b1.e1:99/k/"},
    {"qor://ak:sk:tk@b1/k", true, "qor", "ak:sk:tk", "b1", -1, "/k", "/k", "", "b1", "",
     "qor://ak:sk:tk@b1/k"},
    {"qor://b1#f", true, "qor", "", "b1", -1, "/", "/", "", "b1", "", "qor://b1/"},
    {"qor://b1/d#f", true, "qor", "", "b1", -1, "/d#f", "/d#f", "", "b1", "", "qor://b1/d#f"},
    {"qor://b1/d?q=1 x", true, "qor", "", "b1", -1, "/d?q=1 x", "/d?q=1 x", "", "b1", "",
     "qor://b1/d?q=1 x"},
    {"qor://b1.e1.e2/", true, "qor", "", "b1.e1.e2", -1, "/", "/", "", "b1", "e1.e2",
     "qor://b1.e1.e2/"},
    {"s3://b\t1/k", true, "s3", "", "b\t1", -1, "/k", "/k", "", "b\t1", "", "s3://b\t1/k"},
    {"b1/d1", false, "", "", "", -1, "", "", "", "", "", ""},
    {"qor:/b1", false, "", "", "", -1, "", "", "", "", "", ""},
    {"qor://", false, "", "", "", -1, "", "", "", "", "", ""},
    {"qor:///k", false, "", "", "", -1, "", "", "", "", "", ""},
    {"://b1/k", false, "", "", "", -1, "", "", "", "", "", ""},
    {"", false, "", "", "", -1, "", "", "", "", "", ""},
    {"   ", false, "", "", "", -1, "", "", "", "", "", ""},
    {"qor://b1:99999999999/d", false, "", "", "", -1, "", "", "", "", "", ""},
    {"qor://b1:2147483647/d", true, "qor", "", "b1", 2147483647, "/d", "/d", "", "b1", "",
     "qor://b1:2147483647/d"},
    {std::string("qor://b1/k\0tail", 15), true, "qor", "", "b1", -1, "/k", "/k", "", "b1", "",
     "qor://b1/k"},
};

TEST(KestrunUrlTest, ParsesEveryPartOfTheTable) {
    for (const UrlCase& c : kUrlCases) {
        SCOPED_TRACE("url [" + c.text + "]");
        KestrunUrl url(c.text);
        EXPECT_EQ(url.isValid(), c.valid);
        EXPECT_EQ(url.getScheme(), c.scheme);
        EXPECT_EQ(url.getUserInfo(), c.userInfo);
        EXPECT_EQ(url.getHost(), c.host);
        EXPECT_EQ(url.getPort(), c.port);
        EXPECT_EQ(url.getRawPath(), c.rawPath);
        EXPECT_EQ(url.getPath(), c.path);
        EXPECT_EQ(url.getQuery(), c.query);
        EXPECT_EQ(url.getBucket(), c.bucket);
        EXPECT_EQ(url.getEndpoint(), c.endpoint);
        EXPECT_EQ(url.toString(), c.toString);
    }
}

TEST(KestrunUrlTest, ToStringOfAValidUrlParsesBackToTheSameParts) {
    for (const UrlCase& c : kUrlCases) {
        if (!c.valid) {
            continue;
        }
        SCOPED_TRACE("url [" + c.text + "]");
        KestrunUrl again(KestrunUrl(c.text).toString());
        EXPECT_TRUE(again.isValid());
        EXPECT_EQ(again.toString(), c.toString);
        EXPECT_EQ(again.getHost(), c.host);
        EXPECT_EQ(again.getPort(), c.port);
    }
}

TEST(KestrunUrlTest, NamesInThePathAreKeptByteForByte) {
    // Whatever follows the authority's "/" is the object key: blanks at either end or alone,
    // URL delimiters, escapes and non-ASCII bytes stay as written, and the backend URL text
    // parses back to the same key.
    const std::string names[] = {"a b.txt", " lead", "trail ",  " ",     "   ",       "?",
                                 "#",       "%",     "%20",     "a%20b", "+",         "@",
                                 ":",       "a:1@b", "x?y=1#z", "tab\t", "ünïcødé ✓", "[x] {y}"};
    for (const std::string& name : names) {
        for (const std::string root : {"qor://b1", "qor://ak:sk@b1.e1:99", "vnf://ns1"}) {
            const std::string text = root + "/d/" + name;
            SCOPED_TRACE("url [" + text + "]");
            KestrunUrl url(text);
            ASSERT_TRUE(url.isValid());
            EXPECT_EQ(url.getRawPath(), "/d/" + name);
            EXPECT_EQ(url.getPath(), "/d/" + name);
            EXPECT_EQ(url.getQuery(), "");
            EXPECT_EQ(url.toString(), text);
            EXPECT_EQ(KestrunUrl(url.toString()).getRawPath(), "/d/" + name);

            std::string scheme, host;
            ASSERT_TRUE(KestrunUtil::splitSchemeAndHost(text, &scheme, &host));
            EXPECT_EQ(scheme, text.substr(0, 3));
            EXPECT_EQ(host, KestrunUrl(root).getHost());
        }
    }
    // The authority itself is still checked.
    std::string scheme, host;
    for (const char* bad : {"qor://b 1/k", "qor://b1:99999/k", "1qor://b1/k", "qor ://b1/k"}) {
        EXPECT_FALSE(KestrunUtil::splitSchemeAndHost(bad, &scheme, &host)) << bad;
    }
}

TEST(KestrunUrlTest, ActionMapClassifiesBytes) {
    auto cls = [](char c) {
        return gUrlParsingFastActionMapRaw[static_cast<signed char>(c) + 128];
    };
    for (char c : {'\0', '#', '/', '?'}) {
        EXPECT_EQ(cls(c), 2) << static_cast<int>(c);
    }
    for (char c : {' ', ':', '@'}) {
        EXPECT_EQ(cls(c), 1) << static_cast<int>(c);
    }
    int others = 0;
    for (int b = 0; b < 256; ++b) {
        others += gUrlParsingFastActionMapRaw[b] == 0;
    }
    EXPECT_EQ(others, 256 - 7);
}

struct AuthCase {
    std::string userInfo;
    bool valid;
    std::string id;
    std::string secret;
    std::string token;
};

TEST(KestrunUrlTest, SplitsUserInfoIntoCredentials) {
    const std::vector<AuthCase> cases = {
        {"", true, "", "", ""},
        {"ak:sk", true, "ak", "sk", "old-token"},
        {"ak:sk:tk", true, "ak", "sk", "tk"},
        {" ak : sk ", true, "ak", "sk", "old-token"},
        {"ak::sk", true, "ak", "sk", "old-token"},
        {":ak:sk:", true, "ak", "sk", "old-token"},
        {"ak", false, "old-id", "old-secret", "old-token"},
        {"a:b:c:d", false, "old-id", "old-secret", "old-token"},
    };
    for (const AuthCase& c : cases) {
        SCOPED_TRACE("user info [" + c.userInfo + "]");
        KestrunUrl url("qor://b1/k");
        url.setUserInfo(c.userInfo);
        std::string id = "old-id";
        std::string secret = "old-secret";
        std::string token = "old-token";
        url.getQorAuth(id, secret, token);
        EXPECT_EQ(url.isValid(), c.valid);
        EXPECT_EQ(id, c.id);
        EXPECT_EQ(secret, c.secret);
        EXPECT_EQ(token, c.token);

        KestrunUrl s3("s3://b1/k");
        s3.setUserInfo(c.userInfo);
        std::string id3 = "old-id";
        std::string secret3 = "old-secret";
        std::string token3 = "old-token";
        s3.getS3Auth(id3, secret3, token3);
        EXPECT_EQ(s3.isValid(), c.valid);
        EXPECT_EQ(id3, c.id);
    }
}

TEST(KestrunUrlTest, SettersReplaceOnePartAndKeepBucket) {
    KestrunUrl url("qor://b1.e1/k");
    url.setScheme("s3");
    url.setUserInfo("ak:sk");
    url.setHost("other.host");
    url.setPort(81);
    url.setPath("/x/");
    url.setQurey("a=b");
    EXPECT_EQ(url.toString(), "s3://ak:sk@other.host:81/x/");
    EXPECT_EQ(url.getRoot(), "s3://ak:sk@other.host:81");
    EXPECT_EQ(url.getPath(), "/x");
    EXPECT_EQ(url.getQuery(), "a=b");
    EXPECT_EQ(url.getBucket(), "b1");
    EXPECT_EQ(url.getEndpoint(), "e1");
    url.setPath("");
    EXPECT_EQ(url.getPath(), "");
    url.setPort(-1);
    EXPECT_EQ(url.getRoot(), "s3://ak:sk@other.host");

    KestrunUrl invalid("b1/d1");
    invalid.setScheme("qor");
    invalid.setHost("b1");
    EXPECT_FALSE(invalid.isValid());
    EXPECT_EQ(invalid.toString(), "");
}

TEST(KestrunUrlTest, WarnsOnceWithTheSecretMasked) {
    struct Case {
        std::string text;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"qor://b1/k", {}},
        {"qor://ak:sk@b1/k", {}},
        {"qor://b 1/d", {"W Invalid path with all space", "W Path qor://b 1/d valid 0"}},
        {"qor://ak:sk:tk@b1?x=1 y", {"W Path qor://***@b1?x=1 y valid 0"}},
        {"qor://ak:sk@", {"W Path qor://***@ valid 0"}},
        // The user info the parser found is masked even where no "://" precedes it, and
        // whatever bytes the secret holds.
        {"ak:sk@b1/d1", {"W Path ***@b1/d1 valid 0"}},
        {"  ak:sk:tk@b1", {"W Path   ***@b1 valid 0"}},
        {"qor://ak:se,cr;et@b1?x=1 y", {"W Path qor://***@b1?x=1 y valid 0"}},
        {"qor://ak:sk@b 1/d", {"W Invalid path with all space", "W Path qor://***@b 1/d valid 0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        kestrun::testing::ScopedCaptureLogger capture("%L %v");
        KestrunUrl url(c.text);
        EXPECT_EQ(capture.lines(), c.lines);
    }
}

}  // namespace
