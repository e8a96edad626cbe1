/*
 * Implements RocksDb over a pimpl Impl that holds the constructor's settings, the open
 * rocksdb::DB, and the write options and fault hook shared by every write. init builds the table,
 * database and column-family options, opens path/name and stores the handle. The read and write
 * calls go straight to that handle, so init must have returned 0 first. Reads and listings copy
 * keys and values into new shared strings, and writes first ask the fault hook through
 * Impl::injected before reaching the store.
 */
#include "common/rocksdb/rocks_db.h"

#include <rocksdb/cache.h>
#include <rocksdb/db.h>
#include <rocksdb/filter_policy.h>
#include <rocksdb/merge_operator.h>
#include <rocksdb/options.h>
#include <rocksdb/slice_transform.h>
#include <rocksdb/table.h>
#include <rocksdb/write_batch.h>

#include <chrono>

#include "common/kestrun_log_message.h"
#include "common/rocksdb/rocksdb_logger.h"
#include "rpc/var/latency_recorder.h"

namespace {

int64_t monotonicNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

class WriteTimer {
  public:
    WriteTimer() : start_(monotonicNanos()) {}
    // Reports elapsed steady-clock nanoseconds divided by 1000, so microseconds, when the timer
    // leaves scope.
    ~WriteTimer() { g_rocksdb_update_latency() << (monotonicNanos() - start_) / 1000; }

  private:
    int64_t start_;
};

// A null pointer reads as an empty key or value; the slice borrows the string's bytes, so the
// string must outlive it.
rocksdb::Slice sliceOf(const StringPtr& text) {
    return text ? rocksdb::Slice(text->data(), text->size()) : rocksdb::Slice();
}

// prefix is dereferenced, so listing and counting by prefix need a non-null prefix.
bool startsWith(const rocksdb::Slice& key, const StringPtr& prefix) {
    return key.size() >= prefix->size() && key.starts_with(sliceOf(prefix));
}

}  // namespace

rpc::var::LatencyRecorder& g_rocksdb_update_latency() {
    // Created and exposed on the first call, once even under concurrent first calls, and never
    // freed here.
    static rpc::var::LatencyRecorder* recorder = [] {
        auto* r = new rpc::var::LatencyRecorder();
        r->expose("vnf_rocksdb_update");
        return r;
    }();
    return *recorder;
}

struct RocksDb::Impl {
    StringPtr path;
    StringPtr name;
    uint64_t blockCacheSize = 0;
    bool serverConfig = false;
    StringPtr fullPath;
    rocksdb::DB* db = nullptr;
    rocksdb::WriteOptions writeOptions;
    std::function<bool()> writeFault;

    // Deleting the handle closes the store; its files stay on disk.
    ~Impl() { delete db; }

    // The status of a write the fault hook refuses, or OK.
    rocksdb::Status injected() const {
        return writeFault && writeFault() ? rocksdb::Status::IOError("injected write fault")
                                          : rocksdb::Status::OK();
    }
};

RocksDb::RocksDb(StringPtr path, const char* name, uint64_t blockCacheSize, bool serverConfig)
    : impl_(std::make_shared<Impl>()) {
    impl_->path = std::move(path);
    impl_->name = std::make_shared<std::string>(name ? name : "");
    impl_->blockCacheSize = blockCacheSize;
    impl_->serverConfig = serverConfig;
}

RocksDb::~RocksDb() = default;

int32_t RocksDb::init() { return init(nullptr); }

