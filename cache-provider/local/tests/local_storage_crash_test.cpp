// A partition killed with SIGKILL anywhere in registration, reads, deletion, redundant-replica
// removal or compaction starts again consistent: every index entry points to a used slot of an
// existing container that holds its bytes, no slot or file is left without an entry, tmp is
// empty and the slot counters equal the containers' bits.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "cache-provider/local/local_partition_impl.h"
#include "cache-provider/local/tests/local_test_util.h"
#include "common/generated/blocklet_container_info_proto.h"
#include "common/generated/blocklet_index_info_list_proto.h"
#include "common/tests/child_process.h"

namespace {

using namespace kestrun::testing;
using Impl = LocalStoragePartitionManager::Impl;

// The worker and the verifier both open the directory with these same settings.
PartitionTuning crashTuning() {
    PartitionTuning t;
    t.startTimer = false;
    t.compactionThreshold = 16;
    return t;
}

// Works on the partition until killed; tells the parent through `ready` once it has started.
[[noreturn]] void work(const std::string& dir, uint32_t seed, int ready) {
    // An init failure exits with 3 instead of waiting for the signal, so the parent's WIFSIGNALED
    // check fails for that round.
    LocalStoragePartitionManager p(S(dir), int64_t{1} << 40, 0.8, 0.6, 0, crashTuning());
    if (p.init() != 0) {
        _exit(3);
    }
    p.start();
    // The byte reaches the parent only after init and start. The parent's kill delay therefore
    // always falls inside the operation loop and never during startup.
    char byte = 1;
    (void)!::write(ready, &byte, 1);
    ::close(ready);
    std::mt19937 rng(seed);
    std::vector<std::string> filelets;
    std::map<std::string, std::vector<std::string>> blocklets;
    // The loop has no exit; only the parent's SIGKILL ends the worker, at whatever step it has
    // reached.
    for (int n = 0;; ++n) {
        // Of twelve values, 0 to 4 register, 5 to 7 read, 8 and 9 delete, 10 adds a second copy
        // and runs the replica scan, and 11 compacts. Registration is forced while no filelet
        // exists yet.
        const uint32_t op = rng() % 12;
        if (op < 5 || filelets.empty()) {
            // One or two filelets per container, one to three blocklets.
            const int count = 1 + static_cast<int>(rng() % 3);
            std::vector<BlockletSpec> specs;
            for (int i = 0; i < count; ++i) {
                // The first two blocklets share filelet "a" and a third one gets "b". For example,
                // seed 1000, n 4 and count 3 give s1000f4a-0, s1000f4a-1 and s1000f4b-2.
                const std::string filelet =
                    's' + std::to_string(seed) + 'f' + std::to_string(n) + (i == 2 ? "b" : "a");
                const std::string id = filelet + "-" + std::to_string(i);
                specs.push_back({id, 1 + rng() % 20000});
                // A filelet name is added to filelets only on its first blocklet. Deleted filelets
                // stay in both lists, so later reads of them simply find no slot.
                if (blocklets[filelet].empty()) {
                    filelets.push_back(filelet);
                }
                blocklets[filelet].push_back(id);
            }
            p.registerBlocklets(S("ns"),
                                writeContainer(*p.getTmpPath() + "/w" + std::to_string(n), specs));
        } else if (op < 8) {
            const auto& ids = blocklets[filelets[rng() % filelets.size()]];
            if (ids.empty()) {
                continue;
            }
            const std::string& id = ids[rng() % ids.size()];
            auto slot = p.getBlockletIndexing(S(id));
            // A mismatch exits with 5, so the round fails at the parent's WIFSIGNALED check
            // instead of passing as a kill.
            if (slot && !checkSlotBytes(*slot, id).empty()) {
                _exit(5);
            }
            p.releaseReadLock(slot);
        } else if (op < 10) {
            const std::string filelet = filelets[rng() % filelets.size()];
            StringPtr ns;
            p.deleteFilelet(S(filelet), ns);
        } else if (op == 10) {
            // A second copy of a known blocklet, then the redundant-replica pass.
            const auto& ids = blocklets[filelets[rng() % filelets.size()]];
            if (!ids.empty()) {
                const std::string& id = ids[rng() % ids.size()];
                p.registerBlocklets(S("ns"),
                                    writeContainer(*p.getTmpPath() + "/r" + std::to_string(n),
                                                   {{id, 1 + rng() % 20000}}));
                // The copies differ in length only; both hold the prefix of one byte stream.
                p.impl().scanRedundantReplica();
            }
        } else {
            p.impl().runsSinceScan = -1;
            p.impl().compaction();
        }
    }
}

// Everything that is wrong with the partition after a restart, one line each.
std::string verify(const std::string& dir) {
    std::ostringstream problems;
    LocalStoragePartitionManager p(S(dir), int64_t{1} << 40, 0.8, 0.6, 0, crashTuning());
    if (p.init() != 0) {
        return "init failed";
    }
    p.start();
    Impl& impl = p.impl();
    // The checks below run after this sweep. A slot without an entry is reported only if the
    // restart and the sweep together fail to clear it.
    impl.sweepUnreferencedSlots();

    if (!std::filesystem::is_empty(*p.getTmpPath())) {
        problems << "tmp not empty\n";
    }
    // Maps container id to its type index and used-slot bits, for the file and entry checks below.
    std::map<int64_t, std::pair<int, uint64_t>> containers;
    StringPtrList keys, values;
    impl.indexDb->list(S("LC_"), keys, values, RocksDb::kNoLimit);
    int64_t bits[3] = {0, 0, 0};
    for (size_t i = 0; i < keys.size(); ++i) {
        auto info = BlockletContainerInfoProto::fromData(values[i]);
        const int64_t id = std::stoll(keys[i]->substr(3));
        const int type = typeIndexOf(info->getContainerType());
        containers[id] = {type, info->getSlots()};
        bits[type] += std::popcount(info->getSlots());
        if (info->getSlots() == 0) {
            problems << "container " << id << " has a record without slots\n";
        }
        if (!std::filesystem::exists(*impl.getFullPath(id))) {
            problems << "container " << id << " has no file\n";
        }
    }
    for (int t = 0; t < 3; ++t) {
        if (bits[t] != impl.slotStatistics->usedSlots[t]) {
            problems << "type " << t << " counts " << impl.slotStatistics->usedSlots[t]
                     << " slots, records " << bits[t] << "\n";
        }
    }
    // Container files are named lcntr_<id> anywhere under the partition; each must have an LC_
    // record.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("lcntr_", 0) == 0 && containers.count(std::stoll(name.substr(6))) == 0) {
            problems << "file " << entry.path() << " has no record\n";
        }
    }
    std::map<int64_t, uint64_t> referenced;
    keys.clear();
    values.clear();
    impl.indexDb->list(S("LB_"), keys, values, RocksDb::kNoLimit);
    for (size_t i = 0; i < keys.size(); ++i) {
        const std::string id = keys[i]->substr(3);
        auto list = BlockletIndexInfoListProto::fromData(values[i]);
        if (!list || !list->getBlockletIndexInfos() || list->getBlockletIndexInfos()->empty()) {
            problems << id << " has a broken entry\n";
            continue;
        }
        // Each entry must point to a used slot of a known container. No two entries may share a
        // slot. The slot must hold the entry's bytes.
        for (const auto& e : *list->getBlockletIndexInfos()) {
            auto c = containers.find(e->getContainerId());
            const uint64_t bit = uint64_t{1} << e->getSlot();
            if (c == containers.end() || (c->second.second & bit) == 0) {
                problems << id << " points to a free slot " << e->getContainerId() << "/"
                         << static_cast<int>(e->getSlot()) << "\n";
                continue;
            }
            if ((referenced[e->getContainerId()] & bit) != 0) {
                problems << id << " shares slot " << e->getContainerId() << "/"
                         << static_cast<int>(e->getSlot()) << "\n";
            }
            referenced[e->getContainerId()] |= bit;
            // The byte offset is the slot number times the slot size of the container's type.
            const int64_t offset = e->getSlot() * slotSizeOf(c->second.first);
            // The slot is read straight from the container file at that offset for the entry's
            // length.
            ReadingSlot slot(0, 0, e->getContainerId(), impl.getFullPath(e->getContainerId()), 0,
                             offset, e->getLength());
            std::string bad = checkSlotBytes(slot, id);
            if (!bad.empty()) {
                problems << bad << " in " << e->getContainerId() << "\n";
            }
        }
    }
    // Any used bit that no entry claimed is an orphaned slot.
    for (const auto& [id, c] : containers) {
        if (c.second & ~referenced[id]) {
            problems << "container " << id << " has slots no entry points to\n";
        }
    }
    p.stop();
    return problems.str();
}

