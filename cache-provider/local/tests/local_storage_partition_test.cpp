/*
 * Exercises LocalStoragePartitionManager on a scratch directory and reaches into its Impl to
 * inspect the index database, slot statistics, read locks and access manager. In the index,
 * blocklet entry lists live under "LB_" keys and container records under "LC_" keys. The fixture
 * opens partitions with the timer off, so background work runs only when a test calls runTick,
 * compaction, scanRedundantReplica or analyzeEviction directly. Blocklets are written into a
 * container file under the partition's tmp path and registered. Any slot returned by a lookup must
 * be released with releaseReadLock before deletion, compaction or eviction can remove that copy.
 */
#include "cache-provider/local/local_storage_partition_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "cache-provider/local/local_partition_impl.h"
#include "cache-provider/local/tests/local_test_util.h"
#include "common/generated/blocklet_container_info_proto.h"
#include "common/generated/blocklet_index_info_list_proto.h"
#include "common/generated/blocklet_inner_status_proto.h"
#include "common/generated/sts_container_status_reply_proto.h"
#include "common/json_data.h"

namespace {

using namespace kestrun::testing;
using Impl = LocalStoragePartitionManager::Impl;

// Turns the timer off so each test drives ticks itself; threshold is the candidate count that
// compaction works with, and 1000 is the default the large test relies on.
PartitionTuning manualTicks(int32_t threshold = 1000) {
    PartitionTuning t;
    t.startTimer = false;
    t.compactionThreshold = threshold;
    return t;
}

class PartitionTest : public ::testing::Test {
  protected:
    // Capacity defaults to 1024 * 1024 MiB, so the watermark never limits a test unless one is
    // passed; init must return 0 before start is called.
    void open(int64_t capacity = 1024 * 1024 * MiB, double high = 0.8,
              PartitionTuning tuning = manualTicks()) {
        // The earlier manager is released before a new one is built on the same "d1" directory,
        // which lets tests restart a partition in place.
        partition_.reset();
        partition_ = std::make_shared<LocalStoragePartitionManager>(S(dir_ / "d1"), capacity, high,
                                                                    0.6, 3, tuning);
        ASSERT_EQ(partition_->init(), 0);
        partition_->start();
    }
    // Only partition_ is stopped here; managers that a test builds as locals are left to their own
    // destructors.
    void TearDown() override {
        if (partition_) {
            partition_->stop();
        }
    }
    Impl& impl() { return partition_->impl(); }
    std::string tmp(const std::string& name) { return *partition_->getTmpPath() + "/" + name; }
    // Writes a container file into tmp holding the given blocklets and registers it under "ns1";
    // returns 0 when accepted and -1 when refused, and an accepted file no longer stays in tmp.
    int32_t put(const std::string& file, const std::vector<BlockletSpec>& blocklets,
                LocalReplicaPolicy policy = LocalReplicaPolicy::LOCAL_TRANSIENT) {
        return partition_->registerBlocklets(S("ns1"),
                                             writeContainer(tmp(file), blocklets, policy));
    }
    // Returns null when the LB_ key is missing; otherwise the list holds one entry per replica,
    // and the tests expect it in container-id order.
    std::shared_ptr<BlockletIndexInfoListProto> entriesOf(const std::string& blockletId) {
        StringPtr value;
        impl().indexDb->get(S("LB_" + blockletId), value);
        return value ? BlockletIndexInfoListProto::fromData(value) : nullptr;
    }
    // Returns the container's occupied-slot bitmask, for example 0b111 for three blocklets, or 0
    // when the LC_ record is missing.
    uint64_t slotsOf(int64_t containerId) {
        StringPtr value;
        impl().indexDb->get(S("LC_" + std::to_string(containerId)), value);
        auto info = value ? BlockletContainerInfoProto::fromData(value) : nullptr;
        return info ? info->getSlots() : 0;
    }
    // Counts used slots, not containers, for one container type; it takes the statistics mutex so
    // the read does not race a tick.
    int64_t used(int type) {
        std::lock_guard<std::mutex> guard(impl().slotStatistics->mutex);
        return impl().slotStatistics->usedSlots[type];
    }
    // Reads the blocklet through a lookup and gives the lock back.
    std::string readBack(const std::string& blockletId) {
        auto slot = partition_->getBlockletIndexing(S(blockletId));
        if (!slot) {
            return "not found";
        }
        // The bytes are checked while the read lock is still held, so nothing can free the slot in
        // the middle of the comparison.
        std::string problem = checkSlotBytes(*slot, blockletId);
        partition_->releaseReadLock(slot);
        return problem;
    }

