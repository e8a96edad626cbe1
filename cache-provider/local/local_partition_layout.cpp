// Storage partition: construction, directories, start-up, the index merge rule, ids, the timer
// and the facade's forwarders.

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <rocksdb/env.h>
#include <rocksdb/merge_operator.h>

#include <bit>
#include <filesystem>
#include <set>

#include "cache-provider/local/local_partition_impl.h"
#include "client/reading_slot.h"
#include "common/generated/blocklet_container_info_proto.h"
#include "common/generated/blocklet_index_info_list_proto.h"
#include "common/kestrun_log_message.h"
#include "common/kestrun_time.h"
#include "common/kestrun_util.h"
#include "common/startup_report.h"
#include "common/str_util.h"

using namespace kestrun::protocol::type;

namespace {

// The store name is also the index store's sub-directory of the data directory, made by
// initDirectories. The block cache is 64 MiB.
const char* const kStoreName = "localpart";
constexpr uint64_t kBlockCacheSize = 67108864;
const StringPtr kPartitionIdKey = std::make_shared<std::string>("L_PARTITION_ID");
const StringPtr kMaxContainerIdKey = std::make_shared<std::string>("MAX_CONTAINER_ID");

// Appends every operand to the stored list. A full merge sees all operands at once and no
// partial merge is offered, so no replica entry is ever dropped by combining operands.
class BlockletIndexMergeOp : public rocksdb::MergeOperator {
  public:
    const char* Name() const override { return "BlockletIndexMergeOp"; }

    // An existing value that cannot be parsed is kept unchanged and every operand is dropped.
    // Returning true means the merge is not reported as a failure. Each operand is one entry,
    // appended in the order RocksDB lists them: existing [A] with operands B and C gives [A, B,
    // C], so the first-registered copy stays first.
    bool FullMergeV2(const MergeOperationInput& in, MergeOperationOutput* out) const override {
        auto entries = std::make_shared<std::vector<BlockletIndexInfoProtoPtr>>();
        if (in.existing_value != nullptr) {
            auto existing = BlockletIndexInfoListProto::fromData(S(in.existing_value->ToString()));
            if (!existing || !existing->getBlockletIndexInfos()) {
                log(in.logger,
                    "Failed to merge new blocklet index as existing index cannot be parsed");
                out->new_value = in.existing_value->ToString();
                return true;
            }
            *entries = *existing->getBlockletIndexInfos();
        }
        for (const auto& operand : in.operand_list) {
            auto entry = BlockletIndexInfoProto::fromData(S(operand.ToString()));
            if (!entry) {
                log(in.logger,
                    in.existing_value != nullptr
                        ? "Failed to merge new blocklet index as the new index cannot be parsed"
                        : "Failed to put new blocklet index as the new index cannot be parsed");
                continue;
            }
            entries->push_back(entry);
        }
        // If nothing is left, an empty value is stored rather than a deletion.
        if (entries->empty()) {
            out->new_value.clear();
            return true;
        }
        BlockletIndexInfoListProto list;
        list.setBlockletIndexInfos(entries);
        out->new_value = *list.encode();
        return true;
    }

  private:
    // Each message goes to the kestrun log and also to the RocksDB log when one is given.
    static void log(rocksdb::Logger* logger, const char* message) {
        KLOG(ERROR) << message;
        if (logger != nullptr) {
            rocksdb::Log(rocksdb::ERROR_LEVEL, logger, "%s", message);
        }
    }
};

bool makeDir(const std::string& path) {
    // An existing path is accepted only if lstat sees a real directory. Because lstat does not
    // follow links, a symlink or a plain file at the path fails.
    if (::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) {
        struct stat st;
        return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    return false;
}

// mkdir -p with 0700 for every directory it makes.
bool makeDirs(const std::string& path) {
    // The search starts at index 1, so the leading "/" of an absolute path is not taken as a
    // parent. For "/a/b/c", it checks "/a" and "/a/b", making each if stat finds nothing, then
    // makes "/a/b/c".
    for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
        std::string parent = path.substr(0, pos);
        struct stat st;
        if (::stat(parent.c_str(), &st) != 0 && !makeDir(parent)) {
            return false;
        }
    }
    return makeDir(path);
}

}  // namespace

