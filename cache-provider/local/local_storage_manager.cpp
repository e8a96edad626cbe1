/*
 * Builds one LocalStoragePartitionManager per configured data directory, initialising them in
 * parallel, and routes each request to one of them. Blocklet ids go through a consistent-hash ring
 * of data directories, written files through their parent temporary directory, and read locks and
 * state updates through the partition id. Impl holds the lookup tables, which init fills once;
 * start, stop and the routed calls then only read them, while the blacklist that getWriteDir
 * consults is guarded by its own mutex. getOrCreateStorageManager runs init and start before
 * publishing the process-wide instance. initForMaintainence replaces init and fills only the id
 * table, so afterwards only the id-based maintenance calls find partitions.
 */
#include "cache-provider/local/local_storage_manager.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <unordered_map>

#include "cache-provider/local/consistent_hash.h"
#include "cache-provider/local/local_storage_partition_manager.h"
#include "client/mc_thread_pool.h"
#include "client/reading_slot.h"
#include "common/generated/blocklet_register_infos_proto.h"
#include "common/json_data.h"
#include "common/kestrun_log_message.h"
#include "common/kestrun_util.h"
#include "common/startup_report.h"
#include "common/str_util.h"

using namespace kestrun::protocol::type;

namespace {

using PartitionPtr = std::shared_ptr<LocalStoragePartitionManager>;

// Bytes that the file system holding dir offers to unprivileged writers (available blocks times
// fragment size), or -1 when statvfs fails. Since -1 is below kMinAvailable, getWriteDir then
// treats the directory as full.
int64_t statvfsFree(const std::string& dir) {
    struct statvfs st;
    if (::statvfs(dir.c_str(), &st) != 0) {
        return -1;
    }
    return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
}

}  // namespace

// The process-wide slot, read and written only through std::atomic_load and std::atomic_store, so
// the lock-free fast path can read it while another thread publishes.
std::shared_ptr<LocalStorageManager> LocalStorageManager::_localStorageManager;
// Serialises creation and shutdown, so at most one manager is built and published at a time.
std::mutex LocalStorageManager::_instanceMtx;

class LocalStorageManager::Impl {
  public:
    // Thread pool that builds and initialises one partition per queued directory index; init
    // queues 0..n-1 with one thread per directory, so all partitions start concurrently.
    class StoragePartitionInitializer : public MCThreadPool<int> {
      public:
        StoragePartitionInitializer(Impl* owner, int32_t threads)
            : MCThreadPool<int>(S("PartitionInitializer"), threads), owner_(owner) {}

        // Runs on a pool thread. A directory that is null, has no capacity at the same position,
        // or whose partition init fails leaves no entry in results, and init later counts the gap
        // as a failure. The index also becomes the partition's dirIndex.
        void process(int index) override {
            const auto& settings = *owner_->options;
            StringPtr dir = (*settings.localDataDirs)[index];
            if (!dir || static_cast<size_t>(index) >= settings.localDataDirCapacities->size()) {
                KESTRUN_REPORT_ERROR("Storage partition " + StrUtil::orNull(dir) +
                                     " has no configured capacity, will skip it");
                return;
            }
            auto partition = std::make_shared<LocalStoragePartitionManager>(
                dir, (*settings.localDataDirCapacities)[index], settings.watermarkHighRatio,
                settings.watermarkLowRatio, index, settings.tuning);
            if (partition->init() != 0) {
                KESTRUN_REPORT_ERROR("Failed to initialize storage partition " + *dir);
                return;
            }
            // Several pool threads write results, so each insert takes the pool's mutex; keying by
            // index lets init walk the partitions in configuration order.
            std::lock_guard<std::mutex> guard(mutex);
            results[index] = partition;
        }

        std::mutex mutex;
        std::map<int, PartitionPtr> results;

      private:
        Impl* owner_;
    };

    // Makes stop run once: the first caller, explicit or the destructor, stops the partitions, and
    // later calls return at once.
    std::atomic<bool> stopped{false};
    std::shared_ptr<LocalStorageSettings> options;
    // Nodes are the data-directory strings added by init; a lookup returns one of them.
    chef::consistent_hash ring{10};
    // init adds each accepted partition to all four tables; initForMaintainence adds to
    // partitionsById only. partitionsByTmpDir keys are the data directory plus "/tmp", which
    // registerBlocklets matches against a written file's parent.
    std::unordered_map<int64_t, PartitionPtr> partitionsById;
    std::unordered_map<std::string, PartitionPtr> partitionsByDir;
    std::unordered_map<std::string, PartitionPtr> partitionsByTmpDir;
    std::vector<PartitionPtr> partitions;
    // Data directories that getWriteDir refuses to hand out; a key must equal the ring's node
    // string, the configured directory text.
    std::unordered_map<std::string, bool> blacklist;
    std::mutex blacklistMutex;

