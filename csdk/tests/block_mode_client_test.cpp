// The block-mode mount client against the fake namespace service (block model) and the local
// Qor store: the inode cache's rules, listings, the invalidations of changing operations, calls
// without a connector, and files written and read back through its streams.

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "common/inode_info.h"
#include "csdk/tests/mount_client_rig.h"
#include "modes/vnf/call/block/block_calls.h"

namespace kestrun::csdk_test {
namespace block_mode_client_test {

namespace vnf = kestrun::modes::vnf;

constexpr int64_t kMiB = 1048576;

std::string patternBytes(size_t size, uint32_t seed) {
    std::string s(size, '\0');
    std::mt19937 random(seed);
    for (auto& c : s) c = static_cast<char>(random() & 0xff);
    return s;
}

class BlockModeClientTest : public ::testing::Test {
  protected:
    BlockModeClientTest() {
        b.putEntry("vnf://blk/dir", true);
        b.putEntry("vnf://blk/dir/done", false, 0);
        b.putEntry("vnf://blk/dir/sub", true);
        b.putEntry("vnf://blk/dir/sub/leaf", false, 0);
    }

    ClientResult status(const std::string& path, std::shared_ptr<InodeInfo>* out = nullptr) {
        std::shared_ptr<InodeInfo> info;
        auto r = b.client->getFileletStatus(S(path), info);
        if (out) *out = info;
        return r;
    }