int64_t slotSizeOf(int type) {
    return type >= 0 && type < 3 ? LocalSlotStatistics::kSlotSize[type] : 0;
}

int typeIndexOf(ContainerType type) {
    int i = static_cast<int>(type);
    return i >= 0 && i < 3 ? i : -1;
}

const char* typeNameOf(int type) {
    // Index 0, 1 and 2 name the three container types; any other value gives "UNKNOWN".
    static const char* const kNames[] = {"BLOCK8M", "BLOCK4M", "BLOCK2M"};
    return type >= 0 && type < 3 ? kNames[type] : "UNKNOWN";
}

LocalStoragePartitionManager::Impl::PartitionEvictionManager::PartitionEvictionManager(Impl* owner)
    : MCThreadPool<long>(S("PartitionEvictionManager"), 1), owner_(owner) {}

// The pushed timestamp is ignored. Each push leads to one quiet eviction pass.
void LocalStoragePartitionManager::Impl::PartitionEvictionManager::process(long) {
    owner_->evictionPass(false);
}

// Nothing touches the disk here. The slot statistics get byte watermarks from the ratios: capacity
// 100 GiB with high 0.9 gives a high watermark of 90 GiB.
LocalStoragePartitionManager::Impl::Impl(StringPtr dir, int64_t cap, double high, double low,
                                         int64_t index, PartitionTuning tune)
    : dataDir(std::move(dir)),
      tmpDir(S((dataDir ? *dataDir : "") + "/tmp")),
      capacity(cap),
      watermarkHighRatio(high),
      watermarkLowRatio(low),
      slotStatistics(std::make_shared<LocalSlotStatistics>(static_cast<int64_t>(high * cap),
                                                           static_cast<int64_t>(cap * low))),
      compactionEnable(tune.compactionEnable),
      compactionThreshold(tune.compactionThreshold),
      compactionTicks(static_cast<int32_t>(thread_safe_rand_uint32() % 60)),
      dirIndex(index),
      tuning(tune) {}

// Stops the timer and pools only if start() ran and stop() has not.
LocalStoragePartitionManager::Impl::~Impl() {
    if (started) {
        stop();
    }
}

// Container records live under "LC_<id>" and blocklet indexes under "LB_<blockletId>". A null
// blocklet id gives the bare prefix "LB_".
StringPtr LocalStoragePartitionManager::Impl::getContainerIdKey(int64_t containerId) {
    return S("LC_" + std::to_string(containerId));
}

StringPtr LocalStoragePartitionManager::Impl::getBlockletIdKey(const StringPtr& blockletId) {
    return S("LB_" + (blockletId ? *blockletId : ""));
}

// Containers are spread over 32 by 32 sub-directories, by the id modulo 32 and then the id divided
// by 32, modulo 32. Id 1000 gives subdir8/subdir31/lcntr_1000.
StringPtr LocalStoragePartitionManager::Impl::getFullPath(int64_t id) const {
    uint64_t u = static_cast<uint64_t>(id);
    return S(*dataDir + "/subdir" + std::to_string(u % 32) + "/subdir" +
             std::to_string((u / 32) % 32) + "/lcntr_" + std::to_string(u));
}

bool LocalStoragePartitionManager::Impl::initDirectories() {
    const std::string& d = *dataDir;
    struct stat st;
    if (::lstat(d.c_str(), &st) == 0) {
        // lstat is used so that a symlink at the data path is refused. The directory must be owned
        // by the effective user and not writable by others.
        if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & S_IWOTH) != 0) {
            KESTRUN_REPORT_ERROR("Refusing data directory " + d +
                                 ": not a directory owned by this user and closed to others");
            return false;
        }
    } else if (!makeDirs(d)) {
        KLOG(ERROR) << "Invalid path specified:" << d;
        return false;
    }
    // The index store's directory is made here too, so that it is private before RocksDB opens it.
    for (const std::string& dir : {*tmpDir, d + "/" + kStoreName}) {
        if (!makeDir(dir)) {
            KLOG(ERROR) << "Invalid path specified:" << dir;
        }
    }
    // A sub-directory that cannot be made is only logged. initDirectories still returns true.
    for (int i = 0; i < 32; ++i) {
        std::string first = d + "/subdir" + std::to_string(i);
        if (!makeDir(first)) {
            KLOG(ERROR) << "Invalid path specified:" << first;
            continue;
        }
        for (int j = 0; j < 32; ++j) {
            std::string second = first + "/subdir" + std::to_string(j);
            if (!makeDir(second)) {
                KLOG(ERROR) << "Invalid path specified:" << second;
            }
        }
    }
    return true;
}

