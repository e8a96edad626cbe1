// The HDFS-mode summary, block-location, checksum and iterated-listing calls: which peer answers,
// what it is sent, and what the caller reads back.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/generated/filelet_summary_list_proto.h"
#include "common/generated/filelet_summary_proto.h"
#include "common/generated/nss_filelet_summary_reply_proto.h"
#include "common/generated/nss_filelet_summary_request_proto.h"
#include "common/generated/nss_get_cache_block_locations_reply_proto.h"
#include "common/generated/nss_get_cache_block_locations_request_proto.h"
#include "common/generated/nss_init_iterate_list_reply_proto.h"
#include "common/generated/nss_init_iterate_list_request_proto.h"
#include "common/generated/nss_iterate_list_reply_proto.h"
#include "common/generated/nss_iterate_list_request_proto.h"
#include "common/inode_info.h"
#include "common/inode_info_summary.h"
#include "modes/hdfs/call/hdfs_admin_calls.h"
#include "modes/hdfs/call/tests/hdfs_call_rig.h"

namespace kestrun::testing {
namespace {

using kestrun::modes::qor::kNssCacheBlockLocations;
using kestrun::modes::qor::kNssCacheCheckPermission;
using kestrun::modes::qor::kNssCacheContentSummary;
using kestrun::modes::qor::kNssCacheInitIterateList;
using kestrun::modes::qor::kNssCacheIterateList;

// With `path` unset the proto carries no path field, which is the last row of the mode table: no
// server call, yet the call still ends once.
std::shared_ptr<RecordingRequest> summaryRequest(HdfsRig& h, std::optional<std::string> path) {
    auto message = std::make_shared<pt::NssFileletSummaryRequestProto>();
    if (path) message->setPath(S(*path));
    return h.request(message);
}

// Encodes a summary reply holding one summary per pair, in order, nested as encoded bytes inside
// the outer reply. For `{{"/first", 3}, {"/second", 4}}` the list holds two entries, and only the
// first reaches the caller.
std::string summaryReply(const std::vector<std::pair<std::string, int64_t>>& entries) {
    auto items = std::make_shared<std::vector<pt::FileletSummaryProtoPtr>>();
    for (const auto& [path, files] : entries) {
        auto s = std::make_shared<pt::FileletSummaryProto>();
        s->setPath(S(path));
        s->setFileCount(files);
        items->push_back(s);
    }
    auto list = std::make_shared<pt::FileletSummaryListProto>();
    // An empty vector leaves the summaries field unset rather than set to an empty list; this is
    // the reply the "empty" case below expects to come back with code 0 and no data.
    if (!items->empty()) list->setSummaries(items);
    auto reply = std::make_shared<pt::NssFileletSummaryReplyProto>();
    reply->setSummaryListData(list->encode());
    return *reply->encode();
}

TEST(HdfsAdminSummaryTest, ModeTable) {
    struct Case {
        bool metaCache;
        std::optional<std::string> path;
        bool server;
    } cases[] = {
        {true, "vnf://ns1/d", true},   {false, "vnf://ns1/d", false},
        {true, "hdfs://cluster/d", false}, {true, "vnfdata/x", true},
        {true, "VNF://ns1/d", false},  {true, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.value_or("<none>") + (c.metaCache ? " meta on" : " meta off"));
        HdfsRig h({.withService = true, .metaCache = c.metaCache});
        // Checks always pass, so rows not sent to the server are not stopped by a permission
        // refusal either; only the route differs between rows.
        h.rig.nss->always(kNssCacheCheckPermission, FakeOutcome::reply(""));
        h.rig.nss->always(kNssCacheContentSummary,
                          FakeOutcome::reply(summaryReply({{"/first", 3}, {"/second", 4}})));
        auto request = summaryRequest(h, c.path);
        auto call = h.run<clHdfsGetContentSummaryCall>(request);
        // Whichever route a row takes, the call ends exactly once.
        EXPECT_EQ(request->outcomes.load(), 1);
        EXPECT_EQ(h.rig.nss->count(kNssCacheContentSummary), c.server ? 1u : 0u);
        if (c.server) {
            ASSERT_EQ(CallRig::code(call), 0) << CallRig::message(call);
            EXPECT_EQ(h.rig.nss->received(kNssCacheContentSummary).front().body,
                      *request->_request);
            // The service answered with two summaries, and the caller reads only the first one:
            // "/first" with 3 files.
            auto summary = pt::FileletSummaryProto::fromData(CallRig::data(call));
            ASSERT_TRUE(summary);
            EXPECT_EQ(*summary->getPath(), "/first");
            EXPECT_EQ(summary->getFileCount(), 3);
        }
    }
}

// Three scripted replies are consumed by three runs in order. An empty list gives code 0 with no
// data, an undecodable reply gives 23000, and a service failure passes its code 25002 through.
TEST(HdfsAdminSummaryTest, ServerRepliesEmptyUnusableAndFailed) {
    HdfsRig h({.withService = true, .metaCache = true});
    h.rig.nss->script(kNssCacheContentSummary,
                      {FakeOutcome::reply(summaryReply({})), FakeOutcome::reply("\x07garbage"),
                       FakeOutcome::failure(25002, "File Not Found")});
    auto empty = h.run<clHdfsGetContentSummaryCall>(summaryRequest(h, "vnf://ns1/x"));
    EXPECT_EQ(CallRig::code(empty), 0);
    EXPECT_FALSE(CallRig::data(empty));
    auto garbage = summaryRequest(h, "vnf://ns1/x");
    EXPECT_EQ(CallRig::code(h.run<clHdfsGetContentSummaryCall>(garbage)), 23000);
    // Ends once even when the reply cannot be decoded.
    EXPECT_EQ(garbage->outcomes.load(), 1);
    EXPECT_EQ(CallRig::code(h.run<clHdfsGetContentSummaryCall>(summaryRequest(h, "vnf://ns1/x"))),
              25002);

    // The ns1 header stays valid and only the body is replaced with two bytes that are not a
    // flatbuffer. The count staying at 3 shows this run sent nothing.
    auto undecodable = CallRig::request(std::make_shared<pt::NssFileletSummaryRequestProto>(),
                                        h.rig.header("ns1"));
    undecodable->_request = S("\x01\x02");
    EXPECT_EQ(CallRig::code(h.run<clHdfsGetContentSummaryCall>(undecodable)), 23000);
    EXPECT_EQ(h.rig.nss->count(kNssCacheContentSummary), 3u);
}

// With meta cache off, the summary is computed from the cluster tree. Files of 5, 3 and 1 bytes
// give length 9 and file count 3, and "tree" and "tree/sub" give directory count 2. Permission is
// checked on the request path itself with access 5, and the service's summary method is not used.
TEST(HdfsAdminSummaryTest, ClusterCountsTreeAfterCheckOnRequestPath) {
    HdfsRig h({.withService = true});
    h.rig.nss->always(kNssCacheCheckPermission, FakeOutcome::reply(""));
    h.cluster.writeFile("tree/a", "12345");
    h.cluster.writeFile("tree/b", "123");
    h.cluster.writeFile("tree/sub/c", "1");
    auto call = h.run<clHdfsGetContentSummaryCall>(summaryRequest(h, "vnf://ns1/tree"));
    ASSERT_EQ(CallRig::code(call), 0) << CallRig::message(call);
    auto summary = pt::FileletSummaryProto::fromData(CallRig::data(call));
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->getLength(), 9);
    EXPECT_EQ(summary->getFileCount(), 3);
    EXPECT_EQ(summary->getDirectoryCount(), 2);
    auto asked = pt::nssCheckPermissionRequestProto::fromData(
        S(h.rig.nss->received(kNssCacheCheckPermission).front().body));
    ASSERT_TRUE(asked);
    EXPECT_EQ(*asked->getPath(), "vnf://ns1/tree");
    EXPECT_EQ(asked->getAccess(), 5);
    EXPECT_EQ(h.rig.nss->count(kNssCacheContentSummary), 0u);

