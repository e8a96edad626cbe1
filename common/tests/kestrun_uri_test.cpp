/*
 * Tests KestrunUri against a table of accepted and rejected texts and checks every part it
 * exposes. A second test checks that the hand-written matcher returns the same groups as a
 * std::regex built from its own kPattern. A third checks that invalid text logs one warning with
 * the credentials before '@' masked.
 */
#include "common/kestrun_uri.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "common/tests/capture_sink.h"

namespace {

// One expected parse. An invalid text expects every part empty, including root and parent.
struct UriCase {
    std::string text;
    bool valid;
    std::string scheme;
    std::string ns;
    std::string path;
    std::string root;
    std::string parent;
};

const std::vector<UriCase> kUriCases = {
    {"vnf://ns1", true, "vnf", "ns1", "/", "vnf://ns1/", "vnf://ns1/"},
    {"vnf://ns1/", true, "vnf", "ns1", "/", "vnf://ns1/", "vnf://ns1/"},
    {"vnf://ns1//", true, "vnf", "ns1", "/", "vnf://ns1/", "vnf://ns1/"},
    {"vnf://ns1/a", true, "vnf", "ns1", "/a", "vnf://ns1/", "vnf://ns1/"},
    {"vnf://ns1/a/b", true, "vnf", "ns1", "/a/b", "vnf://ns1/", "vnf://ns1/a"},
    {"vnf://ns1/a/b/", true, "vnf", "ns1", "/a/b", "vnf://ns1/", "vnf://ns1/a"},
    {"qor://b1/k/x", true, "qor", "b1", "/k/x", "qor://b1/", "qor://b1/k"},
    {"hdfs://nn:8020/d", true, "hdfs", "nn:8020", "/d", "hdfs://nn:8020/", "hdfs://nn:8020/"},
    {"s3a://b/k", true, "s3a", "b", "/k", "s3a://b/", "s3a://b/"},
    {"s3n://b/k", true, "s3n", "b", "/k", "s3n://b/", "s3n://b/"},
    {"s3://b/k", true, "s3", "b", "/k", "s3://b/", "s3://b/"},
    {"vrk://v", true, "vrk", "v", "/", "vrk://v/", "vrk://v/"},
    {"cos://c/a b", true, "cos", "c", "/a b", "cos://c/", "cos://c/"},
    {"obs://o x", true, "obs", "o", " x", "obs://o/", "obs://o/"},
    {"vnf://ns1/a\nb", true, "vnf", "ns1", "/a\nb", "vnf://ns1/", "vnf://ns1/"},
    {"VNF://ns1/a", false, "", "", "", "", ""},
    {"vnf:///a", false, "", "", "", "", ""},
    {"file://x/y", false, "", "", "", "", ""},
    {" vnf://ns1/a", false, "", "", "", "", ""},
    {"vnf:/ns1/a", false, "", "", "", "", ""},
    {"vnf:// ns1", false, "", "", "", "", ""},
    {"s3x://b/k", false, "", "", "", "", ""},
    {"", false, "", "", "", "", ""},
};

TEST(KestrunUriTest, SplitsProductPaths) {
    for (const UriCase& c : kUriCases) {
        SCOPED_TRACE("uri [" + c.text + "]");
        KestrunUri uri(c.text);
        EXPECT_EQ(uri.isValid(), c.valid);
        // getUri returns the text as given, even when it is invalid.
        EXPECT_EQ(uri.getUri(), c.text);
        EXPECT_EQ(uri.getScheme(), c.scheme);
        EXPECT_EQ(uri.getNs(), c.ns);
        EXPECT_EQ(uri.getPath(), c.path);
        EXPECT_EQ(uri.getRoot(), c.root);
        EXPECT_EQ(uri.getParent(), c.parent);
    }
}

// The matcher must give the groups of the documented pattern on the whole text. The dot of the
// last group takes every byte, line ends included, hence [\s\S] in the oracle.
TEST(KestrunUriTest, MatcherAgreesWithThePattern) {
    std::string pattern = KestrunUri::kPattern;
    // Only the last group is replaced, so the oracle matches the matcher's documented pattern in
    // every other group.
    ASSERT_EQ(pattern.substr(pattern.size() - 4), "(.*)");
    std::regex oracle(pattern.substr(0, pattern.size() - 4) + "([\\s\\S]*)");
    // These extra texts cover user info, a query, an empty namespace or path, a carriage return,
    // and schemes with extra letters before or after.
    std::vector<std::string> texts = {"s3a://x",  "s3://a:b@c/d", "qor://b1?x",    "hdfs://a b",
                                      "obs://",   "cos:///",      "vnf://ns/\r\n", "qorx://b",
                                      "xqor://b", "vnf://a/b/c/"};
    for (const UriCase& c : kUriCases) {
        texts.push_back(c.text);
    }
    for (const std::string& text : texts) {
        SCOPED_TRACE("text [" + text + "]");
        std::smatch m;
        // regex_match must match the whole text, which is how the matcher is required to behave.
        bool expected = std::regex_match(text, m, oracle);
        std::string scheme, ns, path;
        EXPECT_EQ(KestrunUri::match(text, &scheme, &ns, &path), expected);
        if (expected) {
            EXPECT_EQ(scheme, m[1].str());
            EXPECT_EQ(ns, m[2].str());
            EXPECT_EQ(path, m[3].str());
        }
    }
}

TEST(KestrunUriTest, InvalidTextWarnsOnceWithTheSecretMasked) {
    struct Case {
        std::string text;
        std::vector<std::string> lines;
    };
    // Valid text logs nothing. The "ak:sk@" user info is logged as "***@", and ns and scheme print
    // empty because parsing failed.
    const std::vector<Case> cases = {
        {"vnf://ns1/a", {}},
        {"VNF://ns1/a", {"W Not valid uri VNF://ns1/a, ns , scheme "}},
        {"vnf:///a", {"W Not valid uri vnf:///a, ns , scheme "}},
        {"file://ak:sk@x/y", {"W Not valid uri file://***@x/y, ns , scheme "}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The format prints the level letter and then the message, so lines compare as plain
        // strings.
        kestrun::testing::ScopedCaptureLogger capture("%L %v");
        KestrunUri uri(c.text);
        // These calls come after construction, so the one expected warning shows they do not warn
        // again.
        uri.getParent();
        uri.getRoot();
        EXPECT_EQ(capture.lines(), c.lines);
    }
}

}  // namespace
