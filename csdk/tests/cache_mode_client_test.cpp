// The cache-mode mount client against the local Qor store: file streams (write, finalize, read),
// status and listing caches, the dispatch of each operation and the cache entries each operation
// drops afterwards.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/generated/dezev_credential_proto.h"
#include "common/generated/dezev_credential_provider_proto.h"
#include "common/generated/dezev_credential_token_proto.h"
#include "common/generated/filelet_status_proto.h"
#include "common/generated/inode_status_proto.h"
#include "common/generated/request_header_proto.h"
#include "common/inode_info.h"
#include "csdk/native_blocklet_stream.h"
#include "csdk/sys_user_util.h"
#include "csdk/tests/mount_client_rig.h"

namespace kestrun::csdk_test {
namespace {

// A linear congruential sequence whose output byte is bits 16 to 23 of the state. It is
// deterministic per seed, so two seeds give different content and an append can be checked against
// the concatenation.
std::string pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    unsigned x = seed * 2654435761u + 1;
    for (auto& c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 16);
    }
    return s;
}

// Each test gets a fresh rig holding the client, the local store and the main object; the helpers
// below go through rig.client unless a test makes its own.
class CacheModeClientTest : public ::testing::Test {
  protected:
    // Writes the file afresh, or after its present content when `append` is set.
    ClientResult writeFile(CacheModeClient& c, const std::string& path, const std::string& data,
                           bool append = false) {
        return writeWithClient(c, path, data, append);
    }

    MountClientRig rig;
};

TEST_F(CacheModeClientTest, WriteThenReadThroughTheNativeStreams) {
    auto& c = *rig.client;
    const std::string path = "qor://bkt/d/file";
    // Three full 1 MiB chunks plus 12345 bytes, so the read loop ends with a partial chunk:
    // offsets 0, 1, 2 and 3 MiB, the last reading 12345 bytes.
    const std::string data = pattern(3 * 1048576 + 12345, 1);
    ASSERT_EQ(writeFile(c, path, data).code, 0);

    std::shared_ptr<InodeInfo> status;
    auto r = c.getObjectStatus(S(path), status);
    ASSERT_EQ(r.code, 0) << r.msg;
    ASSERT_TRUE(status);
    EXPECT_EQ(status->size, static_cast<int64_t>(data.size()));

    // The count is process-wide, so the check is relative to the value before this open.
    const int readersBefore = NativeBlockletReader::getReaderCount();
    std::shared_ptr<NativeBlockletReader> reader;
    r = c.openWithHalvexReader(S(path), status, reader);
    ASSERT_EQ(r.code, 0) << r.msg;
    EXPECT_EQ(NativeBlockletReader::getReaderCount(), readersBefore + 1);
    // The reader keeps the exact status object handed to open, not a copy.
    EXPECT_EQ(reader->getFileStatus(), status);
    std::string back(data.size(), '\0');
    for (size_t off = 0; off < data.size(); off += 1048576) {
        const long n = static_cast<long>(std::min<size_t>(1048576, data.size() - off));
        r = c.halvexReaderRead(reader, back.data() + off, static_cast<long>(off), n, false);
        ASSERT_EQ(r.code, 0) << r.msg << " at " << off;
    }
    EXPECT_TRUE(back == data);

    // A random read in the middle.
    std::string piece(5000, '\0');
    // The read starts 100 bytes before the 2 MiB mark, so it spans the chunk boundary the
    // sequential loop used.
    r = c.halvexReaderRandomRead(reader, piece.data(), 2 * 1048576 - 100, 5000);
    ASSERT_EQ(r.code, 0) << r.msg;
    EXPECT_EQ(piece, data.substr(2 * 1048576 - 100, 5000));

    reader->close();
    // A second close must be a no-op.
    reader->close();
    // A read after close is refused, not lost.
    r = c.halvexReaderRead(reader, piece.data(), 0, 10, false);
    EXPECT_EQ(r.code, NativeBlockletReader::kNoStreamCode);
    // The live count is checked only after the last owner is released.
    reader.reset();
    EXPECT_EQ(NativeBlockletReader::getReaderCount(), readersBefore);
}