    // A path absent from the cluster ends with 25002 and leaves no data.
    auto missing = h.run<clHdfsGetContentSummaryCall>(summaryRequest(h, "vnf://ns1/nothing"));
    EXPECT_EQ(CallRig::code(missing), 25002);
    EXPECT_FALSE(CallRig::data(missing));

    // The cluster operation counts are summed before the denial; the same sum afterwards shows
    // that a denied check stops the call before any cluster read.
    const size_t before = h.clusterOps("GETCONTENTSUMMARY") + h.clusterOps("LISTSTATUS");
    h.rig.nss->always(kNssCacheCheckPermission, FakeOutcome::failure(25016, "denied"));
    auto denied = h.run<clHdfsGetContentSummaryCall>(summaryRequest(h, "vnf://ns1/tree"));
    EXPECT_EQ(CallRig::code(denied), 25016);
    EXPECT_EQ(h.clusterOps("GETCONTENTSUMMARY") + h.clusterOps("LISTSTATUS"), before);
}

// When `length` is unset the proto carries no length field, a case separate from a negative
// length.
std::shared_ptr<RecordingRequest> locationsRequest(HdfsRig& h, std::optional<int64_t> length) {
    auto message = std::make_shared<pt::NssGetCacheBlockLocationsRequestProto>();
    message->setPath(S("vnf://ns1/f"));
    if (length) message->setLength(*length);
    return h.request(message);
}

// Without the data cache the call answers empty. With data and slice cache both on, only a length
// above 1048576 is sent: 1048576 is answered empty and 1048577 is forwarded, and an absent or
// negative length is answered empty. With the slice cache off, every length is forwarded. No row
// asks a permission check.
TEST(HdfsAdminBlockLocationsTest, EmptyAnswersAndForwarding) {
    struct Case {
        bool dataCache;
        bool sliceCache;
        std::optional<int64_t> length;
        bool forwarded;
    } cases[] = {
        {false, true, 1 << 30, false},    {true, true, 1048576, false},
        {true, true, 1048577, true},      {true, true, std::nullopt, false},
        {true, true, -5, false},          {true, false, 10, true},
        {true, false, std::nullopt, true},
    };
    auto reply = std::make_shared<pt::NssGetCacheBlockLocationsReplyProto>();
    // The locations hold an embedded NUL and use an explicit length of 10, so a copy cut at the
    // zero byte would fail the comparison below.
    reply->setLocations(S(std::string("loc\0ations", 10)));
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.dataCache) + std::to_string(c.sliceCache) + " " +
                     (c.length ? std::to_string(*c.length) : "absent"));
        HdfsRig h({.withService = true, .dataCache = c.dataCache, .sliceCache = c.sliceCache});
        h.rig.nss->always(kNssCacheBlockLocations, FakeOutcome::reply(*reply->encode()));
        auto request = locationsRequest(h, c.length);
        auto call = h.run<clHdfsGetBlockLocatonsCall>(request);
        ASSERT_EQ(CallRig::code(call), 0) << CallRig::message(call);
        EXPECT_EQ(request->outcomes.load(), 1);
        EXPECT_EQ(h.rig.nss->count(kNssCacheBlockLocations), c.forwarded ? 1u : 0u);
        EXPECT_EQ(h.rig.nss->count(kNssCacheCheckPermission), 0u);
        if (c.forwarded) {
            EXPECT_EQ(h.rig.nss->received(kNssCacheBlockLocations).front().body,
                      *request->_request);
            ASSERT_TRUE(CallRig::data(call));
            EXPECT_EQ(*CallRig::data(call), std::string("loc\0ations", 10));
        } else {
            // An empty answer is still code 0, just with no data set.
            EXPECT_FALSE(CallRig::data(call));
        }
    }
}