// The worker and the checker run as fresh processes of this program (a fork of a process that
// already ran RocksDB would inherit its store's background pools without their threads). The
// role comes in the environment and is played once the program has started, before any test.
class ChildRole : public ::testing::Environment {
  public:
    // Without both variables this is an ordinary test run and the tests proceed. Any role other
    // than "work" is treated as verify.
    void SetUp() override {
        const char* role = std::getenv("KESTRUN_LOCAL_CRASH_ROLE");
        const char* dir = std::getenv("KESTRUN_LOCAL_CRASH_DIR");
        if (role == nullptr || dir == nullptr) {
            return;
        }
        if (std::string(role) == "work") {
            // work never returns, so verify below only runs for the checker role.
            work(dir, static_cast<uint32_t>(std::atoi(std::getenv("KESTRUN_LOCAL_CRASH_SEED"))),
                 std::atoi(std::getenv("KESTRUN_LOCAL_CRASH_READY")));
        }
        std::string problems = verify(dir);
        if (!problems.empty()) {
            // The parent searches the output for this marker and prints only what follows it.
            fprintf(stdout, "PROBLEMS\n%s", problems.c_str());
            fflush(stdout);
            _exit(1);
        }
        fflush(stdout);
        // _exit keeps the checker process from going on to run the test suite.
        _exit(0);
    }
};
::testing::Environment* const gChildRole = ::testing::AddGlobalTestEnvironment(new ChildRole);