TEST_F(CacheModeClientTest, AppendingWriterKeepsThePresentContent) {
    auto& c = *rig.client;
    const std::string path = "qor://bkt/d/log";
    const std::string first = pattern(3 * 1048576 + 12345, 2);
    // 6 MiB + 7 bytes are appended to 3 MiB + 12345, so the expected size is 9 MiB + 12352 =
    // 9449536 bytes.
    const std::string second = pattern(6 * 1048576 + 7, 3);
    ASSERT_EQ(writeFile(c, path, first).code, 0);
    auto r = writeFile(c, path, second, true);
    ASSERT_EQ(r.code, 0) << r.msg;

    const std::string want = first + second;
    // A finalize leaves the cached status alone; the front end drops it.
    c.inodeCache().invalidate(path);
    std::shared_ptr<InodeInfo> status;
    r = c.getObjectStatus(S(path), status);
    ASSERT_EQ(r.code, 0) << r.msg;
    ASSERT_EQ(status->size, static_cast<int64_t>(want.size()));
    std::shared_ptr<NativeBlockletReader> reader;
    ASSERT_EQ(c.openWithHalvexReader(S(path), status, reader).code, 0);
    std::string back(want.size(), '\0');
    for (size_t off = 0; off < want.size(); off += 1048576) {
        const long n = static_cast<long>(std::min<size_t>(1048576, want.size() - off));
        r = c.halvexReaderRead(reader, back.data() + off, static_cast<long>(off), n, false);
        ASSERT_EQ(r.code, 0) << r.msg << " at " << off;
    }
    reader->close();
    EXPECT_TRUE(back == want);
}

TEST_F(CacheModeClientTest, OpenAndCreateRefusals) {
    auto& c = *rig.client;
    // No status record: 25002, no reader made.
    std::shared_ptr<InodeInfo> none;
    std::shared_ptr<NativeBlockletReader> reader;
    // The null status stands for a path with no record: the client answers 25002 with an empty
    // message and leaves the reader null.
    auto r = c.openWithHalvexReader(S("qor://bkt/x"), none, reader);
    EXPECT_EQ(r.code, 25002);
    EXPECT_STREQ(r.msg, "");
    EXPECT_FALSE(reader);

    // A namespace without description, and one whose backend is neither object store nor HDFS.
    auto status = AbstractModeClient::createStatusOfFile(S("vnf://nons/f"), 0644, S("u"), S("g"));
    // Both clients get -1 from the dispatch before any stream is opened.
    auto unknown = rig.makeClient("nons");
    EXPECT_EQ(unknown->openWithHalvexReader(S("vnf://nons/f"), status, reader).code, -1);
    auto plain = rig.makeClient("plain");
    std::shared_ptr<NativeBlockletWriter> writer;
    EXPECT_EQ(plain->createWithWriter(S("vnf://plain/f"), false, false, status, writer).code, -1);
    // Unlike the refused reader, a refused writer is still handed back to the caller.
    ASSERT_TRUE(writer);
    // A refused writer keeps the status it was given and completes calls with an error.
    EXPECT_EQ(writer->getFileletStatus(), status);
    std::string data = "abc";
    // kNoStreamCode is 23005, the code a stream object without an SDK stream completes every call
    // with.
    EXPECT_EQ(plain->halvexWriterWrite(writer, data.data(), data.size()).code,
              NativeBlockletWriter::kNoStreamCode);
}

