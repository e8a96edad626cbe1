#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/kestrun_util.h"

namespace {

using Text = KestrunUtil::Text;

// A test input: std::nullopt stands for a null handle.
using Arg = std::optional<std::string>;

Text textOfArg(const Arg& arg) { return arg ? std::make_shared<std::string>(*arg) : nullptr; }

std::string show(const Arg& arg) { return arg ? "[" + *arg + "]" : "<null>"; }

TEST(KestrunUtilPathTest, SchemeTests) {
    struct Case {
        Arg path;
        bool vnf;
        bool hdfs;
        bool object;
    };
    const std::vector<Case> cases = {
        {"vnf://ns/a", true, false, false},  {"vnfx://ns", true, false, false},
        {"hdfs://nn/a", false, true, false}, {"qor://b/k", false, false, true},
        {"s3a://b", false, false, true},     {"cos://b", false, false, true},
        {"obs://b", false, false, true},     {"/local/a", false, false, false},
        {"", false, false, false},           {std::nullopt, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(show(c.path));
        EXPECT_EQ(KestrunUtil::isVnfPath(textOfArg(c.path)), c.vnf);
        EXPECT_EQ(KestrunUtil::isHdfsPath(textOfArg(c.path)), c.hdfs);
        EXPECT_EQ(KestrunUtil::isObjectPath(textOfArg(c.path)), c.object);
    }
}

// One row per input: the expected result of each single-path helper.
struct PathCase {
    Arg path;
    bool trailingSlash;
    std::string withSlash;
    std::string legal;
    std::string qorKey;
    std::vector<std::string> components;
    std::string parent;
    std::string lastSection;
    std::string afterLastSection;  // the caller's text after getLastSection
};

const std::vector<PathCase> kPathCases = {
    {std::nullopt, true, "", "", "", {}, "/", "", ""},
    {"", true, "", "", "", {}, "/", "", ""},
    {"/", true, "/", "/", "", {}, "/", "", "/"},
    {"//", true, "//", "", "/", {}, "/", "", ""},
    {"a", false, "a/", "a", "a", {"a"}, "/", "", "a"},
    {"a/", true, "a/", "a", "a/", {"a"}, "/", "", "a"},
    {"a/b", false, "a/b/", "a/b", "a/b", {"a", "b"}, "a", "b", "a/b"},
    {"/a", false, "/a/", "/a", "a", {"a"}, "/", "a", "/a"},
    {"/abc", false, "/abc/", "/abc", "abc", {"abc"}, "/", "abc", "/abc"},
    {"/a/b", false, "/a/b/", "/a/b", "a/b", {"a", "b"}, "/a", "b", "/a/b"},
    {"/a/b/", true, "/a/b/", "/a/b", "a/b/", {"a", "b"}, "/a", "b", "/a/b"},
    {"/a///", true, "/a///", "/a", "a///", {"a"}, "/", "a", "/a"},
    {"//a", false, "//a/", "//a", "/a", {"a"}, "/", "a", "//a"},
    {"/a//b/", true, "/a//b/", "/a//b", "a//b/", {"a", "b"}, "/a/", "b", "/a//b"},
    {"/ a / b ", false, "/ a / b /", "/ a / b ", " a / b ", {"a", "b"}, "/ a ", " b ", "/ a / b "},
    {"/a/ /b", false, "/a/ /b/", "/a/ /b", "a/ /b", {"a", " ", "b"}, "/a/ ", "b", "/a/ /b"},
};

TEST(KestrunUtilPathTest, SinglePathHelpers) {
    for (const PathCase& c : kPathCases) {
        SCOPED_TRACE(show(c.path));
        Text path = textOfArg(c.path);
        EXPECT_EQ(KestrunUtil::hasTrailingSlash(path), c.trailingSlash);
        EXPECT_EQ(*KestrunUtil::maybeAddTrailingSlash(path), c.withSlash);
        EXPECT_EQ(*KestrunUtil::pathToLegalPath(path), c.legal);
        EXPECT_EQ(*KestrunUtil::pathToQorPath(path), c.qorKey);
        EXPECT_EQ(*KestrunUtil::pathToS3Path(path), c.qorKey);
        auto components = KestrunUtil::getComponents(path);
        ASSERT_NE(components, nullptr);
        std::vector<std::string> pieces;
        for (const auto& piece : *components) {
            pieces.push_back(*piece);
        }
        EXPECT_EQ(pieces, c.components);
        EXPECT_EQ(*KestrunUtil::getParent(path), c.parent);
        if (path) {
            EXPECT_EQ(*path, c.path.value()) << "only getLastSection changes its argument";
        }
        EXPECT_EQ(*KestrunUtil::getLastSection(path), c.lastSection);
        if (path) {
            EXPECT_EQ(*path, c.afterLastSection);
        }
    }
}

TEST(KestrunUtilPathTest, HelpersReturnNewTexts) {
    Text path = std::make_shared<std::string>("/a/b");
    EXPECT_NE(KestrunUtil::pathToLegalPath(path), path);
    EXPECT_NE(KestrunUtil::maybeAddTrailingSlash(path), path);
    Text legal = KestrunUtil::pathToLegalPath(path);
    legal->append("x");
    EXPECT_EQ(*path, "/a/b");
}

TEST(KestrunUtilPathTest, AcceptPath) {
    struct Case {
        Arg path;
        Arg prefix;
        bool accepted;
    };
    const std::vector<Case> cases = {
        // A directory prefix accepts the directory and what lies below it at a "/" boundary.
        {"/a/b", "/a/b/", true},
        {"/a/b/", "/a/b/", true},
        {"/a/b/c", "/a/b/", true},
        {"/a/b/c/d", "/a/b/", true},
        {"/a/bc", "/a/b/", false},
        {"/a", "/a/b/", false},
        {"", "/a/b/", false},
        {std::nullopt, "/a/b/", false},
        {"qor://b1/dir/k", "qor://b1/dir/", true},
        {"qor://b1/dirx", "qor://b1/dir/", false},
        // A glob component: the last character is the wildcard.
        {"part-0001", "part-*", true},
        {"part-", "part-*", true},
        {"part", "part-*", false},
        {"a*bc", "a*b", true},
        {"axbc", "a*b", false},
        {"abc", "abc", true},
        {"ab", "abc", true},
        {"a", "abc", false},
        // Empty and one-character prefixes accept everything.
        {"anything", "*", true},
        {"anything", "/", true},
        {"", "*", true},
        {"anything", "", true},
        {"anything", std::nullopt, true},
        {std::nullopt, std::nullopt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(show(c.path) + " under " + show(c.prefix));
        EXPECT_EQ(KestrunUtil::acceptPath(textOfArg(c.path), textOfArg(c.prefix)), c.accepted);
    }
}

TEST(KestrunUtilPathTest, ObjectKeys) {
    struct Case {
        Arg root;
        Arg path;
        std::optional<std::string> key;
    };
    const std::vector<Case> cases = {
        {"/base", "a/b", "base/a/b"},
        {"/base/", "a/b", "base/a/b"},
        {"base", "a", "base/a"},
        {"/", "a", "a"},
        {"/base", "/a", "base//a"},
        {"/base", std::nullopt, "base/"},
        {"/base", "", "base/"},
        {"", "a", std::nullopt},
        {std::nullopt, "a", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(show(c.root) + " + " + show(c.path));
        Text key = KestrunUtil::getQorKey(textOfArg(c.root), textOfArg(c.path));
        Text full = KestrunUtil::getQorFullPath(std::make_shared<std::string>("b1"),
                                                textOfArg(c.root), textOfArg(c.path));
        if (!c.key) {
            EXPECT_EQ(key, nullptr);
            EXPECT_EQ(full, nullptr);
            continue;
        }
        ASSERT_NE(key, nullptr);
        EXPECT_EQ(*key, *c.key);
        ASSERT_NE(full, nullptr);
        EXPECT_EQ(*full, "qor://b1/" + *c.key);
    }
    Text noBucket = KestrunUtil::getQorFullPath(nullptr, textOfArg("/r"), textOfArg("k"));
    ASSERT_NE(noBucket, nullptr);
    EXPECT_EQ(*noBucket, "qor:///r/k");
}

TEST(KestrunUtilPathTest, MetadataDumpKeys) {
    auto key = [](Arg root, Arg dir, Arg name, int32_t number) {
        Text result = KestrunUtil::getMetadataDumpQorKey(textOfArg(root), textOfArg(dir),
                                                         textOfArg(name), number);
        return result ? std::optional<std::string>(*result) : std::nullopt;
    };
    EXPECT_EQ(key("/meta", "d1", "ns1", 3), "meta/d1/inode_metadata_ns1_3.json");
    EXPECT_EQ(key("meta/", "d1", "ns1", -2), "meta/d1/inode_metadata_ns1_-2.json");
    EXPECT_EQ(key("/meta", std::nullopt, std::nullopt, 0), "meta//inode_metadata__0.json");
    EXPECT_EQ(key("", "d1", "ns1", 3), std::nullopt);
    EXPECT_EQ(key(std::nullopt, "d1", "ns1", 3), std::nullopt);
}

}  // namespace