int32_t LocalStoragePartitionManager::Impl::openIndex() {
    indexDb = std::make_shared<RocksDb>(dataDir, kStoreName, kBlockCacheSize, false);
    // The merge operator is registered so that merge writes to "LB_" keys append replica entries.
    // On failure indexDb is reset to null.
    int32_t code = indexDb->init(std::make_shared<BlockletIndexMergeOp>());
    if (code != 0) {
        KESTRUN_REPORT_ERROR("Error when initializing db for " + *dataDir +
                             ", errCode=" + std::to_string(code));
        indexDb.reset();
        return -1;
    }
    return 0;
}

int32_t LocalStoragePartitionManager::Impl::loadPartitionId() {
    StringPtr value;
    int32_t code = indexDb->get(kPartitionIdKey, value);
    if (code != 0) {
        reportStartupEvent(__FILE__, __LINE__, 1,
                           "Failed to get partition key" + std::to_string(code));
        return -1;
    }
    if (!value || value->empty()) {
        // A new partition id puts dirIndex in the top 8 bits and the low 56 bits of the current
        // milliseconds below. With dirIndex 2, it is (2 << 56) | millis. The id is stored before
        // it is used.
        int64_t id = (dirIndex << 56) | (KestrunTime::currentTimeMillis() & 0x00FFFFFFFFFFFFFFLL);
        if (!indexDb->put(kPartitionIdKey, S(std::to_string(id)))) {
            reportStartupEvent(__FILE__, __LINE__, 1,
                               "Failed to persistent partition id " + std::to_string(id));
            return -1;
        }
        partitionId = id;
        KVLOG(99) << "Successfully write partition id " << id << " for " << *dataDir;
        return 0;
    }
    int64_t id = -1;
    // A stored id that cannot be parsed is reported and becomes -1, but start-up still goes on.
    if (!StrUtil::stoll(value, id)) {
        KESTRUN_REPORT_INFO("Failed to parse partition id " + *value);
        id = -1;
    }
    partitionId = id;
    return 0;
}

