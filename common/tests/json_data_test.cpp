/*
 * Checks JsonData, a tree of string values reached by separator-split paths. Writes are compared
 * against exact JSON texts with four-space indents, where every scalar is written as a quoted
 * string and arrays come from pushBack. Reading parses text or a file, keeping numbers and
 * literals as their source text and keeping repeated members in order. Failed reads return false
 * or throw and leave the document unchanged, while a successful read replaces it. Children are
 * deep copies, and the chosen separator affects only get.
 */
#include "common/json_data.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace {

TEST(JsonDataTest, WritesGoldenTexts) {
    struct Case {
        const char* name;
        void (*fill)(JsonData&);
        const char* expected;
    };
    const Case cases[] = {
        {"empty document", [](JsonData&) {}, "{\n}\n"},
        {"one key", [](JsonData& d) { d.put("argc", "1"); }, "{\n    \"argc\": \"1\"\n}\n"},
        {"nested path",
         [](JsonData& d) {
             d.put("a.b", "x");
             d.put("a.c", "y");
             d.put("z", "");
         },
         "{\n    \"a\": {\n        \"b\": \"x\",\n        \"c\": \"y\"\n    },\n"
         "    \"z\": \"\"\n}\n"},
        {"array of documents",
         [](JsonData& d) {
             JsonData one;
             one.put("id", "1");
             JsonData two;
             two.put("id", "2");
             JsonData list;
             list.pushBack(one);
             list.pushBack(two);
             d.putChild("Partitions", list);
         },
         "{\n    \"Partitions\": [\n        {\n            \"id\": \"1\"\n        },\n"
         "        {\n            \"id\": \"2\"\n        }\n    ]\n}\n"},
        {"empty child is an empty string",
         [](JsonData& d) {
             JsonData empty;
             d.addChild("c", empty);
         },
         "{\n    \"c\": \"\"\n}\n"},
        {"escapes",
         [](JsonData& d) { d.put("k", std::string("/a\"b\\c\n\t\x01\x7f\xc3\xa9", 12)); },
         "{\n    \"k\": \"\\/a\\\"b\\\\c\\n\\t\\u0001\x7f\xc3\xa9\"\n}\n"},
    };
    // Every case must give the same text from toString and from toStream.
    for (const auto& c : cases) {
        JsonData doc;
        c.fill(doc);
        EXPECT_EQ(*doc.toString(), c.expected) << c.name;
        std::ostringstream out;
        doc.toStream(out);
        EXPECT_EQ(out.str(), c.expected) << c.name;
    }
}

TEST(JsonDataTest, GetFollowsPathsAndReadsIntegers) {
    JsonData doc;
    doc.put("a.b", "v");
    EXPECT_EQ(*doc.get(S("a.b")), "v");
    // A path to an interior node or to nothing gives a non-null empty string; only an empty or
    // null path gives null.
    EXPECT_EQ(*doc.get(S("a")), "");
    auto missing = doc.get(S("nope"));
    ASSERT_TRUE(missing);
    EXPECT_EQ(*missing, "");
    EXPECT_FALSE(doc.get(S("")));
    EXPECT_FALSE(doc.get(nullptr));

    struct IntCase {
        const char* text;
        int expected;
    };
    // The whole trimmed text must parse as an int, otherwise the fallback 7 comes back: trailing
    // letters, a decimal, empty text and 2147483648, one past the int maximum, all fail, while the
    // int minimum parses.
    const IntCase ints[] = {{"42", 42},
                            {" 42 ", 42},
                            {"42abc", 7},
                            {"4.5", 7},
                            {"", 7},
                            {"2147483648", 7},
                            {"-2147483648", -2147483647 - 1}};
    for (const auto& c : ints) {
        JsonData d;
        d.put("n", c.text);
        EXPECT_EQ(d.get(S("n"), 7), c.expected) << "'" << c.text << "'";
    }
    EXPECT_EQ(doc.get(S("missing"), 7), 7);
    EXPECT_EQ(doc.get(S(""), 7), 7);
    EXPECT_EQ(doc.get(nullptr, 7), 7);
}

TEST(JsonDataTest, SeparatorAppliesToGetOnly) {
    // With '/' as separator, get splits on '/', but put still splits on '.':
    // put("client.qor.retry") builds a nested path reached as "client/qor/retry", while the dotted
    // key read from text stays one key.
    JsonData doc('/');
    ASSERT_TRUE(doc.fromString("{\"client.qor.retry\": 3, \"a\": {\"b\": \"x\"}}"));
    EXPECT_EQ(*doc.get(S("client.qor.retry")), "3");
    EXPECT_EQ(doc.get(S("client.qor.retry"), 0), 3);
    EXPECT_EQ(*doc.get(S("a/b")), "x");
    doc.put("client.qor.retry", "5");
    EXPECT_EQ(*doc.get(S("client/qor/retry")), "5");
    EXPECT_EQ(*doc.get(S("client.qor.retry")), "3");
}

TEST(JsonDataTest, ReadsNumbersAndLiteralsAsWritten) {
    JsonData doc;
    ASSERT_TRUE(doc.fromString(" {\"n\": -1.5e3, \"t\": true, \"f\": false, \"z\": null} "));
    EXPECT_EQ(*doc.get(S("n")), "-1.5e3");
    EXPECT_EQ(*doc.get(S("t")), "true");
    EXPECT_EQ(*doc.get(S("f")), "false");
    EXPECT_EQ(*doc.get(S("z")), "null");
    EXPECT_EQ(*doc.toString(),
              "{\n    \"n\": \"-1.5e3\",\n    \"t\": \"true\",\n    \"f\": \"false\",\n"
              "    \"z\": \"null\"\n}\n");
}