TEST_F(CacheModeClientTest, StatusIsCachedAndFailuresAreNot) {
    auto& c = *rig.client;
    ASSERT_EQ(writeFile(c, "qor://bkt/s/one", "hello").code, 0);
    std::shared_ptr<InodeInfo> status;
    // Clearing the journal first makes storeRequests count only what this status load sends.
    rig.store->controls().ClearJournal();
    ASSERT_EQ(c.getObjectStatus(S("qor://bkt/s/one"), status).code, 0);
    const size_t afterFirst = rig.storeRequests();
    EXPECT_GT(afterFirst, 0u);
    std::shared_ptr<InodeInfo> again;
    ASSERT_EQ(c.getObjectStatus(S("qor://bkt/s/one"), again).code, 0);
    EXPECT_EQ(rig.storeRequests(), afterFirst) << "the second status is a cache hit";
    // The cache hands out a fresh record per call, so a caller changing its copy cannot touch the
    // cached one.
    EXPECT_NE(again, status) << "each call gets a record of its own";
    EXPECT_EQ(again->size, 5);

    // Directories: one made by its children only, one made by mkdir, and the bucket root.
    ASSERT_EQ(c.mkdir(S("qor://bkt/s/made")).code, 0);
    for (const char* dir : {"qor://bkt/s", "qor://bkt/s/made", "qor://bkt/"}) {
        std::shared_ptr<InodeInfo> d;
        auto r = c.getObjectStatus(S(dir), d);
        ASSERT_EQ(r.code, 0) << dir << " " << r.msg;
        EXPECT_EQ(d->type, 0) << dir;
    }

    // A missing path fails each time and asks the store each time.
    std::shared_ptr<InodeInfo> missing;
    auto r = c.getObjectStatus(S("qor://bkt/s/nothing"), missing);
    EXPECT_NE(r.code, 0);
    EXPECT_FALSE(missing);
    const size_t afterMiss = rig.storeRequests();
    EXPECT_NE(c.getObjectStatus(S("qor://bkt/s/nothing"), missing).code, 0);
    EXPECT_GT(rig.storeRequests(), afterMiss);
    // Failures are never stored, which is why the second miss reached the store again.
    EXPECT_FALSE(c.inodeCache().contains("qor://bkt/s/nothing"));

    // Capacity 0: every request asks the store and nothing is kept.
    auto off = rig.makeClient("cache_ns", 0);
    ASSERT_EQ(off->getObjectStatus(S("qor://bkt/s/one"), status).code, 0);
    const size_t n = rig.storeRequests();
    ASSERT_EQ(off->getObjectStatus(S("qor://bkt/s/one"), status).code, 0);
    EXPECT_GT(rig.storeRequests(), n);
}