// The order matters. The index must be open before the counters are rebuilt, and the records must
// be readable before stray files are judged. start() needs the access and eviction managers made
// at the end.
int32_t LocalStoragePartitionManager::Impl::init() {
    KESTRUN_REPORT_INFO("Initializing storage partition manager for " + *dataDir +
                        ", compaction enable " + (compactionEnable ? "true" : "false") +
                        ", compaction period " + std::to_string(compactionPeriod) +
                        "min, compaction threshold " + std::to_string(compactionThreshold) +
                        ", maintainence scan period " + std::to_string(scanPeriod) + "min");
    KestrunTime watch;
    if (!initDirectories() || openIndex() != 0 || loadPartitionId() != 0) {
        return -1;
    }
    StringPtr maxValue;
    if (indexDb->get(kMaxContainerIdKey, maxValue) != 0) {
        return -1;
    }
    if (!maxValue || maxValue->empty()) {
        maxValue = S("0");
        indexDb->put(kMaxContainerIdKey, maxValue);
    }

    // Slot counters from the container records; the highest id keeps the id counter ahead of
    // every container that exists.
    {
        // The counters are zeroed before the recount so that a second init() does not count every
        // slot twice.
        std::lock_guard<std::mutex> guard(slotStatistics->mutex);
        for (auto& used : slotStatistics->usedSlots) {
            used = 0;
        }
    }
    int64_t maxId = -1;
    forEachIndexPage("LC_", [&](const StringPtrList& keys, const StringPtrList& values) {
        for (size_t i = 0; i < keys.size(); ++i) {
            int64_t id = -1;
            if (StrUtil::stoll(S(keys[i]->substr(3)), id) && id > maxId) {
                maxId = id;
            }
            auto info = BlockletContainerInfoProto::fromData(values[i]);
            int type = info ? typeIndexOf(info->getContainerType()) : -1;
            if (type < 0) {
                KESTRUN_REPORT_ERROR("Failed to parse blocklet container info for " + *keys[i]);
                continue;
            }
            // Each set bit of the record's bitmask is one used slot: 0b1011 adds 3 slots of that
            // type.
            slotStatistics->add(type, std::popcount(info->getSlots()));
        }
    });
    int64_t counter = -1;
    // The counter is raised only if it does not already exceed the highest existing id. Stored "5"
    // with record LC_7 becomes 8. An unparsable counter becomes maxId + 1, which is 0 when there
    // are no records.
    if (!StrUtil::stoll(maxValue, counter) || counter <= maxId) {
        if (!indexDb->put(kMaxContainerIdKey, S(std::to_string(maxId + 1)))) {
            return -1;
        }
    }
    removeStrayFiles();
    KESTRUN_REPORT_INFO("Storage partition manager initialized for path " + *dataDir + " in " +
                        watch.elapsed2());

    accessManager =
        std::make_shared<LocalBlockletAccessManager>(partitionId, dataDir, slotStatistics);
    if (!accessManager->init()) {
        KESTRUN_REPORT_ERROR("Failed to initialize access manager for path " + *dataDir);
        return -1;
    }
    evictionManager = std::make_shared<PartitionEvictionManager>(this);
    return 0;
}

// Files left by a crash: everything in tmp (writes that were never registered) and container
// files without a container record (renamed, but the index batch never landed).
void LocalStoragePartitionManager::Impl::removeStrayFiles() {
    // Errors while listing or removing the tmp directory are ignored.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(*tmpDir, ec)) {
        std::error_code rm;
        std::filesystem::remove_all(entry.path(), rm);
    }
    for (int i = 0; i < 32; ++i) {
        for (int j = 0; j < 32; ++j) {
            std::string dir =
                *dataDir + "/subdir" + std::to_string(i) + "/subdir" + std::to_string(j);
            DIR* d = ::opendir(dir.c_str());
            if (d == nullptr) {
                continue;
            }
            while (struct dirent* e = ::readdir(d)) {
                std::string name = e->d_name;
                if (name.rfind("lcntr_", 0) != 0) {
                    continue;
                }
                int64_t id = -1;
                // A container file is kept only if its name parses to a non-negative id, it sits
                // at the path getFullPath gives for that id, and an LC_ record exists for it.
                // lcntr_1000 found under subdir0/subdir0 is removed, because its path is
                // subdir8/subdir31.
                bool known = StrUtil::stoll(S(name.substr(6)), id) && id >= 0 &&
                             *getFullPath(id) == dir + "/" + name &&
                             indexDb->exist(getContainerIdKey(id));
                if (!known) {
                    KLOG(WARNING) << "Remove container file without record " << dir << "/" << name;
                    ::unlink((dir + "/" + name).c_str());
                }
            }
            ::closedir(d);
        }
    }
}

// This skips the slot counters, the stray-file removal and the eviction manager. start() calls
// evictionManager, so start follows init() only. The first read only checks that the store
// answers, and returns the store's code if it does not.
int32_t LocalStoragePartitionManager::Impl::initForMaintainence() {
    KESTRUN_REPORT_INFO("Starting storage partition manager for maintainence for " + *dataDir);
    if (!initDirectories() || openIndex() != 0) {
        return -1;
    }
    StringPtr value;
    int32_t code = indexDb->get(kPartitionIdKey, value);
    if (code != 0) {
        reportStartupEvent(__FILE__, __LINE__, 1, "Failed to get partition id");
        return code;
    }
    if (loadPartitionId() != 0) {
        return -1;
    }
    accessManager =
        std::make_shared<LocalBlockletAccessManager>(partitionId, dataDir, slotStatistics);
    if (!accessManager->init()) {
        KESTRUN_REPORT_ERROR("Failed to initialize access manager for path " + *dataDir);
        return -1;
    }
    return 0;
}