    // Maps a blocklet id to a data directory: the decimal blocklet index is divided by 16 and
    // joined to the filelet id. So blocklets 32 to 47 of filelet F all hash the key "F-2" and land
    // on one directory.
    std::string getPartitionDir(const StringPtr& blockletId) {
        StringPtr filelet = KestrunUtil::blockletId2BlobId(blockletId);
        StringPtr index = KestrunUtil::blockletId2BlockletIdx(blockletId);
        uint64_t value = 0;
        // Each character is taken as a decimal digit, so "37" gives 37 and an empty index gives 0.
        for (char c : StrUtil::orNull(index)) {
            value = value * 10 + static_cast<uint64_t>(c - '0');
        }
        const std::string key =
            StrUtil::orNull(filelet) + "-" + std::to_string(static_cast<int64_t>(value) / 16);
        return ring.get_node(key);
    }

    // Placement lookup shared by the read, exists and delete calls; it returns null, with a
    // warning, when the ring's answer has no partition.
    PartitionPtr findByPlacement(const StringPtr& blockletId) {
        const std::string dir = getPartitionDir(blockletId);
        KVLOG(99) << "Find blocklet " << StrUtil::orNull(blockletId) << " from " << dir;
        auto it = partitionsByDir.find(dir);
        if (it == partitionsByDir.end()) {
            KLOG(WARNING) << "Failed to find storage partition for " << StrUtil::orNull(blockletId);
            return nullptr;
        }
        return it->second;
    }
};

// Double-checked creation: the lock-free load serves the common case, and the second load under
// the mutex keeps two threads that both missed from each building a manager. init and start run
// before the store, so no caller sees a manager whose tables are still being filled. A -1 from
// init does not stop publication; the manager serves with the partitions it accepted.
std::shared_ptr<LocalStorageManager> LocalStorageManager::getOrCreateStorageManager(
    const std::shared_ptr<LocalStorageSettings>& settings) {
    if (auto existing = std::atomic_load(&_localStorageManager)) {
        return existing;
    }
    std::lock_guard<std::mutex> guard(_instanceMtx);
    if (auto existing = std::atomic_load(&_localStorageManager)) {
        return existing;
    }
    auto manager = std::make_shared<LocalStorageManager>(settings);
    manager->init();
    manager->start();
    std::atomic_store(&_localStorageManager, manager);
    return manager;
}

// Stops the published manager and empties the slot. Callers still holding it keep a stopped
// manager until they drop it, and a later getOrCreateStorageManager builds a new one.
void LocalStorageManager::shutdown() {
    std::lock_guard<std::mutex> guard(_instanceMtx);
    auto manager = std::atomic_load(&_localStorageManager);
    if (manager) {
        manager->stop();
        std::atomic_store(&_localStorageManager, std::shared_ptr<LocalStorageManager>());
    }
}

// Null settings fall back to the defaults, which have the data cache off, so init then adds no
// partitions.
LocalStorageManager::LocalStorageManager(std::shared_ptr<LocalStorageSettings> settings)
    : impl_(std::make_shared<Impl>()) {
    impl_->options = settings ? std::move(settings) : std::make_shared<LocalStorageSettings>();
}

// The stopped flag guards stop, so destroying a manager that shutdown already stopped does nothing
// more.
LocalStorageManager::~LocalStorageManager() { stop(); }