TEST_F(CacheModeClientTest, ConcurrentStatusRequestsOfOnePathShareOneLoad) {
    auto& c = *rig.client;
    ASSERT_EQ(writeFile(c, "qor://bkt/p/one", "hello").code, 0);
    // This client with capacity 0 measures what one uncached load costs. The threads' total is
    // then compared with exactly one load, whether they shared it or hit the cache after it.
    auto off = rig.makeClient("cache_ns", 0);
    std::shared_ptr<InodeInfo> status;
    rig.store->controls().ClearJournal();
    ASSERT_EQ(off->getObjectStatus(S("qor://bkt/p/one"), status).code, 0);
    const size_t oneLoad = rig.storeRequests();
    rig.store->controls().ClearJournal();
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int i = 0; i < 10; ++i) {
        threads.emplace_back([&] {
            std::shared_ptr<InodeInfo> s;
            // Each thread counts only when it got the five-byte "hello" file.
            if (c.getObjectStatus(S("qor://bkt/p/one"), s).code == 0 && s->size == 5) ok++;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 10);
    // Loads of one path are shared; a thread that came after the load ended hits the cache.
    EXPECT_EQ(rig.storeRequests(), oneLoad);
}

TEST_F(CacheModeClientTest, DataCacheOnlyStatusGoesThroughTheOpenCall) {
    ASSERT_EQ(writeFile(*rig.client, "qor://bkt/dc/f", "abc").code, 0);
    // The option is set before makeClient so that the new client reads it. The last line of the
    // test restores it on the shared main.
    rig.main->getLibclientOptions()->set(&LibclientSettings::dataCacheEnable, true);
    auto c = rig.makeClient("cache_ns");
    ASSERT_TRUE(c->dataCacheEnabled());
    ASSERT_FALSE(c->metaCacheEnabled());
    // The open call wants the namespace's cache connector, which this runtime has not: the
    // failure shows which call ran.
    std::shared_ptr<InodeInfo> status;
    auto r = c->getObjectStatus(S("qor://bkt/dc/f"), status);
    EXPECT_EQ(r.code, -1);
    EXPECT_FALSE(status);
    // With a listing cached under the path itself, the status call runs; a status without a file
    // id is returned and not kept.
    c->dirEntryCache().put("qor://bkt/dc/f", DirCacheEntry{nullptr, 0});
    r = c->getObjectStatus(S("qor://bkt/dc/f"), status);
    ASSERT_EQ(r.code, 0) << r.msg;
    // 3 is the length of "abc" written above.
    EXPECT_EQ(status->size, 3);
    EXPECT_FALSE(c->inodeCache().contains("qor://bkt/dc/f"));
    rig.main->getLibclientOptions()->set(&LibclientSettings::dataCacheEnable, false);
}

TEST_F(CacheModeClientTest, ListingWarmsTheInodeCacheAndDropsTheDirectoryItself) {
    auto& c = *rig.client;
    ASSERT_EQ(writeFile(c, "qor://bkt/l/a", "A").code, 0);
    ASSERT_EQ(writeFile(c, "qor://bkt/l/b", "BB").code, 0);
    CacheModeClient::StatusListPtr children;
    auto r = c.listObjects(S("qor://bkt/l"), false, children);
    ASSERT_EQ(r.code, 0) << r.msg;
    ASSERT_TRUE(children);
    std::vector<std::string> names;
    for (const auto& child : *children)
        names.push_back(*CacheModeClient::toInodeInfo(child)->fileName);
    // Listing order is not part of the contract, so the names are sorted before comparing.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"qor://bkt/l/a", "qor://bkt/l/b"}));
    EXPECT_TRUE(c.inodeCache().contains("qor://bkt/l/a"));

    // The status of a listed child is a hit.
    rig.store->controls().ClearJournal();
    std::shared_ptr<InodeInfo> status;
    ASSERT_EQ(c.getObjectStatus(S("qor://bkt/l/b"), status).code, 0);
    EXPECT_EQ(status->size, 2);
    EXPECT_EQ(rig.storeRequests(), 0u);

    // The same vector is handed out while cached, to recursive and plain listings alike.
    CacheModeClient::StatusListPtr again;
    // The recursive flag does not change the cache key, so the cached vector answers this call.
    ASSERT_EQ(c.listObjects(S("qor://bkt/l"), true, again).code, 0);
    EXPECT_EQ(again, children);
    EXPECT_EQ(rig.storeRequests(), 0u);
}

TEST_F(CacheModeClientTest, EachOperationDropsTheEntriesItMadeStale) {
    auto& c = *rig.client;
    ASSERT_EQ(writeFile(c, "qor://bkt/o/f", "data").code, 0);
    ASSERT_EQ(writeFile(c, "qor://bkt/o/g", "more").code, 0);
    auto warm = [&](std::vector<std::string> files = {"qor://bkt/o/f", "qor://bkt/o/g"}) {
        CacheModeClient::StatusListPtr children;
        ASSERT_EQ(c.listObjects(S("qor://bkt/o"), false, children).code, 0);
        ASSERT_EQ(c.listObjects(S("qor://bkt/"), false, children).code, 0);
        std::shared_ptr<InodeInfo> status;
        for (const auto& f : files) ASSERT_EQ(c.getObjectStatus(S(f), status).code, 0) << f;
    };
    auto& dirs = c.dirEntryCache();
    auto& inodes = c.inodeCache();

    warm();
    // mkdir drops only the parent's listing; the root listing and sibling statuses survive.
    ASSERT_EQ(c.mkdir(S("qor://bkt/o/sub")).code, 0);
    EXPECT_FALSE(dirs.contains("qor://bkt/o"));
    EXPECT_TRUE(dirs.contains("qor://bkt/"));
    EXPECT_TRUE(inodes.contains("qor://bkt/o/f"));

    warm();
    // The object store cannot truncate; the refused call still drops the entries.
    EXPECT_EQ(c.truncateObject(S("qor://bkt/o/g"), 0).code, 28000);
    EXPECT_FALSE(dirs.contains("qor://bkt/o"));
    EXPECT_FALSE(inodes.contains("qor://bkt/o/g"));
    EXPECT_TRUE(inodes.contains("qor://bkt/o/f"));

    warm();
    // A rename drops the source's parent listing, the destination's parent listing (here the root)
    // and the source's status.
    auto r = c.renameObjects(S("qor://bkt/o/f"), S("qor://bkt/top"));
    ASSERT_EQ(r.code, 0) << r.msg;
    EXPECT_FALSE(dirs.contains("qor://bkt/o"));
    EXPECT_FALSE(dirs.contains("qor://bkt/"));
    EXPECT_FALSE(inodes.contains("qor://bkt/o/f"));
    std::shared_ptr<InodeInfo> moved;
    ASSERT_EQ(c.getObjectStatus(S("qor://bkt/top"), moved).code, 0);
    // 4 is the length of "data", the content of the old o/f.
    EXPECT_EQ(moved->size, 4);

    // o/f has moved, so only g is warmed.
    warm({"qor://bkt/o/g"});
    // A failed delete drops the same entries as a successful one.
    r = c.deleteObjects(S("qor://bkt/o/absent"), false);
    EXPECT_FALSE(dirs.contains("qor://bkt/o"));
    EXPECT_TRUE(dirs.contains("qor://bkt/"));
    ASSERT_EQ(c.deleteObjects(S("qor://bkt/o/g"), false).code, 0);
    EXPECT_FALSE(inodes.contains("qor://bkt/o/g"));
    std::shared_ptr<InodeInfo> gone;
    EXPECT_NE(c.getObjectStatus(S("qor://bkt/o/g"), gone).code, 0);

    // Finalizing a file drops its parent's listing, not its own status.
    CacheModeClient::StatusListPtr children;
    ASSERT_EQ(c.listObjects(S("qor://bkt/o"), false, children).code, 0);
    std::shared_ptr<InodeInfo> status;
    ASSERT_EQ(c.getObjectStatus(S("qor://bkt/top"), status).code, 0);
    ASSERT_EQ(writeFile(c, "qor://bkt/o/new", "n").code, 0);
    EXPECT_FALSE(dirs.contains("qor://bkt/o"));
    EXPECT_TRUE(inodes.contains("qor://bkt/top"));
}

TEST_F(CacheModeClientTest, DispatchRefusals) {
    struct Case {
        std::string ns;
        std::string path;
    } cases[] = {
        {"blk", "vnf://blk/a"},       // block mode
        {"nons", "vnf://nons/a"},     // unknown namespace
        {"plain", "vnf://plain/a"},   // backend neither object store nor HDFS
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.path);
        auto c = rig.makeClient(k.ns);
        // A parent listing is seeded so the test can show that a call which could not be created
        // drops nothing.
        c->dirEntryCache().put(*getParentPath(S(k.path)), DirCacheEntry{nullptr, 0});
        auto r = c->mkdir(S(k.path));
        EXPECT_EQ(r.code, -1);
        EXPECT_STREQ(r.msg, "Failed to create mkdir call");
        // No call: no cache entry is dropped.
        EXPECT_TRUE(c->dirEntryCache().contains(*getParentPath(S(k.path))));
        EXPECT_STREQ(c->renameObjects(S(k.path), S(k.path + "x")).msg,
                     "Failed to create rename call");
        EXPECT_STREQ(c->deleteObjects(S(k.path), true).msg, "Failed to create delete call");
        EXPECT_STREQ(c->truncateObject(S(k.path), 1).msg, "Failed to create truncate call");
        EXPECT_STREQ(c->checkPermission(S(k.path), 4, 0, false).msg,
                     "Failed to create permission call");
        std::shared_ptr<InodeInfo> status;
        // Status and listing fail with -1 as well, and the failed status leaves no cache entry.
        EXPECT_EQ(c->getObjectStatus(S(k.path), status).code, -1);
        EXPECT_FALSE(c->inodeCache().contains(k.path));
        CacheModeClient::StatusListPtr children;
        EXPECT_EQ(c->listObjects(S(k.path), false, children).code, -1);
    }
}

