// DistributedBlockletLocationFetcher against the fake namespace service (its window-locations
// method answered from a table of the test) and a fake cache node as this host's storage service:
// window sizes and ranges asked, short-circuit choice and grants, backend locations, renewal on
// an injected clock and on a storage restart, the release of every slot given up, and readers on
// several threads.

#include "cache-provider/dist/distributed_blocklet_location_fetcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "cache-provider/dist/call/cache_ns_calls.h"
#include "cache-provider/dist/call/cache_sts_calls.h"
#include "cache-provider/dist/tests/dist_test_support.h"
#include "client/blocklet_cache_io.h"
#include "client/client_call_base.h"
#include "client/kestrun_client.h"
#include "client/reading_slot.h"
#include "common/generated/nss_get_blocklet_reply_proto.h"
#include "common/generated/nss_get_blocklet_request_proto.h"
#include "common/generated/read_blocklet_lock_list_proto.h"
#include "common/generated/simple_blocklet_info_list_proto.h"
#include "common/generated/simple_blocklet_info_proto.h"
#include "common/generated/short_circuit_read_blocklet_reply_proto.h"
#include "common/generated/sts_release_read_lock_request_proto.h"
#include "common/generated/sts_short_circuit_read_reply_proto.h"
#include "common/inode_info.h"
#include "common/kestrun_time.h"
#include "testing/cache_node/fake_cache_node.h"
#include "testing/cache_node/tests/cache_test_dir.h"
#include "testing/fake_services/fake_services.h"

namespace kestrun::testing::dist {
namespace distributed_blocklet_location_fetcher_test {

namespace pt = kestrun::protocol::type;
using Fetcher = DistributedBlockletLocationFetcher;

// Blob sizes in the cases are multiples of the fetcher's own blocklet size, so 20 * kMiB8 is
// exactly 20 blocklets and kMiB8 + 1 spills one byte into a second blocklet.
constexpr int64_t kMiB8 = Fetcher::kBlockletSize;
// Must match the address given to the client in SetUp; only location entries naming this address
// with a type tag are expected to lead to a short-circuit request, and everything else is treated
// as remote.
const std::string kLocal = "10.9.9.9:7000";  // this host's storage transfer address
const std::string kRemote = "10.9.9.8:7000";

// The protos and the fetcher take strings through shared pointers, so each literal is wrapped
// here.
StringPtr S(const std::string& s) { return std::make_shared<std::string>(s); }

// The answer of the namespace service: locations per blocklet index of one blob.
struct NssTable {
    // The namespace handler holds this lock while it reads the table and builds a reply, and reset
    // holds it while clearing.
    std::mutex mutex;
    // Each value is the location text for one blocklet index, for example kLocal + "#11;" +
    // kRemote. An index missing from the map still gets an entry in the reply, just with no
    // locations set.
    std::map<int64_t, std::string> locations;
    int32_t compression = 0;
    int shortBy = 0;  // answer this many entries fewer than asked
    // Each namespace request appends its (start, end) pair in arrival order; end is exclusive, as
    // the reply loop shows.
    std::vector<std::pair<int32_t, int32_t>> asked;
};

// One fake namespace service, one fake cache node standing in as this host's storage service, a
// connector to both, and a client that knows its own storage address. The table cases share one
// instance and reset it between cases.
class DistributedBlockletLocationFetcherTest : public ::testing::Test {
  public:  // the cases of the table reach the fixture through a reference
    // The node must exist before makeConnector, which takes its address. The handler is installed
    // before any fetcher exists, so every namespace request is answered from the table.
    void SetUp() override {
        FakeCacheNodeOptions o;
        o.dataDir = dir / "local";
        node = std::make_unique<FakeCacheNode>(o);
        nss.setHandler(kNssAskBlocklets, [this](const ReceivedCall& call) {
            auto request = pt::NssGetBlockletRequestProto::fromData(S(call.body));
            // A body that does not decode is answered with a failure outcome instead of an empty
            // list.
            if (!request) return FakeOutcome::failure(23007, "undecodable");
            std::lock_guard<std::mutex> lock(table.mutex);
            const int32_t start = request->getStartIndex();
            const int32_t end = request->getEndIndex();
            table.asked.emplace_back(start, end);
            auto infos = std::make_shared<std::vector<pt::SimpleBlockletInfoProtoPtr>>();
            // For a request of 16..20 with shortBy 0, the entries are 16, 17, 18 and 19; for 0..16
            // with shortBy 1, the loop stops at 15, so only 15 entries come back.
            for (int32_t i = start; i < end - table.shortBy; ++i) {
                auto info = std::make_shared<pt::SimpleBlockletInfoProto>();
                auto it = table.locations.find(i);
                if (it != table.locations.end()) info->setLocations(S(it->second));
                // The value depends on the index, so a case can tell which entry it got; blocklet
                // 0 is expected to carry an nssValue of 1000.
                info->setAttrLong1(1000 + i);
                // The table's compression is set on every entry of the reply, not just on the
                // entries that have locations.
                info->setCompressionType(
                    static_cast<decltype(info->getCompressionType())>(table.compression));
                infos->push_back(info);
            }
            auto list = std::make_shared<pt::SimpleBlockletInfoListProto>();
            list->setBlocklets(infos);
            pt::NssGetBlockletReplyProto reply;
            // The blocklet list is encoded on its own and travels as bytes inside the reply.
            reply.setBlockletsData(list->encode());
            return FakeOutcome::reply(*reply.encode());
        });
        // The connector's namespace address points at the fake namespace service, and its storage
        // address points at the fake node.
        connector = makeConnector(nss.address(), node->address());
        header = ClientCallBase::make_request_header(S("alice"), S("ns1"));
        client = std::make_shared<KestrunClient>();
        // Setting this to kLocal is what makes kLocal entries in the table count as this host.
        client->setStorageTransferAddress(S(kLocal));
        // With a start time of 0, no slot is older than the storage start, so a renewal happens
        // only on expiry unless a case moves this value.
        client->setStsStartTime(0);
        clock = 0;
    }

