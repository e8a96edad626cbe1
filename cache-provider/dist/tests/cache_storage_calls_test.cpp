// The storage-service cache calls against a fake cache node: the write-directory, register,
// short-circuit, renew and release round trip with the node's own partition, the requests as the
// node's journal decodes them, the reply variants of each call, and the management calls.

#include "cache-provider/dist/call/cache_sts_calls.h"

#include <gtest/gtest.h>

#include <fstream>

#include "cache-provider/dist/tests/dist_test_support.h"
#include "client/client_call_base.h"
#include "client/reading_slot.h"
#include "common/generated/blocklet_partition_info_proto.h"
#include "common/generated/blocklet_partition_infos_proto.h"
#include "common/generated/blocklet_register_info_proto.h"
#include "common/generated/dynamic_cache_blocklet_proto.h"
#include "common/generated/read_blocklet_lock_proto.h"
#include "common/generated/short_circuit_read_blocklet_reply_proto.h"
#include "common/generated/short_circuit_read_blocklet_request_proto.h"
#include "common/generated/sts_add_blacklist_path_request_proto.h"
#include "common/generated/sts_dynamic_cache_request_proto.h"
#include "common/generated/sts_register_blocklets_reply_proto.h"
#include "common/generated/sts_renew_read_lock_reply_proto.h"
#include "common/generated/sts_short_circuit_read_reply_proto.h"
#include "common/generated/sts_write_dir_reply_proto.h"
#include "testing/cache_node/fake_cache_node.h"
#include "testing/cache_node/tests/cache_test_dir.h"

namespace kestrun::testing::dist {
namespace cache_storage_calls_test {

namespace pt = kestrun::protocol::type;

// S wraps a string in a shared pointer for the call constructors and proto setters that take
// StringPtr.
StringPtr S(const std::string& s) { return std::make_shared<std::string>(s); }

// Byte i is (i * 31 + seed) mod 256, so seed 1 starts 1, 32, 63. Different seeds give different
// contents, so a blocklet served from the wrong place shows up in a byte comparison.
std::string pattern(size_t n, int seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + seed) & 0xff);
    return s;
}

// Each test gets a fresh node in its own directory and a connector with no namespace address and
// the node as its storage address.
class CacheStorageCallsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        FakeCacheNodeOptions o;
        o.dataDir = dir / "node";
        node = std::make_unique<FakeCacheNode>(o);
        connector = makeConnector("", node->address());
        header = ClientCallBase::make_request_header(S("alice"), S("ns1"));
    }

    template <typename Call>
    std::shared_ptr<Call> run(std::shared_ptr<Call> call) {
        call->execute();
        EXPECT_TRUE(completes(*call));
        return call;
    }

    // Every requested blocklet gets partition type 11, the same value the registration below
    // reports as partition tag "11".
    std::shared_ptr<cacheShortCircuitReadCall> shortCircuit(std::vector<std::string> ids) {
        auto list = std::make_shared<cacheShortCircuitReadCall::BlockletList>();
        for (auto& id : ids) {
            auto b = std::make_shared<pt::ShortCircuitReadBlockletRequestProto>();
            b->setBlockletId(S(id));
            b->setPartitionType(11);
            list->push_back(b);
        }
        return run(std::make_shared<cacheShortCircuitReadCall>(connector, list, true, header));
    }

    // dir is declared before node, so the node is destroyed before its data directory.
    CacheTestDir dir;
    std::unique_ptr<FakeCacheNode> node;
    std::shared_ptr<DistCacheConnector> connector;
    CacheRequestHeaderPtr header;
};