// Re-executes this same test binary with the role passed in the environment. The pipe's write end
// keeps its number across exec, so the worker can write to the fd given in
// KESTRUN_LOCAL_CRASH_READY. Reaching _exit(127) means the exec failed.
[[noreturn]] void execRole(const char* role, const std::string& dir, uint32_t seed, int ready) {
    ::setenv("KESTRUN_LOCAL_CRASH_ROLE", role, 1);
    ::setenv("KESTRUN_LOCAL_CRASH_DIR", dir.c_str(), 1);
    ::setenv("KESTRUN_LOCAL_CRASH_SEED", std::to_string(seed).c_str(), 1);
    ::setenv("KESTRUN_LOCAL_CRASH_READY", std::to_string(ready).c_str(), 1);
    ::execl("/proc/self/exe", "/proc/self/exe", static_cast<char*>(nullptr));
    _exit(127);
}

// Eight rounds reuse one directory, so each worker starts from whatever the previous kill and
// check left behind. Each round uses seed 1000 + round, and the delays are drawn from a fixed
// seed.
TEST(LocalStorageCrashTest, KilledAnywhereRestartsConsistent) {
    ScratchDir scratch;
    const std::string dir = scratch / "part";
    std::mt19937 delays(20261216);
    for (uint32_t round = 0; round < 8; ++round) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        // Flushed before fork so buffered output is not written a second time by the child.
        fflush(nullptr);
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(fds[0]);
            execRole("work", dir, 1000 + round, fds[1]);
        }
        ::close(fds[1]);
        char byte = 0;
        // If the worker dies before writing, the parent has already closed its own write end, so
        // read sees end of file and started is false.
        const bool started = ::read(fds[0], &byte, 1) == 1;
        ::close(fds[0]);
        ::usleep(10000 + delays() % 200000);
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(started) << "round " << round;
        // An exit code instead of a signal means the worker stopped on its own: 3 for a failed
        // init, 5 for wrong bytes.
        ASSERT_TRUE(WIFSIGNALED(status)) << "round " << round << ": worker ended with " << status;

        // The checker runs as a separate process, and its exit code and output decide the round.
        ChildResult checked = runInChild([&dir] { execRole("verify", dir, 0, -1); });
        const size_t at = checked.output.find("PROBLEMS\n");
        EXPECT_TRUE(checked.exitedWith(0))
            << "round " << round << ":\n"
            << (at == std::string::npos ? checked.output : checked.output.substr(at));
        // Later rounds would build on a directory already known to be broken, so the loop stops at
        // the first failure.
        if (!checked.exitedWith(0)) {
            break;
        }
    }
}

}  // namespace