int32_t RocksDb::init(std::shared_ptr<rocksdb::MergeOperator> mergeOperator) {
    // A null path still yields the slash: path "/data" and name "idx" give "/data/idx", while a
    // null path gives "/idx".
    impl_->fullPath =
        std::make_shared<std::string>((impl_->path ? *impl_->path : "") + "/" + *impl_->name);

    std::shared_ptr<rocksdb::Cache> cache =
        rocksdb::NewLRUCache(impl_->blockCacheSize, 10, false, 0.5);
    rocksdb::BlockBasedTableOptions table;
    table.block_cache = cache;
    table.data_block_index_type = rocksdb::BlockBasedTableOptions::kDataBlockBinaryAndHash;
    table.data_block_hash_table_util_ratio = 0.75;
    // Ten bits per key in a full-filter Bloom filter rather than the block-based builder.
    table.filter_policy.reset(rocksdb::NewBloomFilterPolicy(10, false));
    table.block_size = 65536;
    // The remaining table settings as the store has always been written with, stated so that a
    // newer RocksDB does not change the file format under an existing index.
    table.index_type = rocksdb::BlockBasedTableOptions::kBinarySearch;
    table.checksum = rocksdb::kCRC32c;
    table.cache_index_and_filter_blocks = false;
    table.format_version = 2;
    table.block_restart_interval = 16;

    rocksdb::DBOptions dbOptions;
    dbOptions.max_background_jobs = 8;
    dbOptions.max_subcompactions = 3;
    dbOptions.max_manifest_file_size = 134217728;
    dbOptions.wal_recovery_mode = rocksdb::WALRecoveryMode::kPointInTimeRecovery;
    dbOptions.enable_pipelined_write = true;
    dbOptions.info_log = std::make_shared<RocksdbLogger>(impl_->name);
    dbOptions.IncreaseParallelism(16);

    rocksdb::ColumnFamilyOptions cfOptions;
    cfOptions.max_bytes_for_level_base = 536870912;
    cfOptions.OptimizeLevelStyleCompaction(536870912);
    // OptimizeLevelStyleCompaction sets these in every release; the values are restated so that
    // the store is tuned alike on any RocksDB version.
    cfOptions.level0_file_num_compaction_trigger = 2;
    cfOptions.target_file_size_base = 67108864;
    cfOptions.max_bytes_for_level_base = 536870912;
    cfOptions.compaction_style = rocksdb::kCompactionStyleLevel;
    cfOptions.compression_per_level = {rocksdb::kNoCompression,
                                       rocksdb::kNoCompression,
                                       rocksdb::kLZ4Compression,
                                       rocksdb::kLZ4Compression,
                                       rocksdb::kZSTD,
                                       rocksdb::kZSTD,
                                       rocksdb::kZSTD};
    if (impl_->serverConfig) {
        KLOG(INFO) << "Apply server specific configuration";
        cfOptions.target_file_size_base = 8388608;
        cfOptions.target_file_size_multiplier = 4;
        // Keys sharing their first 6 bytes share a prefix bloom entry, and the memtable keeps a
        // prefix bloom a tenth of its size; iterators not using total_order_seek may then not see
        // keys past the sought prefix.
        cfOptions.prefix_extractor.reset(rocksdb::NewFixedPrefixTransform(6));
        cfOptions.memtable_prefix_bloom_size_ratio = 0.1;
    }

    rocksdb::Options options(dbOptions, cfOptions);
    options.create_if_missing = true;
    options.max_write_buffer_number = 5;
    options.min_write_buffer_number_to_merge = 2;
    // Up to 5 memtables of 128 MiB each, with at least 2 merged per flush.
    options.write_buffer_size = 134217728;
    options.table_factory.reset(rocksdb::NewBlockBasedTableFactory(table));
    if (mergeOperator) {
        options.merge_operator = std::move(mergeOperator);
    }

    rocksdb::DB* db = nullptr;
    // On failure impl_->db stays null, so no read or write method may be called.
    rocksdb::Status status = rocksdb::DB::Open(options, *impl_->fullPath, &db);
    if (!status.ok()) {
        KLOG(WARNING) << "RocksDB initialize error: error code = "
                      << static_cast<int>(status.code());
        return -1;
    }
    impl_->db = db;
    return 0;
}

int32_t RocksDb::get(const StringPtr& key, StringPtr& value) {
    // Allocated before Get so the store writes straight into it; reset on any non-OK status, so a
    // null value means absent or failed.
    value = std::make_shared<std::string>();
    rocksdb::Status status = impl_->db->Get(rocksdb::ReadOptions(), sliceOf(key), value.get());
    if (status.ok()) {
        return 0;
    }
    value.reset();
    if (status.IsNotFound()) {
        return 0;
    }
    KLOG(WARNING) << "RocksDB GET error for " << (key ? *key : "<null>")
                  << ": error code = " << static_cast<int>(status.code());
    return kDatabaseError;
}

bool RocksDb::exist(const StringPtr& key) {
    std::string scratch;
    // KeyMayExist can say yes for a missing key but never no for a present one, so false is final
    // and true is confirmed by a real Get; a Get error also counts as absent.
    if (!impl_->db->KeyMayExist(rocksdb::ReadOptions(), sliceOf(key), &scratch)) {
        return false;
    }
    return impl_->db->Get(rocksdb::ReadOptions(), sliceOf(key), &scratch).ok();
}

void RocksDb::list(const StringPtr& prefix, StringPtrList& keys, StringPtrList& values,
                   uint64_t limit) {
    StringPtr next;
    list(prefix, keys, values, limit, nullptr, next);
}