TEST_F(CacheStorageCallsTest, WriteRegisterReadRenewRelease) {
    auto wd = run(std::make_shared<cacheGetWriteDirCall>(connector, header));
    ASSERT_EQ(wd->_errorCode, 0);
    ASSERT_TRUE(wd->writeDir);
    const std::string container = *wd->writeDir + "/c1";
    const std::string a = pattern(5000, 1), b = pattern(300, 2);
    {
        // a is written at offset 0 and b at 8 MiB, leaving a gap between them. The node later
        // returns exactly b for f1-1, so the second registered blocklet is read from 8 MiB.
        std::ofstream f(container, std::ios::binary);
        f.write(a.data(), static_cast<std::streamsize>(a.size()));
        f.seekp(8388608);
        f.write(b.data(), static_cast<std::streamsize>(b.size()));
    }
    auto reg = std::make_shared<cacheRegisterBlockletsCall>(
        connector, S(container), pt::LocalReplicaPolicy::LOCAL_PERSISTENT, header);
    // The thumbnail is the first 16 bytes and the size is the full length, 5000 for f1-0 and 300
    // for f1-1.
    for (auto [id, bytes] : {std::pair{"f1-0", &a}, std::pair{"f1-1", &b}}) {
        auto i = std::make_shared<pt::BlockletRegisterInfoProto>();
        i->setBlockletId(S(id));
        i->setThumbnail(S(bytes->substr(0, 16)));
        i->setSize(static_cast<int64_t>(bytes->size()));
        reg->addRegisterInfo(i);
    }
    // The null entry is dropped: the request carries only f1-0 and f1-1, and two lengths come
    // back.
    reg->addRegisterInfo(nullptr);
    run(reg);
    ASSERT_EQ(reg->_errorCode, 0) << *reg->_errorMsg;
    ASSERT_TRUE(reg->partitionInfos);
    ASSERT_EQ(reg->partitionInfos->getInfos()->size(), 2u);
    EXPECT_EQ(*(*reg->partitionInfos->getInfos())[0]->getPartitionTag(), "11");
    EXPECT_EQ(*reg->blockletIds->at(1), "f1-1");
    EXPECT_EQ(*reg->blockletLengths, (std::vector<int64_t>{5000, 300}));
    EXPECT_EQ(node->blocklet("f1-1"), b);

    // Short circuit: the held blocklets answered, the unknown one left out.
    auto sc = shortCircuit({"f1-1", "zz-9", "f1-0"});
    ASSERT_EQ(sc->_errorCode, 0);
    ASSERT_EQ(sc->blockletReplies->size(), 2u);
    auto lock = (*sc->blockletReplies)[0]->getReadLock();
    ASSERT_TRUE(lock);
    auto slot = std::make_shared<ReadingSlot>(lock);

    // Renewing returns a lock with a different slot id from the one it was given.
    auto renew = run(std::make_shared<cacheRenewReadLockCall>(connector, S("f1-1"), slot, header));
    ASSERT_EQ(renew->_errorCode, 0);
    ASSERT_TRUE(renew->renewedLock);
    EXPECT_NE(renew->renewedLock->getSlotId(), lock->getSlotId());

    // The list holds the renewed slot and a null one; the release still succeeds and is sent once.
    auto slots = std::make_shared<std::vector<std::shared_ptr<ReadingSlot>>>(
        std::vector<std::shared_ptr<ReadingSlot>>{
            std::make_shared<ReadingSlot>(renew->renewedLock), nullptr});
    auto release = run(std::make_shared<cacheReleaseReadLockCall>(connector, slots, header));
    EXPECT_EQ(release->_errorCode, 0);

    // What crossed the wire: the node's decoded journal (it decodes 2005, 2009 and 2010).
    for (const auto& call : node->journal()) {
        EXPECT_EQ(call.callId, 0u) << call.method;
        if (call.method == kStsRenewReadLock || call.method == kStsRegisterBlocklets ||
            call.method == kStsShortCircuitRead) {
            EXPECT_TRUE(call.decoded) << call.method;
            EXPECT_EQ(call.nsName, "ns1") << call.method;
        }
        if (call.method == kStsRenewReadLock) {
            EXPECT_EQ(call.ids, (std::vector<std::string>{"f1-1"}));
        }
        if (call.method == kStsRegisterBlocklets) {
            EXPECT_EQ(call.path, container);
            EXPECT_EQ(call.ids, (std::vector<std::string>{"f1-0", "f1-1"}));
        }
        if (call.method == kStsShortCircuitRead) {
            EXPECT_EQ(call.ids, (std::vector<std::string>{"f1-1", "zz-9", "f1-0"}));
        }
    }
    EXPECT_EQ(node->count(kStsReleaseReadLock), 1u);
}

