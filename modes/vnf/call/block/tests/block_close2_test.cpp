// Close2: commit goes to the namespace service unchanged; abort removes the manifest's stored
// data file by file, stops at the first failed removal and refuses unsafe file ids up front.

#include <gtest/gtest.h>

#include "common/generated/manifest_record_proto.h"
#include "common/generated/manifest_records_proto.h"
#include "common/generated/nss_close2_request_proto.h"
#include "modes/vnf/call/block/block_close2_call.h"
#include "modes/vnf/call/block/tests/block_call_rig.h"

namespace kestrun::testing {
namespace {

using namespace kestrun::modes::vnf;

struct Rec {
    std::string name;
    std::string id;
    int64_t size = 0;
};

std::shared_ptr<pt::NssClose2RequestProto> close2(const std::vector<Rec>& records, bool abort) {
    auto list = std::make_shared<std::vector<pt::ManifestRecordProtoPtr>>();
    for (const auto& r : records) {
        auto m = std::make_shared<pt::ManifestRecordProto>();
        m->setPath(S(r.name));
        m->setFileId(S(r.id));
        m->setSize(r.size);
        list->push_back(m);
    }
    auto manifest = std::make_shared<pt::ManifestRecordsProto>();
    manifest->setRecords(list);
    auto request = std::make_shared<pt::NssClose2RequestProto>();
    request->setManifestData(manifest->encode());
    request->setOwner(S("alice"));
    request->setGroup(S("staff"));
    request->setAbort(abort);
    return request;
}

std::vector<std::string> deletes(BlockRig& rig) {
    std::vector<std::string> keys;
    for (const auto& e : rig.store->controls().Journal()) {
        if (e.method == "DELETE" || e.method == "POST") keys.push_back(e.key);
    }
    return keys;
}

TEST(BlockClose2, CommitSendsTheRequestBytesUnchanged) {
    BlockRig rig;
    rig.nss->always(kNssBlockClose2, FakeOutcome::reply("done"));
    rig.put("7/blk0", "data");
    auto request = rig.request(close2({{"a", "7", 4}}, false));
    auto call = rig.run<clBlockClose2Call>(request);
    EXPECT_EQ(0, BlockRig::code(call)) << BlockRig::message(call);
    ASSERT_TRUE(BlockRig::data(call));
    EXPECT_EQ("done", *BlockRig::data(call));
    auto received = rig.nss->received(kNssBlockClose2);
    ASSERT_EQ(1u, received.size());
    EXPECT_EQ(*request->_request, received[0].body);
    EXPECT_TRUE(rig.exists("7/blk0"));
}

TEST(BlockClose2, AbortStopsAtTheFirstFailedRemovalAndLeavesTheRestAlone) {
    BlockRig rig;
    // The first file is one object (removed by a plain delete); the second and third hold
    // objects below them (removed by a multi-delete, which the store is made to refuse).
    rig.put("11", "x");
    for (const auto& id : {"12", "13"}) {
        rig.put(std::string(id) + "/blk0", "x");
        rig.put(std::string(id) + "/blk1", "y");
    }
    FaultRule fault;
    fault.method = "POST";
    fault.query_param = "delete";
    fault.status = 403;
    fault.error_code = "AccessDenied";
    fault.times = 100;
    rig.store->controls().Inject(fault);
    rig.store->controls().ClearJournal();
    auto request = rig.request(close2({{"a", "11"}, {"b", "12"}, {"c", "13"}}, true));
    auto call = rig.run<clBlockClose2Call>(request);
    EXPECT_NE(0, BlockRig::code(call));
    EXPECT_FALSE(BlockRig::message(call).empty());
    EXPECT_EQ(1, request->outcomes.load());
    EXPECT_EQ(0u, rig.nss->count(kNssBlockClose2));
    EXPECT_FALSE(rig.exists("11"));
    EXPECT_TRUE(rig.exists("12/blk0"));
    EXPECT_TRUE(rig.exists("13/blk0"));
    EXPECT_TRUE(rig.exists("13/blk1"));
    // Journal order: the first file before the second; nothing of the third.
    bool seenFirst = false;
    bool seenSecond = false;
    for (const auto& e : rig.store->controls().Journal()) {
        const std::string seen = e.target;
        EXPECT_EQ(std::string::npos, seen.find("prefix%2F13")) << e.method << " " << seen;
        if (seen.find("prefix%2F11") != std::string::npos) {
            EXPECT_FALSE(seenSecond) << seen;
            seenFirst = true;
        }
        if (seen.find("prefix%2F12") != std::string::npos) seenSecond = true;
    }
    EXPECT_TRUE(seenFirst);
    EXPECT_TRUE(seenSecond);
}

TEST(BlockClose2, AbortOfAnIdLeavesASiblingThatSharesItsPrefix) {
    BlockRig rig;
    rig.put("1/blk0", "one");
    rig.put("10/blk0", "ten");
    rig.put("1x", "other");
    auto call = rig.run<clBlockClose2Call>(rig.request(close2({{"a", "1"}}, true)));
    EXPECT_EQ(0, BlockRig::code(call)) << BlockRig::message(call);
    EXPECT_FALSE(BlockRig::data(call));
    EXPECT_FALSE(rig.exists("1/blk0"));
    EXPECT_TRUE(rig.exists("10/blk0"));
    EXPECT_TRUE(rig.exists("1x"));
}

TEST(BlockClose2, AbortOfAnEmptyManifestSucceedsWithoutRemovals) {
    BlockRig rig;
    rig.store->controls().ClearJournal();
    auto call = rig.run<clBlockClose2Call>(rig.request(close2({}, true)));
    EXPECT_EQ(0, BlockRig::code(call));
    EXPECT_FALSE(BlockRig::data(call));
    EXPECT_TRUE(deletes(rig).empty());
}

TEST(BlockClose2, UnsafeFileIdsAreRefusedBeforeAnyRemoval) {
    BlockRig rig;
    rig.put("5/blk0", "five");
    rig.put("keep", "k");
    for (const std::string& bad : {std::string(""), std::string("a/b"), std::string(".."),
                                  std::string("../prefix"), std::string("x\0y", 3)}) {
        SCOPED_TRACE(bad);
        rig.store->controls().ClearJournal();
        auto request = rig.request(close2({{"ok", "5"}, {"bad", bad}}, true));
        auto call = rig.run<clBlockClose2Call>(request);
        EXPECT_EQ(23000, BlockRig::code(call));
        EXPECT_EQ(1, request->outcomes.load());
        EXPECT_TRUE(deletes(rig).empty());
        EXPECT_TRUE(rig.exists("5/blk0"));
    }
    EXPECT_TRUE(rig.exists("keep"));
}

TEST(BlockClose2, UndecodableRequestsEndWith23007) {
    BlockRig rig;
    for (const std::string& bytes : {std::string(), std::string("garbage bytes")}) {
        auto request = BlockRig::raw(bytes, rig.header());
        auto call = rig.run<clBlockClose2Call>(request);
        EXPECT_EQ(23007, BlockRig::code(call));
        EXPECT_EQ("Failed to decode close2 request", BlockRig::message(call));
        EXPECT_EQ(1, request->outcomes.load());
    }
    // A request without a manifest.
    auto bare = std::make_shared<pt::NssClose2RequestProto>();
    bare->setAbort(true);
    auto call = rig.run<clBlockClose2Call>(rig.request(bare));
    EXPECT_EQ(23007, BlockRig::code(call));
    EXPECT_EQ(0u, rig.nss->count(kNssBlockClose2));
}

}  // namespace
}  // namespace kestrun::testing
