/*
 * Runs a FakeCacheNode on a real socket and talks to it through NodeClient. Storage calls go
 * through client_.storage, and transfer calls go through client_.transfer with a call id. The
 * tests check the decoded replies and also inspect the node directly: its partition, journal,
 * scripted outcomes and path faults. Each fixture builds a fresh private directory and node, so
 * nothing carries over between tests. Transmit pieces stay in per-call-id state until a close
 * registers them as one container, which later short-circuit reads and downloads serve.
 */
#include "testing/cache_node/fake_cache_node.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "cache-provider/local/local_storage_partition_manager.h"
#include "client/reading_slot.h"
#include "common/generated/blocklet_partition_info_proto.h"
#include "common/generated/blocklet_partition_infos_proto.h"
#include "common/generated/blocklet_register_info_proto.h"
#include "common/generated/cache_blocklet_batch_list_proto.h"
#include "common/generated/cache_blocklet_batch_proto.h"
#include "common/generated/filelet_status_proto.h"
#include "common/generated/inode_status_proto.h"
#include "common/generated/sts_batch_cache_filelet_reply_proto.h"
#include "common/generated/sts_batch_cache_filelet_request_proto.h"
#include "common/generated/blocklet_register_infos_proto.h"
#include "common/generated/read_blocklet_lock_list_proto.h"
#include "common/generated/read_blocklet_lock_proto.h"
#include "common/generated/short_circuit_read_blocklet_reply_proto.h"
#include "common/generated/short_circuit_read_blocklet_request_proto.h"
#include "common/generated/sts_add_blacklist_path_request_proto.h"
#include "common/generated/sts_close_transmit_request_proto.h"
#include "common/generated/sts_connect_reply_proto.h"
#include "common/generated/sts_connect_request_proto.h"
#include "common/generated/sts_download_blocklet_request_proto.h"
#include "common/generated/sts_get_slicelet_request_proto.h"
#include "common/generated/sts_heartbeat_reply_proto.h"
#include "common/generated/sts_heartbeat_request_proto.h"
#include "common/generated/sts_register_blocklets_reply_proto.h"
#include "common/generated/sts_register_blocklets_request_proto.h"
#include "common/generated/sts_release_read_lock_request_proto.h"
#include "common/generated/sts_renew_read_lock_reply_proto.h"
#include "common/generated/sts_renew_read_lock_request_proto.h"
#include "common/generated/sts_short_circuit_read_reply_proto.h"
#include "common/generated/sts_short_circuit_read_request_proto.h"
#include "common/generated/sts_write_dir_reply_proto.h"
#include "common/generated/sts_write_dir_request_proto.h"
#include "common/rpc_reply_body.h"
#include "rpc/error_code.h"
#include "testing/cache_node/tests/cache_node_client.h"
#include "testing/cache_node/tests/cache_test_dir.h"