    ScratchDir dir_;
    std::shared_ptr<LocalStoragePartitionManager> partition_;
};

// lstat reports a symbolic link's own mode and does not follow it; the mask keeps the setuid,
// setgid and sticky bits, and a missing path gives 0.
mode_t modeOf(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST_F(PartitionTest, NewDirectoryGetsPrivateLayoutIdAndCounter) {
    // Taken before open and masked to the low 56 bits, so it can be compared with the time part of
    // the partition id.
    const int64_t before = KestrunTime::currentTimeMillis() & 0x00FFFFFFFFFFFFFFLL;
    open();
    const std::string d = dir_ / "d1";
    for (const char* sub : {"", "/tmp", "/subdir0", "/subdir31/subdir31", "/localpart"}) {
        EXPECT_EQ(modeOf(d + sub), 0700u) << sub;
    }
    EXPECT_EQ(modeOf(d + "/accessdb"), 0600u);
    const int64_t id = partition_->getPartitionId();
    // The top byte is expected to be 3, and the low 56 bits must be a millisecond time no earlier
    // than `before`.
    EXPECT_EQ(id >> 56, 3);
    EXPECT_GE(id & 0x00FFFFFFFFFFFFFFLL, before);
    StringPtr counter;
    impl().indexDb->get(S("MAX_CONTAINER_ID"), counter);
    ASSERT_NE(counter, nullptr);
    EXPECT_EQ(*counter, "0");
    EXPECT_EQ(partition_->getUsedCapacity(), 0);
    EXPECT_EQ(partition_->getAvailableCapacity(), partition_->getMaxCapacity());
}

// A world-writable data directory is refused before anything is created inside it; the ownership
// check needs root, so it runs only under euid 0.
TEST_F(PartitionTest, RefusesADataDirectoryOthersCanWriteOrOwn) {
    const std::string open777 = dir_ / "open";
    std::filesystem::create_directory(open777);
    ::chmod(open777.c_str(), 0777);
    LocalStoragePartitionManager a(S(open777), 1024 * MiB, 0.8, 0.6, 0, manualTicks());
    EXPECT_EQ(a.init(), -1);
    EXPECT_FALSE(std::filesystem::exists(open777 + "/localpart"));
    if (::geteuid() == 0) {
        const std::string foreign = dir_ / "foreign";
        std::filesystem::create_directory(foreign);
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
        LocalStoragePartitionManager b(S(foreign), 1024 * MiB, 0.8, 0.6, 0, manualTicks());
        EXPECT_EQ(b.init(), -1);
    }
}

// The container type depends on the blocklet count and the blocklet length. Every blocklet uses a
// whole slot whatever its size, so used capacity grows by count × kSlotSize[type]. For example,
// three blocklets of 10, 20 and 30 bytes get type 0, slots 0b111, and add 3 × kSlotSize[0].
TEST_F(PartitionTest, ContainerTypeFollowsCountAndLengthAndSlotsAreCountedWhole) {
    open();
    struct Case {
        std::vector<BlockletSpec> blocklets;
        int type;
        uint64_t slots;
    };
    const Case cases[] = {
        {{{"a-0", 5 * MiB}}, 0, 0b1},
        {{{"b-0", 4 * MiB}}, 1, 0b1},
        {{{"c-0", 2 * MiB}}, 2, 0b1},
        {{{"d-0", 1}}, 2, 0b1},  // a tiny file stands for a whole slot
        {{{"e-0", 10}, {"e-1", 20}, {"e-2", 30}}, 0, 0b111},
    };
    int64_t containerId = 0;
    int64_t expectedUsed = 0;
    for (const auto& c : cases) {
        // Container ids start at 0 and rise by one with each accepted registration, which the loop
        // tracks in containerId.
        ASSERT_EQ(put('w' + std::to_string(containerId), c.blocklets), 0) << c.blocklets[0].id;
        auto entries = entriesOf(c.blocklets[0].id);
        ASSERT_NE(entries, nullptr);
        auto first = entries->getBlockletIndexInfos()->front();
        EXPECT_EQ(static_cast<int>(first->getContainerType()), c.type) << c.blocklets[0].id;
        EXPECT_EQ(first->getContainerId(), containerId);
        EXPECT_EQ(slotsOf(containerId), c.slots);
        expectedUsed +=
            static_cast<int64_t>(c.blocklets.size()) * LocalSlotStatistics::kSlotSize[c.type];
        for (const auto& b : c.blocklets) {
            EXPECT_EQ(readBack(b.id), "");
        }
        ++containerId;
    }
    EXPECT_EQ(partition_->getUsedCapacity(), expectedUsed);
    // Every accepted container file has been moved out of tmp.
    EXPECT_TRUE(std::filesystem::is_empty(*partition_->getTmpPath()));
}

TEST_F(PartitionTest, HighWatermarkIsTheMostThatMayBeAllocated) {
    // An 8 MiB slot per 5 MiB blocklet: seven containers take 56 MiB. A two-blocklet container
    // would need 16 MiB, reaching 72 MiB, so it is refused and its file removed. One more 8 MiB
    // slot reaches exactly 64 MiB.
    open(80 * MiB);  // high watermark 64 MiB
    for (int i = 0; i < 7; ++i) {
        ASSERT_EQ(put('w' + std::to_string(i), {{'f' + std::to_string(i) + "-0", 5 * MiB}}), 0);
    }
    const std::string file = tmp("two");
    EXPECT_EQ(
        partition_->registerBlocklets(S("ns1"), writeContainer(file, {{"g-0", 1}, {"g-1", 1}})),
        -1);
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(used(0), 7);
    EXPECT_EQ(put("one", {{"h-0", 5 * MiB}}), 0);  // exactly 64 MiB is allowed
    EXPECT_EQ(partition_->getAvailableCapacity(), 0);
}

// Each case must return -1 and leave no trace. Afterwards used capacity is 0, and the only key
// under the prefix "L" is the partition id, so no LB_ or LC_ record was written.
TEST_F(PartitionTest, RefusedRegistrationsChangeNothing) {
    open();
    const std::string outside = dir_ / "outside";
    std::filesystem::create_directories(*partition_->getTmpPath() + "/sub");
    std::filesystem::create_symlink(outside, tmp("link"));
    std::vector<BlockletSpec> many;
    for (int i = 0; i < 64; ++i) {
        many.push_back({"m-" + std::to_string(i), 10});
    }
    struct Case {
        const char* name;
        std::string file;
        std::vector<BlockletSpec> blocklets;
    };
    const Case cases[] = {
        {"no blocklets", tmp("zero"), {}},
        {"64 blocklets", tmp("many"), many},
        {"outside tmp", outside, {{"o-0", 10}}},
        {"below tmp", tmp("sub/x"), {{"s-0", 10}}},
        {"dot-dot path", tmp("../x"), {{"p-0", 10}}},
        {"slash in id", tmp("i1"), {{"a/b-0", 10}}},
        {"dot-dot id", tmp("i2"), {{"..-0", 10}}},
        {"NUL in id", tmp("i3"), {{std::string("n\0x-0", 5), 10}}},
        {"no index", tmp("i4"), {{"plain", 10}}},
        {"same id twice", tmp("i5"), {{"t-0", 10}, {"t-0", 10}}},
    };
    for (const auto& c : cases) {
        auto request = writeContainer(c.file, c.blocklets);
        EXPECT_EQ(partition_->registerBlocklets(S("ns1"), request), -1) << c.name;
    }
    // A symbolic link in tmp is not followed, and the file it points to stays.
    auto linked = writeContainer(outside, {{"l-0", 10}});
    linked->setPath(S(tmp("link")));
    EXPECT_EQ(partition_->registerBlocklets(S("ns1"), linked), -1);
    EXPECT_TRUE(std::filesystem::exists(outside));
    EXPECT_EQ(partition_->getUsedCapacity(), 0);
    StringPtrList keys, values;
    impl().indexDb->list(S("L"), keys, values, RocksDb::kNoLimit);
    EXPECT_EQ(keys.size(), 1u);  // only L_PARTITION_ID
}

// A file is planted at container 0's path before any registration. The rename must fail rather
// than overwrite it, the tmp file is removed, and id 0 counts as used, so the next container gets
// id 1.
TEST_F(PartitionTest, ARenameNeverReplacesAnExistingContainerFile) {
    open();
    const std::string planted = *impl().getFullPath(0);
    std::ofstream(planted) << "someone else's";
    const std::string file = tmp("w");
    EXPECT_EQ(partition_->registerBlocklets(S("ns1"), writeContainer(file, {{"a-0", 100}})), -1);
    std::ifstream in(planted);
    std::string content((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(content, "someone else's");
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(partition_->getUsedCapacity(), 0);
    // The id is used up; the next registration takes the following one.
    ASSERT_EQ(put("w2", {{"b-0", 100}}), 0);
    EXPECT_EQ(entriesOf("b-0")->getBlockletIndexInfos()->front()->getContainerId(), 1);
}

// Two replicas of f-0 exist, and the lookup returns the one in container 0, registered first. An
// LB_ value that cannot be decoded makes the lookup return null and is itself deleted.
TEST_F(PartitionTest, LookupGivesTheOldestReplicaWithThumbnailAndBrokenValuesGo) {
    open();
    ASSERT_EQ(put("w1", {{"f-0", 1000}}), 0);
    ASSERT_EQ(put("w2", {{"f-0", 1000}}), 0);
    StringPtr thumbnail;
    auto slot = partition_->getBlockletIndexing(S("f-0"), thumbnail);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(slot->getContainerId(), 0);
    EXPECT_EQ(slot->getPartitionId(), partition_->getPartitionId());
    EXPECT_EQ(*thumbnail, *thumbnailOf(blockletBytes("f-0", 1000)));
    EXPECT_EQ(checkSlotBytes(*slot, "f-0"), "");
    partition_->releaseReadLock(slot);
    EXPECT_EQ(partition_->getBlockletIndexing(S("nope-0")), nullptr);
    EXPECT_TRUE(partition_->existBlocklet(S("f-0")));

    impl().indexDb->put(S("LB_bad-0"), S("not a flatbuffer"));
    EXPECT_EQ(partition_->getBlockletIndexing(S("bad-0")), nullptr);
    EXPECT_FALSE(impl().indexDb->exist(S("LB_bad-0")));
}

// Each registration is flushed on its own, so the three replicas sit in separate records until the
// database merges them. After compaction the list must still hold all three, in container order.
TEST_F(PartitionTest, MergeKeepsEveryReplicaThroughFlushAndCompaction) {
    open();
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(put('w' + std::to_string(i), {{"f-0", 100}}), 0);
        ASSERT_TRUE(impl().indexDb->flush());
    }
    ASSERT_TRUE(impl().indexDb->compaction());
    auto entries = entriesOf("f-0");
    ASSERT_NE(entries, nullptr);
    ASSERT_EQ(entries->getBlockletIndexInfos()->size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ((*entries->getBlockletIndexInfos())[i]->getContainerId(), i);
    }
    EXPECT_EQ(*(*entries->getBlockletIndexInfos())[0]->getNsName(), "ns1");
}

// The slots are f-0 at slot 0, g-0 at slot 1 and f-1 at slot 2. While a reader holds f-1,
// deleteFilelet returns -1 and changes nothing. After release it returns 2 and leaves only slot 1
// (0b010). The file keeps its length: f-1's 100 bytes start at 2 × 8388608, that is 16 MiB.
// Freeing the last slot removes both the record and the file.
TEST_F(PartitionTest, DeletionWaitsForReadersAndFreesSlotsAndFiles) {
    open();
    ASSERT_EQ(put("w1", {{"f-0", 100}, {"g-0", 100}, {"f-1", 100}}), 0);
    const std::string file = *impl().getFullPath(0);
    auto slot = partition_->getBlockletIndexing(S("f-1"));
    ASSERT_NE(slot, nullptr);
    StringPtr ns;
    EXPECT_EQ(partition_->deleteFilelet(S("f"), ns), -1);
    EXPECT_TRUE(partition_->existBlocklet(S("f-0")));
    EXPECT_EQ(slotsOf(0), 0b111u);
    partition_->releaseReadLock(slot);

    EXPECT_EQ(partition_->deleteFilelet(S("f"), ns), 2);
    EXPECT_EQ(*ns, "ns1");
    EXPECT_FALSE(partition_->existBlocklet(S("f-0")));
    EXPECT_EQ(slotsOf(0), 0b010u);
    EXPECT_EQ(used(0), 1);
    EXPECT_EQ(std::filesystem::file_size(file), 2 * 8388608u + 100u);  // holes keep the size
    EXPECT_EQ(readBack("g-0"), "");

    EXPECT_EQ(partition_->deleteBlocklet(S("g-0")), 0);
    EXPECT_FALSE(impl().indexDb->exist(S("LC_0")));
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(partition_->getUsedCapacity(), 0);
    // An unknown filelet is not an error: it deletes 0 blocklets.
    EXPECT_EQ(partition_->deleteFilelet(S("never"), ns), 0);

    // A filelet whose id extends another's ("f-1" of "f") is not part of it.
    ASSERT_EQ(put("w2", {{"f-0", 100}, {"f-1-0", 100}}), 0);
    EXPECT_EQ(partition_->deleteFilelet(S("f"), ns), 1);
    EXPECT_TRUE(partition_->existBlocklet(S("f-1-0")));
    EXPECT_EQ(readBack("f-1-0"), "");
}

// The container lock is exclusive: a second acquire returns null while the first is held. Freeing
// slot 1 twice lowers used(0) only once, from 2 to 1. The lock is released at the end of the
// block.
TEST_F(PartitionTest, FreeingASlotTwiceCountsItOnce) {
    open();
    ASSERT_EQ(put("w1", {{"f-0", 100}, {"f-1", 100}}), 0);
    {
        auto lock = impl().acquireContainerLock(0);
        ASSERT_NE(lock, nullptr);
        EXPECT_EQ(impl().acquireContainerLock(0), nullptr);
        EXPECT_EQ(impl().deallocateContainerSlot(0, 1), 0);
        EXPECT_EQ(impl().deallocateContainerSlot(0, 1), 0);
    }
    EXPECT_EQ(used(0), 1);
    EXPECT_EQ(slotsOf(0), 0b01u);
}

// f-0 has copies in containers 0, 1 and 2, and a read lock is taken on container 1 at offset 0,
// length 100. The scan drops copy 2, keeps copy 0 as the first and copy 1 because it is locked,
// and leaves the single-copy s-0 alone. After release, the tick removes copy 1. That leaves
// used(2) at 2: container 0 for f-0 and container 3 for s-0.
TEST_F(PartitionTest, RedundantCopiesGoExceptTheFirstAndTheReadLocked) {
    open();
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(put('w' + std::to_string(i), {{"f-0", 100}}), 0);
    }
    ASSERT_EQ(put("single", {{"s-0", 100}}), 0);
    // Lock the second copy the way a reader that found it would.
    auto second = impl().readLockManager.acquireLock(1, impl().getFullPath(1),
                                                     partition_->getPartitionId(), 0, 100);
    impl().scanRedundantReplica();
    auto entries = entriesOf("f-0")->getBlockletIndexInfos();
    ASSERT_EQ(entries->size(), 2u);
    EXPECT_EQ((*entries)[0]->getContainerId(), 0);
    EXPECT_EQ((*entries)[1]->getContainerId(), 1);
    EXPECT_FALSE(impl().indexDb->exist(S("LC_2")));
    EXPECT_EQ(entriesOf("s-0")->getBlockletIndexInfos()->size(), 1u);

    partition_->releaseReadLock(second);
    partition_->runTick();  // the queued blocklet is retried
    EXPECT_EQ(entriesOf("f-0")->getBlockletIndexInfos()->size(), 1u);
    EXPECT_FALSE(impl().indexDb->exist(S("LC_1")));
    EXPECT_EQ(used(2), 2);
    EXPECT_EQ(readBack("f-0"), "");
}

TEST_F(PartitionTest, CompactionFillsNewContainersAndKeepsAReadLockedOldCopy) {
    // Threshold 16 with twenty sparse containers: sixteen keep-blocklets fill new container 20
    // (0xFFFF is 16 bits set). The differing lengths 1000 + i let the byte checks tell copies
    // apart.
    open(1024 * 1024 * MiB, 0.8, manualTicks(16));
    // Twenty sparse BLOCK8M containers, each left with one small blocklet.
    for (int i = 0; i < 20; ++i) {
        const std::string k = std::to_string(i);
        ASSERT_EQ(put("w" + k, {{"keep" + k + "-0", static_cast<size_t>(1000 + i)},
                                {"drop" + k + "-0", 10}}),
                  0);
        StringPtr ns;
        ASSERT_EQ(partition_->deleteFilelet(S("drop" + k), ns), 1);
    }
    // keep19 goes first (pairs are taken from the back); hold a reader on it.
    auto held = partition_->getBlockletIndexing(S("keep19-0"));
    ASSERT_NE(held, nullptr);
    impl().compaction();

    int moved = 0;
    for (int i = 0; i < 20; ++i) {
        const std::string id = "keep" + std::to_string(i) + "-0";
        auto entries = entriesOf(id)->getBlockletIndexInfos();
        if ((*entries)[0]->getContainerId() >= 20) {
            ++moved;
        }
        EXPECT_EQ(readBack(id), "") << id;
    }
    EXPECT_EQ(moved, 16);
    // keep19 was held during compaction, so both its old and new copies are listed until the
    // reader lets go.
    EXPECT_EQ(entriesOf("keep19-0")->getBlockletIndexInfos()->size(), 2u);
    EXPECT_EQ(checkSlotBytes(*held, "keep19-0"), "");  // the reader's copy is still there
    EXPECT_EQ(slotsOf(20), 0xFFFFu);
    // 4 old containers not compacted, 1 kept for the reader, 1 new full one.
    EXPECT_EQ(used(0), 4 + 1 + 16);

    partition_->releaseReadLock(held);
    partition_->runTick();
    EXPECT_EQ(entriesOf("keep19-0")->getBlockletIndexInfos()->size(), 1u);
    EXPECT_EQ(used(0), 4 + 16);
    EXPECT_TRUE(std::filesystem::is_empty(*partition_->getTmpPath()));
}

// Restart plants a half-written tmp file and a container file the index does not know about. On
// reopen the slot counters are rebuilt from the index: w1's two slots in type 0 and g-0's one in
// type 2. Both stray files are removed, and known containers stay.
TEST_F(PartitionTest, RestartRebuildsCountersAndClearsStrayFiles) {
    open();
    ASSERT_EQ(put("w1", {{"f-0", 100}, {"f-1", 100}}), 0);
    ASSERT_EQ(put("w2", {{"g-0", 100}}), 0);
    partition_->stop();
    partition_.reset();
    std::ofstream(dir_ / "d1/tmp/half-written") << "x";
    const std::string stray = dir_ / "d1/subdir7/subdir0/lcntr_7";
    std::ofstream(stray) << "x";
    open();
    EXPECT_EQ(used(0), 2);
    EXPECT_EQ(used(2), 1);
    EXPECT_TRUE(std::filesystem::is_empty(dir_ / "d1/tmp"));
    EXPECT_FALSE(std::filesystem::exists(stray));
    EXPECT_TRUE(std::filesystem::exists(*impl().getFullPath(0)));
    EXPECT_EQ(readBack("f-1"), "");
}

// A persistent registration starts in NoAccessEntry. After updateBlockletState and a flush, an
// access row for filelet "p" exists.
TEST_F(PartitionTest, StateChangesWriteOnlyWhenEveryEntryChanges) {
    open();
    ASSERT_EQ(put("w1", {{"p-0", 100}}, LocalReplicaPolicy::LOCAL_PERSISTENT), 0);
    auto entries = entriesOf("p-0")->getBlockletIndexInfos();
    EXPECT_EQ((*entries)[0]->getState(), BlockletState::NoAccessEntry);
    partition_->updateBlockletState(S("p-0"), BlockletState::HasAccessEntry);
    EXPECT_EQ(entriesOf("p-0")->getBlockletIndexInfos()->front()->getState(),
              BlockletState::HasAccessEntry);
    impl().accessManager->flushAccess();
    bool exists = false;
    int64_t created = 0;
    impl().accessManager->getAccessInfo(S("p"), exists, created);
    EXPECT_TRUE(exists);
}

// Persistent blocklets get no access row, so diagnosisPending stays true until the first tick
// rebuilds the rows from the index. The row size counts each distinct blocklet's slot once, 8 + 4
// + 2 MiB for f. The JSON usedCapacity counts every container, including g-0's second copy: 8 + 4
// + 3 × 2 MiB.
TEST_F(PartitionTest, FirstTickRebuildsMissingAccessRowsFromTheIndex) {
    open();
    // Persistent blocklets get no access row at registration.
    const auto persistent = LocalReplicaPolicy::LOCAL_PERSISTENT;
    ASSERT_EQ(put("w1", {{"f-0", 5 * MiB}}, persistent), 0);  // BLOCK8M
    ASSERT_EQ(put("w2", {{"f-1", 3 * MiB}}, persistent), 0);  // BLOCK4M
    ASSERT_EQ(put("w3", {{"f-2", 1}}, persistent), 0);        // BLOCK2M
    ASSERT_EQ(put("w4", {{"g-0", 1}}, persistent), 0);
    ASSERT_EQ(put("w5", {{"g-0", 1}}, persistent), 0);  // a second copy does not count
    bool exists = true;
    int64_t created = 0;
    impl().accessManager->getAccessInfo(S("f"), exists, created);
    EXPECT_FALSE(exists);
    EXPECT_TRUE(impl().diagnosisPending);
    partition_->runTick();
    EXPECT_FALSE(impl().diagnosisPending);
    impl().accessManager->flushAccess();
    std::vector<BlockletInnerStatusProtoPtr> status;
    partition_->getBlockletsInnerStatus(S("f"), status);
    ASSERT_EQ(status.size(), 3u);
    EXPECT_TRUE(status[0]->getAccessRecorded());
    EXPECT_EQ(status[2]->getLength(), 1);
    {
        SQLite::Database db(dir_ / "d1/accessdb", SQLite::OPEN_READONLY);
        SQLite::Statement size(db, "SELECT size FROM filelet_access WHERE filelet_id = 'f'");
        ASSERT_TRUE(size.executeStep());
        EXPECT_EQ(size.getColumn(0).getInt64(), 8 * MiB + 4 * MiB + 2 * MiB);
    }
    status.clear();
    partition_->getBlockletsInnerStatus(S("g"), status);
    EXPECT_EQ(status.size(), 2u);

    JsonData json;
    partition_->toJson(json);
    auto text = json.toString();
    EXPECT_NE(
        text->find("\"usedCapacity\": \"" + std::to_string(8 * MiB + 4 * MiB + 3 * 2 * MiB) + "\""),
        std::string::npos)
        << *text;
    auto container = partition_->getContainerInnerStatus(1);
    ASSERT_NE(container, nullptr);
    EXPECT_EQ(container->getContainerType(), ContainerType::BLOCK4M);
    EXPECT_EQ(partition_->getContainerInnerStatus(99), nullptr);
}

TEST_F(PartitionTest, EvictionDeletesTheLeastRecentlyReadFileletUnlessItIsBeingRead) {
    // High watermark 160 MiB, low 34 MiB: 48 MiB in use is due (48 + 128 > 160), and frees one
    // 16 MiB filelet, the least recently read one.
    partition_ = std::make_shared<LocalStoragePartitionManager>(S(dir_ / "d1"), 200 * MiB, 0.8,
                                                                0.17, 0, manualTicks());
    ASSERT_EQ(partition_->init(), 0);
    partition_->start();
    for (const std::string f : {"a", "b", "c"}) {
        ASSERT_EQ(put("w" + f, {{f + "-0", 100}, {f + "-1", 100}}), 0);
    }
    impl().accessManager->flushAccess();
    for (const std::string f : {"b", "c", "a"}) {
        // The sleep gives each read its own millisecond access time, so b, then c, then a is a
        // strict order.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_EQ(readBack(f + "-0"), "");
        impl().accessManager->flushAccess();
    }
    // A reader that looked b up before those reads still holds its slot.
    auto held = impl().readLockManager.acquireLock(1, impl().getFullPath(1),
                                                   partition_->getPartitionId(), 8388608, 100);
    partition_->analyzeEviction();  // b is chosen but being read: it stays
    EXPECT_TRUE(partition_->existBlocklet(S("b-0")));
    EXPECT_EQ(partition_->getUsedCapacity(), 48 * MiB);
    partition_->releaseReadLock(held);
    partition_->analyzeEviction();
    EXPECT_FALSE(partition_->existBlocklet(S("b-0")));
    EXPECT_FALSE(std::filesystem::exists(*impl().getFullPath(1)));
    EXPECT_TRUE(partition_->existBlocklet(S("c-0")));
    EXPECT_EQ(partition_->getUsedCapacity(), 32 * MiB);
    EXPECT_EQ(impl().accessManager->getEvictionCount(), 2);
}

// Container 5 is cut to 500 bytes, so its 1000-byte blocklet reads short. The whole compaction
// then changes nothing: the entries, the 16 LC_ records and used capacity stay the same, tmp is
// empty, and all 16 candidates remain queued.
TEST_F(PartitionTest, ACompactionCopyThatReadsShortChangesNothing) {
    open(1024 * 1024 * MiB, 0.8, manualTicks(16));
    for (int i = 0; i < 16; ++i) {
        const std::string k = std::to_string(i);
        ASSERT_EQ(put("w" + k, {{"keep" + k + "-0", 1000}, {"drop" + k + "-0", 10}}), 0);
        StringPtr ns;
        ASSERT_EQ(partition_->deleteFilelet(S("drop" + k), ns), 1);
    }
    // One source lost its tail: its blocklet can no longer be read whole.
    std::filesystem::resize_file(*impl().getFullPath(5), 500);
    const int64_t usedBefore = partition_->getUsedCapacity();
    impl().compaction();
    for (int i = 0; i < 16; ++i) {
        auto entries = entriesOf("keep" + std::to_string(i) + "-0")->getBlockletIndexInfos();
        ASSERT_EQ(entries->size(), 1u);
        EXPECT_EQ((*entries)[0]->getContainerId(), i);
    }
    StringPtrList keys, values;
    impl().indexDb->list(S("LC_"), keys, values, RocksDb::kNoLimit);
    EXPECT_EQ(keys.size(), 16u);
    EXPECT_EQ(partition_->getUsedCapacity(), usedBefore);
    EXPECT_TRUE(std::filesystem::is_empty(*partition_->getTmpPath()));
    std::lock_guard<std::mutex> guard(impl().singleBlockletContainers[0].mutex);
    EXPECT_EQ(impl().singleBlockletContainers[0].map.size(), 16u);  // back for a later run
}

// Makes the n-th index write from now fail (1 = the next one), as on a full disk.
void failNthWrite(Impl& impl, int n) {
    // The counter sits behind a shared_ptr so every copy of the stored callback advances the same
    // count; the callback returns true only on the n-th write.
    auto count = std::make_shared<int>(0);
    impl.indexDb->setWriteFaultForTest([count, n] { return ++*count == n; });
}

// After w0, used capacity is 16 MiB (two 8 MiB slots). Each failed step below must leave the
// index, the counters and the files as they were. Container files for ids 1 to 3 must not appear
// even though ids may be used up.
TEST_F(PartitionTest, AFailedIndexWriteLeavesIndexCountersAndFilesAsBefore) {
    open();
    ASSERT_EQ(put("w0", {{"f-0", 100}, {"f-1", 100}}), 0);
    const std::string container0 = *impl().getFullPath(0);

    // Registration: the id counter (1st write) or the index batch (2nd) fails.
    for (int n : {1, 2}) {
        failNthWrite(impl(), n);
        const std::string file = tmp('w' + std::to_string(n));
        EXPECT_EQ(partition_->registerBlocklets(S("ns"), writeContainer(file, {{"g-0", 100}})), -1)
            << n;
        impl().indexDb->setWriteFaultForTest(nullptr);
        EXPECT_FALSE(std::filesystem::exists(file)) << n;
        EXPECT_FALSE(partition_->existBlocklet(S("g-0"))) << n;
        EXPECT_EQ(partition_->getUsedCapacity(), 16 * MiB) << n;
        for (int id = 1; id < 4; ++id) {
            EXPECT_FALSE(std::filesystem::exists(*impl().getFullPath(id))) << n;
        }
    }

    // Deletion: the index batch fails, nothing changes.
    StringPtr ns;
    failNthWrite(impl(), 1);
    EXPECT_EQ(partition_->deleteFilelet(S("f"), ns), -1);
    impl().indexDb->setWriteFaultForTest(nullptr);
    EXPECT_EQ(readBack("f-1"), "");
    EXPECT_EQ(slotsOf(0), 0b11u);

    // A second copy whose removal cannot be written stays, and so does its slot.
    ASSERT_EQ(put("w3", {{"f-0", 100}}), 0);
    const int64_t usedBefore = partition_->getUsedCapacity();
    failNthWrite(impl(), 1);
    impl().removeRedundantReplicas(S("f-0"));
    impl().indexDb->setWriteFaultForTest(nullptr);
    EXPECT_EQ(entriesOf("f-0")->getBlockletIndexInfos()->size(), 2u);
    EXPECT_EQ(partition_->getUsedCapacity(), usedBefore);

    // Deletion whose container record cannot be rewritten after the entries went: the counters
    // keep matching the record, and the next start frees the slots no entry points to.
    failNthWrite(impl(), 2);
    EXPECT_EQ(partition_->deleteFilelet(S("f"), ns), 2);
    impl().indexDb->setWriteFaultForTest(nullptr);
    EXPECT_EQ(slotsOf(0), 0b11u);
    EXPECT_EQ(used(0), 2);
    partition_->stop();
    open();
    partition_->runTick();
    EXPECT_FALSE(impl().indexDb->exist(S("LC_0")));
    EXPECT_FALSE(std::filesystem::exists(container0));
    EXPECT_EQ(partition_->getUsedCapacity(), 0);
}

// Puts run after init and before start, so the timer's own ticks must first run the diagnosis and
// then evict down to 32 MiB. The loop polls for up to 20 s. stop must return within 5 s, which
// shows the timer thread is joined promptly.
TEST_F(PartitionTest, TheTimerRunsDiagnosisAndEvictionByItself) {
    PartitionTuning tuning;
    tuning.tickPeriod = std::chrono::milliseconds(20);
    // High watermark 160 MiB: 48 MiB in use is due, and down to 34 MiB one filelet goes.
    partition_ = std::make_shared<LocalStoragePartitionManager>(S(dir_ / "d1"), 200 * MiB, 0.8,
                                                                0.17, 0, tuning);
    ASSERT_EQ(partition_->init(), 0);
    for (const std::string f : {"a", "b", "c"}) {
        ASSERT_EQ(put("w" + f, {{f + "-0", 100}, {f + "-1", 100}}), 0);
    }
    partition_->start();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (partition_->getUsedCapacity() > 32 * MiB &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(impl().diagnosisPending);
    EXPECT_EQ(partition_->getUsedCapacity(), 32 * MiB);
    const auto stopping = std::chrono::steady_clock::now();
    partition_->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(5));
}

// 500 two-blocklet containers give 1000 candidates. Sixteen per new container fill 62 containers
// (992 blocklets), with ids 500 to 561, and 8 are left queued. Their old containers stay, and
// used(0) is still 1000 = 992 + 8.
TEST_F(PartitionTest, AThousandCandidatesFillSixtyTwoContainers) {
    open();  // the production threshold of 1000 candidates
    for (int i = 0; i < 500; ++i) {
        const std::string k = std::to_string(i);
        ASSERT_EQ(put("w" + k, {{"a" + k + "-0", 64}, {"b" + k + "-0", 64}}), 0);
    }
    impl().compaction();
    std::set<uint64_t> leftOver;
    {
        std::lock_guard<std::mutex> guard(impl().singleBlockletContainers[0].mutex);
        EXPECT_EQ(impl().singleBlockletContainers[0].map.size(), 8u);
        for (const auto& [id, container] : impl().singleBlockletContainers[0].map) {
            leftOver.insert(container);
        }
    }
    StringPtrList keys, values;
    impl().indexDb->list(S("LC_"), keys, values, RocksDb::kNoLimit);
    // 62 full new containers, and the old ones that still hold the 8 left over.
    EXPECT_EQ(keys.size(), 62u + leftOver.size());
    for (uint64_t id = 500; id < 562; ++id) {
        EXPECT_EQ(slotsOf(static_cast<int64_t>(id)), 0xFFFFu) << id;
    }
    EXPECT_EQ(used(0), 1000);
    EXPECT_EQ(readBack("a0-0"), "");
    EXPECT_EQ(readBack("b499-0"), "");
}

}  // namespace
