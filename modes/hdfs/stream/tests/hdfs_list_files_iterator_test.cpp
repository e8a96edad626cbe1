// The HDFS listing walk, through the HDFS listing call on the local WebHDFS server and through
// the in-process namespace service.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "common/generated/nss_filelet_list_reply_proto.h"
#include "common/generated/nss_filelet_list_request_proto.h"
#include "modes/hdfs/call/tests/hdfs_call_rig.h"
#include "modes/hdfs/stream/hdfs_list_files_iterator.h"

namespace kestrun::testing {
namespace {

using kestrun::modes::hdfs::HdfsListFilesIterator;

std::vector<std::string> names(const HdfsListFilesIterator::EntryListPtr& batch) {
    std::vector<std::string> out;
    for (const auto& e : *batch) out.push_back(*e->getInode()->getFileName());
    return out;
}

// The walk of root/{a/a1, b, c/c1}: a batch takes whole listings, depth first (the last
// subdirectory listed is walked first).
TEST(HdfsModeListIteratorTest, DepthFirstBatchesThroughTheHdfsListing) {
    HdfsRig h;
    h.cluster.writeFile("t/a/a1", "1");
    h.cluster.writeFile("t/b", "2");
    h.cluster.writeFile("t/c/c1", "3");
    const std::string root = "vnf://ns1/t";
    struct Case {
        int32_t batchSize;
        std::vector<std::vector<std::string>> batches;
    };
    const Case cases[] = {
        {10, {{root + "/a", root + "/b", root + "/c", root + "/c/c1", root + "/a/a1"}}},
        {1, {{root + "/a", root + "/b", root + "/c"}, {root + "/c/c1"}, {root + "/a/a1"}}},
        {-1, {{root + "/a", root + "/b", root + "/c", root + "/c/c1", root + "/a/a1"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.batchSize);
        HdfsListFilesIterator walk(h.root, S(root), h.rig.header(), false);
        HdfsListFilesIterator::EntryListPtr batch;
        ASSERT_EQ(walk.nextBatch(0, batch), 0);  // lists nothing
        EXPECT_TRUE(batch->empty());
        EXPECT_TRUE(walk.hasNext());
        for (const auto& expected : c.batches) {
            ASSERT_TRUE(walk.hasNext());
            ASSERT_EQ(walk.nextBatch(c.batchSize, batch), 0);
            EXPECT_EQ(names(batch), expected);
        }
        EXPECT_FALSE(walk.hasNext());
        ASSERT_EQ(walk.nextBatch(c.batchSize, batch), 0);
        EXPECT_TRUE(batch->empty());
    }

    // A directory that is gone by the time it is listed fails that batch only; the walk goes on.
    HdfsListFilesIterator walk(h.root, S(root), h.rig.header(), false);
    HdfsListFilesIterator::EntryListPtr batch;
    ASSERT_EQ(walk.nextBatch(1, batch), 0);
    std::filesystem::remove_all(std::filesystem::path(h.cluster.root()) / "t/c");
    EXPECT_EQ(walk.nextBatch(1, batch), -1);
    EXPECT_TRUE(batch->empty());
    ASSERT_TRUE(walk.hasNext());
    ASSERT_EQ(walk.nextBatch(1, batch), 0);
    EXPECT_EQ(names(batch), std::vector<std::string>{root + "/a/a1"});
    EXPECT_FALSE(walk.hasNext());
}

std::string listingReply(const std::vector<std::pair<std::string, int32_t>>& entries) {
    auto files = std::make_shared<std::vector<pt::FileletStatusProtoPtr>>();
    for (const auto& [name, type] : entries) {
        InodeInfo info;
        info.fileName = S(name);
        info.type = type;
        files->push_back(info.toFileletStatusProto());
    }
    auto list = std::make_shared<pt::FileletStatusListProto>();
    list->setFiles(files);
    pt::NssFileletListReplyProto reply;
    reply.setStatusListData(list->encode());
    return *reply.encode();
}

// The namespace-service road: one 3010 call per directory, the failure of one listing mid-batch
// keeps what the batch gathered before it.
TEST(HdfsModeListIteratorTest, NamespaceServiceListingAndFailureMidBatch) {
    RigSettings settings;
    settings.withService = true;
    settings.metaCache = true;
    HdfsRig h(settings);
    auto& nss = *h.rig.nss;
    nss.script(kNssCacheListFilelet,
               {FakeOutcome::reply(listingReply({{"/r/a", 0}, {"/r/b", 1}, {"/r/c", 0}})),
                FakeOutcome::reply(listingReply({{"/r/c/c1", 1}})),
                FakeOutcome::failure(kNoPermission, "refused")});
    HdfsListFilesIterator walk(h.root, S("/r"), h.rig.header(), true);
    HdfsListFilesIterator::EntryListPtr batch;
    EXPECT_EQ(walk.nextBatch(10, batch), -1);
    EXPECT_EQ(names(batch), (std::vector<std::string>{"/r/a", "/r/b", "/r/c", "/r/c/c1"}));
    EXPECT_FALSE(walk.hasNext());  // the failed directory "/r/a" is dropped

    const auto sent = nss.received(kNssCacheListFilelet);
    ASSERT_EQ(sent.size(), 3u);
    const std::vector<std::string> paths = {"/r", "/r/c", "/r/a"};
    for (size_t i = 0; i < sent.size(); ++i) {
        auto request = pt::NssFileletListRequestProto::fromData(S(sent[i].body));
        ASSERT_TRUE(request);
        EXPECT_EQ(*request->getPath(), paths[i]);
        EXPECT_FALSE(request->getRecursive());
        EXPECT_TRUE(request->getAttrFlag5());
        ASSERT_TRUE(request->getRequestHeader());
        EXPECT_EQ(*request->getRequestHeader()->getUser(), "tester");
    }
}

}  // namespace
}  // namespace kestrun::testing