void RocksDb::list(const StringPtr& prefix, StringPtrList& keys, StringPtrList& values,
                   uint64_t limit, const StringPtr& startKey, StringPtr& nextKey) {
    rocksdb::ReadOptions options;
    rocksdb::Slice lower;
    // A null or empty startKey means the walk starts at the prefix itself.
    const bool fromStart = startKey && !startKey->empty();
    if (fromStart) {
        lower = sliceOf(startKey);
        // The bound is held by pointer inside options, which is why lower is declared before the
        // iterator and lives as long as it.
        options.iterate_lower_bound = &lower;
    }
    std::unique_ptr<rocksdb::Iterator> it(impl_->db->NewIterator(options));
    it->Seek(fromStart ? lower : sliceOf(prefix));
    while (it->Valid()) {
        rocksdb::Slice key = it->key();
        // limit counts entries already in keys before the call. With prefix "a/", startKey "a/5",
        // keys a/1 to a/9, empty lists and limit 2, this returns a/5 and a/6 with nextKey a/7.
        if (!startsWith(key, prefix) || keys.size() >= limit) {
            break;
        }
        keys.push_back(std::make_shared<std::string>(key.ToString()));
        values.push_back(std::make_shared<std::string>(it->value().ToString()));
        it->Next();
    }
    // After a stop on the limit, the iterator still sits on the first unreturned key.
    if (it->Valid() && startsWith(it->key(), prefix)) {
        nextKey = std::make_shared<std::string>(it->key().ToString());
    } else {
        nextKey.reset();
    }
}

void RocksDb::listAll(StringPtrList& keys, StringPtrList& values) {
    rocksdb::ReadOptions options;
    // Walks the whole store in key order even when serverConfig installed a prefix extractor.
    options.total_order_seek = true;
    std::unique_ptr<rocksdb::Iterator> it(impl_->db->NewIterator(options));
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
        keys.push_back(std::make_shared<std::string>(it->key().ToString()));
        values.push_back(std::make_shared<std::string>(it->value().ToString()));
    }
}

bool RocksDb::listKeys(const StringPtr& startKey, const StringPtr& endKey, StringPtrMapPtr& map) {
    if (!map) {
        map = std::make_shared<StringPtrMap>();
    }
    rocksdb::ReadOptions options;
    rocksdb::Slice lower = sliceOf(startKey);
    rocksdb::Slice upper = sliceOf(endKey);
    // Both bounds are always set; a null startKey or endKey becomes an empty slice.
    options.iterate_lower_bound = &lower;
    options.iterate_upper_bound = &upper;
    std::unique_ptr<rocksdb::Iterator> it(impl_->db->NewIterator(options));
    for (it->Seek(lower); it->Valid(); it->Next()) {
        map->emplace(std::make_shared<std::string>(it->key().ToString()),
                     std::make_shared<std::string>(it->value().ToString()));
    }
    return true;
}

void RocksDb::listKeysWithBatch(const StringPtr& startKey, const StringPtr& endKey,
                                StringPtrMapPtr& map, uint64_t batchSize, const StringPtr& nextKey,
                                bool& hasMore) {
    if (!map) {
        map = std::make_shared<StringPtrMap>();
    }
    rocksdb::ReadOptions options;
    rocksdb::Slice lower = sliceOf(startKey);
    rocksdb::Slice upper = sliceOf(endKey);
    // Unlike listKeys, a bound applies only when its key is non-empty; the Seek below still uses
    // lower, which for a null startKey is empty and so starts at the first key.
    if (startKey && !startKey->empty()) {
        options.iterate_lower_bound = &lower;
    }
    if (endKey && !endKey->empty()) {
        options.iterate_upper_bound = &upper;
    }
    std::unique_ptr<rocksdb::Iterator> it(impl_->db->NewIterator(options));
    for (it->Seek(lower); it->Valid(); it->Next()) {
        // map->size() includes entries the caller put in earlier, and hasMore is only ever set to
        // true, so the caller starts it at false. With batchSize 2 and keys k1, k2, k3, the map
        // gets k1 and k2, nextKey's string becomes "k3" and hasMore becomes true.
        if (map->size() >= batchSize) {
            if (nextKey) {
                // nextKey is a const pointer to a caller-owned string whose text is overwritten in
                // place; a null nextKey skips this.
                nextKey->assign(it->key().data(), it->key().size());
            }
            hasMore = true;
            return;
        }
        map->emplace(std::make_shared<std::string>(it->key().ToString()),
                     std::make_shared<std::string>(it->value().ToString()));
    }
}

uint64_t RocksDb::count() {
    uint64_t n = 0;
    // A store that cannot estimate its keys reports 0.
    if (!impl_->db->GetIntProperty("rocksdb.estimate-num-keys", &n)) {
        return 0;
    }
    return n;
}

