/*
 * Keeps the partition's access table in step with cache activity without writing to it on every
 * call. Create, fix and delete calls append timestamped records to one queue, while reads
 * overwrite one entry per filelet id in updateMap. flush drains both under flushMutex, writes the
 * queue to the LocalStorageSqliteDb in runs of one kind, then writes the read times.
 * getEvictionBlocklets flushes first, then compares the slot statistics' used bytes with the
 * watermarks before asking the database for candidates. start only builds the log prefix.
 */
#include "cache-provider/local/local_blocklet_access_manager.h"

#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

#include "cache-provider/local/local_slot_statistics.h"
#include "cache-provider/local/local_storage_sqlite_db.h"
#include "common/kestrun_log_message.h"
#include "common/kestrun_time.h"
#include "common/startup_report.h"

namespace {

// Kinds of queued record; each maps to one batch call of the database.
enum class Op { Create, Fix, Delete };

// A queued event: its kind and the info captured at enqueue time, including the time of the call.
struct Record {
    Op op;
    LocalAccessInfoPtr info;
};

}  // namespace

struct LocalBlockletAccessManager::Impl {
    std::shared_ptr<LocalSlotStatistics> slotStatistics;
    LocalEvictionPolicy evictionPolicy = LocalEvictionPolicy::BY_ACCESS_TIME;
    std::mutex queueMutex;
    std::deque<Record> queue;
    std::mutex updateMutex;
    std::unordered_map<std::string, LocalAccessInfoPtr> updateMap;
    int64_t partitionId;
    StringPtr path;
    // Both watermarks are copied from the slot statistics at construction and do not follow later
    // changes there.
    int64_t highWatermark;
    int64_t lowWatermark;
    std::shared_ptr<LocalStorageSqliteDb> db;
    std::mutex flushMutex;  // one flush at a time keeps the table in queue order
    std::mutex evictionMutex;
    // Kept together with evictionCount under evictionMutex; both are read through getters that
    // take the same lock.
    StringPtr lastEvictionTime;
    int32_t evictionCount = 0;
    std::string logPrefix;

    // Timestamps the record before taking queueMutex, so the lock covers only the push, and
    // records reach the table in push order.
    void enqueue(Op op, const StringPtr& nsName, const StringPtr& fileletId, int64_t size) {
        auto info = std::make_shared<LocalAccessInfo>();
        info->nsName = nsName;
        info->fileletId = fileletId;
        info->size = size;
        info->accessTime = KestrunTime::currentTimeMillis();
        std::lock_guard<std::mutex> guard(queueMutex);
        queue.push_back(Record{op, std::move(info)});
    }

    // Sends one run to the database in a single call; deletes pass only the ids. The run is
    // cleared so flush can reuse it.
    void applyRun(Op op, LocalAccessInfoList& run) {
        if (op == Op::Create) {
            db->createFilelets(run);
        } else if (op == Op::Fix) {
            db->fixFilelets(run);
        } else {
            StringPtrList ids;
            for (const auto& info : run) {
                ids.push_back(info->fileletId);
            }
            db->deleteFilelets(ids);
        }
        run.clear();
    }

    // flushMutex makes concurrent flushes take turns, so all of one flush's records reach the
    // table before the next flush's records.
    void flush() {
        std::lock_guard<std::mutex> flushGuard(flushMutex);
        std::deque<Record> records;
        {
            std::lock_guard<std::mutex> guard(queueMutex);
            // Swapping under the queue lock takes the whole queue at once; records added after
            // this wait for the next flush.
            records.swap(queue);
        }
        LocalAccessInfoList updates;
        {
            std::lock_guard<std::mutex> guard(updateMutex);
            updates.reserve(updateMap.size());
            // Read times are taken here but written after the queue, so they are applied after the
            // creates of the same flush.
            for (auto& [id, info] : updateMap) {
                updates.push_back(info);
            }
            updateMap.clear();
        }
        // Consecutive records of one kind go to the table as one batch.
        LocalAccessInfoList run;
        Op runOp = Op::Create;
        // Example: Create, Create, Delete, Create gives three calls: createFilelets with two
        // records, deleteFilelets with one, then createFilelets with one. Order across kinds is
        // kept.
        for (auto& record : records) {
            if (!run.empty() && record.op != runOp) {
                applyRun(runOp, run);
            }
            runOp = record.op;
            run.push_back(std::move(record.info));
        }
        if (!run.empty()) {
            applyRun(runOp, run);
        }
        // Called even when no reads were recorded.
        db->updateAccesses(updates);
    }
};

LocalBlockletAccessManager::LocalBlockletAccessManager(
    int64_t partitionId, StringPtr path, std::shared_ptr<LocalSlotStatistics> slotStatistics)
    : impl_(std::make_shared<Impl>()) {
    impl_->slotStatistics = std::move(slotStatistics);
    impl_->partitionId = partitionId;
    impl_->path = std::move(path);
    // slotStatistics must be non-null, as it is dereferenced here at once.
    impl_->highWatermark = impl_->slotStatistics->highWatermark;
    impl_->lowWatermark = impl_->slotStatistics->lowWatermark;
    KESTRUN_REPORT_INFO("Create access manager at path " + (impl_->path ? *impl_->path : "") +
                        ", high watermark capacity = " + std::to_string(impl_->highWatermark) +
                        ", low watermark capacity = " + std::to_string(impl_->lowWatermark));
    // The database object is only constructed here; its init runs in init().
    impl_->db = std::make_shared<LocalStorageSqliteDb>(impl_->path);
}