// Each failure ends its own call once. Junk bytes from the service give 23000, a service failure
// passes 25002 through, and an undecodable request gives 23000 without a send, which leaves the
// count at 2.
TEST(HdfsAdminBlockLocationsTest, FailuresEndTheCallOnce) {
    HdfsRig h({.withService = true, .dataCache = true});
    h.rig.nss->script(kNssCacheBlockLocations, {FakeOutcome::reply("\x05junk"),
                                                FakeOutcome::failure(25002, "File Not Found")});
    EXPECT_EQ(CallRig::code(h.run<clHdfsGetBlockLocatonsCall>(locationsRequest(h, 5))), 23000);
    EXPECT_EQ(CallRig::code(h.run<clHdfsGetBlockLocatonsCall>(locationsRequest(h, 5))), 25002);
    auto undecodable = locationsRequest(h, 5);
    undecodable->_request = S("\x01\x02");
    EXPECT_EQ(CallRig::code(h.run<clHdfsGetBlockLocatonsCall>(undecodable)), 23000);
    EXPECT_EQ(h.rig.nss->count(kNssCacheBlockLocations), 2u);

    // With the data cache on but no namespace service, the call ends with 23005 instead of
    // answering empty.
    HdfsRig none({.dataCache = true});  // no namespace service: no connector
    auto call = none.run<clHdfsGetBlockLocatonsCall>(locationsRequest(none, 5));
    EXPECT_EQ(CallRig::code(call), 23005);
}