int32_t LocalStorageManager::init() {
    KESTRUN_REPORT_INFO("Start initializing local blocklet storage manager");
    const auto& settings = *impl_->options;
    // With the data cache off no partition is made, so every table stays empty and each routed
    // call finds nothing.
    if (!settings.dataCacheEnabled) {
        KESTRUN_REPORT_INFO("Local storage manager initialized with no available data dirs");
        return 0;
    }
    const int n = settings.localDataDirs ? static_cast<int>(settings.localDataDirs->size()) : 0;
    std::map<int, PartitionPtr> results;
    if (n > 0) {
        // One pool thread per directory; the pool lives only for this call.
        Impl::StoragePartitionInitializer initializer(impl_.get(), n);
        initializer.start();
        for (int i = 0; i < n; ++i) {
            initializer.push(i);
        }
        // Polls every 50 ms until the pool has taken every index off its queue, then stops the
        // pool and copies results under its mutex.
        while (initializer.getQueueSize() != 0) {
            usleep(50000);
        }
        initializer.stop();
        std::lock_guard<std::mutex> guard(initializer.mutex);
        results = initializer.results;
    }
    KESTRUN_REPORT_INFO("All storage partition managers started in parallel");

    // In configuration order; a directory without an id, with an id taken already, or listed
    // twice is left out with an error, and the others still serve.
    int32_t result = n == static_cast<int>(results.size()) ? 0 : -1;
    // result is -1 from the start when any directory produced no partition. With 3 directories and
    // one failed init, results has 2 entries, so init returns -1 while the other two are still
    // registered.
    for (const auto& [index, partition] : results) {
        const std::string dir = *partition->getPath();
        const int64_t id = partition->getPartitionId();
        // A negative id means the partition has no id yet; it is neither routed to nor started.
        if (id < 0) {
            KESTRUN_REPORT_ERROR("Storage partition " + dir +
                                 " is not initialized, will ask for partition id " +
                                 std::to_string(id));
            result = -1;
            continue;
        }
        // Checked before any insert, so a dropped partition leaves no entry in any table.
        if (impl_->partitionsById.count(id) != 0 || impl_->partitionsByDir.count(dir) != 0) {
            KESTRUN_REPORT_ERROR("Storage partition " + dir + " is duplicated with partition id " +
                                 std::to_string(id));
            result = -1;
            continue;
        }
        KESTRUN_REPORT_INFO("Storage partition " + dir + " initialized with partition id " +
                            std::to_string(id));
        impl_->partitionsById[id] = partition;
        impl_->partitionsByDir[dir] = partition;
        impl_->partitionsByTmpDir[dir + "/tmp"] = partition;
        impl_->partitions.push_back(partition);
        // The ring gets exactly the directories registered above, which keeps placement and
        // partitionsByDir in step.
        impl_->ring.add_node(dir);
    }
    return result;
}

// Starts only the partitions init accepted; after initForMaintainence the list is empty, so
// nothing starts.
void LocalStorageManager::start() {
    KESTRUN_REPORT_INFO("Starting all storage partitions of blocklet storage manager");
    for (auto& partition : impl_->partitions) {
        partition->start();
    }
}

void LocalStorageManager::stop() {
    if (impl_->stopped.exchange(true)) {
        return;
    }
    for (auto& partition : impl_->partitions) {
        partition->stop();
    }
}

// Picks the directory with getPartitionDir on the key, the same placement the read calls use for a
// blocklet id. It never falls back to another partition: each refusal returns null and leaves the
// choice to the caller.
StringPtr LocalStorageManager::getWriteDir(const StringPtr& key) {
    if (impl_->partitions.empty()) {
        KLOG(WARNING) << "Not found any partition for " << StrUtil::orNull(key);
        return nullptr;
    }
    const std::string dir = impl_->getPartitionDir(key);
    {
        std::lock_guard<std::mutex> guard(impl_->blacklistMutex);
        // Blacklist entries are compared with the data directory, not its tmp path.
        if (impl_->blacklist.count(dir) != 0) {
            KVLOG(99) << "Path " << dir << " is in blacklist, will try other paths";
            return nullptr;
        }
    }
    auto it = impl_->partitionsByDir.find(dir);
    if (it == impl_->partitionsByDir.end()) {
        KLOG(WARNING) << "Cannot find partition for " << dir;
        return nullptr;
    }
    const int64_t available = it->second->getAvailableCapacity();
    // The two limits differ at the boundary: a partition with exactly 134217728 bytes
    // (kMinAvailable) available is refused.
    if (available <= kMinAvailable) {
        KVLOG(99) << "Available capacity " << available << " is smaller than " << kMinAvailable;
        return nullptr;
    }
    StringPtr tmp = it->second->getTmpPath();
    const auto& probe = impl_->options->freeSpace;
    // When freeSpace is set it replaces statvfs; either way the tmp path is probed, not the data
    // directory.
    const int64_t free = probe ? probe(*tmp) : statvfsFree(*tmp);
    // A file system with exactly kMinAvailable free bytes passes, while -1 (unknown) fails.
    if (free < kMinAvailable) {
        KLOG(WARNING) << "Free space " << free << " of " << dir << " is smaller than "
                      << kMinAvailable;
        return nullptr;
    }
    return tmp;
}