TEST_F(CacheModeClientTest, NamespacePathsReachTheNamespaceUri) {
    // Namespace ns1 is backed by the bucket prefix the Head check below reads.
    auto c = rig.makeClient("ns1");
    ASSERT_EQ(writeFile(*c, "vnf://ns1/dir/f", "namespaced").code, 0);
    EXPECT_EQ(rig.storeRequests("PUT") > 0, true);
    kestrun::testing::ObjectMeta meta;
    EXPECT_TRUE(rig.store->store().Head("bkt", "nsroot/dir/f", &meta).ok());
    std::shared_ptr<InodeInfo> status;
    ASSERT_EQ(c->getObjectStatus(S("vnf://ns1/dir/f"), status).code, 0);
    // 10 is the length of "namespaced".
    EXPECT_EQ(status->size, 10);
}

TEST(MountClientHelpers, ParentPathAndListedNames) {
    struct {
        const char* path;
        const char* parent;
    } parents[] = {{"qor://b/x", "qor://b/"},
                   {"qor://b/x/y", "qor://b/x"},
                   {"vnf://ns/", "vnf://ns/"},
                   {"vnf://ns/a/b/c", "vnf://ns/a/b"},
                   {"qor://bucket/", "qor://bucket/"}};
    // A bucket or namespace root is its own parent, and a direct child of a root gets the root
    // with its trailing slash.
    for (const auto& p : parents) EXPECT_EQ(*getParentPath(S(p.path)), p.parent) << p.path;

    struct {
        const char* in;
        const char* out;
    } names[] = {{"qor://b/d/", "qor://b/d"},   {"qor://b", "qor://b/"},
                 {"qor://b/", "qor://b/"},      {"qor://b/f", "qor://b/f"},
                 {"qor://b/d//", "qor://b/d/"}, {"no-scheme/", "no-scheme/"}};
    // Exactly one trailing slash is dropped, except that a bare scheme and bucket always ends in
    // one; a name without a scheme is left as it is.
    for (const auto& n : names) {
        std::string s = n.in;
        normaliseListedName(s);
        EXPECT_EQ(s, n.out) << n.in;
    }
}