    // Clears the calls recorded by both fakes and the whole table, so the counts and the asked
    // list in each case cover that case alone.
    void reset() {
        nss.clearReceived();
        node->clearReceived();
        std::lock_guard<std::mutex> lock(table.mutex);
        table.locations.clear();
        table.compression = 0;
        table.shortBy = 0;
        table.asked.clear();
    }

    // nsMode and compression go into the inode and read context as given; the cases named "block
    // mode" pass 1 for nsMode.
    std::shared_ptr<Fetcher> fetcher(const std::string& blob, int64_t size, int nsMode = 0,
                                     int32_t compression = 0) {
        auto inode = std::make_shared<InodeInfo>();
        inode->fileId = S(blob);
        inode->size = size;
        inode->compressionType = compression;
        auto context = std::make_shared<ReadCacheContext>(inode, nsMode, header, false, 0, client);
        DistributedBlockletLocationFetcherSettings s;
        // The offset is read on every call, so moving clock later ages the slots an existing
        // fetcher already holds, without sleeping.
        s.nowMillis = [this] { return KestrunTime::currentTimeMillis() + clock.load(); };
        return std::make_shared<Fetcher>(connector, context, s);
    }

    // Slots handed back to the local node by release calls.
    size_t releasedSlots() {
        // Counts the locks carried by every release request sent to the node; a request with no
        // lock list adds nothing.
        size_t n = 0;
        for (const auto& call : node->received(kStsReleaseReadLock)) {
            auto request = pt::StsReleaseReadLockRequestProto::fromData(S(call.body));
            if (request && request->getReadLocks() && request->getReadLocks()->getLocks()) {
                n += request->getReadLocks()->getLocks()->size();
            }
        }
        return n;
    }

    // Stores a 4096-byte blocklet under the given id; the cases use ids of the form
    // "<blob>-<index>". The ASSERT only returns from this helper, not from the case that called
    // it.
    void seed(const std::string& blockletId) {
        ASSERT_TRUE(node->seedBlocklets({{blockletId, std::string(4096, 'b')}}));
    }