// Reply variants per call: what a partial, empty or undecodable reply makes of each.
TEST_F(CacheStorageCallsTest, ReplyVariants) {
    node->seedBlocklets({{"g-0", pattern(100, 3)}});
    // An encoded list with no entries counts as a failure, the same as an empty reply.
    pt::StsShortCircuitReadReplyProto emptyList;
    emptyList.setBlocklets(
        std::make_shared<std::vector<pt::ShortCircuitReadBlockletReplyProtoPtr>>());
    // The lock field holds bytes that are not a lock, so the renewed lock cannot be read from it.
    pt::StsRenewReadLockReplyProto badLock;
    badLock.setReadLockData(S("not a lock"));
    // Both are default replies with no field set.
    pt::StsWriteDirReplyProto noDir;
    pt::StsRegisterBlockletsReplyProto noInfos;
    const std::string junk = "not a buffer at all";

    // Missing content is not always an error. A write-directory reply without a directory ends
    // with 0 and no writeDir. A registration with no partition infos ends with 0. An undecodable
    // or empty registration reply ends with 23007 rather than 23001.
    struct Case {
        const char* name;
        int32_t method;
        std::string body;
        int32_t code;
    } cases[] = {
        {"short circuit, empty list", kStsShortCircuitRead, *emptyList.encode(), 23001},
        {"short circuit, empty reply", kStsShortCircuitRead, "", 23001},
        {"short circuit, undecodable", kStsShortCircuitRead, junk, 23001},
        {"renew, lock does not verify", kStsRenewReadLock, *badLock.encode(), 23001},
        {"renew, empty reply", kStsRenewReadLock, "", 23001},
        {"write dir, no directory", kStsGetWriteDir, *noDir.encode(), 0},
        {"write dir, undecodable", kStsGetWriteDir, junk, 0},
        {"register, no partition infos", kStsRegisterBlocklets, *noInfos.encode(), 0},
        {"register, undecodable", kStsRegisterBlocklets, junk, 23007},
        {"register, empty", kStsRegisterBlocklets, "", 23007},
    };
    // The slot is built directly, because the scripted reply alone decides the renew outcome.
    auto slot = std::make_shared<ReadingSlot>(1, 2, 3, S("/x"), 1, 0, 100);
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One scripted reply per case replaces the node's own answer.
        node->script(c.method, {FakeOutcome::reply(c.body)});
        std::shared_ptr<CacheCallBase> call;
        switch (c.method) {
            case kStsShortCircuitRead: {
                auto sc = shortCircuit({"g-0"});
                // Short circuit must never report success without replies.
                EXPECT_FALSE(sc->_errorCode == 0 && !sc->blockletReplies);
                call = sc;
                break;
            }
            case kStsRenewReadLock: {
                auto r = run(std::make_shared<cacheRenewReadLockCall>(connector, S("g-0"), slot,
                                                                      header));
                EXPECT_FALSE(r->renewedLock);
                call = r;
                break;
            }
            case kStsGetWriteDir: {
                auto w = run(std::make_shared<cacheGetWriteDirCall>(connector, header));
                EXPECT_FALSE(w->writeDir);
                call = w;
                break;
            }
            // Registration is the remaining method. The path need not exist, because the node's
            // reply is scripted.
            default: {
                auto r = std::make_shared<cacheRegisterBlockletsCall>(
                    connector, S("/nowhere/c"), pt::LocalReplicaPolicy::NO_LOCAL, header);
                run(r);
                EXPECT_FALSE(r->partitionInfos);
                call = r;
            }
        }
        EXPECT_EQ(call->_errorCode, c.code);
    }
}

