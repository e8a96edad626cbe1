// Entry ids from the fake namespace service's id batches: order within a batch, new batches,
// empty batches, failed fetches that keep the counters, bad start ids and concurrent callers.

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>

#include "backend/handle_ctx.h"
#include "common/generated/nss_next_entry_id_batch_reply_proto.h"
#include "modes/vnf/call/block/tests/block_call_rig.h"
#include "modes/vnf/inode_id_client.h"

namespace kestrun::testing {
namespace {

using kestrun::modes::vnf::InodeIdClient;
using kestrun::modes::vnf::kNssNextEntryIdBatch;

// The next id, or "<code>" when the fetch failed.
std::string next(BlockRig& rig, StringPtr& id) {
    // A new HandleCtx per call keeps an earlier failure code from leaking into this one. The id is
    // shared and kept as it was on failure, which the failure test checks.
    auto ctx = std::make_shared<HandleCtx>();
    rig.root->getInodeIdClient()->getNextEntryId(ctx, rig.header(), id);
    // Failures become "<code>" strings, so the tests compare ids and error codes the same way.
    if (ctx->code != 0) return "<" + std::to_string(ctx->code) + ">";
    return id ? *id : "<null>";
}

// The fake service's batch reply: the first id as a decimal string and how many ids the batch
// holds.
std::string batchReply(const std::string& start, int32_t count) {
    auto r = std::make_shared<pt::NssNextEntryIdBatchReplyProto>();
    r->setStartId(S(start));
    r->setCount(count);
    return *r->encode();
}

TEST(InodeIdClient, HandsOutABatchThenFetchesTheNext) {
    BlockRig rig;
    // Two batches of three. The first three ids come from one fetch, and only the fourth id
    // triggers the second fetch.
    rig.nss->script(kNssNextEntryIdBatch, {FakeOutcome::reply(batchReply("1000", 3)),
                                           FakeOutcome::reply(batchReply("5000", 3))});
    StringPtr id;
    EXPECT_EQ("1000", next(rig, id));
    EXPECT_EQ("1001", next(rig, id));
    EXPECT_EQ("1002", next(rig, id));
    EXPECT_EQ(1u, rig.nss->count(kNssNextEntryIdBatch));
    EXPECT_EQ("5000", next(rig, id));
    EXPECT_EQ(2u, rig.nss->count(kNssNextEntryIdBatch));
}

TEST(InodeIdClient, AnEmptyBatchStillGivesItsStartAndFetchesAgain) {
    BlockRig rig;
    // A count of 0 still yields its start once, and the next call fetches again. The second start
    // is the largest uint64 value and must be returned unchanged.
    rig.nss->script(kNssNextEntryIdBatch, {FakeOutcome::reply(batchReply("500", 0)),
                                           FakeOutcome::reply(batchReply("18446744073709551615", 0))});
    StringPtr id;
    EXPECT_EQ("500", next(rig, id));
    EXPECT_EQ("18446744073709551615", next(rig, id));
    EXPECT_EQ(2u, rig.nss->count(kNssNextEntryIdBatch));
}

TEST(InodeIdClient, AFailedFetchKeepsTheIdAndTheCounters) {
    BlockRig rig;
    StringPtr id;
    // In order: a good batch of two, a service failure, an empty body, a non-numeric start, a
    // start above the uint64 range, UINT64_MAX with count 5, then a good batch.
    rig.nss->script(kNssNextEntryIdBatch,
                    {FakeOutcome::reply(batchReply("2000", 2)), FakeOutcome::failure(25002, "no"),
                     FakeOutcome::reply(""),
                     FakeOutcome::reply(batchReply("12a", 5)),
                     FakeOutcome::reply(batchReply("99999999999999999999", 5)),
                     FakeOutcome::reply(batchReply("18446744073709551615", 5)),
                     FakeOutcome::reply(batchReply("7000", 1))});
    EXPECT_EQ("2000", next(rig, id));
    EXPECT_EQ("2001", next(rig, id));
    // The service's own error code is passed through unchanged.
    EXPECT_EQ("<25002>", next(rig, id));
    // The empty body gives 23007, and each of the next three replies gives 23000. That includes
    // UINT64_MAX with count 5, unlike the count-0 batch above.
    EXPECT_EQ("<23007>", next(rig, id));
    EXPECT_EQ("<23000>", next(rig, id));
    EXPECT_EQ("<23000>", next(rig, id));
    EXPECT_EQ("<23000>", next(rig, id));
    // After five failed fetches, id still holds the last good value, 2001.
    ASSERT_TRUE(id);
    EXPECT_EQ("2001", *id);
    // The next fetch succeeds and its batch is used from its start.
    EXPECT_EQ("7000", next(rig, id));
    // Seven fetches for seven scripted outcomes, so no failure caused an extra fetch within the
    // same call.
    EXPECT_EQ(7u, rig.nss->count(kNssNextEntryIdBatch));
}

TEST(InodeIdClient, ParsesStartIdsStrictly) {
    uint64_t v = 0;
    EXPECT_TRUE(InodeIdClient::parseStartId("0", &v));
    EXPECT_EQ(0u, v);
    EXPECT_TRUE(InodeIdClient::parseStartId("18446744073709551615", &v));
    EXPECT_EQ(UINT64_MAX, v);
    // Only plain decimal digits within the uint64 range are accepted. Empty text, signs, spaces on
    // either side, hex and 2^64 are all refused.
    for (const char* bad : {"", "-1", "+1", " 1", "1 ", "18446744073709551616", "0x10"}) {
        EXPECT_FALSE(InodeIdClient::parseStartId(bad, &v)) << bad;
    }
}

TEST(InodeIdClient, ConcurrentCallersGetDistinctIds) {
    BlockRigSettings settings;
    settings.firstId = 1;
    settings.idBatchSize = 7;
    // Here the rig's service hands out batches of 7 starting at 1, instead of scripted replies.
    BlockRig rig(settings);
    std::mutex mutex;
    std::set<std::string> seen;
    size_t total = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // 8 threads each make 25 calls, 200 ids crossing many batches of 7.
        threads.emplace_back([&] {
            for (int i = 0; i < 25; ++i) {
                StringPtr id;
                const std::string got = next(rig, id);
                std::lock_guard<std::mutex> lock(mutex);
                seen.insert(got);
                ++total;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(200u, total);
    // All 200 must differ: no two callers may take the same id or use the same batch twice.
    EXPECT_EQ(200u, seen.size());
    // None of the concurrent calls may fail with 23005.
    EXPECT_EQ(0u, seen.count("<23005>"));
}

}  // namespace
}  // namespace kestrun::testing
