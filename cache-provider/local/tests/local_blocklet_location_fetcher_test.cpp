// The local location fetcher: groups of 16 prepared on demand, mocks to the end of the file,
// thumbnails, and the read locks of the locations it drops.

#include <gtest/gtest.h>

#include "cache-provider/local/local_blocklet_location_fetcher.h"
#include "cache-provider/local/tests/local_cache_read_rig.h"

namespace local_blocklet_location_fetcher_test {

using namespace kestrun::testing;

// Blocklets are 8 MiB and the count rounds up: 8 MiB + 1 gives 2, 8 MiB gives 1, 1 gives 1 and 0
// gives 0. A pre-read that starts at the count, and index -1, both fall outside the file, so they
// give an empty run and an uncached location.
TEST(LocalBlockletLocationFetcherTest, BlockletCountsAndOutOfRangeRequests) {
    LocalCacheRig rig;
    const std::vector<std::pair<int64_t, int64_t>> cases{
        {128 * MiB, 16}, {8 * MiB + 1, 2}, {8 * MiB, 1}, {1, 1}, {0, 0}};
    for (const auto& [size, count] : cases) {
        LocalBlockletLocationFetcher fetcher(rig.manager, rigReadContext("c", size));
        EXPECT_EQ(fetcher.blockletCount(), count) << size;
        EXPECT_TRUE(fetcher.getPreReadBlockletLocations(count, false)->empty());
        EXPECT_FALSE(fetcher.getBlockletLocation(-1, false)->hasCache());
    }
}

// Blocklets 17, 20 and 33 are cached in a 40-blocklet file. Group 1 (16..31) holds 17 and 20,
// group 2 (32..39) holds 33, and 18 is a gap between them.
TEST(LocalBlockletLocationFetcherTest, GroupsArePreparedOnDemandAndTheWalkStopsAtAGap) {
    LocalCacheRig rig;
    cacheBlocklets(rig.manager, "g", {17, 20, 33});
    LocalBlockletLocationFetcher fetcher(rig.manager, rigReadContext("g", 40 * 8 * MiB));
    // Asking for 17 prepares its group of 16. Because rigReadContext turns verification on by
    // default, the location carries a slot and a thumbnail.
    auto l17 = fetcher.getBlockletLocation(17, false);
    ASSERT_TRUE(l17->shortCircuit);
    ASSERT_NE(l17->slot, nullptr);
    EXPECT_NE(l17->thumbnail, nullptr);
    EXPECT_EQ(fetcher.getBlockletLocation(20, false)->shortCircuit, true);
    EXPECT_EQ(fetcher.getBlockletLocation(18, false)->shortCircuit, false);
    auto run = fetcher.getPreReadBlockletLocations(16, false);
    EXPECT_EQ(run->size(), 16U);  // group 2 is not prepared yet
    // Index 1 of a run that starts at 16 is blocklet 17, and the pointers compare equal, so the
    // run hands out the same location object as before.
    EXPECT_EQ((*run)[1], l17);
    EXPECT_TRUE(fetcher.getBlockletLocation(33, false)->shortCircuit);
    // Once the request for 33 has prepared group 2, the run from 16 reaches the end of the file:
    // 16 + 24 = 40. The run from 39 holds only the last blocklet.
    EXPECT_EQ(fetcher.getPreReadBlockletLocations(16, false)->size(), 24U);
    EXPECT_EQ(fetcher.getPreReadBlockletLocations(39, false)->size(), 1U);
    // The fetcher keeps a read lock on each short-circuit slot until release. Release drops the
    // locks, clears shortCircuit on locations already handed out, and leaves later requests empty
    // or uncached.
    EXPECT_TRUE(slotLocked(rig.manager, *l17->slot));
    fetcher.release();
    EXPECT_FALSE(slotLocked(rig.manager, *l17->slot));
    EXPECT_FALSE(l17->shortCircuit);
    EXPECT_TRUE(fetcher.getPreReadBlockletLocations(16, false)->empty());
    EXPECT_FALSE(fetcher.getBlockletLocation(17, false)->hasCache());
}

// The fourth argument of rigReadContext sets nsMode to 1 for an uncompressed file.
TEST(LocalBlockletLocationFetcherTest, BackendReadsOfBlockModeFilesMockToTheEnd) {
    LocalCacheRig rig;
    cacheBlocklets(rig.manager, "v", {1, 17});
    {
        LocalBlockletLocationFetcher fetcher(rig.manager,
                                             rigReadContext("v", 40 * 8 * MiB, true, 1));
        auto l17 = fetcher.getBlockletLocation(17, false);
        ASSERT_TRUE(l17->shortCircuit);
        // With the second argument true and a start of 0, the run covers all 40 blocklets, and
        // each of them is uncached, even 1 and 17.
        auto run = fetcher.getPreReadBlockletLocations(0, true);
        ASSERT_EQ(run->size(), 40U);
        for (const auto& location : *run) {
            EXPECT_FALSE(location->hasCache());
        }
        // The replaced location's lock went with it.
        EXPECT_FALSE(l17->shortCircuit);
        EXPECT_FALSE(slotLocked(rig.manager, *l17->slot));
    }
    // Compressed, or the cache-mode namespace: the index is consulted as usual.
    auto compressed = rigReadContext("v", 40 * 8 * MiB, true, 1);
    compressed->inode->compressionType = 1;
    LocalBlockletLocationFetcher a(rig.manager, compressed);
    EXPECT_TRUE((*a.getPreReadBlockletLocations(0, true))[1]->shortCircuit);
    LocalBlockletLocationFetcher b(rig.manager, rigReadContext("v", 40 * 8 * MiB, true, 0));
    EXPECT_TRUE((*b.getPreReadBlockletLocations(0, true))[1]->shortCircuit);
}

// With dataVerify false, no thumbnail is attached.
TEST(LocalBlockletLocationFetcherTest, WithoutVerificationNoThumbnailAndDestructionReleases) {
    LocalCacheRig rig;
    cacheBlocklets(rig.manager, "t", {0});
    // The slot is declared outside the block so that the lock can still be checked after the
    // fetcher's destructor has run.
    std::shared_ptr<ReadingSlot> slot;
    {
        LocalBlockletLocationFetcher fetcher(rig.manager, rigReadContext("t", MiB + 17, false));
        auto location = fetcher.getBlockletLocation(0, false);
        ASSERT_TRUE(location->shortCircuit);
        EXPECT_EQ(location->thumbnail, nullptr);
        slot = location->slot;
        EXPECT_TRUE(slotLocked(rig.manager, *slot));
    }
    EXPECT_FALSE(slotLocked(rig.manager, *slot));
}

}  // namespace local_blocklet_location_fetcher_test