    CacheTestDir dir;
    FakeNamespaceService nss;
    std::unique_ptr<FakeCacheNode> node;
    std::shared_ptr<DistCacheConnector> connector;
    CacheRequestHeaderPtr header;
    std::shared_ptr<KestrunClient> client;
    // Atomic because the reader threads read it through nowMillis while reader 0 advances it.
    std::atomic<int64_t> clock{0};  // added to the wall clock the fetcher sees
    NssTable table;
};

// Null entries become "<null>" so that a comparison failure shows them, and a null list gives an
// empty vector.
std::vector<std::string> texts(const StringPtrListPtr& list) {
    std::vector<std::string> out;
    if (list) {
        for (const auto& s : *list) out.push_back(s ? *s : "<null>");
    }
    return out;
}

// Each case uses its own blob id and runs after reset. SCOPED_TRACE tags every failure with the
// case name, and any case that moves clock or the start time puts it back before returning.
TEST_F(DistributedBlockletLocationFetcherTest, CasesOfTheFetcher) {
    struct Case {
        const char* name;
        std::function<void(DistributedBlockletLocationFetcherTest&)> run;
    };
    const std::vector<Case> cases = {
        {"blocklet counts", [](auto& t) {
             // The count rounds up: a size of exactly one blocklet gives 1 and one byte more gives
             // 2. An empty blob gives 0, null locations and no namespace request at all.
             EXPECT_EQ(t.fetcher("c0", kMiB8)->blockletCount(), 1);
             EXPECT_EQ(t.fetcher("c0", kMiB8 + 1)->blockletCount(), 2);
             auto empty = t.fetcher("c0", 0);
             EXPECT_EQ(empty->blockletCount(), 0);
             EXPECT_EQ(empty->getBlockletLocation(0, false), nullptr);
             EXPECT_TRUE(empty->getPreReadBlockletLocations(0, false)->empty());
             EXPECT_EQ(t.nss.count(kNssAskBlocklets), 0u);
         }},
        {"window 1 of 20 blocklets asks 16 to 20", [](auto& t) {
             auto f = t.fetcher("c1", 20 * kMiB8);
             auto l = f->getBlockletLocation(17, false);
             ASSERT_NE(l, nullptr);
             EXPECT_FALSE(l->hasCache());
             ASSERT_EQ(t.table.asked.size(), 1u);
             EXPECT_EQ(t.table.asked[0], std::make_pair(16, 20));
             // A pre-read from 16 returns the window's 4 entries from the prepared window, so the
             // namespace service is still asked only once.
             EXPECT_EQ(f->getPreReadBlockletLocations(16, false)->size(), 4u);
             EXPECT_EQ(t.nss.count(kNssAskBlocklets), 1u);  // prepared once
         }},
        {"local #11 and a remote: short circuit plus one remote", [](auto& t) {
             t.seed("c2-0");
             t.table.locations[0] = kLocal + "#11;" + kRemote + "#11";
             auto f = t.fetcher("c2", kMiB8);
             auto l = f->getBlockletLocation(0, false);
             ASSERT_NE(l, nullptr);
             EXPECT_TRUE(l->shortCircuit);
             ASSERT_NE(l->slot, nullptr);
             EXPECT_TRUE(l->cachedRemote);
             EXPECT_EQ(l->nssValue, 1000);
             EXPECT_EQ(texts(l->locations), std::vector<std::string>{kRemote + "#11"});
             EXPECT_TRUE(f->shortCircuitGranted());
             EXPECT_EQ(t.node->count(kStsShortCircuitRead), 1u);
         }},
        {"local #13 or #10: no short-circuit request", [](auto& t) {
             t.seed("c3-0");
             t.table.locations[0] = kLocal + "#13;" + kRemote;
             t.table.locations[1] = kLocal + "#10;" + kRemote;
             auto f = t.fetcher("c3", 2 * kMiB8);
             for (int i = 0; i < 2; ++i) {
                 auto l = f->getBlockletLocation(i, false);
                 ASSERT_NE(l, nullptr);
                 EXPECT_FALSE(l->shortCircuit);
                 EXPECT_TRUE(l->cachedRemote);
                 EXPECT_EQ(l->locations->size(), 2u);
             }
             EXPECT_EQ(t.node->count(kStsShortCircuitRead), 0u);
         }},
        {"local only, short circuit fails: backend", [](auto& t) {
             t.seed("c4-0");
             t.table.locations[0] = kLocal + "#11";
             t.node->script(kStsShortCircuitRead, {FakeOutcome::failure(25002, "refused")});
             auto f = t.fetcher("c4", kMiB8);
             auto l = f->getBlockletLocation(0, false);
             ASSERT_NE(l, nullptr);
             EXPECT_FALSE(l->shortCircuit);
             EXPECT_FALSE(l->cachedRemote);
             EXPECT_FALSE(f->shortCircuitGranted());
         }},
        {"local named twice: the second stays remote", [](auto& t) {
             t.seed("c5-0");
             t.table.locations[0] = kLocal + "#11; " + kLocal + "#12;" + kRemote;
             auto l = t.fetcher("c5", kMiB8)->getBlockletLocation(0, false);
             ASSERT_NE(l, nullptr);
             EXPECT_TRUE(l->shortCircuit);
             EXPECT_EQ(texts(l->locations),
                       (std::vector<std::string>{kLocal + "#12", kRemote}));
         }},
        {"a bad type tag is just a remote location", [](auto& t) {
             t.table.locations[0] = kLocal + "#x1;" + kLocal;
             auto l = t.fetcher("c6", kMiB8)->getBlockletLocation(0, false);
             ASSERT_NE(l, nullptr);
             EXPECT_FALSE(l->shortCircuit);
             EXPECT_EQ(l->locations->size(), 2u);
             EXPECT_EQ(t.node->count(kStsShortCircuitRead), 0u);
         }},
        {"stale slot: fetch renews, read-ahead does not", [](auto& t) {
             t.seed("c7-0");
             t.table.locations[0] = kLocal + "#11";
             auto f = t.fetcher("c7", kMiB8);
             auto first = f->getBlockletLocation(0, false);
             ASSERT_TRUE(first && first->slot);
             EXPECT_EQ(f->getBlockletLocation(0, false), first);  // fresh: same entry
             t.clock += ReadingSlot::kExpiryMillis + 1;
             auto ahead = f->getPreReadBlockletLocations(0, false);
             ASSERT_EQ(ahead->size(), 1u);
             EXPECT_EQ((*ahead)[0], first);
             EXPECT_EQ(t.node->count(kStsRenewReadLock), 0u);
             auto renewed = f->getBlockletLocation(0, false);
             EXPECT_EQ(t.node->count(kStsRenewReadLock), 1u);
             ASSERT_TRUE(renewed && renewed->slot);
             EXPECT_TRUE(renewed->shortCircuit);
             EXPECT_NE(renewed, first);            // a new entry, the old one unchanged
             EXPECT_TRUE(first->shortCircuit);
             EXPECT_NE(renewed->slot, first->slot);
             t.clock -= ReadingSlot::kExpiryMillis + 1;
         }},
        {"storage restart: slot taken before the start time is renewed", [](auto& t) {
             t.seed("c8-0");
             t.table.locations[0] = kLocal + "#11";
             auto f = t.fetcher("c8", kMiB8);
             auto first = f->getBlockletLocation(0, false);
             ASSERT_TRUE(first && first->slot);
             t.client->setStsStartTime(first->slot->getLockTime() + 1);
             f->getBlockletLocation(0, false);
             EXPECT_EQ(t.node->count(kStsRenewReadLock), 1u);
             t.client->setStsStartTime(0);
         }},
        {"renewal fails: no slot, locations kept", [](auto& t) {
             t.seed("c9-0");
             t.table.locations[0] = kLocal + "#11;" + kRemote;
             auto f = t.fetcher("c9", kMiB8);
             ASSERT_TRUE(f->getBlockletLocation(0, false)->shortCircuit);
             t.node->script(kStsRenewReadLock, {FakeOutcome::failure(25002, "gone")});
             t.clock += ReadingSlot::kExpiryMillis + 1;
             auto l = f->getBlockletLocation(0, false);
             t.clock -= ReadingSlot::kExpiryMillis + 1;
             ASSERT_NE(l, nullptr);
             EXPECT_FALSE(l->shortCircuit);
             EXPECT_EQ(l->slot, nullptr);
             EXPECT_EQ(texts(l->locations), std::vector<std::string>{kRemote});
             f->getBlockletLocation(0, false);
             EXPECT_EQ(t.node->count(kStsRenewReadLock), 1u);  // not tried again
         }},
        {"cache mode, pre-read at 37 of 100: 32..99 backend, no namespace call", [](auto& t) {
             auto f = t.fetcher("c10", 100 * kMiB8);
             auto l = f->getBlockletLocation(37, true);
             ASSERT_NE(l, nullptr);
             EXPECT_FALSE(l->hasCache());
             EXPECT_EQ(t.nss.count(kNssAskBlocklets), 0u);
             EXPECT_EQ(f->getPreReadBlockletLocations(32, false)->size(), 68u);
             EXPECT_EQ(t.nss.count(kNssAskBlocklets), 0u);
             f->getBlockletLocation(0, false);  // window 0 untouched until now
             EXPECT_EQ(t.nss.count(kNssAskBlocklets), 1u);
         }},
        {"15 entries for 16: backend in the cache mode", [](auto& t) {
             t.table.shortBy = 1;
             for (int i = 0; i < 16; ++i) t.table.locations[i] = kRemote;
             auto f = t.fetcher("c11", 16 * kMiB8);
             auto ahead = f->getPreReadBlockletLocations(0, false);
             ASSERT_EQ(ahead->size(), 16u);
             for (const auto& l : *ahead) EXPECT_FALSE(l->hasCache());
         }},
        {"namespace failure, not compressed, block mode: backend", [](auto& t) {
             t.nss.script(kNssAskBlocklets, {FakeOutcome::failure(1009, "down"),
                                             FakeOutcome::failure(1009, "down"),
                                             FakeOutcome::failure(1009, "down")});
             auto l = t.fetcher("c12", kMiB8, 1)->getBlockletLocation(0, false);
             ASSERT_NE(l, nullptr);
             EXPECT_FALSE(l->hasCache());
         }},
        {"compressed, block mode, namespace fails: null, empty, asked again", [](auto& t) {
             t.nss.script(kNssAskBlocklets, {FakeOutcome::failure(1009, "down"),
                                             FakeOutcome::failure(1009, "down"),
                                             FakeOutcome::failure(1009, "down"),
                                             FakeOutcome::failure(1009, "down"),
                                             FakeOutcome::failure(1009, "down"),
                                             FakeOutcome::failure(1009, "down")});
             auto f = t.fetcher("c13", kMiB8, 1, 1);
             EXPECT_EQ(f->getBlockletLocation(0, true), nullptr);  // pre-read changes nothing
             EXPECT_TRUE(f->getPreReadBlockletLocations(0, false)->empty());
             const size_t asked = t.nss.count(kNssAskBlocklets);
             t.table.locations[0] = kRemote;
             t.table.compression = 1;
             auto l = f->getBlockletLocation(0, false);
             EXPECT_GT(t.nss.count(kNssAskBlocklets), asked);
             ASSERT_NE(l, nullptr);
             EXPECT_TRUE(l->cachedRemote);
             EXPECT_EQ(l->compression, 1);
         }},
        {"release: nothing without a grant; a second release sends no slot", [](auto& t) {
             auto plain = t.fetcher("c14", kMiB8);
             plain->getBlockletLocation(0, false);
             plain->release();
             EXPECT_EQ(t.node->count(kStsReleaseReadLock), 0u);
             t.seed("c14b-0");
             t.seed("c14b-1");
             t.table.locations[0] = kLocal + "#11";
             t.table.locations[1] = kLocal + "#12";
             auto f = t.fetcher("c14b", 2 * kMiB8);
             auto held = f->getBlockletLocation(0, false);
             f->release();
             EXPECT_EQ(t.node->count(kStsReleaseReadLock), 1u);
             EXPECT_EQ(t.releasedSlots(), 2u);
             EXPECT_TRUE(held->shortCircuit);  // the reader's entry is not changed under it
             EXPECT_EQ(f->getBlockletLocation(0, false), nullptr);
             EXPECT_TRUE(f->getPreReadBlockletLocations(0, false)->empty());
             f->release();
             EXPECT_EQ(t.node->count(kStsReleaseReadLock), 2u);
             EXPECT_EQ(t.releasedSlots(), 2u);
         }},
        {"short-circuit replies without a usable id or lock give no slot", [](auto& t) {
             t.table.locations[0] = kLocal + "#11;" + kRemote;
             auto entries =
                 std::make_shared<std::vector<pt::ShortCircuitReadBlockletReplyProtoPtr>>();
             auto entryOf = [&](const std::string& id, bool withLock) {
                 auto e = std::make_shared<pt::ShortCircuitReadBlockletReplyProto>();
                 e->setBlockletId(S(id));
                 if (withLock) {
                     e->setReadLockData(ReadingSlot(7, KestrunTime::currentTimeMillis(), 3,
                                                    S("/no/such"), 1, 0, 4096)
                                            .encode());
                 }
                 entries->push_back(e);
             };
             entryOf("c16", true);      // no index
             entryOf("c16-7", true);    // outside the window asked for
             entryOf("c16-x", true);    // no number
             entryOf("c16-0", false);   // no lock
             pt::StsShortCircuitReadReplyProto reply;
             reply.setBlocklets(entries);
             t.node->script(kStsShortCircuitRead, {FakeOutcome::reply(*reply.encode())});
             auto f = t.fetcher("c16", kMiB8);
             auto l = f->getBlockletLocation(0, false);
             ASSERT_NE(l, nullptr);
             EXPECT_FALSE(l->shortCircuit);
             EXPECT_EQ(l->slot, nullptr);
             EXPECT_EQ(texts(l->locations), std::vector<std::string>{kRemote});
             EXPECT_EQ(t.releasedSlots(), 3u);  // granted locks it cannot use go back
         }},
        {"slots of entries replaced by backend locations are released", [](auto& t) {
             t.seed("c15-16");
             t.table.locations[16] = kLocal + "#11";
             auto f = t.fetcher("c15", 40 * kMiB8);
             ASSERT_TRUE(f->getBlockletLocation(16, false)->shortCircuit);
             f->getBlockletLocation(3, true);  // backend from 0 to the end of the file
             EXPECT_EQ(t.releasedSlots(), 1u);
             EXPECT_FALSE(f->getBlockletLocation(16, false)->shortCircuit);
             f->release();
             EXPECT_EQ(t.releasedSlots(), 1u);  // nothing more to give back
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        c.run(*this);
    }
}

// Eight threads read 48 blocklets, which is three windows of 16, while reader 0 keeps aging every
// slot. Each window must still be asked for and granted exactly once. Every entry must have a
// remote location, and any short-circuit entry must hold a slot.
TEST_F(DistributedBlockletLocationFetcherTest, EightReadersWithRenewals) {
    for (int i = 0; i < 48; ++i) {
        seed("mt-" + std::to_string(i));
        table.locations[i] = kLocal + "#11;" + kRemote;
    }
    auto f = fetcher("mt", 48 * kMiB8);
    std::atomic<bool> failed{false};
    std::vector<std::thread> readers;
    for (int r = 0; r < 8; ++r) {
        readers.emplace_back([&, r] {
            for (int round = 0; round < 20; ++round) {
                // Reader r starts at r % 3 and steps by 5, so readers 0 and 3, or 1 and 4, visit
                // the same indices and race on the same entries.
                for (int64_t i = r % 3; i < 48; i += 5) {
                    auto l = f->getBlockletLocation(i, false);
                    if (!l || !l->cachedRemote) failed = true;
                    if (l && l->shortCircuit && !l->slot) failed = true;
                    auto ahead = f->getPreReadBlockletLocations(i, false);
                    for (const auto& a : *ahead) {
                        if (!a || (a->shortCircuit && !a->slot)) failed = true;
                    }
                }
                // Only reader 0 moves the clock, 20 times in all, so renewals run while the other
                // readers are fetching and pre-reading.
                if (r == 0) clock += ReadingSlot::kExpiryMillis + 1;  // everything goes stale
            }
        });
    }
    for (auto& t : readers) t.join();
    EXPECT_FALSE(failed);
    EXPECT_EQ(nss.count(kNssAskBlocklets), 3u);
    EXPECT_EQ(node->count(kStsShortCircuitRead), 3u);
    EXPECT_GT(node->count(kStsRenewReadLock), 0u);
    f->release();
    // Across all release calls, 48 slots come back, one per blocklet, even though the slots were
    // renewed along the way.
    EXPECT_EQ(releasedSlots(), 48u);
}

}  // namespace distributed_blocklet_location_fetcher_test
}  // namespace kestrun::testing::dist