void LocalStoragePartitionManager::Impl::start() {
    // The log prefix is set here, so messages logged before start() carry an empty prefix.
    logPrefix = "[LocalPart " + std::to_string(partitionId.load()) + ": " + *dataDir + "] ";
    KESTRUN_REPORT_INFO(logPrefix + "Starting storage partition manager");
    accessManager->start();
    evictionManager->start();
    // Without the timer, ticks come only through runTick.
    if (tuning.startTimer) {
        timerThread = std::thread([this] { timerLoop(); });
    }
    started = true;
}

void LocalStoragePartitionManager::Impl::timerLoop() {
    std::unique_lock<std::mutex> lock(timerMutex);
    while (!timerStopping) {
        // The wait ends early once stop() sets the flag. The mutex is released during tick(), so
        // stop() can set the flag while a tick runs and then waits at join for that tick to end.
        timerCond.wait_for(lock, tuning.tickPeriod, [this] { return timerStopping; });
        if (timerStopping) {
            break;
        }
        lock.unlock();
        tick();
        lock.lock();
    }
}

void LocalStoragePartitionManager::Impl::stop() {
    if (!started) {
        return;
    }
    // Clearing `started` first makes a second stop(), including the destructor's, do nothing.
    started = false;
    {
        std::lock_guard<std::mutex> guard(timerMutex);
        timerStopping = true;
    }
    timerCond.notify_all();
    // The timer is joined before the eviction pool stops, so no tick pushes into a stopped pool.
    if (timerThread.joinable()) {
        timerThread.join();
    }
    if (evictionManager) {
        evictionManager->stop();
    }
    if (accessManager) {
        accessManager->stop();
    }
}

// Deletes the container sub-directories and tmp, then the index store and the access manager's
// data. It does not call stop().
void LocalStoragePartitionManager::Impl::destroy() {
    KLOG(INFO) << "Start to destroy partition manager in path " << *dataDir;
    std::error_code ec;
    for (int i = 0; i < 32; ++i) {
        std::filesystem::remove_all(*dataDir + "/subdir" + std::to_string(i), ec);
    }
    std::filesystem::remove_all(*tmpDir, ec);
    if (indexDb) {
        indexDb->destroyDb();
    }
    if (accessManager) {
        accessManager->destroy();
    }
}

void LocalStoragePartitionManager::Impl::setPartitionId(int64_t id) {
    if (indexDb) {
        // The put result is ignored. The in-memory id and the access manager change even if the
        // store write fails.
        indexDb->put(kPartitionIdKey, S(std::to_string(id)));
    }
    partitionId = id;
    if (accessManager) {
        accessManager->setPartitionId(id);
    }
}

// The next container id, or -1 when the counter cannot be read or advanced: an id is handed out
// only once its successor is stored, so no id is ever given twice.
int64_t LocalStoragePartitionManager::Impl::newContainerId() {
    // The mutex makes the read, increment and write one step, so concurrent callers get distinct
    // ids: a stored 8 returns 8 and leaves 9.
    std::lock_guard<std::mutex> guard(containerIdMutex);
    StringPtr value;
    int64_t id = -1;
    if (indexDb->get(kMaxContainerIdKey, value) != 0 || !value || !StrUtil::stoll(value, id) ||
        id < 0) {
        KLOG(ERROR) << logPrefix << "Failed to read container id counter";
        return -1;
    }
    if (!indexDb->put(kMaxContainerIdKey, S(std::to_string(id + 1)))) {
        return -1;
    }
    return id;
}

std::shared_ptr<ExclusiveLock> LocalStoragePartitionManager::Impl::fileletLock(
    const StringPtr& fileletId) {
    // A null filelet id maps to the lock of "", which every null id shares.
    return fileletLocks.getLock(fileletId ? fileletId : S(""));
}

// Facade.

LocalStoragePartitionManager::LocalStoragePartitionManager(StringPtr dataDir, int64_t capacity,
                                                           double high, double low,
                                                           int64_t dirIndex, PartitionTuning tuning)
    : impl_(std::make_shared<Impl>(std::move(dataDir), capacity, high, low, dirIndex, tuning)) {}

