/*
 * Tests how LocalStorageManager spreads blocklets over several partition directories. With the
 * data cache off, or no directories, it serves nothing. Blocklet ids are routed by filelet and by
 * runs of sixteen onto a consistent-hash ring of the directories. A write directory is handed out
 * only when its partition has room, is not blacklisted and its disk has enough free bytes. Bad
 * directories are dropped at init while the rest serve. The shared manager from
 * getOrCreateStorageManager stays usable while someone holds it.
 */
#include "cache-provider/local/local_storage_manager.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "cache-provider/local/consistent_hash.h"
#include "cache-provider/local/local_partition_impl.h"
#include "cache-provider/local/local_storage_partition_manager.h"
#include "cache-provider/local/tests/local_test_util.h"
#include "common/json_data.h"

namespace {

using namespace kestrun::testing;

// Settings with the data cache on and the partition timer off. freeSpace reports 1 TiB for every
// path, so free disk never limits a test unless the test replaces it.
std::shared_ptr<LocalStorageSettings> settingsFor(const std::vector<std::string>& dirs,
                                                  const std::vector<int64_t>& capacities,
                                                  double high = 0.8) {
    auto s = std::make_shared<LocalStorageSettings>();
    s->dataCacheEnabled = true;
    s->localDataDirs = std::make_shared<StringPtrList>();
    for (const auto& d : dirs) {
        s->localDataDirs->push_back(S(d));
    }
    s->localDataDirCapacities = std::make_shared<std::vector<int64_t>>(capacities);
    s->watermarkHighRatio = high;
    s->tuning.startTimer = false;
    s->freeSpace = [](const std::string&) { return int64_t{1} << 40; };
    return s;
}

TEST(LocalStorageManagerTest, WithoutTheDataCacheNothingIsServed) {
    LocalStorageManager off(std::make_shared<LocalStorageSettings>());
    EXPECT_EQ(off.init(), 0);
    EXPECT_TRUE(off.getPartitions().empty());
    EXPECT_EQ(off.getWriteDir(S("f-0")), nullptr);
    EXPECT_EQ(off.getBlockletIndexing(S("f-0"), -1), nullptr);
    EXPECT_EQ(off.deleteBlocklet(S("f-0"), -1), -1);

    LocalStorageManager none(settingsFor({}, {}));
    EXPECT_EQ(none.init(), 0);
    EXPECT_TRUE(none.getPartitions().empty());
}

// The expected node comes from a separate ring over the same directories. The key is the filelet
// plus the blocklet index divided by 16; for example "f-37" routes as "f-2".
TEST(LocalStorageManagerTest, RunsOfSixteenBlockletsShareAPartitionOnTheRing) {
    ScratchDir dir;
    const std::vector<std::string> dirs{dir / "a", dir / "b", dir / "c"};
    LocalStorageManager manager(settingsFor(dirs, {1024 * MiB, 1024 * MiB, 1024 * MiB}));
    ASSERT_EQ(manager.init(), 0);
    manager.start();
    chef::consistent_hash ring(10);
    for (const auto& d : dirs) {
        ring.add_node(d);
    }
    for (const std::string filelet : {"f", "x'\"y", "1234"}) {
        for (int i = 0; i < 48; ++i) {
            const std::string id = filelet + "-" + std::to_string(i);
            EXPECT_EQ(manager.getPartitionDir(S(id)),
                      ring.get_node(filelet + "-" + std::to_string(i / 16)))
                << id;
        }
    }
    // A key above every point goes to the node of the smallest point.
    const uint64_t top = ring.pointMap.rbegin()->first;
    // Searches for a key whose hash lies beyond the last point to check wraparound; if none of the
    // 100000 candidates does, nothing is checked.
    for (int i = 0; i < 100000; ++i) {
        const std::string key = 'k' + std::to_string(i);
        if (chef::consistent_hash::hash(key) > top) {
            EXPECT_EQ(ring.get_node(key), ring.pointMap.begin()->second);
            break;
        }
    }
    // With a single node, every key maps to it.
    chef::consistent_hash one(10);
    one.add_node(dirs[0]);
    EXPECT_EQ(one.get_node("anything"), dirs[0]);
    manager.stop();
    manager.stop();  // a second stop does nothing
}

TEST(LocalStorageManagerTest, WriteDirectoryNeedsRoomBlacklistAndFreeDisk) {
    ScratchDir dir;
    // Capacity is one byte over 128 MiB and the high watermark ratio is 1.0, so a single byte
    // stored brings the room down to 128 MiB.
    auto settings = settingsFor({dir / "a"}, {128 * MiB + 1}, 1.0);
    int64_t freeBytes = int64_t{1} << 40;
    // The lambda reads freeBytes by reference, so changing the variable changes what the manager
    // sees on its next call.
    settings->freeSpace = [&freeBytes](const std::string&) { return freeBytes; };
    LocalStorageManager manager(settings);
    ASSERT_EQ(manager.init(), 0);
    manager.start();
    StringPtr tmp = manager.getWriteDir(S("f-0"));
    ASSERT_NE(tmp, nullptr);
    EXPECT_EQ(*tmp, dir / "a/tmp");
    manager.addBlacklistPath(S(dir / "a"));
    EXPECT_EQ(manager.getWriteDir(S("f-0")), nullptr);
    manager.removeBlacklistPath(S(dir / "a"));
    EXPECT_NE(manager.getWriteDir(S("f-0")), nullptr);
    // One byte under 128 MiB of free disk is refused, even though the partition itself still has
    // room.
    freeBytes = 128 * MiB - 1;
    EXPECT_EQ(manager.getWriteDir(S("f-0")), nullptr);
    freeBytes = int64_t{1} << 40;
    // One byte allocated leaves exactly 128 MiB: refused.
    ASSERT_EQ(manager.registerBlocklets(S("ns"), writeContainer(*tmp + "/w", {{"f-0", 1}})),
              manager.getPartitions()[0]->getPartitionId());
    EXPECT_EQ(manager.getWriteDir(S("f-0")), nullptr);
    manager.stop();
}

TEST(LocalStorageManagerTest, RoutesRegistrationsLookupsAndLockReleases) {
    ScratchDir dir;
    LocalStorageManager manager(settingsFor({dir / "a", dir / "b"}, {1024 * MiB, 1024 * MiB}));
    ASSERT_EQ(manager.init(), 0);
    manager.start();
    StringPtr tmp = manager.getWriteDir(S("f-0"));
    ASSERT_NE(tmp, nullptr);
    // The returned partition id is checked below to be larger than 2^32.
    const int64_t id = manager.registerBlocklets(
        S("ns"), writeContainer(*tmp + "/w", {{"f-0", 100}, {"f-1", 200}}));
    ASSERT_GE(id, 0);
    auto partition = manager.getPartition(id);
    ASSERT_NE(partition, nullptr);
    EXPECT_EQ(*partition->getPath(), manager.getPartitionDir(S("f-0")));
    EXPECT_GT(id, int64_t{1} << 32);

    EXPECT_TRUE(manager.existBlocklet(S("f-1")));
    StringPtr thumbnail;
    // The lookup takes a read lock on the slot's container and offset, which stays until
    // releaseReadLock.
    auto slot = manager.getBlockletIndexing(S("f-1"), -1, thumbnail);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(slot->getPartitionId(), id);
    EXPECT_EQ(checkSlotBytes(*slot, "f-1"), "");
    EXPECT_TRUE(
        partition->impl().readLockManager.contains(slot->getContainerId(), slot->getOffset()));
    manager.releaseReadLock(slot);
    EXPECT_FALSE(
        partition->impl().readLockManager.contains(slot->getContainerId(), slot->getOffset()));

    // Only a file directly in a partition's tmp directory is taken.
    std::filesystem::create_directories(*tmp + "/sub");
    // Both a file in a subdirectory of tmp and a file outside any partition are refused with -1.
    EXPECT_EQ(manager.registerBlocklets(S("ns"), writeContainer(*tmp + "/sub/w", {{"g-0", 1}})),
              -1);
    EXPECT_EQ(manager.registerBlocklets(S("ns"), writeContainer(dir / "w", {{"g-0", 1}})), -1);

    JsonData json;
    manager.toJson(json);
    EXPECT_NE(json.toString()->find("\"usedCapacity\""), std::string::npos);
    EXPECT_EQ(manager.getTotalUsedCapacity(), 16 * MiB);
    EXPECT_EQ(manager.getBlockletsInnerStatus(S("f"))->size(), 2u);
    // Deleting f-0 also removes f-1 of the same filelet, and used capacity drops back to zero.
    EXPECT_EQ(manager.deleteBlocklet(S("f-0"), -1), 0);
    EXPECT_FALSE(manager.existBlocklet(S("f-1")));
    EXPECT_EQ(manager.getTotalUsedCapacity(), 0);
    manager.stop();
}

TEST(LocalStorageManagerTest, BadDirectoriesAreLeftOutAndTheRestServe) {
    ScratchDir dir;
    // b gets a's partition id.
    int64_t idOfA = 0;
    {
        // a and b are created with 0 and 1 as their last argument. b is then given a's id, so the
        // manager sees two directories with the same partition id.
        LocalStoragePartitionManager a(S(dir / "a"), 1024 * MiB, 0.8, 0.6, 0, PartitionTuning{});
        ASSERT_EQ(a.init(), 0);
        idOfA = a.getPartitionId();
        LocalStoragePartitionManager b(S(dir / "b"), 1024 * MiB, 0.8, 0.6, 1, PartitionTuning{});
        ASSERT_EQ(b.init(), 0);
        b.setPartitionId(idOfA);
    }
    std::filesystem::create_directories(dir / "open");
    std::filesystem::permissions(dir / "open", std::filesystem::perms::all);
    // c has no capacity configured.
    LocalStorageManager manager(settingsFor({dir / "a", dir / "b", dir / "open", dir / "c"},
                                            {1024 * MiB, 1024 * MiB, 1024 * MiB}));
    // init reports -1 yet the manager still starts, and only a serves.
    EXPECT_EQ(manager.init(), -1);
    manager.start();
    ASSERT_EQ(manager.getPartitions().size(), 1u);
    EXPECT_EQ(manager.getPartitions()[0]->getPartitionId(), idOfA);
    // Directory c is never created because no capacity was configured for it.
    EXPECT_FALSE(std::filesystem::exists(dir / "c"));
    // Indices 0, 16, 32 and 48 start the first four runs of sixteen, and each run now routes to a.
    for (int i = 0; i < 64; i += 16) {
        EXPECT_EQ(manager.getPartitionDir(S("f-" + std::to_string(i))), dir / "a");
    }
    manager.stop();
}

TEST(LocalStorageManagerTest, ShutdownNeverFreesAManagerStillHeld) {
    ScratchDir dir;
    auto first =
        LocalStorageManager::getOrCreateStorageManager(settingsFor({dir / "a"}, {1024 * MiB}));
    auto again =
        LocalStorageManager::getOrCreateStorageManager(settingsFor({dir / "b"}, {1024 * MiB}));
    // The second call returns the existing manager and ignores its settings, which is why b is
    // never created.
    EXPECT_EQ(first, again);
    EXPECT_FALSE(std::filesystem::exists(dir / "b"));
    LocalStorageManager::shutdown();
    // The holder's manager is stopped but still answers.
    EXPECT_EQ(first->getBlockletIndexing(S("f-0"), -1), nullptr);
    first.reset();
    again.reset();
    // After every holder has released the old manager, the next call builds a new one from the new
    // settings.
    auto fresh =
        LocalStorageManager::getOrCreateStorageManager(settingsFor({dir / "b"}, {1024 * MiB}));
    ASSERT_EQ(fresh->getPartitions().size(), 1u);
    EXPECT_EQ(*fresh->getPartitions()[0]->getPath(), dir / "b");
    LocalStorageManager::shutdown();
    // A second shutdown with no manager left does nothing.
    LocalStorageManager::shutdown();
}

}  // namespace