int64_t LocalStorageManager::registerBlocklets(const StringPtr& nsName,
                                               const BlockletRegisterInfosProtoPtr& infos) {
    // The written file's parent directory picks the partition, so the path in infos must sit
    // directly in some partition's dir + "/tmp". A null infos or path gives -1 before any
    // partition method runs.
    StringPtr parent = KestrunUtil::getParent(infos ? infos->getPath() : nullptr);
    auto it = impl_->partitionsByTmpDir.find(StrUtil::orNull(parent));
    if (!infos || !infos->getPath() || it == impl_->partitionsByTmpDir.end()) {
        KLOG(WARNING) << "Failed to find partition for tmp path " << StrUtil::orNull(parent);
        return -1;
    }
    if (it->second->registerBlocklets(nsName, infos) != 0) {
        return -1;
    }
    // On success it returns the partition's id, the key that updateBlockletState and getPartition
    // accept.
    return it->second->getPartitionId();
}

// The int32_t argument is ignored; placement alone chooses the partition.
std::shared_ptr<ReadingSlot> LocalStorageManager::getBlockletIndexing(const StringPtr& blockletId,
                                                                      int32_t) {
    auto partition = impl_->findByPlacement(blockletId);
    return partition ? partition->getBlockletIndexing(blockletId) : nullptr;
}

// Same routing as above, with thumbnail passed through to the partition.
std::shared_ptr<ReadingSlot> LocalStorageManager::getBlockletIndexing(const StringPtr& blockletId,
                                                                      int32_t,
                                                                      StringPtr& thumbnail) {
    auto partition = impl_->findByPlacement(blockletId);
    return partition ? partition->getBlockletIndexing(blockletId, thumbnail) : nullptr;
}

// Returns false both when the placement has no partition and when that partition lacks the
// blocklet.
bool LocalStorageManager::existBlocklet(const StringPtr& blockletId) {
    auto partition = impl_->findByPlacement(blockletId);
    return partition ? partition->existBlocklet(blockletId) : false;
}

// Returns -1 when no partition owns the placement; otherwise the partition's own result.
int32_t LocalStorageManager::deleteBlocklet(const StringPtr& blockletId, int32_t) {
    auto partition = impl_->findByPlacement(blockletId);
    return partition ? partition->deleteBlocklet(blockletId) : -1;
}

// Routed by the slot's partition id, not by placement. A null slot, or an id that no table entry
// has, is dropped without a log.
void LocalStorageManager::releaseReadLock(const std::shared_ptr<ReadingSlot>& slot) {
    if (!slot) {
        return;
    }
    auto it = impl_->partitionsById.find(slot->getPartitionId());
    if (it != impl_->partitionsById.end()) {
        it->second->releaseReadLock(slot);
    }
}

// The key is the path text as given, so it must equal the configured data directory to affect
// getWriteDir.
void LocalStorageManager::addBlacklistPath(const StringPtr& path) {
    if (!path) {
        return;
    }
    std::lock_guard<std::mutex> guard(impl_->blacklistMutex);
    impl_->blacklist[*path] = true;
}

// Removing a path that is not listed leaves the map unchanged.
void LocalStorageManager::removeBlacklistPath(const StringPtr& path) {
    if (!path) {
        return;
    }
    std::lock_guard<std::mutex> guard(impl_->blacklistMutex);
    impl_->blacklist.erase(*path);
}

// Opens every configured directory one after another for maintenance use. Accepted partitions go
// into partitionsById only, not into the ring, the directory tables or the partitions list, and
// are not started. So placement-based calls find nothing, while the id-keyed maintenance calls
// below reach them. It returns 0 even when every directory fails, and a later directory with an id
// already present replaces the earlier entry.
int32_t LocalStorageManager::initForMaintainence() {
    KESTRUN_REPORT_INFO("Start initializing blocklet local storage manager for maintainence");
    const auto& settings = *impl_->options;
    if (!settings.dataCacheEnabled) {
        KESTRUN_REPORT_INFO("Local storage manager initialized with no available data dirs");
        return 0;
    }
    for (size_t i = 0; i < settings.localDataDirs->size(); ++i) {
        StringPtr dir = (*settings.localDataDirs)[i];
        if (!dir || i >= settings.localDataDirCapacities->size()) {
            KESTRUN_REPORT_ERROR("Storage partition " + StrUtil::orNull(dir) +
                                 " has no configured capacity, will skip it");
            continue;
        }
        auto partition = std::make_shared<LocalStoragePartitionManager>(
            dir, (*settings.localDataDirCapacities)[i], settings.watermarkHighRatio,
            settings.watermarkLowRatio, static_cast<int64_t>(i), settings.tuning);
        if (partition->init() != 0) {
            KESTRUN_REPORT_ERROR("Failed to initialize storage partition " + *dir);
            continue;
        }
        const int64_t id = partition->getPartitionId();
        if (id >= 0) {
            impl_->partitionsById[id] = partition;
            KESTRUN_REPORT_INFO("Storage partition " + *dir +
                                " successfully initialized with partition id " +
                                std::to_string(id));
        } else {
            KESTRUN_REPORT_ERROR("Storage partition " + *dir +
                                 " has not been assigned with partition id");
        }
    }
    return 0;
}