TEST(JsonDataTest, RepeatedMembersAreKeptInOrder) {
    JsonData doc;
    // Both members are kept and written back in order; get returns the first.
    ASSERT_TRUE(doc.fromString("{\"k\": \"1\", \"k\": \"2\"}"));
    EXPECT_EQ(*doc.get(S("k")), "1");
    EXPECT_EQ(*doc.toString(), "{\n    \"k\": \"1\",\n    \"k\": \"2\"\n}\n");
}

TEST(JsonDataTest, TopLevelArrayIsWrittenAsObjectWithEmptyKeys) {
    JsonData doc;
    // A top-level array has no keys, so each element is written as a member with an empty name.
    ASSERT_TRUE(doc.fromString("[1, 2]"));
    EXPECT_EQ(*doc.toString(), "{\n    \"\": \"1\",\n    \"\": \"2\"\n}\n");
}

TEST(JsonDataTest, MalformedTextLeavesDocumentUnchanged) {
    JsonData doc;
    doc.put("keep", "me");
    // Each text fails both ways: fromString returns false and setJson throws, and the existing
    // member is still there afterwards.
    const char* bad[] = {"{", "{\"a\": 1} x", "{\"a\" 1}", "\"unterminated", ""};
    for (const char* text : bad) {
        EXPECT_FALSE(doc.fromString(text)) << text;
        EXPECT_THROW(doc.setJson(text), std::exception) << text;
        EXPECT_EQ(*doc.get(S("keep")), "me") << text;
    }
}

TEST(JsonDataTest, RootValueCannotBeWritten) {
    JsonData doc;
    // A value on the root node, or a node holding both a value and children, has no JSON form:
    // toString returns an empty string while toStream throws.
    doc.put("", "v");
    EXPECT_EQ(*doc.toString(), "");
    std::ostringstream out;
    EXPECT_THROW(doc.toStream(out), std::exception);

    JsonData mixed;
    mixed.put("a", "v");
    mixed.put("a.b", "w");
    EXPECT_EQ(*mixed.toString(), "");
}

TEST(JsonDataTest, ChildrenAreDeepCopies) {
    JsonData child;
    child.put("x", "1");
    JsonData doc;
    doc.putChild("c", child);
    // Changing the original after putChild does not reach the stored copy.
    child.put("x", "2");
    EXPECT_EQ(*doc.get(S("c.x")), "1");

    // putChild replaces the first child of that name; addChild appends another one.
    JsonData other;
    other.put("y", "3");
    // putChild replaces the first child named "c", so its old "x" member is gone; addChild then
    // adds a second "c" written after it.
    doc.putChild("c", other);
    EXPECT_EQ(*doc.get(S("c.y")), "3");
    EXPECT_EQ(*doc.get(S("c.x")), "");
    doc.addChild("c", child);
    EXPECT_EQ(*doc.toString(),
              "{\n    \"c\": {\n        \"y\": \"3\"\n    },\n    \"c\": {\n        \"x\": \"2\"\n"
              "    }\n}\n");

    // getChild returns a copy, so changing it leaves the document as it was, and an empty path
    // returns the whole document.
    auto copy = doc.getChild(S("c"));
    ASSERT_TRUE(copy);
    copy->put("y", "changed");
    EXPECT_EQ(*doc.get(S("c.y")), "3");
    EXPECT_FALSE(doc.getChild(S("absent")));
    auto root = doc.getChild(S(""));
    ASSERT_TRUE(root);
    EXPECT_EQ(*root->toString(), *doc.toString());
}

TEST(JsonDataTest, PathValuesRoundTrip) {
    JsonData doc;
    // The "\/" escape written for a slash must read back as a plain slash.
    doc.put("path", "/a/b");
    JsonData back;
    ASSERT_TRUE(back.fromString(*doc.toString()));
    EXPECT_EQ(*back.get(S("path")), "/a/b");
}

TEST(JsonDataTest, FromFile) {
    char name[] = "/tmp/json_data_test_XXXXXX";
    // mkstemp creates a unique file to read; it is rewritten for each case and removed at the end.
    int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    close(fd);
    auto path = S(name);
    JsonData doc;
    doc.put("keep", "me");
    // A null path, an empty path, a missing file and broken JSON all return false and keep the
    // current contents.
    EXPECT_FALSE(doc.fromFile(nullptr));
    EXPECT_FALSE(doc.fromFile(S("")));
    EXPECT_FALSE(doc.fromFile(S(std::string(name) + ".missing")));
    { std::ofstream(name) << "{ broken"; }
    EXPECT_FALSE(doc.fromFile(path));
    EXPECT_EQ(*doc.get(S("keep")), "me");
    { std::ofstream(name) << "{\"a\": {\"b\": 12}}"; }
    EXPECT_TRUE(doc.fromFile(path));
    EXPECT_EQ(doc.get(S("a.b"), 0), 12);
    // A successful read replaces the whole document, so the earlier "keep" member is gone.
    EXPECT_EQ(*doc.get(S("keep")), "");
    unlink(name);
}

}  // namespace
