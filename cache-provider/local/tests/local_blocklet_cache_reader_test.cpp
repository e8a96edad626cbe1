// The local cache readers: the stored run of locations, the container kept open, thumbnails,
// the read lock held while a stream is on a blocklet, and positional reads.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cache-provider/local/local_blocklet_cache_reader.h"
#include "cache-provider/local/local_blocklet_location_fetcher.h"
#include "cache-provider/local/local_random_replica_reader.h"
#include "cache-provider/local/tests/local_cache_read_rig.h"

namespace local_blocklet_cache_reader_test {

using namespace kestrun::testing;

StringPtr idOf(const std::string& file, int64_t i) { return S(file + "-" + std::to_string(i)); }

TEST(LocalBlockletCacheReaderTest, ReadsFindTheirLocationInTheStoredRun) {
    LocalCacheRig rig;
    std::vector<int64_t> all;
    for (int64_t i = 16; i < 32; ++i) {
        all.push_back(i);
    }
    cacheBlocklets(rig.manager, "r", all, 4096);
    auto context = rigReadContext("r", 40 * 8 * MiB);
    LocalBlockletLocationFetcher fetcher(rig.manager, context);
    LocalBlockletCacheReader reader(rig.manager, context);
    char buf[4096];
    EXPECT_EQ(reader.read(16, idOf("r", 16), 0, 10, buf), -1);  // no run yet
    reader.updateLocationInfo(fetcher.getPreReadBlockletLocations(16, false), 16);
    EXPECT_EQ(reader.read(15, idOf("r", 15), 0, 10, buf), -1);
    EXPECT_EQ(reader.read(32, idOf("r", 32), 0, 10, buf), -1);
    ASSERT_EQ(reader.read(31, idOf("r", 31), 100, 50, buf), 0);
    EXPECT_EQ(std::string(buf, 50), blockletBytes("r-31", 4096).substr(100, 50));
    // Past the blocklet's own bytes is not read from the slot.
    EXPECT_EQ(reader.read(30, idOf("r", 30), 4000, 200, buf), -1);
    EXPECT_EQ(reader.close(), 0);
    EXPECT_EQ(reader.close(), 0);
}

TEST(LocalBlockletCacheReaderTest, OneOpenAndOneThumbnailCheckPerBlocklet) {
    LocalCacheRig rig;
    cacheBlocklets(rig.manager, "o", {0, 1});
    auto context = rigReadContext("o", 16 * MiB);
    LocalBlockletLocationFetcher fetcher(rig.manager, context);
    LocalBlockletCacheReader reader(rig.manager, context);
    reader.updateLocationInfo(fetcher.getPreReadBlockletLocations(0, false), 0);
    char buf[100];
    ASSERT_EQ(reader.read(0, idOf("o", 0), 0, 100, buf), 0);
    ASSERT_EQ(reader.read(0, idOf("o", 0), 100, 100, buf), 0);
    EXPECT_EQ(reader.onRead()->opens(), 1);
    EXPECT_EQ(reader.onRead()->thumbnailChecks(), 1);
    ASSERT_EQ(reader.read(1, idOf("o", 1), 0, 100, buf), 0);
    EXPECT_EQ(reader.onRead()->opens(), 1);  // the same container file
    EXPECT_EQ(reader.onRead()->thumbnailChecks(), 2);
    EXPECT_EQ(std::string(buf, 100), blockletBytes("o-1", 100));
}

// Between two reads of one blocklet its filelet is deleted and the maintenance passes run: the
// slot stays (its lock is held), the second read gets the written bytes, and close leaves no
// lock behind.
TEST(LocalBlockletCacheReaderTest, TheLockHeldWhileOnABlockletKeepsItsSlotFromMaintenance) {
    LocalCacheRig rig;
    const int64_t length = 3 * MiB;
    cacheBlocklets(rig.manager, "e", {0, 1}, length);
    auto context = rigReadContext("e", 8 * MiB + length);
    LocalBlockletLocationFetcher fetcher(rig.manager, context);
    LocalBlockletCacheReader reader(rig.manager, context);
    auto run = fetcher.getPreReadBlockletLocations(0, false);
    reader.updateLocationInfo(run, 0);
    const auto slot = (*run)[0]->slot;
    std::string got(length, '\0');
    ASSERT_EQ(reader.read(0, idOf("e", 0), 0, MiB, got.data()), 0);

    auto partition = rig.manager->getPartition(slot->getPartitionId());
    StringPtr ns;
    partition->deleteFilelet(S("e"), ns);
    partition->impl().sweepUnreferencedSlots();
    partition->impl().compaction();
    partition->runTick();

    ASSERT_EQ(reader.read(0, idOf("e", 0), MiB, MiB, got.data() + MiB), 0);
    ASSERT_EQ(reader.read(0, idOf("e", 0), 2 * MiB, MiB, got.data() + 2 * MiB), 0);
    EXPECT_EQ(got, blockletBytes("e-0", length));
    EXPECT_TRUE(slotLocked(rig.manager, *slot));
    reader.close();
    EXPECT_FALSE(slotLocked(rig.manager, *slot));
    // Its lock is gone, so the location no longer claims the slot.
    EXPECT_FALSE((*run)[0]->shortCircuit);
    EXPECT_EQ(reader.read(0, idOf("e", 0), 0, MiB, got.data()), -1);
    fetcher.release();
    EXPECT_FALSE(slotLocked(rig.manager, *(*run)[1]->slot));

    // The same passes over an unlocked slot do punch it: the lock is what kept the bytes.
    cacheBlocklets(rig.manager, "u", {0}, length);
    auto unlocked = rig.manager->getBlockletIndexing(S("u-0"), -1);
    ASSERT_NE(unlocked, nullptr);
    rig.manager->releaseReadLock(unlocked);
    auto owner = rig.manager->getPartition(unlocked->getPartitionId());
    owner->deleteFilelet(S("u"), ns);
    owner->impl().sweepUnreferencedSlots();
    EXPECT_NE(checkSlotBytes(*unlocked, "u-0"), "");
}

// Read-ahead may come back to an earlier blocklet: every blocklet read stays locked, and
// readable from the cache, until close.
TEST(LocalBlockletCacheReaderTest, BlockletsReadStayLockedUntilClose) {
    LocalCacheRig rig;
    cacheBlocklets(rig.manager, "m", {0, 1});
    auto context = rigReadContext("m", 16 * MiB);
    LocalBlockletLocationFetcher fetcher(rig.manager, context);
    LocalBlockletCacheReader reader(rig.manager, context);
    auto run = fetcher.getPreReadBlockletLocations(0, false);
    reader.updateLocationInfo(run, 0);
    char buf[10];
    ASSERT_EQ(reader.read(0, idOf("m", 0), 0, 10, buf), 0);
    ASSERT_EQ(reader.read(1, idOf("m", 1), 0, 10, buf), 0);
    ASSERT_EQ(reader.read(0, idOf("m", 0), 10, 10, buf), 0);
    EXPECT_EQ(std::string(buf, 10), blockletBytes("m-0", 20).substr(10));
    EXPECT_TRUE(slotLocked(rig.manager, *(*run)[0]->slot));
    EXPECT_TRUE(slotLocked(rig.manager, *(*run)[1]->slot));
    reader.close();
    EXPECT_FALSE(slotLocked(rig.manager, *(*run)[0]->slot));
    EXPECT_FALSE(slotLocked(rig.manager, *(*run)[1]->slot));
}

TEST(LocalBlockletCacheReaderTest, ACorruptedThumbnailFailsBothReadersAndIsCheckedAgain) {
    LocalCacheRig rig;
    cacheBlocklets(rig.manager, "x", {0});
    auto context = rigReadContext("x", MiB + 17);
    LocalBlockletLocationFetcher fetcher(rig.manager, context);
    auto run = fetcher.getPreReadBlockletLocations(0, false);
    const auto slot = (*run)[0]->slot;
    const int fd = ::open(slot->getPath()->c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const char bad = static_cast<char>(~blockletBytes("x-0", 1)[0]);
    ASSERT_EQ(::pwrite(fd, &bad, 1, slot->getOffset()), 1);
    ::close(fd);

    LocalBlockletCacheReader reader(rig.manager, context);
    reader.updateLocationInfo(run, 0);
    char buf[10];
    auto copy = std::make_shared<BlockletLocationInfo>(*(*run)[0]);
    EXPECT_EQ(reader.randomRead(0, idOf("x", 0), copy, 0, 10, buf), -1);
    EXPECT_FALSE(copy->shortCircuit);
    EXPECT_EQ(reader.read(0, idOf("x", 0), 0, 10, buf), -1);
    EXPECT_EQ(reader.onRead()->thumbnailChecks(), 1);

    // Without verification the bytes are read as they are.
    LocalBlockletLocationFetcher plain(rig.manager, rigReadContext("x", MiB + 17, false));
    LocalBlockletCacheReader unverified(rig.manager, rigReadContext("x", MiB + 17, false));
    auto run2 = plain.getPreReadBlockletLocations(0, false);
    unverified.updateLocationInfo(run2, 0);
    EXPECT_EQ(unverified.read(0, idOf("x", 0), 0, 10, buf), 0);
    EXPECT_EQ(buf[0], bad);
}

TEST(LocalBlockletCacheReaderTest, RandomReadsCheckEachThumbnailOnceAndStayInTheSlot) {
    LocalCacheRig rig;
    const std::vector<std::pair<int64_t, size_t>> bits{{8 * MiB + 1, 2}, {8 * MiB, 1}, {0, 0}};
    for (const auto& [size, n] : bits) {
        EXPECT_EQ(LocalRandomReplicaReader(rig.manager, rigReadContext("b", size)).thumbnailBits(),
                  n);
    }
    EXPECT_EQ(
        LocalRandomReplicaReader(rig.manager, rigReadContext("b", 9 * MiB, false)).thumbnailBits(),
        0U);

    cacheBlocklets(rig.manager, "p", {0, 1}, 2 * MiB);
    auto context = rigReadContext("p", 8 * MiB + 2 * MiB);
    LocalBlockletLocationFetcher fetcher(rig.manager, context);
    LocalBlockletCacheReader reader(rig.manager, context);
    auto run = fetcher.getPreReadBlockletLocations(0, false);
    std::string got(MiB, '\0');
    ASSERT_EQ(reader.randomRead(1, idOf("p", 1), (*run)[1], MiB, MiB, got.data()), 0);
    EXPECT_EQ(got, blockletBytes("p-1", 2 * MiB).substr(MiB));
    ASSERT_EQ(reader.randomRead(1, idOf("p", 1), (*run)[1], 0, MiB, got.data()), 0);
    EXPECT_EQ(reader.randomReader()->thumbnailChecks(), 1);
    // An index outside the file is checked and not recorded.
    ASSERT_EQ(reader.randomRead(7, idOf("p", 1), (*run)[1], 0, 10, got.data()), 0);
    ASSERT_EQ(reader.randomRead(7, idOf("p", 1), (*run)[1], 0, 10, got.data()), 0);
    EXPECT_EQ(reader.randomReader()->thumbnailChecks(), 3);
    // A range past the blocklet fails and the location is no longer used.
    EXPECT_EQ(reader.randomRead(0, idOf("p", 0), (*run)[0], 2 * MiB - 5, 10, got.data()), -1);
    EXPECT_FALSE((*run)[0]->shortCircuit);
    EXPECT_EQ(reader.randomRead(0, idOf("p", 0), (*run)[0], 0, 10, got.data()), -1);
    // Positional reads leave the lock with the location until the fetcher lets it go.
    EXPECT_TRUE(slotLocked(rig.manager, *(*run)[1]->slot));
    fetcher.release();
    EXPECT_FALSE(slotLocked(rig.manager, *(*run)[1]->slot));
}

}  // namespace local_blocklet_cache_reader_test