// Iterates partitionsById, an unordered map, so the array order is unspecified.
void LocalStorageManager::toJson(JsonData& json) {
    JsonData array;
    for (auto& [id, partition] : impl_->partitionsById) {
        JsonData element;
        partition->toJson(element);
        array.pushBack(element);
    }
    json.addChild("Partitions", array);
}

StringPtr LocalStorageManager::toString() {
    JsonData json;
    toJson(json);
    return json.toString();
}

// Sums the used capacity of every partition with an id; no lock spans the partitions, so each
// value is read at its own moment.
int64_t LocalStorageManager::getTotalUsedCapacity() {
    int64_t total = 0;
    for (auto& [id, partition] : impl_->partitionsById) {
        total += partition->getUsedCapacity();
    }
    return total;
}

// Each partition appends its own entries for the filelet to one shared vector.
std::shared_ptr<std::vector<BlockletInnerStatusProtoPtr>>
LocalStorageManager::getBlockletsInnerStatus(const StringPtr& fileletId) {
    auto out = std::make_shared<std::vector<BlockletInnerStatusProtoPtr>>();
    for (auto& [id, partition] : impl_->partitionsById) {
        partition->getBlockletsInnerStatus(fileletId, *out);
    }
    return out;
}

// dataDir must match a configured directory exactly; no match gives null.
StsContainerStatusReplyProtoPtr LocalStorageManager::getContainerInnerStatus(
    const StringPtr& dataDir, int64_t containerId) {
    auto it = impl_->partitionsByDir.find(StrUtil::orNull(dataDir));
    return it == impl_->partitionsByDir.end() ? nullptr
                                              : it->second->getContainerInnerStatus(containerId);
}

void LocalStorageManager::accessDiagnosis(const StringPtr& dataDir) {
    auto it = impl_->partitionsByDir.find(StrUtil::orNull(dataDir));
    if (it == impl_->partitionsByDir.end()) {
        KLOG(WARNING) << "Failed to find partition for path " << StrUtil::orNull(dataDir);
        return;
    }
    it->second->accessDiagnosis();
}

// A negative partitionId sends the state to every partition with an id; a non-negative id that
// matches none only logs a warning.
void LocalStorageManager::updateBlockletState(const StringPtr& blockletId, BlockletState state,
                                              int64_t partitionId) {
    if (partitionId < 0) {
        for (auto& [id, partition] : impl_->partitionsById) {
            partition->updateBlockletState(blockletId, state);
        }
        return;
    }
    auto it = impl_->partitionsById.find(partitionId);
    if (it == impl_->partitionsById.end()) {
        KLOG(WARNING) << "Failed to find storage partiton " << partitionId;
        return;
    }
    it->second->updateBlockletState(blockletId, state);
}

void LocalStorageManager::analyzeEviction() {
    for (auto& [id, partition] : impl_->partitionsById) {
        partition->analyzeEviction();
    }
}

void LocalStorageManager::fixAccess() {
    for (auto& [id, partition] : impl_->partitionsById) {
        partition->fixAccess();
    }
}

void LocalStorageManager::fixSlots() {
    for (auto& [id, partition] : impl_->partitionsById) {
        partition->fixSlots();
    }
}

// Calls destroy on each partition in partitionsById, without stopping them or clearing the tables.
void LocalStorageManager::destroy() {
    for (auto& [id, partition] : impl_->partitionsById) {
        partition->destroy();
    }
}

// Exposes Impl's placement, the same mapping the routed calls use.
std::string LocalStorageManager::getPartitionDir(const StringPtr& blockletId) {
    return impl_->getPartitionDir(blockletId);
}

std::shared_ptr<LocalStoragePartitionManager> LocalStorageManager::getPartition(
    int64_t partitionId) {
    auto it = impl_->partitionsById.find(partitionId);
    return it == impl_->partitionsById.end() ? nullptr : it->second;
}

// Returns a copy of the list init built, in configuration order; it is empty after
// initForMaintainence.
std::vector<std::shared_ptr<LocalStoragePartitionManager>> LocalStorageManager::getPartitions() {
    return impl_->partitions;
}
