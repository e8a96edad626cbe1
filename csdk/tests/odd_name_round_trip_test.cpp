// Names that a POSIX file system accepts but that URLs treat specially (blanks, "?", "#", "%",
// "+", "@", non-ASCII bytes): each survives create, write, read, status, listing, rename, delete
// and mkdir through the cache-mode mount client against the local Qor store, under exactly the
// object key it names.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "common/inode_info.h"
#include "csdk/native_blocklet_stream.h"
#include "csdk/tests/mount_client_rig.h"

namespace kestrun::csdk_test {
namespace {

// The names cover blanks at the start, the end and inside, URL query, fragment and escape
// characters, the already-escaped forms "%20" and "a%20b" beside a real blank, a tab and
// multi-byte UTF-8. Because "%20" and " " both appear, a client that decoded or encoded a name
// would make two entries collide, and the list size check below would catch it.
const char* const kOddNames[] = {
    "a b.txt", " lead", "trail ", " ",         "   ",       "two  inner", "?",
    "#",       "%",     "@",      "+",         "%20",       "a%20b",      "a+b c",
    "x?y=1#z", "&=;,",  "~!$'()", "tab\there", "ünïcødé ✓", "100%#@? ",   "[x]{y}",
};

class OddNameRoundTrip : public ::testing::Test {
  protected:
    ClientResult writeFile(CacheModeClient& c, const std::string& path, const std::string& data) {
        return writeWithClient(c, path, data);
    }

    // Each failure returns a bracketed marker with the stage and its code instead of the content,
    // so an EXPECT_EQ against the expected text prints which step failed.
    std::string readFile(CacheModeClient& c, const std::string& path) {
        std::shared_ptr<InodeInfo> status;
        auto r = c.getObjectStatus(S(path), status);
        if (r.code != 0 || !status) return "<status " + std::to_string(r.code) + ">";
        std::shared_ptr<NativeBlockletReader> reader;
        r = c.openWithHalvexReader(S(path), status, reader);
        if (r.code != 0) return "<open " + std::to_string(r.code) + ">";
        // The buffer is sized from the status record, so the length the store reports is part of
        // what is compared; for example, 9 MiB + 12345 bytes takes ten reads, the last one of
        // 12345 bytes.
        std::string back(static_cast<size_t>(status->size), '\0');
        // The reader takes whole 1 MiB pieces.
        for (size_t off = 0; off < back.size(); off += 1048576) {
            const long n = static_cast<long>(std::min<size_t>(1048576, back.size() - off));
            r = c.halvexReaderRead(reader, back.data() + off, static_cast<long>(off), n, false);
            // On the first failed piece the loop stops, but the reader is still closed before the
            // error marker is returned.
            if (r.code != 0) break;
        }
        reader->close();
        if (r.code != 0) return "<read " + std::to_string(r.code) + ">";
        return back;
    }

    std::set<std::string> listNames(CacheModeClient& c, const std::string& dir) {
        CacheModeClient::StatusListPtr children;
        std::set<std::string> names;
        // The listing is not recursive. A null result gives an empty set after the EXPECT has
        // already recorded the failure.
        auto r = c.listObjects(S(dir), false, children);
        EXPECT_EQ(r.code, 0) << dir << " " << r.msg;
        if (!children) return names;
        for (const auto& child : *children) {
            names.insert(*CacheModeClient::toInodeInfo(child)->fileName);
        }
        return names;
    }

    // It asks the store directly for the key in bucket "bkt", bypassing the client and its caches,
    // so it shows the exact object key the client used.
    bool stored(const std::string& key) {
        kestrun::testing::ObjectMeta meta;
        return rig.store->store().Head("bkt", key, &meta).ok();
    }