TEST_F(CacheStorageCallsTest, ManagementCallsAndMissingLocalClient) {
    // The path sent is shorter than the one given: /disk1/cache/tmp/lcntr_7 goes out as
    // /disk1/cache, and /lcntr_7 as /, so it never climbs above the root.
    auto black = run(std::make_shared<cacheAddBlacklistPathCall>(
        connector, S("/disk1/cache/tmp/lcntr_7"), header));
    EXPECT_EQ(black->_errorCode, 0);
    auto root = run(std::make_shared<cacheAddBlacklistPathCall>(connector, S("/lcntr_7"), header));
    EXPECT_EQ(root->_errorCode, 0);
    auto sent = node->received(kStsAddBlacklistPath);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(*pt::StsAddBlacklistPathRequestProto::fromData(S(sent[0].body))->getPath(),
              "/disk1/cache");
    EXPECT_EQ(*pt::StsAddBlacklistPathRequestProto::fromData(S(sent[1].body))->getPath(), "/");

    // Dynamic cache: lengths of a 20 MiB file, sent to the named node.
    auto blocklets = std::make_shared<cacheDynamicCacheCall::BlockletList>();
    // With 8 MiB blocklets, a 20 MiB file gives lengths of 8, 8 and 4 MiB for indices 0, 1 and 2.
    // A 16 MiB file gives 8 MiB at index 1 and 0 at index 2, past its end.
    for (uint64_t i : {0, 1, 2}) {
        auto b = std::make_shared<pt::DynamicCacheBlockletProto>();
        b->setBlockletIndex(static_cast<int32_t>(i));
        b->setLength(cacheDynamicCacheCall::blockletLength(20ull << 20, i));
        blocklets->push_back(b);
    }
    EXPECT_EQ(cacheDynamicCacheCall::blockletLength(16ull << 20, 1), 8 << 20);
    EXPECT_EQ(cacheDynamicCacheCall::blockletLength(16ull << 20, 2), 0);
    // The request goes to the node address passed in, with the file id "77" and all three
    // blocklets.
    auto dyn = run(std::make_shared<cacheDynamicCacheCall>(connector, S("/f"), S("77"), header,
                                                           blocklets, S(node->address())));
    EXPECT_EQ(dyn->_errorCode, 0);
    auto dynSent = node->received(kStsDynamicCache);
    ASSERT_EQ(dynSent.size(), 1u);
    auto dynReq = pt::StsDynamicCacheRequestProto::fromData(S(dynSent[0].body));
    ASSERT_TRUE(dynReq);
    ASSERT_EQ(dynReq->getBlocklets()->size(), 3u);
    EXPECT_EQ((*dynReq->getBlocklets())[2]->getLength(), 4 << 20);
    EXPECT_EQ(*dynReq->getFileId(), "77");

    // Batch cache: the caller's request to the named node; an error is stored as received.
    auto batch = std::make_shared<clBatchCacheFileletCall>(connector);
    batch->nodeAddress = S(node->address());
    batch->_request = S("not a request");
    run(batch);
    EXPECT_EQ(batch->_errorCode, FakeCacheNode::kUndecodable);

    // Without a local storage client the local calls end at once with 23005.
    auto bare = makeConnector("", "");
    auto wd = std::make_shared<cacheGetWriteDirCall>(bare, header);
    wd->execute();
    // The 23005 is already set when execute() returns, and writeDir stays empty.
    EXPECT_FALSE(wd->_waiter.wait_for(std::chrono::milliseconds(0)));
    EXPECT_EQ(wd->_errorCode, 23005);
    EXPECT_FALSE(wd->writeDir);
}

}  // namespace cache_storage_calls_test
}  // namespace kestrun::testing::dist