namespace kestrun::testing {
namespace {

using namespace cachetest;
using Node = FakeCacheNode;

// In the ranges below, -1 for both offset and length asks for the whole blocklet, and a length of
// -1 reads from the offset to the end.
std::string downloadRequest(const std::string& id, int64_t offset, int64_t length) {
    pt::StsDownloadBlockletRequestProto r;
    r.setRequestHeaderData(header());
    r.setBlockletId(S(id));
    r.setOffset(offset);
    r.setLength(length);
    return *r.encode();
}

// Adds one entry per id, in the given order, each with partition type 11. The tests expect the
// reply to keep this order and to leave out ids the node does not hold.
std::string shortCircuitRequest(const std::vector<std::string>& ids) {
    auto list = std::make_shared<std::vector<pt::ShortCircuitReadBlockletRequestProtoPtr>>();
    for (const auto& id : ids) {
        auto b = std::make_shared<pt::ShortCircuitReadBlockletRequestProto>();
        b->setBlockletId(S(id));
        b->setPartitionType(11);
        list->push_back(b);
    }
    pt::StsShortCircuitReadRequestProto r;
    r.setRequestHeaderData(header());
    r.setBlocklets(list);
    return *r.encode();
}

// Carries only a header; the call id passed to transfer selects which open transmit it closes.
std::string closeRequest() { return headerOnly<pt::StsCloseTransmitRequestProto>(); }

class FakeCacheNodeTest : public ::testing::Test {
  protected:
    // The partitionId set here reappears in the read locks the node hands out, and connecting here
    // gives every test a live client.
    void SetUp() override {
        FakeCacheNodeOptions o;
        o.dataDir = dir_ / "node";
        o.partitionId = 3;
        node_ = std::make_unique<FakeCacheNode>(o);
        // 5000 is the client deadline in milliseconds, as the 200 and 300 ms deadlines in the
        // fault tests show.
        ASSERT_TRUE(client_.connect(node_->address(), 5000));
    }
    CacheTestDir dir_;
    std::unique_ptr<FakeCacheNode> node_;
    NodeClient client_;
};

TEST_F(FakeCacheNodeTest, DataDirectoryIsPrivateAndPortIsEphemeral) {
    struct stat st;
    ASSERT_EQ(::stat((dir_ / "node").c_str(), &st), 0);
    // Masking with 0777 drops the file-type bits, so only the permission bits are compared.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_GT(node_->port(), 0);
    // An rfind at position 0 is a prefix test: the node must listen on loopback.
    EXPECT_EQ(node_->address().rfind("127.0.0.1:", 0), 0u);
}

// Connect, heartbeat, write directory, register, short-circuit read, renew and release, the
// recorded calls: request in, reply decoded, journal checked.
TEST_F(FakeCacheNodeTest, StorageMethodsAnswerFromThePartition) {
    // Both the connect reply and the heartbeat reply must carry the node's start time.
    auto c = client_.storage(1001, headerOnly<pt::StsConnectRequestProto>());
    ASSERT_EQ(c.code, 0) << c.text;
    EXPECT_EQ(pt::StsConnectReplyProto::fromData(S(c.body))->getStartTime(), node_->startTime());
    auto h = client_.storage(1002, headerOnly<pt::StsHeartbeatRequestProto>());
    ASSERT_EQ(h.code, 0) << h.text;
    EXPECT_EQ(pt::StsHeartbeatReplyProto::fromData(S(h.body))->getStartTime(),
              node_->startTime());

    auto w = client_.storage(2011, headerOnly<pt::StsWriteDirRequestProto>());
    ASSERT_EQ(w.code, 0) << w.text;
    // The write directory handed to clients must be the partition's tmp path; the container below
    // is written there.
    const std::string writeDir = *pt::StsWriteDirReplyProto::fromData(S(w.body))->getWriteDir();
    EXPECT_EQ(writeDir, *node_->partition().getTmpPath());

    // The client writes a container of two blocklets into the write directory and registers it.
    const std::string a = pattern(5000, 1), b = pattern(300, 2);
    {
        std::ofstream f(writeDir + "/c1", std::ios::binary);
        f.write(a.data(), a.size());
        // Leaves a hole after a and puts b at 8388608, the offset the read lock for f1-1 must
        // report later.
        f.seekp(8388608);
        f.write(b.data(), b.size());
    }
    auto infos = std::make_shared<std::vector<pt::BlockletRegisterInfoProtoPtr>>();
    // Only the id, a 16-byte thumbnail and the size are registered and no offset is sent, yet the
    // lock below still expects 8388608 for f1-1.
    for (auto [id, bytes] : {std::pair{"f1-0", &a}, std::pair{"f1-1", &b}}) {
        auto i = std::make_shared<pt::BlockletRegisterInfoProto>();
        i->setBlockletId(S(std::string(id)));
        i->setThumbnail(S(bytes->substr(0, 16)));
        i->setSize(static_cast<int64_t>(bytes->size()));
        infos->push_back(i);
    }
    pt::BlockletRegisterInfosProto reg;
    reg.setPath(S(writeDir + "/c1"));
    reg.setInfos(infos);
    pt::StsRegisterBlockletsRequestProto r;
    r.setRequestHeaderData(header());
    r.setRegisterInfosData(reg.encode());
    // The register infos travel as an encoded nested message inside the request.
    auto rr = client_.storage(2009, *r.encode());
    ASSERT_EQ(rr.code, 0) << rr.text;
    auto parts = pt::StsRegisterBlockletsReplyProto::fromData(S(rr.body))->getPartitionInfos();
    ASSERT_TRUE(parts);
    ASSERT_EQ(parts->getInfos()->size(), 2u);
    EXPECT_EQ(*(*parts->getInfos())[1]->getBlockletId(), "f1-1");
    EXPECT_EQ(*(*parts->getInfos())[1]->getPartitionTag(), "11");
    EXPECT_EQ((*parts->getInfos())[1]->getSize(), 300);
    // The node read the container back, so each blocklet must match byte for byte.
    EXPECT_EQ(node_->blocklet("f1-0"), a);
    EXPECT_EQ(node_->blocklet("f1-1"), b);

    // Short circuit: one entry per held blocklet, the unknown one omitted.
    auto sc = client_.storage(2010, shortCircuitRequest({"f1-1", "zz-9", "f1-0"}));
    ASSERT_EQ(sc.code, 0) << sc.text;
    auto scReply = pt::StsShortCircuitReadReplyProto::fromData(S(sc.body));
    ASSERT_EQ(scReply->getBlocklets()->size(), 2u);
    auto first = (*scReply->getBlocklets())[0];
    EXPECT_EQ(*first->getBlockletId(), "f1-1");
    EXPECT_EQ(*first->getThumbnail(), b.substr(0, 16));
    auto lock = first->getReadLock();
    ASSERT_TRUE(lock);
    // This is the partition id from SetUp.
    EXPECT_EQ(lock->getPartitionId(), 3);
    EXPECT_EQ(lock->getOffset(), 8388608);
    EXPECT_EQ(lock->getLength(), 300);
    // The lock names the container the data is in.
    std::ifstream in(*lock->getContainerPath(), std::ios::binary);
    in.seekg(lock->getOffset());
    std::string got(300, '\0');
    in.read(got.data(), 300);
    EXPECT_EQ(got, b);

    // Renewal hands out a new lock; release takes a list of locks.
    pt::StsRenewReadLockRequestProto renew;
    renew.setRequestHeaderData(header());
    renew.setBlockletId(S(std::string("f1-1")));
    // The old lock goes back encoded, and the renewed lock must carry a different slot id.
    renew.setReadLockData(S(*lock->encode()));
    auto rn = client_.storage(2005, *renew.encode());
    ASSERT_EQ(rn.code, 0) << rn.text;
    auto renewed = pt::StsRenewReadLockReplyProto::fromData(S(rn.body))->getReadLock();
    ASSERT_TRUE(renewed);
    EXPECT_NE(renewed->getSlotId(), lock->getSlotId());
    pt::ReadBlockletLockListProto locks;
    locks.setLocks(std::make_shared<std::vector<pt::ReadBlockletLockProtoPtr>>(
        std::vector<pt::ReadBlockletLockProtoPtr>{renewed}));
    pt::StsReleaseReadLockRequestProto release;
    release.setRequestHeaderData(header());
    release.setReadLocksData(locks.encode());
    EXPECT_EQ(client_.storage(2004, *release.encode()).code, 0);

    pt::StsAddBlacklistPathRequestProto black;
    black.setRequestHeaderData(header());
    // The test checks this blacklist request only by reading it back from the journal.
    black.setPath(S(writeDir));
    EXPECT_EQ(client_.storage(2012, *black.encode()).code, 0);
    // received returns the journal entries for one method, with the raw body kept so it can be
    // decoded here.
    auto journal = node_->received(2012);
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(*pt::StsAddBlacklistPathRequestProto::fromData(S(journal[0].body))->getPath(),
              writeDir);
    // count tallies journal entries per method; each of these two was called once in this test.
    EXPECT_EQ(node_->count(2009), 1u);
    EXPECT_EQ(node_->count(2010), 1u);
}

// Every handler verifies its body: garbage does not verify, a request without header is refused,
// a registration outside the write directory is refused; none is a silent success.
TEST_F(FakeCacheNodeTest, BadRequestsAreRefusedWithACode) {
    // Transfer cases use client_.transfer with call id 77, and the rest use client_.storage.
    struct Case {
        const char* name;
        bool transfer;
        int32_t method;
        std::string body;
        int32_t code;
    };
    // No header is ever set on this request, so it encodes without one.
    pt::StsShortCircuitReadRequestProto noHeader;
    std::string outside;
    {
        auto i = std::make_shared<pt::BlockletRegisterInfoProto>();
        i->setBlockletId(S(std::string("x-0")));
        i->setSize(10);
        pt::BlockletRegisterInfosProto reg;
        // The path climbs out of the test directory with .., so it lies outside the node's write
        // directory.
        reg.setPath(S(dir_.str() + "/../escaped"));
        reg.setInfos(std::make_shared<std::vector<pt::BlockletRegisterInfoProtoPtr>>(
            std::vector<pt::BlockletRegisterInfoProtoPtr>{i}));
        pt::StsRegisterBlockletsRequestProto r;
        r.setRequestHeaderData(header());
        r.setRegisterInfosData(reg.encode());
        outside = *r.encode();
    }
    // Overwrites the frame's last six bytes so its footer no longer agrees with the rest of the
    // frame.
    std::string lyingFooter = transmitFrame("f-0", 0, "abc", true);
    lyingFooter.replace(lyingFooter.size() - 6, 6, "999999");
    const std::vector<Case> cases = {
        {"connect garbage", false, 1001, "not a flatbuffer", Node::kUndecodable},
        {"connect empty", false, 1001, "", Node::kUndecodable},
        {"short circuit without header", false, 2010, *noHeader.encode(), Node::kNoHeader},
        {"register outside the write dir", false, 2009, outside, Node::kBadRequest},
        {"download garbage", true, 5, "\x01\x02\x03\x04", Node::kUndecodable},
        {"download of a blocklet not held", true, 5, downloadRequest("no-0", 0, 1),
         Node::kNotHeld},
        {"transmit whose footer lies", true, 3, lyingFooter, Node::kUndecodable},
        {"close of an unknown call", true, 4, closeRequest(), Node::kBadRequest},
        {"unknown method", false, 2013, "", 23002},
    };
    for (const auto& c : cases) {
        auto r = c.transfer ? client_.transfer(c.method, c.body, 77) : client_.storage(c.method, c.body);
        EXPECT_EQ(r.code, c.code) << c.name << ": " << r.text;
    }
    // No refused call may leave transmit state behind, including the lying transmit on call id 77.
    EXPECT_EQ(node_->openTransfers(), 0u);
}

TEST_F(FakeCacheNodeTest, TransmitPiecesThenCloseRegistersOneContainerServedByteExact) {
    const std::string a = pattern(700000, 5), b = pattern(1234, 6);
    // Call id 9 carries the first piece of g-0: 400000 bytes at offset 0, not marked last.
    ASSERT_EQ(client_.transfer(3, transmitFrame("g-0", 0, a.substr(0, 400000), false), 9).code, 0);
    ASSERT_EQ(client_.transfer(3, transmitFrame("g-0", 400000, a.substr(400000), true), 9).code, 0);
    // g-1 goes at 8388608, the second blocklet's slot, as a single last piece.
    ASSERT_EQ(client_.transfer(3, transmitFrame("g-1", 8388608, b, true), 9).code, 0);
    // All three pieces share call id 9, so exactly one transfer is open.
    EXPECT_EQ(node_->openTransfers(), 1u);
    EXPECT_FALSE(node_->blocklet("g-0"));  // nothing is registered before the close
    auto close = client_.transfer(4, closeRequest(), 9);
    ASSERT_EQ(close.code, 0) << close.text;
    auto infos = pt::BlockletPartitionInfosProto::fromData(S(close.body));
    ASSERT_TRUE(infos);
    ASSERT_EQ(infos->getInfos()->size(), 2u);
    // The two pieces of 400000 and 300000 bytes add up to g-0's 700000.
    EXPECT_EQ((*infos->getInfos())[0]->getSize(), 700000);
    EXPECT_EQ(node_->openTransfers(), 0u);

    // One container: both locks name the same file.
    auto sc = pt::StsShortCircuitReadReplyProto::fromData(
        S(client_.storage(2010, shortCircuitRequest({"g-0", "g-1"})).body));
    ASSERT_EQ(sc->getBlocklets()->size(), 2u);
    EXPECT_EQ(*(*sc->getBlocklets())[0]->getReadLock()->getContainerPath(),
              *(*sc->getBlocklets())[1]->getReadLock()->getContainerPath());

    struct Range {
        std::string id;
        int64_t offset, length;
        std::string expect;
        int32_t code;
    };
    // Offset 699999 with length -1 yields only a's last byte. For g-1, 1235 bytes from offset 0 is
    // one byte more than its 1234, and offset 1235 starts past its end; both are refused.
    const std::vector<Range> ranges = {
        {"g-0", -1, -1, a, 0},
        {"g-0", 123, 4567, a.substr(123, 4567), 0},
        {"g-0", 699999, -1, a.substr(699999), 0},
        {"g-1", 0, 1234, b, 0},
        {"g-1", 0, 1235, "", Node::kBadRequest},  // past the end: never a short reply
        {"g-1", 1235, 0, "", Node::kBadRequest},
    };
    // Methods 5 and 7 must serve identical ranges, but count(5) below sees only the first loop's
    // six calls.
    for (int method : {5, 7}) {
        for (const auto& r : ranges) {
            auto got = client_.transfer(method, downloadRequest(r.id, r.offset, r.length), 1);
            EXPECT_EQ(got.code, r.code) << method << " " << r.id << "@" << r.offset;
            if (r.code == 0) {
                // The comparison uses == inside EXPECT_TRUE, so a failure does not print the whole
                // body.
                EXPECT_TRUE(got.body == r.expect) << method << " " << r.id << "@" << r.offset;
            }
        }
    }
    EXPECT_EQ(client_.transfer(6, closeRequest(), 1).code, 0);
    EXPECT_EQ(node_->count(5), ranges.size());

    // The journal with decoded bodies: the three pieces in order, then the downloads.
    auto journal = node_->journal();
    // The three pieces and the close come before the downloads, so at least four entries exist.
    ASSERT_GE(journal.size(), 4u);
    EXPECT_EQ(journal[0].method, 3);
    EXPECT_EQ(journal[0].callId, 9u);
    EXPECT_TRUE(journal[0].decoded);
    // Journal entries hold fields decoded from each body: namespace, ids, offset and length.
    EXPECT_EQ(journal[0].nsName, "ns1");
    EXPECT_EQ(journal[0].ids, std::vector<std::string>{"g-0"});
    EXPECT_EQ(journal[1].offset, 400000);
    // 700000 - 400000 = 300000, the size of the second piece.
    EXPECT_EQ(journal[1].length, 300000);
    // Only the piece sent with the last flag set records flushedOnRead.
    EXPECT_TRUE(journal[1].flushedOnRead);
    EXPECT_FALSE(journal[0].flushedOnRead);
    EXPECT_EQ(journal[2].ids, std::vector<std::string>{"g-1"});
    EXPECT_EQ(journal[3].method, 4);
    size_t downloads = 0;
    for (const auto& c : journal) {
        if (c.method == 5 && c.decoded && c.ids == std::vector<std::string>{"g-0"} &&
            c.offset == 123 && c.length == 4567) {
            ++downloads;
        }
    }
    EXPECT_EQ(downloads, 1u);
}

TEST_F(FakeCacheNodeTest, TransmitStateIsCheckedBoundedAndDropped) {
    // A gap in the pieces drops the call's state and its tmp container.
    ASSERT_EQ(client_.transfer(3, transmitFrame("h-0", 0, "abcd", false), 1).code, 0);
    // Call id 1 holds bytes 0..3 of h-0, so a piece at offset 10 leaves bytes 4..9 missing.
    EXPECT_EQ(client_.transfer(3, transmitFrame("h-0", 10, "efgh", true), 1).code,
              Node::kBadRequest);
    EXPECT_EQ(node_->openTransfers(), 0u);
    // The refused piece removed the call's state and also any container it had begun in the tmp
    // directory.
    EXPECT_TRUE(std::filesystem::is_empty(*node_->partition().getTmpPath()));
    // A piece of blocklet 1 whose offset is not blocklet 1's place in the file.
    ASSERT_EQ(client_.transfer(3, transmitFrame("h-0", 0, "abcd", false), 2).code, 0);
    // h-1 claims offset 0, but blocklet 1 starts at 8388608 in the container.
    EXPECT_EQ(client_.transfer(3, transmitFrame("h-1", 0, "efgh", true), 2).code,
              Node::kBadRequest);
    // A length that is not the piece's size.
    std::string frame = transmitFrame("h-0", 0, "abcd", true);
    EXPECT_EQ(client_.transfer(3, "xx" + frame, 3).code, Node::kBadRequest);
    // A piece of the next blocklet ends the current one; the close ends the last one. Blocklet
    // 512 starts at 4 GiB: its offset travels as 0.
    ASSERT_EQ(client_.transfer(3, transmitFrame("k-0", 0, "whole", true), 4).code, 0);
    ASSERT_EQ(client_.transfer(3, transmitFrame("k-1", 8388608, "part", false), 4).code, 0);
    // 512 × 8388608 = 4294967296 = 2^32, which a 32-bit field holds as 0, so offset 0 is the right
    // value for k-512.
    ASSERT_EQ(client_.transfer(3, transmitFrame("k-512", 0, "far", false), 4).code, 0);
    auto close = client_.transfer(4, closeRequest(), 4);
    ASSERT_EQ(close.code, 0);
    // k-0 ended when k-1 began and k-1 when k-512 began; k-512 ended at the close, making three
    // blocklets.
    EXPECT_EQ(pt::BlockletPartitionInfosProto::fromData(S(close.body))->getInfos()->size(), 3u);
    EXPECT_EQ(node_->blocklet("k-1"), "part");
    EXPECT_EQ(node_->blocklet("k-512"), "far");

    // Bounded: one more open call id than allowed is refused; idle ones are dropped.
    CacheTestDir other;
    FakeCacheNodeOptions o;
    o.dataDir = other / "n";
    // This second node allows two open call ids and drops each one after 200 ms without traffic.
    o.maxTransfers = 2;
    o.transferIdle = std::chrono::milliseconds(200);
    FakeCacheNode small(o);
    NodeClient c;
    ASSERT_TRUE(c.connect(small.address()));
    EXPECT_EQ(c.transfer(3, transmitFrame("m-0", 0, "a", false), 1).code, 0);
    EXPECT_EQ(c.transfer(3, transmitFrame("m-0", 0, "a", false), 2).code, 0);
    // Call id 3 would be a third open transfer, so it is refused.
    EXPECT_EQ(c.transfer(3, transmitFrame("m-0", 0, "a", false), 3).code, Node::kBadRequest);
    // 300 ms exceeds the 200 ms idle limit, so ids 1 and 2 go stale. The retry under id 3 is then
    // admitted and is left as the only open transfer.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(c.transfer(3, transmitFrame("m-0", 0, "a", false), 3).code, 0);
    EXPECT_EQ(small.openTransfers(), 1u);
}

TEST_F(FakeCacheNodeTest, SliceletsServeTheAskedRange) {
    node_->seedSlicelet("qor://b/obj", "etag1", "0123456789");
    auto ask = [&](const std::string& name, const std::string& etag, int64_t off, int64_t len) {
        pt::StsGetSliceletRequestProto r;
        r.setPath(S(name));
        r.setEtag(S(etag));
        r.setOffset(off);
        r.setLength(len);
        return client_.transfer(8, *r.encode(), 1);
    };
    // Ten bytes are seeded, so offset 2 with length 5 gives "23456".
    EXPECT_EQ(ask("qor://b/obj", "etag1", 2, 5).body, "23456");
    // A different etag counts as not held, even though the path matches.
    EXPECT_EQ(ask("qor://b/obj", "etag2", 2, 5).code, Node::kNotHeld);
    // 8 + 5 = 13 runs past the 10 bytes, and the call is refused rather than cut short.
    EXPECT_EQ(ask("qor://b/obj", "etag1", 8, 5).code, Node::kBadRequest);
    EXPECT_EQ(ask("qor://b/obj", "etag1", -1, 5).code, Node::kBadRequest);
}

// Wraps a file name in an encoded inode inside a filelet status, the item form the batch add
// takes.
pt::FileletStatusProtoPtr statusNamed(const std::string& name) {
    auto inode = std::make_shared<pt::InodeStatusProto>();
    inode->setFileName(S(name));
    auto status = std::make_shared<pt::FileletStatusProto>();
    status->setInodeData(inode->encode());
    return status;
}

TEST_F(FakeCacheNodeTest, BatchCacheRunsTheScriptedStatesAndTheLoaderStoresTheItems) {
    std::vector<FakeBatchCacheItem> loaded;
    FakeBatchCacheScript script;
    // Two polls report running (1) before the third reports done (0).
    script.runningRounds = 2;
    // Runs once per item before the add replies. Returning false counts that item as failed, and
    // each good item is seeded as a slicelet.
    script.loader = [&](const FakeBatchCacheItem& item) {
        loaded.push_back(item);
        if (item.fileName == "qor://b/bad") {
            return false;
        }
        node_->seedSlicelet(item.fileName, "e", pattern(100, 3));
        return true;
    };
    node_->setBatchCacheScript(script);
    auto batches = std::make_shared<std::vector<pt::CacheBlockletBatchProtoPtr>>();
    auto range = std::make_shared<pt::CacheBlockletBatchProto>();
    range->setFileletStatusData(statusNamed("qor://b/big")->encode());
    range->setOffset(8388608);
    range->setLength(4096);
    batches->push_back(range);
    pt::CacheBlockletBatchListProto list;
    list.setBatches(batches);
    pt::StsBatchCacheFileletRequestProto add;
    add.setRequestHeaderData(header());
    add.setCmd(S(std::string("add")));
    add.setFiles(std::make_shared<std::vector<pt::FileletStatusProtoPtr>>(
        std::vector<pt::FileletStatusProtoPtr>{statusNamed("qor://b/a"), statusNamed("qor://b/bad")}));
    add.setBlockletBatchesData(list.encode());
    auto added = client_.storage(2014, *add.encode());
    ASSERT_EQ(added.code, 0) << added.text;
    const std::string id = *pt::StsBatchCacheFileletReplyProto::fromData(S(added.body))->getBatchId();
    // Two named files plus one blocklet range make three items; the range comes last with its own
    // offset and length.
    ASSERT_EQ(loaded.size(), 3u);
    EXPECT_EQ(loaded[2].fileName, "qor://b/big");
    EXPECT_EQ(loaded[2].offset, 8388608);
    EXPECT_EQ(loaded[2].length, 4096);

    auto progress = [&] {
        pt::StsBatchCacheFileletRequestProto p;
        p.setRequestHeaderData(header());
        p.setCmd(S(std::string("progress")));
        p.setBatchId(S(id));
        return client_.storage(2014, *p.encode());
    };
    for (int32_t state : {1, 1, 0}) {
        auto r = progress();
        ASSERT_EQ(r.code, 0) << r.text;
        auto reply = pt::StsBatchCacheFileletReplyProto::fromData(S(r.body));
        EXPECT_EQ(reply->getStatus(), state);
        if (state == 0) {
            // a and big load while bad fails, giving 2 finished and 1 failed.
            EXPECT_EQ(reply->getFinishCount(), 2);
            EXPECT_EQ(reply->getFailedCount(), 1);
        }
    }
    // The poll that reported 0 also dropped the batch, so its id is no longer held.
    EXPECT_EQ(progress().code, Node::kNotHeld);  // dropped once done
    EXPECT_EQ(node_->openBatches(), 0u);

    // A failing batch without loader reports the scripted counts; an item without name is refused.
    FakeBatchCacheScript failing;
    // Without a loader, the node reports finalState and the scripted counts instead of counting
    // items.
    failing.finalState = -1;
    failing.finishCount = 4;
    failing.failedCount = 6;
    node_->setBatchCacheScript(failing);
    auto again = client_.storage(2014, *add.encode());
    ASSERT_EQ(again.code, 0);
    const std::string id2 = *pt::StsBatchCacheFileletReplyProto::fromData(S(again.body))->getBatchId();
    pt::StsBatchCacheFileletRequestProto p;
    p.setRequestHeaderData(header());
    p.setCmd(S(std::string("progress")));
    p.setBatchId(S(id2));
    auto failed = pt::StsBatchCacheFileletReplyProto::fromData(S(client_.storage(2014, *p.encode()).body));
    EXPECT_EQ(failed->getStatus(), -1);
    EXPECT_EQ(failed->getFailedCount(), 6);
    pt::StsBatchCacheFileletRequestProto nameless;
    nameless.setRequestHeaderData(header());
    nameless.setCmd(S(std::string("add")));
    nameless.setFiles(std::make_shared<std::vector<pt::FileletStatusProtoPtr>>(
        std::vector<pt::FileletStatusProtoPtr>{statusNamed("")}));
    // statusNamed("") yields an item with an empty file name.
    EXPECT_EQ(client_.storage(2014, *nameless.encode()).code, Node::kBadRequest);
    // Refused adds and polls: the first of each, then served; the refused poll keeps the batch.
    FakeBatchCacheScript refusing;
    // failAdds and failProgresses each refuse that many calls with failCode before calls are
    // served normally.
    refusing.failAdds = 1;
    refusing.failProgresses = 1;
    refusing.failCode = 23005;
    node_->setBatchCacheScript(refusing);
    EXPECT_EQ(client_.storage(2014, *add.encode()).code, 23005);
    auto third = client_.storage(2014, *add.encode());
    ASSERT_EQ(third.code, 0);
    p.setBatchId(pt::StsBatchCacheFileletReplyProto::fromData(S(third.body))->getBatchId());
    // The refused poll leaves the batch in place, so the next poll on the same id is served.
    EXPECT_EQ(client_.storage(2014, *p.encode()).code, 23005);
    auto served = client_.storage(2014, *p.encode());
    ASSERT_EQ(served.code, 0);
    EXPECT_EQ(pt::StsBatchCacheFileletReplyProto::fromData(S(served.body))->getStatus(), 0);
}

// Each fault switch once: refused connection and back on the same port, a deadline passed, an
// error code, compressed replies with a valid and a broken tail.
TEST_F(FakeCacheNodeTest, FaultSwitches) {
    // seedBlocklets places s-0 on the node directly, without a transmit.
    ASSERT_TRUE(node_->seedBlocklets({{"s-0", "seeded"}}));
    const int port = node_->port();
    node_->down();
    EXPECT_FALSE(node_->isUp());
    NodeClient fresh;
    // Connecting still succeeds while the node is down; only the call itself fails.
    ASSERT_TRUE(fresh.connect(node_->address(), 2000));
    EXPECT_NE(fresh.transfer(5, downloadRequest("s-0", 0, -1), 1).code, 0);
    ASSERT_TRUE(node_->up());
    // up must rebind the same port, so addresses that clients already hold stay valid.
    EXPECT_EQ(node_->port(), port);
    NodeClient again;
    ASSERT_TRUE(again.connect(node_->address(), 5000));
    EXPECT_EQ(again.transfer(5, downloadRequest("s-0", 0, -1), 1).body, "seeded");

    NodeClient shortDeadline;
    ASSERT_TRUE(shortDeadline.connect(node_->address(), 200));
    FakeOutcome slow = FakeOutcome::reply("late");
    // A 1500 ms delay against a 200 ms deadline makes the client give up with kETimedOut.
    slow.delayMs = 1500;
    node_->script(5, {slow});
    EXPECT_EQ(shortDeadline.transfer(5, downloadRequest("s-0", 0, -1), 1).code,
              rpc::kETimedOut);

    // Scripted outcomes are used in order, one per call to method 2010.
    node_->script(2010, {FakeOutcome::failure(1008, "retry me"),
                         FakeOutcome::failure(25002, "gone")});
    EXPECT_EQ(again.storage(2010, shortCircuitRequest({"s-0"})).code, 1008);
    EXPECT_EQ(again.storage(2010, shortCircuitRequest({"s-0"})).code, 25002);

    // The flag on reply asks for a compressed body, which must end with RPC_COMPRESS_MAGIC_TAIL.
    node_->script(5, {FakeOutcome::reply("seeded", true), FakeOutcome::reply("", false)});
    auto compressed = again.transfer(5, downloadRequest("s-0", 0, -1), 1);
    ASSERT_GT(compressed.body.size(), std::string(RPC_COMPRESS_MAGIC_TAIL).size());
    EXPECT_TRUE(compressed.body.ends_with(RPC_COMPRESS_MAGIC_TAIL));
    // The second scripted reply is empty and uncompressed, even though s-0 holds "seeded".
    EXPECT_EQ(again.transfer(5, downloadRequest("s-0", 0, -1), 1).body, "");
    // A broken tail: undecodable bytes tagged as compressed, as a test scripts them.
    node_->script(5, {FakeOutcome::reply(std::string("junk") + RPC_COMPRESS_MAGIC_TAIL)});
    EXPECT_TRUE(again.transfer(5, downloadRequest("s-0", 0, -1), 1).body.ends_with(
        RPC_COMPRESS_MAGIC_TAIL));
    // Short data reply: one byte less than asked.
    node_->script(5, {FakeOutcome::reply("seede")});
    // "seeded" is 6 bytes, and the scripted 5-byte reply reaches the client as is.
    EXPECT_EQ(again.transfer(5, downloadRequest("s-0", 0, -1), 1).body.size(), 5u);
}

TEST_F(FakeCacheNodeTest, LostReplyAndRewrittenPaths) {
    ASSERT_TRUE(node_->seedBlocklets({{"p-0", "held"}}));
    // A lost reply: the call ends at the client's deadline, not with an answer.
    NodeClient shortDeadline;
    // A 300 ms deadline makes the lost reply end quickly.
    ASSERT_TRUE(shortDeadline.connect(node_->address(), 300));
    node_->script(2010, {FakeOutcome::lost()});
    EXPECT_EQ(shortDeadline.storage(2010, shortCircuitRequest({"p-0"})).code, rpc::kETimedOut);

    const std::string tmp = *node_->partition().getTmpPath();
    auto writeDir = [&] {
        auto r = client_.storage(2011, headerOnly<pt::StsWriteDirRequestProto>());
        return *pt::StsWriteDirReplyProto::fromData(S(r.body))->getWriteDir();
    };
    auto lockPath = [&] {
        auto r = client_.storage(2010, shortCircuitRequest({"p-0"}));
        auto reply = pt::StsShortCircuitReadReplyProto::fromData(S(r.body));
        return *(*reply->getBlocklets())[0]->getReadLock()->getContainerPath();
    };
    // Taken before any fault is set, as the reference the rewritten paths must resolve to.
    const std::string realLock = lockPath();
    // With DotDot, the returned paths contain /../ yet canonicalize to the real paths.
    node_->setFaults({FakePathFault::DotDot, FakePathFault::DotDot});
    EXPECT_NE(writeDir().find("/../"), std::string::npos);
    EXPECT_EQ(std::filesystem::canonical(writeDir()), std::filesystem::canonical(tmp));
    EXPECT_NE(lockPath().find("/../"), std::string::npos);
    EXPECT_EQ(std::filesystem::canonical(lockPath()), std::filesystem::canonical(realLock));
    // With Symlink, the returned paths are symlinks that resolve to the real container and
    // directory.
    node_->setFaults({FakePathFault::Symlink, FakePathFault::Symlink});
    EXPECT_TRUE(std::filesystem::is_symlink(writeDir()));
    EXPECT_TRUE(std::filesystem::is_symlink(lockPath()));
    EXPECT_EQ(std::filesystem::canonical(lockPath()), std::filesystem::canonical(realLock));
    // An empty fault list restores the plain tmp path.
    node_->setFaults({});
    EXPECT_EQ(writeDir(), tmp);
}

class FakeCacheClusterTest : public ::testing::Test {
  protected:
    CacheTestDir dir_;
};

TEST_F(FakeCacheClusterTest, NodesHoldDifferentBlockletsAndATransmitLandsOnOne) {
    // Three nodes, each with its own data directory under dir_.
    FakeCacheCluster cluster(dir_.str(), 3);
    ASSERT_EQ(cluster.size(), 3u);
    const std::string x = pattern(1000, 11), y = pattern(2000, 12);
    // x-0 is seeded on nodes 0 and 1, and y-0 on node 2 only.
    ASSERT_TRUE(cluster.seed("x-0", x, {0, 1}));
    ASSERT_TRUE(cluster.seed("y-0", y, {2}));
    EXPECT_EQ(cluster.node(0).blocklet("x-0"), x);
    EXPECT_EQ(cluster.node(1).blocklet("x-0"), x);
    EXPECT_FALSE(cluster.node(2).blocklet("x-0"));
    EXPECT_EQ(cluster.node(2).blocklet("y-0"), y);
    auto addresses = cluster.addresses();
    EXPECT_NE(addresses[0], addresses[1]);

    // Three pieces of one blocklet to node 1, then close.
    const std::string z = pattern(3 * 100000 + 7, 13);
    NodeClient c;
    ASSERT_TRUE(c.connect(cluster.node(1).address()));
    // Call id 5 on node 1 carries pieces of 100000, 100000 and 100007 bytes.
    ASSERT_EQ(c.transfer(3, transmitFrame("z-0", 0, z.substr(0, 100000), false), 5).code, 0);
    ASSERT_EQ(c.transfer(3, transmitFrame("z-0", 100000, z.substr(100000, 100000), false), 5).code,
              0);
    ASSERT_EQ(c.transfer(3, transmitFrame("z-0", 200000, z.substr(200000), true), 5).code, 0);
    auto close = c.transfer(4, closeRequest(), 5);
    ASSERT_EQ(close.code, 0) << close.text;
    auto infos = pt::BlockletPartitionInfosProto::fromData(S(close.body));
    ASSERT_EQ(infos->getInfos()->size(), 1u);
    EXPECT_EQ((*infos->getInfos())[0]->getPartitionTag()->c_str(), std::string("11"));

    auto sc = pt::StsShortCircuitReadReplyProto::fromData(
        S(c.storage(2010, shortCircuitRequest({"z-0", "x-0", "y-0"})).body));
    ASSERT_EQ(sc->getBlocklets()->size(), 2u);  // y-0 lives on node 2 only
    EXPECT_EQ(*(*sc->getBlocklets())[0]->getBlockletId(), "z-0");
    // The test expects partition id 2 in the lock from the node at index 1.
    EXPECT_EQ((*sc->getBlocklets())[0]->getReadLock()->getPartitionId(), 2);
    EXPECT_TRUE(c.transfer(5, downloadRequest("z-0", 0, -1), 6).body == z);
    // The transmitted blocklet exists only on the node that received it.
    EXPECT_FALSE(cluster.node(0).blocklet("z-0"));
    EXPECT_FALSE(cluster.node(2).blocklet("z-0"));
}

}  // namespace
}  // namespace kestrun::testing