    BlockMountRig b;
};

TEST_F(BlockModeClientTest, StatusLookupsAreCachedExceptFailuresAndFilesBeingWritten) {
    std::shared_ptr<InodeInfo> info;
    ASSERT_EQ(status("vnf://blk/dir/done", &info).code, 0);
    EXPECT_EQ(info->type, 1);
    const size_t afterFirst = b.calls(vnf::kNssBlockStatusFilelet);
    ASSERT_EQ(status("vnf://blk/dir/done").code, 0);
    EXPECT_EQ(b.calls(vnf::kNssBlockStatusFilelet), afterFirst) << "served from the cache";

    // A missing path: the service's code, no message, never kept.
    auto missing = status("vnf://blk/dir/none");
    EXPECT_EQ(missing.code, 25002);
    EXPECT_STREQ(missing.msg, "");
    EXPECT_EQ(status("vnf://blk/dir/none").code, 25002);
    EXPECT_EQ(b.calls(vnf::kNssBlockStatusFilelet), afterFirst + 2);

    // A file being written is returned but asked again next time.
    b.putEntry("vnf://blk/dir/busy", false, 0, pt::FsState::Creating);
    ASSERT_EQ(status("vnf://blk/dir/busy", &info).code, 0);
    EXPECT_EQ(info->state, 1);
    ASSERT_EQ(status("vnf://blk/dir/busy").code, 0);
    EXPECT_EQ(b.calls(vnf::kNssBlockStatusFilelet), afterFirst + 4);

    // Capacity 0: every lookup is a call.
    auto uncached = b.makeClient("blk", 0);
    std::shared_ptr<InodeInfo> out;
    ASSERT_EQ(uncached->getFileletStatus(S("vnf://blk/dir"), out).code, 0);
    ASSERT_EQ(uncached->getFileletStatus(S("vnf://blk/dir"), out).code, 0);
    EXPECT_EQ(b.calls(vnf::kNssBlockStatusFilelet), afterFirst + 6);
}

TEST_F(BlockModeClientTest, ListingDropsTheDirectorysOwnEntryAndCachesTheRest) {
    b.rig.model.setListIncludesSelf(true);
    b.putEntry("vnf://blk/dir/busy", false, 0, pt::FsState::Creating);
    BlockModeClient::StatusListPtr children;
    ASSERT_EQ(b.client->listFilelet(S("vnf://blk/dir"), false, children).code, 0);
    std::vector<std::string> names;
    for (const auto& c : *children) names.push_back(*InodeInfo::convertFrom(c)->fileName);
    EXPECT_EQ(names, (std::vector<std::string>{"vnf://blk/dir/busy", "vnf://blk/dir/done",
                                               "vnf://blk/dir/sub"}));
    const size_t before = b.calls(vnf::kNssBlockStatusFilelet);
    ASSERT_EQ(status("vnf://blk/dir").code, 0);
    ASSERT_EQ(status("vnf://blk/dir/sub").code, 0);
    EXPECT_EQ(b.calls(vnf::kNssBlockStatusFilelet), before) << "listed entries are cached";
    ASSERT_EQ(status("vnf://blk/dir/busy").code, 0);
    EXPECT_EQ(b.calls(vnf::kNssBlockStatusFilelet), before + 1) << "a Creating file is not";

    // The root lists under its own key; an empty directory lists as empty.
    ASSERT_EQ(b.client->listFilelet(S("vnf://blk/"), false, children).code, 0);
    ASSERT_EQ(children->size(), 1u);
    b.putEntry("vnf://blk/empty", true);
    ASSERT_EQ(b.client->listFilelet(S("vnf://blk/empty"), false, children).code, 0);
    EXPECT_TRUE(children->empty());
    // A failed listing leaves the output alone.
    auto kept = children;
    EXPECT_EQ(b.client->listFilelet(S("vnf://blk/nodir"), false, children).code, 25002);
    EXPECT_EQ(children, kept);
}

TEST_F(BlockModeClientTest, ChangesDropWhatTheyMadeStale) {
    BlockModeClient::StatusListPtr children;
    ASSERT_EQ(b.client->listFilelet(S("vnf://blk/dir"), false, children).code, 0);
    ASSERT_EQ(b.client->listFilelet(S("vnf://blk/dir/sub"), false, children).code, 0);
    ASSERT_EQ(status("vnf://blk/dir/done").code, 0);
    // Rename: source, destination and entries below the source.
    ASSERT_EQ(b.client->renameFilelet(S("vnf://blk/dir/sub"), S("vnf://blk/dir/moved")).code, 0);
    EXPECT_EQ(status("vnf://blk/dir/sub").code, 25002);
    EXPECT_EQ(status("vnf://blk/dir/sub/leaf").code, 25002);
    EXPECT_EQ(status("vnf://blk/dir/moved/leaf").code, 0);
    // A refused rename still drops the source.
    ASSERT_EQ(status("vnf://blk/dir/done").code, 0);
    EXPECT_NE(b.client->renameFilelet(S("vnf://blk/dir/done"), S("vnf://blk/nodir/x")).code, 0);
    const size_t before = b.calls(vnf::kNssBlockStatusFilelet);
    ASSERT_EQ(status("vnf://blk/dir/done").code, 0);
    EXPECT_EQ(b.calls(vnf::kNssBlockStatusFilelet), before + 1);
    // chmod drops the path: the new mode shows at once.
    ASSERT_EQ(b.client->setPermissionFilelet(S("vnf://blk/dir/done"), 0600, 0, false).code, 0);
    std::shared_ptr<InodeInfo> info;
    ASSERT_EQ(status("vnf://blk/dir/done", &info).code, 0);
    EXPECT_EQ(info->permission & 0777, 0600);
    ASSERT_EQ(b.client->setOwnerFilelet(S("vnf://blk/dir/done"), S("alice"), nullptr, false).code,
              0);
    ASSERT_EQ(status("vnf://blk/dir/done", &info).code, 0);
    EXPECT_EQ(*info->owner, "alice");
    // Recursive delete: the path and everything below.
    ASSERT_EQ(status("vnf://blk/dir/moved/leaf").code, 0);
    ASSERT_EQ(b.client->deleteFilelet(S("vnf://blk/dir"), true).code, 0);
    EXPECT_EQ(status("vnf://blk/dir").code, 25002);
    EXPECT_EQ(status("vnf://blk/dir/moved/leaf").code, 25002);
    EXPECT_EQ(status("vnf://blk/dir/done").code, 25002);
}

TEST_F(BlockModeClientTest, ANamespaceWithoutConnectorAnswers23005) {
    auto other = b.makeClient("nosuch");
    std::shared_ptr<InodeInfo> info;
    EXPECT_EQ(other->getFileletStatus(S("vnf://nosuch/a"), info).code, 23005);
    EXPECT_FALSE(info);
    BlockModeClient::StatusListPtr children;
    EXPECT_EQ(other->listFilelet(S("vnf://nosuch/"), false, children).code, 23005);
    EXPECT_EQ(other->deleteFilelet(S("vnf://nosuch/a"), false).code, 23005);
    EXPECT_EQ(truncatedFilelet(S("vnf://blk/a"), 5).code, 28000);
    // A second client shares the one block-mode root.
    EXPECT_EQ(gLibVnfMainPtr, b.rig.root);
}

TEST_F(BlockModeClientTest, FilesWrittenAreReadBackByteEqual) {
    const std::string data = patternBytes(9 * kMiB + 123, 5);
    ASSERT_EQ(writeWithBlockClient(*b.client, "vnf://blk/dir/big", data).code, 0);
    std::shared_ptr<InodeInfo> info;
    ASSERT_EQ(status("vnf://blk/dir/big", &info).code, 0);
    EXPECT_EQ(info->size, static_cast<int64_t>(data.size()));
    EXPECT_EQ(info->state, 2);

    std::shared_ptr<NativeBlockletReader> reader;
    std::shared_ptr<InodeInfo> opened;
    ASSERT_EQ(b.client->openWithHalvexReader(S("vnf://blk/dir/big"), reader, &opened).code, 0);
    ASSERT_TRUE(reader);
    EXPECT_EQ(opened->size, static_cast<int64_t>(data.size()));
    std::string back(data.size(), '\0');
    for (int64_t off = 0; off < static_cast<int64_t>(data.size()); off += kMiB) {
        const int64_t n = std::min<int64_t>(kMiB, static_cast<int64_t>(data.size()) - off);
        ASSERT_EQ(b.client->halvexReaderRead(reader, back.data() + off, off, n, false).code, 0);
    }
    EXPECT_TRUE(back == data);
    // A random read across the 8 MiB blocklet edge.
    std::string piece(4096, '\0');
    const int64_t at = 8 * kMiB - 100;
    ASSERT_EQ(b.client->halvexReaderRandomRead(reader, piece.data(), at, 4096).code, 0);
    EXPECT_EQ(piece, data.substr(at, 4096));
    reader->close();

    // A missing file: the service's code, the reader untouched.
    std::shared_ptr<NativeBlockletReader> none;
    EXPECT_EQ(b.client->openWithHalvexReader(S("vnf://blk/dir/nothing"), none).code, 25002);
    EXPECT_FALSE(none);
}

TEST_F(BlockModeClientTest, ACreateWhoseWriterCannotStartLeavesNoEntry) {
    // Files of an encrypted directory need a key service, which this runtime has not: the
    // writer refuses them.
    kestrun::testing::FakeFileTemplate sealed;
    sealed.storagePolicy = pt::StoragePolicy::COLD;
    sealed.crypto = kestrun::testing::FakeCryptoTemplate{0, "key1", "1", "edek"};
    b.rig.model.setFileTemplate("vnf://blk/dir", sealed);
    auto status = AbstractModeClient::createStatusOfFile(S("vnf://blk/dir/hot"), 0100644,
                                                         S("tester"), S("tester"));
    std::shared_ptr<NativeBlockletWriter> writer;
    auto r = b.client->createFileletWithWriter(S("vnf://blk/dir/hot"), 1, status, writer);
    EXPECT_NE(r.code, 0);
    EXPECT_FALSE(writer);
    EXPECT_FALSE(b.rig.model.entry("vnf://blk/dir/hot"));

    // A create over an existing directory fails with the service's code.
    StringPtr id;
    auto dirStatus = AbstractModeClient::createStatusOfDir(S("vnf://blk/dir/sub"), 0755,
                                                           S("tester"), S("tester"));
    EXPECT_EQ(b.client->createFilelet(S("vnf://blk/dir/sub"), 0, dirStatus, id).code, 25001);
    EXPECT_FALSE(id);
    // A new directory gets the id the service gave it.
    auto fresh = AbstractModeClient::createStatusOfDir(S("vnf://blk/dir/new"), 0755, S("tester"),
                                                       S("tester"));
    ASSERT_EQ(b.client->createFilelet(S("vnf://blk/dir/new"), 0, fresh, id).code, 0);
    ASSERT_TRUE(id);
    EXPECT_EQ(*fresh->fileId, *id);
    EXPECT_EQ(b.rig.model.entry("vnf://blk/dir/new")->fileId, *id);
}

}  // namespace block_mode_client_test
}  // namespace kestrun::csdk_test
