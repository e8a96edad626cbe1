// Readers (lookup, read, compare, release) running beside deletion, redundant-replica removal,
// compaction and new registrations never see bytes other than those written: a slot a reader
// holds is neither freed nor moved.

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "cache-provider/local/local_partition_impl.h"
#include "cache-provider/local/tests/local_test_util.h"
#include "common/generated/blocklet_container_info_proto.h"

namespace {

using namespace kestrun::testing;
using Impl = LocalStoragePartitionManager::Impl;

// Four reader threads look up, check and release random blocklets while the main thread registers,
// deletes, adds second copies, runs the redundant-replica pass and compacts. Any reader seeing
// foreign bytes increments wrong.
TEST(LocalStorageConcurrencyTest, ReadersNeverSeeOtherBytesWhileMaintenanceRuns) {
    ScratchDir dir;
    PartitionTuning tuning;
    tuning.startTimer = false;
    tuning.compactionThreshold = 16;
    LocalStoragePartitionManager p(S(dir / "part"), int64_t{1} << 40, 0.8, 0.6, 0, tuning);
    ASSERT_EQ(p.init(), 0);
    p.start();
    Impl& impl = p.impl();

    std::mutex idsMutex;
    std::vector<std::string> ids;
    int next = 0;
    // Each call registers one container with two blocklets, keep<k>-0 and drop<k>-0, of 1 to 30000
    // bytes. Only the main thread touches next. The ids go into ids under idsMutex because readers
    // sample that list at the same time.
    auto registerPair = [&](std::mt19937& rng) {
        const std::string k = std::to_string(next++);
        std::vector<BlockletSpec> specs{{"keep" + k + "-0", 1 + rng() % 30000},
                                        {"drop" + k + "-0", 1 + rng() % 30000}};
        ASSERT_EQ(p.registerBlocklets(S("ns"), writeContainer(*p.getTmpPath() + "/w" + k, specs)),
                  0);
        std::lock_guard<std::mutex> guard(idsMutex);
        ids.push_back(specs[0].id);
        ids.push_back(specs[1].id);
    };
    std::mt19937 rng(7);
    // Forty pairs exist before any reader starts, so ids.size() is never zero when a reader takes
    // it modulo.
    for (int i = 0; i < 40; ++i) {
        registerPair(rng);
    }

    std::atomic<bool> stop{false};
    std::atomic<int> reads{0};
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r) {
        // Each reader has its own seed, 100 + r, so readers pick different ids and sleep for
        // different times.
        readers.emplace_back([&, r] {
            std::mt19937 local(100 + r);
            while (!stop) {
                std::string id;
                {
                    std::lock_guard<std::mutex> guard(idsMutex);
                    id = ids[local() % ids.size()];
                }
                auto slot = p.getBlockletIndexing(S(id));
                // The lookup yields nothing for a blocklet already deleted; the reader just draws
                // again.
                if (!slot) {
                    continue;
                }
                // Holding the slot for up to 199 µs widens the window in which deletion or
                // compaction could free or move it under the reader.
                std::this_thread::sleep_for(std::chrono::microseconds(local() % 200));
                // checkSlotBytes returns an empty string when the slot holds exactly the bytes
                // written for id.
                if (!checkSlotBytes(*slot, id).empty()) {
                    ++wrong;
                }
                p.releaseReadLock(slot);
                ++reads;
            }
        });
    }