LocalStoragePartitionManager::~LocalStoragePartitionManager() = default;

void LocalStoragePartitionManager::start() { impl_->start(); }
void LocalStoragePartitionManager::stop() { impl_->stop(); }
int32_t LocalStoragePartitionManager::init() { return impl_->init(); }
int32_t LocalStoragePartitionManager::initForMaintainence() { return impl_->initForMaintainence(); }
void LocalStoragePartitionManager::destroy() { impl_->destroy(); }
void LocalStoragePartitionManager::setPartitionId(int64_t id) { impl_->setPartitionId(id); }
int64_t LocalStoragePartitionManager::getPartitionId() { return impl_->partitionId; }
StringPtr LocalStoragePartitionManager::getPath() { return impl_->dataDir; }
StringPtr LocalStoragePartitionManager::getTmpPath() { return impl_->tmpDir; }
int64_t LocalStoragePartitionManager::getCapacity() { return impl_->capacity; }
double LocalStoragePartitionManager::getWatermarkHigh() { return impl_->watermarkHighRatio; }
double LocalStoragePartitionManager::getWatermarkLow() { return impl_->watermarkLowRatio; }
int64_t LocalStoragePartitionManager::getUsedCapacity() { return impl_->usedBytes(); }
int64_t LocalStoragePartitionManager::getMaxCapacity() {
    return impl_->slotStatistics->highWatermark;
}
int64_t LocalStoragePartitionManager::getAvailableCapacity() {
    // The result is negative when used bytes exceed the high watermark.
    return impl_->slotStatistics->highWatermark - impl_->usedBytes();
}
void LocalStoragePartitionManager::analyzeEviction() { impl_->evictionPass(true); }
int32_t LocalStoragePartitionManager::registerBlocklets(
    const StringPtr& nsName, const BlockletRegisterInfosProtoPtr& infos) {
    return impl_->registerBlocklets(nsName, infos);
}
std::shared_ptr<ReadingSlot> LocalStoragePartitionManager::getBlockletIndexing(
    const StringPtr& id) {
    return impl_->getBlockletIndexing(id, nullptr);
}
std::shared_ptr<ReadingSlot> LocalStoragePartitionManager::getBlockletIndexing(
    const StringPtr& id, StringPtr& thumbnail) {
    return impl_->getBlockletIndexing(id, &thumbnail);
}
bool LocalStoragePartitionManager::existBlocklet(const StringPtr& id) {
    return impl_->existBlocklet(id);
}
void LocalStoragePartitionManager::updateBlockletState(const StringPtr& id, BlockletState state) {
    impl_->updateBlockletState(id, state);
}
// Deleting a blocklet removes its whole filelet. The namespace is discarded, and a filelet with no
// keys still counts as success.
int32_t LocalStoragePartitionManager::deleteBlocklet(const StringPtr& blockletId) {
    StringPtr nsName = S("");
    auto fileletId = KestrunUtil::blockletId2BlobId(blockletId);
    if (!fileletId) {
        return -1;
    }
    return impl_->deleteFilelet(fileletId, nsName) < 0 ? -1 : 0;
}
int32_t LocalStoragePartitionManager::deleteFilelet(const StringPtr& fileletId, StringPtr& nsName) {
    return impl_->deleteFilelet(fileletId, nsName);
}
void LocalStoragePartitionManager::releaseReadLock(const std::shared_ptr<ReadingSlot>& slot) {
    // The read lock is released by container, byte offset and uid, the same container and offset
    // deleteFilelet checks before freeing a slot.
    if (slot) {
        impl_->readLockManager.releaseLock(slot->getContainerId(), slot->getOffset(),
                                           slot->getUid());
    }
}
void LocalStoragePartitionManager::toJson(JsonData& json) { impl_->toJson(json); }
void LocalStoragePartitionManager::accessDiagnosis() { impl_->accessDiagnosis(); }
void LocalStoragePartitionManager::runTick() { impl_->tick(); }
LocalStoragePartitionManager::Impl& LocalStoragePartitionManager::impl() { return *impl_; }