uint32_t RocksDb::count(const StringPtr& prefix) {
    uint32_t n = 0;
    std::unique_ptr<rocksdb::Iterator> it(impl_->db->NewIterator(rocksdb::ReadOptions()));
    // Exact count by walking every key with the prefix, so the cost grows with their number.
    for (it->Seek(sliceOf(prefix)); it->Valid() && startsWith(it->key(), prefix); it->Next()) {
        ++n;
    }
    return n;
}

bool RocksDb::put(const StringPtr& key, const StringPtr& value) {
    rocksdb::Status status;
    {
        // The inner block ends before logging, so the timer records only the fault check and the
        // Put.
        WriteTimer timer;
        status = impl_->injected();
        if (status.ok()) {
            status = impl_->db->Put(impl_->writeOptions, sliceOf(key), sliceOf(value));
        }
    }
    if (!status.ok()) {
        KLOG(WARNING) << "RocksDB PUT error: error code = " << static_cast<int>(status.code());
        return false;
    }
    return true;
}

bool RocksDb::merge(const StringPtr& key, const StringPtr& operand) {
    // Merges are not timed into the update latency.
    rocksdb::Status status = impl_->injected();
    if (status.ok()) {
        status = impl_->db->Merge(impl_->writeOptions, sliceOf(key), sliceOf(operand));
    }
    if (!status.ok()) {
        KLOG(WARNING) << "RocksDB MERGE error: error code = " << static_cast<int>(status.code());
        return false;
    }
    return true;
}

bool RocksDb::rmkey(const StringPtr& key) {
    rocksdb::Status status;
    {
        WriteTimer timer;
        status = impl_->injected();
        if (status.ok()) {
            // Delete writes a tombstone whether or not the key exists, so a missing key normally
            // returns OK as well.
            status = impl_->db->Delete(impl_->writeOptions, sliceOf(key));
        }
    }
    if (status.ok()) {
        return true;
    }
    if (status.IsNotFound()) {
        KLOG(INFO) << "RocksDB Delete " << (key ? *key : "<null>") << " NotFound";
        return true;
    }
    KLOG(WARNING) << "RocksDB Delete Failed " << (key ? *key : "<null>");
    return false;
}

bool RocksDb::rmKeys(const StringPtr& beginKey, const StringPtr& endKey) {
    rocksdb::WriteBatch batch;
    batch.DeleteRange(sliceOf(beginKey), sliceOf(endKey));
    // A refused fault check short-circuits, so the batch is never written; this write is not
    // timed.
    return impl_->injected().ok() && impl_->db->Write(impl_->writeOptions, &batch).ok();
}

bool RocksDb::writeBatch(const StringPtrListPtr& deletes, const StringPtrMapPtr& puts,
                         const StringPtrMapPtr& merges) {
    rocksdb::WriteBatch batch;
    // Within one batch later operations on a key win: a key both put and deleted ends up absent,
    // and a merge applies on top of whatever precedes it.
    if (puts) {
        for (const auto& [key, value] : *puts) {
            batch.Put(sliceOf(key), sliceOf(value));
        }
    }
    if (deletes) {
        for (const auto& key : *deletes) {
            batch.Delete(sliceOf(key));
        }
    }
    if (merges) {
        for (const auto& [key, value] : *merges) {
            batch.Merge(sliceOf(key), sliceOf(value));
        }
    }
    // Declared after the batch is built, so only the fault check and the write itself are timed.
    WriteTimer timer;
    return impl_->injected().ok() && impl_->db->Write(impl_->writeOptions, &batch).ok();
}

bool RocksDb::flush() { return impl_->db->Flush(rocksdb::FlushOptions()).ok(); }

bool RocksDb::compaction() {
    return impl_->db->CompactRange(rocksdb::CompactRangeOptions(), nullptr, nullptr).ok();
}

bool RocksDb::destroyDb() {
    if (impl_->db == nullptr) {
        return true;
    }
    KLOG(INFO) << "Destroy Rocksdb at path " << *impl_->fullPath;
    // The handle is closed before DestroyDB removes the files under fullPath; a second call
    // returns true at once.
    delete impl_->db;
    impl_->db = nullptr;
    return rocksdb::DestroyDB(*impl_->fullPath, rocksdb::Options()).ok();
}

// Owned by Impl; null before a successful init and after destroyDb.
rocksdb::DB* RocksDb::getDb() { return impl_->db; }

const StringPtr& RocksDb::getFullPath() const { return impl_->fullPath; }

void RocksDb::setWriteFaultForTest(std::function<bool()> fault) {
    impl_->writeFault = std::move(fault);
}