LocalBlockletAccessManager::~LocalBlockletAccessManager() = default;

bool LocalBlockletAccessManager::init() {
    KESTRUN_REPORT_INFO("Initializing blocklet access manager at path " +
                        (impl_->path ? *impl_->path : ""));
    return impl_->db->init();
}

void LocalBlockletAccessManager::start() {
    // The prefix is built only here, so messages logged before start, including from stop if start
    // never ran, carry an empty prefix.
    impl_->logPrefix += "[LocalPart " + std::to_string(impl_->partitionId) + ": " +
                        (impl_->path ? *impl_->path : "") + "] ";
    KESTRUN_REPORT_INFO(impl_->logPrefix + "Starting blocklet access manager");
}

void LocalBlockletAccessManager::stop() {
    KESTRUN_REPORT_INFO(impl_->logPrefix + "Stopping blocklet access manager");
    // Stopping flushes so that events still queued reach the table.
    impl_->flush();
}

bool LocalBlockletAccessManager::destroy() { return impl_->db->destroy(); }

// Only the stored id changes; a log prefix already built by start keeps the old id.
void LocalBlockletAccessManager::setPartitionId(int64_t partitionId) {
    impl_->partitionId = partitionId;
}

void LocalBlockletAccessManager::createFilelet(const StringPtr& nsName, const StringPtr& fileletId,
                                               int64_t size) {
    KVLOG(99) << impl_->logPrefix << "Create access for filelet "
              << (fileletId ? *fileletId : "<null>") << ", size " << size;
    impl_->enqueue(Op::Create, nsName, fileletId, size);
}

void LocalBlockletAccessManager::fixAccessInfo(const StringPtr& nsName, const StringPtr& fileletId,
                                               int64_t size) {
    KVLOG(99) << impl_->logPrefix << "Fix access for filelet "
              << (fileletId ? *fileletId : "<null>") << ", size " << size;
    impl_->enqueue(Op::Fix, nsName, fileletId, size);
}

void LocalBlockletAccessManager::deleteFilelet(const StringPtr& fileletId) {
    // Deletes carry no namespace and size 0.
    impl_->enqueue(Op::Delete, nullptr, fileletId, 0);
}

void LocalBlockletAccessManager::updateAccess(const StringPtr& fileletId) {
    // A null id is ignored. Otherwise the entry for the id's string is replaced, so many reads
    // between flushes become one update carrying the latest time.
    if (!fileletId) {
        return;
    }
    KVLOG(99) << impl_->logPrefix << "Update access for filelet " << *fileletId;
    auto info = std::make_shared<LocalAccessInfo>();
    info->fileletId = fileletId;
    info->accessTime = KestrunTime::currentTimeMillis();
    std::lock_guard<std::mutex> guard(impl_->updateMutex);
    impl_->updateMap[*fileletId] = std::move(info);
}

void LocalBlockletAccessManager::getAccessInfo(const StringPtr& fileletId, bool& exists,
                                               int64_t& createTime) {
    impl_->db->getAccessInfo(fileletId, exists, createTime);
}

void LocalBlockletAccessManager::flushAccess() { impl_->flush(); }

EvictionCandidatesPtr LocalBlockletAccessManager::getEvictionBlocklets() {
    impl_->flush();
    KVLOG(99) << impl_->logPrefix
              << "Start analyzing storage space to determine whether data eviction is required";
    const int64_t used = impl_->slotStatistics->usedBytes();
    const int64_t high = impl_->highWatermark;
    KVLOG(99) << impl_->logPrefix << "Used capacity " << used << " High capacity " << high;
    // Eviction is due above 90% of the high watermark, or when kHeadroom more bytes would pass it.
    // With high 1073741824 and used 960000000, 90% is 966367641.6 and is not passed, but 960000000
    // + 134217728 = 1094217728 exceeds high, so eviction is due.
    const bool due =
        static_cast<double>(used) > 0.9 * static_cast<double>(high) || used + kHeadroom > high;
    if (!due) {
        // When no eviction is due, the count and last eviction time stay unchanged.
        return std::make_shared<EvictionCandidates>();
    }
    {
        std::lock_guard<std::mutex> guard(impl_->evictionMutex);
        impl_->lastEvictionTime = KestrunTime::currentTime();
        ++impl_->evictionCount;
    }
    // Asks for enough bytes to bring usage down to the low watermark: used 960000000 and low
    // 858993459 ask for 101006541 bytes. The database reports the size it selected in total.
    const int64_t need = used - impl_->lowWatermark;
    int64_t total = 0;
    EvictionCandidatesPtr candidates =
        impl_->db->getEvictionBlocklets(need, impl_->evictionPolicy, total);
    KLOG(INFO) << impl_->logPrefix << "Watermark reached : used " << used << " / high watermark "
               << high << ", need to evict " << need << "B to reach low watermark "
               << impl_->lowWatermark << ", result size " << total;
    return candidates;
}

StringPtr LocalBlockletAccessManager::getLastEvictionTime() {
    std::lock_guard<std::mutex> guard(impl_->evictionMutex);
    return impl_->lastEvictionTime;
}

int32_t LocalBlockletAccessManager::getEvictionCount() {
    std::lock_guard<std::mutex> guard(impl_->evictionMutex);
    return impl_->evictionCount;
}

const std::string& LocalBlockletAccessManager::getLogPrefix() const { return impl_->logPrefix; }
