/*
 * Checks ResolvedPathInfo, which splits a URI into scheme, authority, path and components and also
 * builds an internal path whose first part depends on the scheme. The helper texts flattens a
 * shared string list into plain strings for comparison. Further checks walk parents, ancestors and
 * the root, refuse malformed or overlong input, and map storage partition types through
 * StoragePartitionUtil.
 */
#include "client/resolved_path_info.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/kestrun_url.h"

namespace {

std::vector<std::string> texts(const StringPtrListPtr& list) {
    // A null list gives an empty vector and a null entry gives "<null>", so comparisons never
    // dereference null.
    std::vector<std::string> out;
    if (list) {
        for (const auto& s : *list) {
            out.push_back(s ? *s : "<null>");
        }
    }
    return out;
}

TEST(ResolvedPathInfoTest, SplitsUris) {
    struct Case {
        std::string uri;
        std::string scheme, authority, path, internalPath;
        std::vector<std::string> components;
        std::string toString;
    };
    // The cases show the authority rules: qor keeps only the first dotted label, hdfs drops the
    // port, s3 keeps the whole host; a trailing slash is dropped from path and text except at the
    // root, and "//" yields an empty component.
    const std::vector<Case> cases = {
        {"qor://bkt.region.example/dir/file",
         "qor",
         "bkt",
         "/dir/file",
         "/qor-bkt/dir/file",
         {"dir", "file"},
         "qor://bkt.region.example/dir/file"},
        {"hdfs://nn1:8020/user/x",
         "hdfs",
         "nn1",
         "/user/x",
         "/nn1/user/x",
         {"user", "x"},
         "hdfs://nn1:8020/user/x"},
        {"vnf://ns1/a/b/", "vnf", "ns1", "/a/b", "/vnf-ns1/a/b", {"a", "b"}, "vnf://ns1/a/b"},
        {"vrk://ns2/a//b",
         "vrk",
         "ns2",
         "/a//b",
         "/vrk-ns2/a//b",
         {"a", "", "b"},
         "vrk://ns2/a//b"},
        {"s3://bucket.host/k", "s3", "bucket.host", "/k", "//k", {"k"}, "s3://bucket.host/k"},
        {"qor://bkt/", "qor", "bkt", "/", "/qor-bkt/", {}, "qor://bkt/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        ResolvedPathInfo info(c.uri);
        ASSERT_TRUE(info.isValid());
        EXPECT_EQ(*info.uri, c.uri);
        EXPECT_EQ(*info.scheme, c.scheme);
        EXPECT_EQ(*info.authority, c.authority);
        EXPECT_EQ(*info.path, c.path);
        EXPECT_EQ(*info.internalPath, c.internalPath);
        EXPECT_EQ(texts(info.components), c.components);
        // The expected first internal component is scheme-authority for qor, vnf and vrk, the bare
        // authority for hdfs, and empty for any other scheme, which is why the s3 internal path
        // starts with "//".
        std::vector<std::string> internal = {c.scheme == "qor" || c.scheme == "vnf" ||
                                                     c.scheme == "vrk"
                                                 ? c.scheme + "-" + c.authority
                                             : c.scheme == "hdfs" ? c.authority
                                                                  : ""};
        internal.insert(internal.end(), c.components.begin(), c.components.end());
        EXPECT_EQ(texts(info.internalComponents), internal);
        // With no components the last component is an empty string, not null.
        EXPECT_EQ(*info.getLastComponent(), c.components.empty() ? "" : c.components.back());
        EXPECT_EQ(*info.toString(), c.toString);
        EXPECT_EQ(info.isRoot(), c.path == "/");
    }
}

TEST(ResolvedPathInfoTest, AncestorsAndRoot) {
    ResolvedPathInfo info("qor://bkt.ep/a/b");
    // getParent returns a new record with the last component removed from uri, path, both
    // component lists and the URL object.
    ResolvedPathInfo parent = info.getParent();
    EXPECT_EQ(*parent.uri, "qor://bkt.ep/a");
    EXPECT_EQ(*parent.path, "/a");
    EXPECT_EQ(*parent.internalPath, "/qor-bkt/a");
    EXPECT_EQ(texts(parent.components), std::vector<std::string>{"a"});
    EXPECT_EQ(texts(parent.internalComponents), (std::vector<std::string>{"qor-bkt", "a"}));
    EXPECT_EQ(parent.url->getPath(), "/a");
    EXPECT_EQ(*info.path, "/a/b");  // the original is untouched

    // Climbing past the first level leaves the bare authority URI with an empty path, unlike
    // getRoot below, which keeps "/".
    ResolvedPathInfo grand = parent.getParent();
    EXPECT_EQ(*grand.uri, "qor://bkt.ep");
    EXPECT_EQ(*grand.path, "");
    EXPECT_TRUE(grand.components->empty());
    EXPECT_EQ(*info.getAncestor(2).uri, "qor://bkt.ep");
    // Asking for more levels than exist stops at that same bare URI, and zero levels returns the
    // record unchanged.
    EXPECT_EQ(*info.getAncestor(7).uri, "qor://bkt.ep");  // stops at the root
    EXPECT_EQ(*info.getAncestor(0).uri, "qor://bkt.ep/a/b");

    // A trailing "/" on the URI does not keep the parent at the same level.
    ResolvedPathInfo slashed("vnf://ns/a/b/");
    // The trailing slash yields no empty last component, so one step up drops "b".
    EXPECT_EQ(*slashed.getParent().uri, "vnf://ns/a");
    EXPECT_EQ(*slashed.getParent().path, "/a");

    ResolvedPathInfo hdfs("hdfs://nn1:8020/user/x");
    ResolvedPathInfo root = hdfs.getRoot();
    // The root keeps the port and ends in "/", and isRoot holds for it.
    EXPECT_EQ(*root.uri, "hdfs://nn1:8020/");
    EXPECT_TRUE(root.isRoot());
    EXPECT_TRUE(root.components->empty());
    EXPECT_EQ(*root.getLastComponent(), "");
    ResolvedPathInfo rootParent = root.getParent();
    // The parent of the root is the root again.
    EXPECT_EQ(*rootParent.uri, *root.uri);
    // Comparing the pointers, not the texts, shows the copy shares the same string objects.
    EXPECT_EQ(rootParent.path, root.path);  // a copy shares the texts
}

TEST(ResolvedPathInfoTest, InvalidRecords) {
    ResolvedPathInfo bad("not a uri");
    // A string that does not parse leaves path and components null, yet isRoot and
    // getLastComponent still answer: false and an empty string.
    EXPECT_FALSE(bad.isValid());
    EXPECT_FALSE(bad.isRoot());
    EXPECT_EQ(*bad.getLastComponent(), "");
    EXPECT_EQ(bad.path, nullptr);
    EXPECT_EQ(bad.components, nullptr);

    ResolvedPathInfo ok("qor://b/d/" + std::string(999, 'n'));
    EXPECT_TRUE(ok.isValid());
    // One more character in the final name makes the record invalid, though its parts are still
    // filled.
    ResolvedPathInfo tooLong("qor://b/d/" + std::string(1000, 'n'));
    EXPECT_FALSE(tooLong.isValid());
    EXPECT_EQ(tooLong.components->size(), 2u);  // the parts are filled
}

TEST(StoragePartitionUtilTest, TypesByLastDigit) {
    struct Case {
        int32_t type;
        int32_t partitionType;
        bool shortCircuit;
    };
    for (const Case& c :
         {Case{21, 1, true}, Case{-5, 9, false}, Case{11, 1, true}, Case{12, 2, true},
          Case{13, 3, false}, Case{10, 0, false}, Case{-1, 9, false}, Case{2, 2, true}}) {
        // The partition type is the last decimal digit of a non-negative type (21 and 11 give 1),
        // both negative types here give 9, and among these cases short circuit holds only for
        // partition types 1 and 2.
        EXPECT_EQ(StoragePartitionUtil::getStoragePartitionType(c.type), c.partitionType);
        EXPECT_EQ(StoragePartitionUtil::supportShortCircuit(c.type), c.shortCircuit) << c.type;
    }
}

}  // namespace