// Checksum ends once with -1 and that exact text, whatever the body. The body here is set empty,
// and neither the service's check nor the cluster is reached.
TEST(HdfsAdminChecksumTest, AlwaysRefusedWithoutAnyPeer) {
    HdfsRig h({.withService = true});
    auto request = h.request(std::make_shared<pt::NssFileletSummaryRequestProto>());
    request->_request = S("");
    auto call = h.run<clHdfsGetFileChecksumCall>(request);
    EXPECT_EQ(CallRig::code(call), -1);
    EXPECT_EQ(CallRig::message(call), "Not Support checksum for hdfs");
    EXPECT_EQ(request->outcomes.load(), 1);
    EXPECT_TRUE(h.rig.nss->received().empty() ||
                h.rig.nss->count(kNssCacheCheckPermission) + h.rig.nss->count(3020) == 0u);
    EXPECT_EQ(h.clusterOps("GET"), 0u);
}

// Encodes one status per name, each with size 7. With `withFiles` false the files field is left
// unset, which differs from an empty list.
std::string statusList(const std::vector<std::string>& names, bool withFiles = true) {
    auto files = std::make_shared<std::vector<pt::FileletStatusProtoPtr>>();
    for (const auto& name : names) {
        InodeInfo info;
        info.fileName = S(name);
        info.size = 7;
        files->push_back(info.toFileletStatusProto());
    }
    auto list = std::make_shared<pt::FileletStatusListProto>();
    if (withFiles) list->setFiles(files);
    return *list->encode();
}

// Four opening replies are consumed in order. A full reply sets the task id and summary, a reply
// without a task id still gives code 0, undecodable bytes give 23000 with no summary, and a
// service failure passes 25002 through with no task id.
TEST(HdfsAdminIterateListTest, OpeningReplies) {
    HdfsRig h({.withService = true, .metaCache = true});
    auto summary = std::make_shared<pt::FileletSummaryProto>();
    summary->setLength(100);
    // 5000000000 is above the 32-bit range, so reading it back unchanged shows the file count is
    // carried at 64 bits end to end.
    summary->setFileCount(5000000000LL);
    summary->setDirectoryCount(1);
    auto opened = std::make_shared<pt::NssInitIterateListReplyProto>();
    opened->setTaskId(S("task-1"));
    opened->setSummaryData(summary->encode());
    auto noTask = std::make_shared<pt::NssInitIterateListReplyProto>();
    noTask->setSummaryData(summary->encode());
    h.rig.nss->script(kNssCacheInitIterateList,
                      {FakeOutcome::reply(*opened->encode()), FakeOutcome::reply(*noTask->encode()),
                       FakeOutcome::reply("\x03no"), FakeOutcome::failure(25002, "missing")});
    auto open = [&] {
        auto message = std::make_shared<pt::NssInitIterateListRequestProto>();
        message->setPath(S("vnf://ns1/t"));
        return h.run<clHdfsInitIterateListCall>(h.request(message));
    };
    auto first = open();
    ASSERT_EQ(CallRig::code(first), 0) << CallRig::message(first);
    ASSERT_TRUE(first->taskId);
    EXPECT_EQ(*first->taskId, "task-1");
    ASSERT_TRUE(first->pathSummary);
    EXPECT_EQ(first->pathSummary->fileCount.load(), 5000000000LL);
    auto second = open();
    EXPECT_EQ(CallRig::code(second), 0);
    EXPECT_FALSE(second->taskId);
    auto bad = open();
    EXPECT_EQ(CallRig::code(bad), 23000);
    EXPECT_FALSE(bad->pathSummary);
    auto failed = open();
    EXPECT_EQ(CallRig::code(failed), 25002);
    EXPECT_FALSE(failed->taskId);
    EXPECT_EQ(h.rig.nss->count(kNssCacheInitIterateList), 4u);
}