TEST_F(CacheModeClientTest, CredentialsAndHeaders) {
    AbstractModeClient c(S("ns1"));
    // Without setCredential: no credentials in the header.
    EXPECT_FALSE(c.makeHeader()->getCredentialsData());
    EXPECT_EQ(*c.makeHeader()->getNsName(), "ns1");

    auto credentialOf = [&] { return c.makeHeader()->getCredentials(); };
    // All nulls with format 0 select the provider with its default endpoint and no token.
    c.setCredential(nullptr, nullptr, nullptr, nullptr, 0);
    auto cred = credentialOf();
    ASSERT_TRUE(cred);
    EXPECT_FALSE(cred->getUseToken());
    EXPECT_EQ(*cred->getProvider()->getEndpoint(), "NOX_ROLE");

    // A key id with a secret selects token use; no security token was given, so none is set.
    c.setCredential("id", "sec", nullptr, nullptr, 0);
    cred = credentialOf();
    ASSERT_TRUE(cred->getUseToken());
    EXPECT_EQ(*cred->getToken()->getAccessKeyId(), "id");
    EXPECT_EQ(*cred->getToken()->getAccessKeySecret(), "sec");
    EXPECT_FALSE(cred->getToken()->getSecurityToken());

    // Null arguments keep what was stored.
    c.setCredential(nullptr, nullptr, nullptr, "MY_ROLE", 3);
    EXPECT_TRUE(credentialOf()->getUseToken());

    // A key id with an empty secret falls through to the provider.
    AbstractModeClient d(S("ns1"));
    d.setCredential("id", "", nullptr, "MY_ROLE", 3);
    cred = d.makeHeader()->getCredentials();
    EXPECT_FALSE(cred->getUseToken());
    EXPECT_EQ(*cred->getProvider()->getEndpoint(), "MY_ROLE");
    EXPECT_EQ(cred->getProvider()->getFormat(), 3);

    // The user is the one of the uid behind the request.
    AbstractModeClient::setCurrentUIDGetter([]() -> uid_t { return 1; });
    EXPECT_EQ(*c.makeHeader()->getUser(), *SysUserUtil::getUser2(1));
    AbstractModeClient::setCurrentUIDGetter([]() -> uid_t { return 0; });
    EXPECT_EQ(*c.makeHeader()->getUser(), "hadoop");
    // Resetting the getter keeps later tests from seeing these fixed uids.
    AbstractModeClient::setCurrentUIDGetter(nullptr);

    // The base's stream operations do nothing.
    EXPECT_EQ(c.halvexReaderRead(nullptr, nullptr, 0, 0, false).code, 0);
    EXPECT_EQ(c.halvexWriterWrite(nullptr, nullptr, 0).code, 0);
    EXPECT_EQ(c.flush(nullptr).code, 0);
    EXPECT_EQ(c.halvexWriterFinalize(nullptr).code, 0);
}