    MountClientRig rig;
};

TEST_F(OddNameRoundTrip, FilesKeepTheirExactNames) {
    auto& c = *rig.client;
    for (const char* name : kOddNames) {
        // The brackets make leading and trailing blanks visible in a failure message.
        SCOPED_TRACE(std::string("[") + name + "]");
        const std::string file = std::string("qor://bkt/odd/") + name;
        const std::string content = std::string("content of ") + name;
        auto r = writeFile(c, file, content);
        ASSERT_EQ(r.code, 0) << r.msg;
        EXPECT_TRUE(stored(std::string("odd/") + name));
        EXPECT_EQ(readFile(c, file), content);
    }
    // A fresh client, so that the listing comes from the store, not from the caches.
    auto fresh = rig.makeClient("cache_ns");
    auto listed = listNames(*fresh, "qor://bkt/odd");
    // Equal sizes mean no two names fell onto one listed entry and no extra entry appeared.
    EXPECT_EQ(listed.size(), std::size(kOddNames));
    for (const char* name : kOddNames) {
        EXPECT_TRUE(listed.count(std::string("qor://bkt/odd/") + name)) << "[" << name << "]";
        EXPECT_EQ(readFile(*fresh, std::string("qor://bkt/odd/") + name),
                  std::string("content of ") + name)
            << "[" << name << "]";
    }

    ASSERT_EQ(c.mkdir(S("qor://bkt/moved")).code, 0);
    for (const char* name : kOddNames) {
        SCOPED_TRACE(std::string("[") + name + "]");
        const std::string from = std::string("qor://bkt/odd/") + name;
        // The target repeats the name around a blank, so "?" moves to "moved/? ?"; both the old
        // key and the new key are checked against the store.
        const std::string to = std::string("qor://bkt/moved/") + name + " " + name;
        auto r = c.renameObjects(S(from), S(to));
        ASSERT_EQ(r.code, 0) << r.msg;
        EXPECT_FALSE(stored(std::string("odd/") + name));
        EXPECT_TRUE(stored(std::string("moved/") + name + " " + name));
        EXPECT_EQ(readFile(c, to), std::string("content of ") + name);
        r = c.deleteObjects(S(to), false);
        ASSERT_EQ(r.code, 0) << r.msg;
        EXPECT_FALSE(stored(std::string("moved/") + name + " " + name));
    }
    // A new client again, so that emptiness is judged from the store after every delete.
    EXPECT_TRUE(listNames(*rig.makeClient("cache_ns"), "qor://bkt/moved").empty());
}

TEST_F(OddNameRoundTrip, MultipartUploadOfABlankName) {
    // Larger than one part: initiate, upload part, complete and the part copies of a rename all
    // name the object.
    auto& c = *rig.client;
    // That is 9449529 bytes. The pattern i*7 + i/4096, truncated to a char, shifts in every 4 KiB
    // block, so a part written at the wrong offset would not compare equal.
    std::string data(9 * 1048576 + 12345, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 4096);
    ASSERT_EQ(writeFile(c, "qor://bkt/big/ a big  file ", data).code, 0);
    EXPECT_TRUE(stored("big/ a big  file "));
    // EXPECT_TRUE on == keeps a failure from printing both 9 MiB strings.
    EXPECT_TRUE(readFile(c, "qor://bkt/big/ a big  file ") == data);
    auto r = c.renameObjects(S("qor://bkt/big/ a big  file "), S("qor://bkt/big/   "));
    ASSERT_EQ(r.code, 0) << r.msg;
    EXPECT_FALSE(stored("big/ a big  file "));
    EXPECT_TRUE(readFile(c, "qor://bkt/big/   ") == data);
}

TEST_F(OddNameRoundTrip, AStarNameNeverDeletesOrMovesItsSiblings) {
    // The store's delete and rename calls take "*" as a wildcard; the mount client refuses those
    // calls for such a name rather than hitting every sibling it matches.
    auto& c = *rig.client;
    for (const char* name : {"*", "a*b", "axb", "ab", "other"}) {
        ASSERT_EQ(writeFile(c, std::string("qor://bkt/star/") + name, name).code, 0) << name;
    }
    EXPECT_EQ(readFile(c, "qor://bkt/star/a*b"), "a*b");
    // The star is tried as the whole last name, inside it, and in a directory part; all three are
    // refused with 28000 for both delete and rename.
    for (const char* star : {"qor://bkt/star/*", "qor://bkt/star/a*b", "qor://bkt/*/axb"}) {
        SCOPED_TRACE(star);
        EXPECT_EQ(c.deleteObjects(S(star), false).code, 28000);
        EXPECT_EQ(c.renameObjects(S(star), S("qor://bkt/star/moved")).code, 28000);
    }
    for (const char* name : {"*", "a*b", "axb", "ab", "other"}) {
        // Every sibling, including the ones "a*b" would match such as "axb" and "ab", still holds
        // its own content.
        EXPECT_EQ(readFile(c, std::string("qor://bkt/star/") + name), name) << name;
    }
    EXPECT_FALSE(stored("star/moved"));
    // A star in the authority is no wildcard of the store's calls.
    EXPECT_NE(c.deleteObjects(S("qor://bk*t/star/axb"), false).code, 28000);
    EXPECT_EQ(readFile(c, "qor://bkt/star/axb"), "axb");
}

TEST_F(OddNameRoundTrip, DirectoriesKeepTheirExactNames) {
    auto& c = *rig.client;
    for (const char* name : kOddNames) {
        SCOPED_TRACE(std::string("[") + name + "]");
        const std::string dir = std::string("qor://bkt/dirs/") + name;
        auto r = c.mkdir(S(dir));
        ASSERT_EQ(r.code, 0) << r.msg;
        ASSERT_EQ(writeFile(c, dir + "/in " + name, name).code, 0);
        std::shared_ptr<InodeInfo> status;
        r = c.getObjectStatus(S(dir), status);
        ASSERT_EQ(r.code, 0) << r.msg;
        // A path created with mkdir reports type 0.
        EXPECT_EQ(status->type, 0);
        // A new client lists the directory, so the single expected child proves the file landed
        // under the odd directory name in the store.
        EXPECT_EQ(listNames(*rig.makeClient("cache_ns"), dir),
                  std::set<std::string>{dir + "/in " + name});
    }
    auto listed = listNames(*rig.makeClient("cache_ns"), "qor://bkt/dirs");
    EXPECT_EQ(listed.size(), std::size(kOddNames));
    for (const char* name : kOddNames) {
        SCOPED_TRACE(std::string("[") + name + "]");
        const std::string dir = std::string("qor://bkt/dirs/") + name;
        EXPECT_TRUE(listed.count(dir));
        // The delete is called with its second argument set to true on a directory that still
        // holds a file; the check below shows the file inside is gone as well.
        auto r = c.deleteObjects(S(dir), true);
        ASSERT_EQ(r.code, 0) << r.msg;
        std::shared_ptr<InodeInfo> gone;
        EXPECT_NE(c.getObjectStatus(S(dir + "/in " + name), gone).code, 0);
    }
    EXPECT_TRUE(listNames(*rig.makeClient("cache_ns"), "qor://bkt/dirs").empty());
}

TEST_F(OddNameRoundTrip, NamespacePathsKeepTheirExactNames) {
    auto c = rig.makeClient("ns1");
    for (const char* name : {"a b", " lead", "trail ", "   ", "x?y#z", "%20"}) {
        SCOPED_TRACE(std::string("[") + name + "]");
        const std::string file = std::string("vnf://ns1/d/") + name;
        ASSERT_EQ(writeFile(*c, file, name).code, 0);
        // Per the rig, paths in namespace ns1 land under the "nsroot/" key prefix, and the name
        // after it must stay unchanged.
        EXPECT_TRUE(stored(std::string("nsroot/d/") + name));
        EXPECT_EQ(readFile(*c, file), name);
        ASSERT_EQ(c->deleteObjects(S(file), false).code, 0);
        EXPECT_FALSE(stored(std::string("nsroot/d/") + name));
    }
}

}  // namespace
}  // namespace kestrun::csdk_test