// Five batch replies are consumed in order. The first is unfinished with two entries, the second
// holds an empty list, and the third has `finished` unset and no files field, which still gives
// code 0, not finished. The fourth is finished with one entry, and the fifth is finished with no
// files data, which gives 23000.
TEST(HdfsAdminIterateListTest, BatchVariantsAndEntriesOutliveTheCall) {
    HdfsRig h({.withService = true, .metaCache = true});
    auto reply = [](std::optional<bool> finished, std::optional<std::string> list) {
        auto r = std::make_shared<pt::NssIterateListReplyProto>();
        if (finished) r->setFinished(*finished);
        if (list) r->setFilesData(S(*list));
        return FakeOutcome::reply(*r->encode());
    };
    h.rig.nss->script(kNssCacheIterateList,
                      {reply(false, statusList({"vnf://ns1/t/1", "vnf://ns1/t/2"})),
                       reply(false, statusList({})), reply(std::nullopt, statusList({}, false)),
                       reply(true, statusList({"vnf://ns1/t/3"})),
                       reply(true, std::nullopt)});
    auto next = [&] {
        auto message = std::make_shared<pt::NssIterateListRequestProto>();
        message->setTaskId(S("task-1"));
        message->setBatchSize(2000000);
        return h.run<clHdfsIterateListCall>(h.request(message));
    };
    // `kept` shares the entry vector with the call's result, so the vector must stay valid after
    // the call object is destroyed at the end of the block.
    std::shared_ptr<std::vector<pt::FileletStatusProtoPtr>> kept;
    {
        auto b1 = next();
        ASSERT_EQ(CallRig::code(b1), 0) << CallRig::message(b1);
        EXPECT_FALSE(b1->finished);
        ASSERT_TRUE(b1->fileStatuses);
        kept = b1->fileStatuses;
    }
    ASSERT_EQ(kept->size(), 2u);
    InodeInfo entry;
    // Converting the second kept entry back reads its name, so the content survived the call and
    // not just the vector's size.
    ASSERT_TRUE(entry.convert(kept->at(1)));
    EXPECT_EQ(*entry.fileName, "vnf://ns1/t/2");

    auto empty = next();
    ASSERT_EQ(CallRig::code(empty), 0);
    ASSERT_TRUE(empty->fileStatuses);
    EXPECT_TRUE(empty->fileStatuses->empty());
    auto noFiles = next();
    ASSERT_EQ(CallRig::code(noFiles), 0);
    EXPECT_FALSE(noFiles->finished);
    EXPECT_TRUE(!noFiles->fileStatuses || noFiles->fileStatuses->empty());
    auto finishedWithEntries = next();
    ASSERT_EQ(CallRig::code(finishedWithEntries), 0);
    EXPECT_TRUE(finishedWithEntries->finished);
    ASSERT_TRUE(finishedWithEntries->fileStatuses);
    EXPECT_EQ(finishedWithEntries->fileStatuses->size(), 1u);
    auto noList = next();
    EXPECT_EQ(CallRig::code(noList), 23000);
    EXPECT_FALSE(noList->fileStatuses);

    // The first batch request sent carries the caller's batch size of 2000000 unchanged, with no
    // clamping on the way.
    const auto sent = pt::NssIterateListRequestProto::fromData(
        S(h.rig.nss->received(kNssCacheIterateList).front().body));
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->getBatchSize(), 2000000);
}

// Without a namespace service, both the opening and the batch call end with 23005.
TEST(HdfsAdminIterateListTest, NoConnectorFailsWithoutSending) {
    HdfsRig h;  // no namespace service
    auto open = std::make_shared<pt::NssInitIterateListRequestProto>();
    open->setPath(S("vnf://ns1/t"));
    EXPECT_EQ(CallRig::code(h.run<clHdfsInitIterateListCall>(h.request(open))), 23005);
    auto batch = std::make_shared<pt::NssIterateListRequestProto>();
    batch->setTaskId(S("t"));
    EXPECT_EQ(CallRig::code(h.run<clHdfsIterateListCall>(h.request(batch))), 23005);
}

}  // namespace
}  // namespace kestrun::testing