TEST_F(CacheModeClientTest, StatusRecordsOfNewPaths) {
    // The mode's type bits are stripped: 040755 keeps 0755 and 0100640 keeps 0640. The type field
    // instead records 0 for a directory and 1 for a file.
    auto dir = AbstractModeClient::createStatusOfDir(S("qor://b/d"), 040755, S("u"), S("g"));
    EXPECT_EQ(dir->type, 0);
    EXPECT_EQ(dir->state, 1);
    EXPECT_EQ(dir->permission, 0755);
    EXPECT_EQ(*dir->parentId, "-1");
    EXPECT_EQ(*dir->owner, "u");
    EXPECT_EQ(*dir->ownerGroup, "g");
    EXPECT_EQ(dir->size, 0);
    auto file = AbstractModeClient::createStatusOfFile(S("qor://b/f"), 0100640, S("u"), S("g"));
    EXPECT_EQ(file->type, 1);
    EXPECT_EQ(file->permission, 0640);
    // Times are milliseconds, like every other status record.
    EXPECT_GT(file->mtime, int64_t{1000000000000});
}

TEST_F(CacheModeClientTest, NamespaceListWithoutAServiceDoesNotWait) {
    const auto start = std::chrono::steady_clock::now();
    // Without a namespace service the list comes straight from the rig's namespaces, and the call
    // must return within 500 ms.
    auto list = AbstractModeClient::getNamespaceInfoList();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    std::vector<std::string> names;
    for (const auto& info : *list) names.push_back(*info->getName());
    EXPECT_EQ(names, (std::vector<std::string>{"blk", "ns1", "plain"}));
    rig.addNamespace("later", "qor://bkt/later", pt::NamespaceMode::CACHE_MODE);
    rig.addNamespace("cache_ns", "qor://bkt/c", pt::NamespaceMode::CACHE_MODE);
    // Namespaces added after the first call do not appear, and the very same list object is
    // returned.
    EXPECT_EQ(AbstractModeClient::getNamespaceInfoList(), list) << "kept for 10 seconds";

    EXPECT_EQ(AbstractModeClient::checkConnected(S("ns1")).code, 0);
    // An unknown namespace fails with -1 and names itself in the message; the whole sequence stays
    // under one second.
    auto r = AbstractModeClient::checkConnected(S("nons"));
    EXPECT_EQ(r.code, -1);
    EXPECT_STREQ(r.msg, "namespace nons not found");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
}

}  // namespace
}  // namespace kestrun::csdk_test
