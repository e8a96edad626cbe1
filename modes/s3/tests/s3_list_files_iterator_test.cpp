// The S3 list-files iterator over the fake namespace service: depth-first order, batches that
// hold whole listings, the guard against listings that name the directory itself or one above
// it, and a listing that fails in the middle of a walk.

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/generated/filelet_status_list_proto.h"
#include "common/generated/filelet_status_proto.h"
#include "common/generated/inode_status_proto.h"
#include "common/generated/nss_filelet_list_reply_proto.h"
#include "common/generated/nss_filelet_list_request_proto.h"
#include "common/inode_info.h"
#include "modes/qor/call/cache/cache_tree_calls.h"
#include "modes/s3/s3_cache_list_files_iterator.h"
#include "modes/s3/tests/s3_call_moto_rig.h"

namespace kestrun::testing {
namespace s3_list_files_iterator {

// A tree the fake namespace service lists: directory -> its entries (name, is a directory).
using Tree = std::map<std::string, std::vector<std::pair<std::string, bool>>>;

std::string listingOf(const std::vector<std::pair<std::string, bool>>& entries) {
    auto files = std::make_shared<std::vector<pt::FileletStatusProtoPtr>>();
    for (const auto& [name, dir] : entries) {
        InodeInfo info;
        info.fileName = S(name);
        info.type = dir ? 0 : 1;
        files->push_back(info.toFileletStatusProto());
    }
    auto list = std::make_shared<pt::FileletStatusListProto>();
    list->setFiles(files);
    auto reply = std::make_shared<pt::NssFileletListReplyProto>();
    reply->setStatusListData(list->encode());
    return *reply->encode();
}

// Serves `tree` at 3010, failing the directories in `failing`, and records the listed paths.
struct TreeService {
    TreeService(CallRig& rig, Tree served, std::set<std::string> failing = {})
        : tree(std::move(served)), broken(std::move(failing)) {
        rig.nss->setHandler(kNssCacheListFilelet, [this](const ReceivedCall& call) {
            auto request = pt::NssFileletListRequestProto::fromData(S(call.body));
            if (!request || !request->getPath()) return FakeOutcome::failure(23000, "bad");
            const std::string path = *request->getPath();
            std::lock_guard<std::mutex> lock(mutex);
            listed.push_back(path);
            flag5 = flag5 && request->getAttrFlag5() && !request->getRecursive();
            if (broken.count(path)) return FakeOutcome::failure(25016, "not yours");
            auto it = tree.find(path);
            return FakeOutcome::reply(
                listingOf(it == tree.end() ? decltype(it->second){} : it->second));
        });
    }
    std::vector<std::string> paths() {
        std::lock_guard<std::mutex> lock(mutex);
        return listed;
    }

    Tree tree;
    std::set<std::string> broken;
    std::mutex mutex;
    std::vector<std::string> listed;
    bool flag5 = true;
};

std::vector<std::string> namesOf(const S3CacheListFilesIterator::EntryListPtr& batch) {
    std::vector<std::string> names;
    for (const auto& e : *batch) names.push_back(*e->getInode()->getFileName());
    return names;
}

const Tree kTree = {
    {"vnf://ns1/r", {{"vnf://ns1/r/a", true}, {"vnf://ns1/r/f1", false}, {"vnf://ns1/r/b", true}}},
    // A listing holding the directory itself and the one above it.
    {"vnf://ns1/r/a",
     {{"vnf://ns1/r/a/", true}, {"vnf://ns1/r", true}, {"vnf://ns1/r/a/x", false}}},
    {"vnf://ns1/r/b", {{"vnf://ns1/r/b/c", true}, {"vnf://ns1/r/b/y", false}}},
    {"vnf://ns1/r/b/c", {{"vnf://ns1/r/b/c/z", false}}},
};

TEST(S3ListFilesIteratorTest, DepthFirstWithoutListingADirectoryTwice) {
    for (bool fromNss : {true, false}) {
        SCOPED_TRACE(fromNss ? "from the namespace service" : "through the object listing");
        // With the metadata cache on, the object listing is the service's too.
        CallRig rig({.withService = true, .metaCache = true});
        auto root = s3RootOf(rig);
        TreeService service(rig, kTree);
        S3CacheListFilesIterator walk(root, S("vnf://ns1/r"), rig.header(), fromNss);
        EXPECT_TRUE(walk.hasNext());

        S3CacheListFilesIterator::EntryListPtr batch;
        ASSERT_EQ(walk.nextBatch(0, batch), 0);
        EXPECT_TRUE(batch->empty());
        EXPECT_TRUE(service.paths().empty());

        ASSERT_EQ(walk.nextBatch(1, batch), 0);
        EXPECT_EQ(namesOf(batch),
                  (std::vector<std::string>{"vnf://ns1/r/a", "vnf://ns1/r/f1", "vnf://ns1/r/b"}));
        std::vector<std::string> all;
        while (walk.hasNext()) {
            ASSERT_EQ(walk.nextBatch(1, batch), 0);
            for (const auto& n : namesOf(batch)) all.push_back(n);
        }
        // b first (the last one found), below it c, then a; a's own entry is left out, the
        // entry naming r is returned but r is not listed again.
        EXPECT_EQ(service.paths(), (std::vector<std::string>{"vnf://ns1/r", "vnf://ns1/r/b",
                                                             "vnf://ns1/r/b/c", "vnf://ns1/r/a"}));
        EXPECT_EQ(
            all, (std::vector<std::string>{"vnf://ns1/r/b/c", "vnf://ns1/r/b/y",
                                           "vnf://ns1/r/b/c/z", "vnf://ns1/r", "vnf://ns1/r/a/x"}));
        EXPECT_TRUE(service.flag5);
    }
}

TEST(S3ListFilesIteratorTest, AFailingListingInTheMiddleKeepsWhatCameBefore) {
    CallRig rig({.withService = true});
    auto root = s3RootOf(rig);
    TreeService service(rig, kTree, {"vnf://ns1/r/b/c"});
    S3CacheListFilesIterator walk(root, S("vnf://ns1/r"), rig.header(), true);
    S3CacheListFilesIterator::EntryListPtr batch;
    // No limit: r and b are listed, then c fails.
    EXPECT_EQ(walk.nextBatch(-1, batch), -1);
    EXPECT_EQ(namesOf(batch),
              (std::vector<std::string>{"vnf://ns1/r/a", "vnf://ns1/r/f1", "vnf://ns1/r/b",
                                        "vnf://ns1/r/b/c", "vnf://ns1/r/b/y"}));
    // c is dropped; a is still pending.
    EXPECT_TRUE(walk.hasNext());
    ASSERT_EQ(walk.nextBatch(-1, batch), 0);
    EXPECT_EQ(namesOf(batch), (std::vector<std::string>{"vnf://ns1/r", "vnf://ns1/r/a/x"}));
    EXPECT_FALSE(walk.hasNext());

    // An empty root: one empty batch, then nothing left.
    S3CacheListFilesIterator empty(root, S("vnf://ns1/none"), rig.header(), true);
    ASSERT_EQ(empty.nextBatch(10, batch), 0);
    EXPECT_TRUE(batch->empty());
    EXPECT_FALSE(empty.hasNext());

    EXPECT_THROW(S3CacheListFilesIterator(root, nullptr, rig.header(), true),
                 std::invalid_argument);
    EXPECT_THROW(S3CacheListFilesIterator(nullptr, S("vnf://ns1/r"), rig.header(), true),
                 std::invalid_argument);
}

}  // namespace s3_list_files_iterator
}  // namespace kestrun::testing