    for (int round = 0; round < 30; ++round) {
        registerPair(rng);
        for (int i = 0; i < 3; ++i) {
            StringPtr ns;
            // Picks among every drop<k> name registered so far, so a filelet may already be gone
            // and the call then finds nothing.
            p.deleteFilelet(S("drop" + std::to_string(rng() % next)), ns);
        }
        // A second copy of a kept blocklet makes work for the redundant-replica pass.
        const std::string again = "keep" + std::to_string(rng() % next) + "-0";
        if (p.existBlocklet(S(again))) {
            p.registerBlocklets(S("ns"),
                                writeContainer(*p.getTmpPath() + "/r" + std::to_string(round),
                                               {{again, 1 + rng() % 30000}}));
        }
        impl.scanRedundantReplica();
        impl.clearKnownRedundantReplica();
        impl.runsSinceScan = -1;
        impl.compaction();
    }
    stop = true;
    for (auto& t : readers) {
        t.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    // Guards against a pass where the readers never completed a read, which would make wrong == 0
    // say nothing.
    EXPECT_GT(reads.load(), 0);

    // The counters still equal the containers' bits.
    StringPtrList keys, values;
    impl.indexDb->list(S("LC_"), keys, values, RocksDb::kNoLimit);
    int64_t bits[3] = {0, 0, 0};
    for (const auto& value : values) {
        auto info = kestrun::protocol::type::BlockletContainerInfoProto::fromData(value);
        // Sums used-slot bits per container type over every LC_ record, to compare with the
        // partition's running counters.
        bits[typeIndexOf(info->getContainerType())] += std::popcount(info->getSlots());
    }
    for (int t = 0; t < 3; ++t) {
        EXPECT_EQ(bits[t], impl.slotStatistics->usedSlots[t]) << t;
    }
    p.stop();
}

// Every slot a container record marks as used, as seen by the index: the pairs (container, slot)
// that no entry points to.
std::vector<std::pair<int64_t, int>> unreferencedSlots(Impl& impl) {
    std::map<int64_t, uint64_t> referenced;
    StringPtrList keys, values;
    impl.indexDb->list(S("LB_"), keys, values, RocksDb::kNoLimit);
    for (size_t i = 0; i < keys.size(); ++i) {
        auto entries = impl.parseBlockletIndex(keys[i], values[i]);
        // An entry that fails to parse counts as pointing nowhere.
        for (const auto& e : entries ? *entries : Impl::BlockletIndexList()) {
            referenced[e->getContainerId()] |= uint64_t{1} << e->getSlot();
        }
    }
    std::vector<std::pair<int64_t, int>> out;
    keys.clear();
    values.clear();
    impl.indexDb->list(S("LC_"), keys, values, RocksDb::kNoLimit);
    for (size_t i = 0; i < keys.size(); ++i) {
        // Container record keys are "LC_" followed by the decimal id; for example "LC_42" gives
        // 42.
        const int64_t id = std::stoll(keys[i]->substr(3));
        auto info = kestrun::protocol::type::BlockletContainerInfoProto::fromData(values[i]);
        for (int slot = 0; slot < 64; ++slot) {
            // A bit set in the record but absent from referenced is a used slot that no index
            // entry points to.
            if (((info->getSlots() & ~referenced[id]) >> slot) & 1) {
                out.emplace_back(id, slot);
            }
        }
    }
    return out;
}

// A thread keeps running removeRedundantReplicas on x-0 while sixty containers each register
// another copy of x-0, 100 + i bytes long. An index merge overwritten by a concurrent rewrite
// would show up as a lost entry or an orphaned slot.
TEST(LocalStorageConcurrencyTest, RegistrationBesideReplicaRemovalLosesNoEntry) {
    ScratchDir dir;
    PartitionTuning tuning;
    tuning.startTimer = false;
    LocalStoragePartitionManager p(S(dir / "part"), int64_t{1} << 40, 0.8, 0.6, 0, tuning);
    ASSERT_EQ(p.init(), 0);
    p.start();
    Impl& impl = p.impl();
    std::atomic<bool> done{false};
    std::thread remover([&] {
        while (!done) {
            impl.removeRedundantReplicas(S("x-0"));
        }
    });
    for (int i = 0; i < 60; ++i) {
        ASSERT_EQ(
            p.registerBlocklets(S("ns"), writeContainer(*p.getTmpPath() + "/w" + std::to_string(i),
                                                        {{"x-0", 100 + static_cast<size_t>(i)}})),
            0);
    }
    done = true;
    remover.join();
    // One last pass after the remover has stopped, so every remaining duplicate is removed and
    // exactly one entry is left.
    impl.removeRedundantReplicas(S("x-0"));
    // A merge overwritten by the remover's rewrite would leave its container's slot behind.
    EXPECT_TRUE(unreferencedSlots(impl).empty());
    EXPECT_EQ(impl.readBlockletIndex(S("LB_x-0"))->size(), 1u);
    EXPECT_EQ(p.getUsedCapacity(), 2 * 1048576);
    p.stop();
}

}  // namespace
