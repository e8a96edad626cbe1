/*
 * Wraps one CacheWriterOnWrite for the local connector's write-through cache. `init` refuses a
 * context with the RAM cache on; otherwise it creates and inits the writer. The other calls
 * forward to that writer and return -1 or null, or do nothing, while no writer exists.
 */
#include "cache-provider/local/local_on_write_cache_writer.h"

#include "cache-provider/local/cache_writer_on_write.h"
#include "common/kestrun_log_message.h"

LocalOnWriteCacheWriter::LocalOnWriteCacheWriter(
    std::shared_ptr<LocalStorageManager> storageManager, std::shared_ptr<WriteCacheContext> context)
    : storageManager_(std::move(storageManager)), context_(std::move(context)) {}

int32_t LocalOnWriteCacheWriter::init() {
    if (context_ && context_->memoryCache) {
        KLOG(WARNING) << "Local only cache doesnot support ram cache";
        return -1;
    }
    writer_ = std::make_shared<CacheWriterOnWrite>(storageManager_, context_);
    if (writer_->init() != 0) {
        KLOG(WARNING) << "Failed to init compulsory replica writer";
        return -1;
    }
    return 0;
}

int32_t LocalOnWriteCacheWriter::write(const std::shared_ptr<CacheWriteRequest>& request) {
    // Any nonzero result from the writer is reported as -1.
    return writer_ && writer_->write(request) == 0 ? 0 : -1;
}

int32_t LocalOnWriteCacheWriter::close() { return writer_ ? writer_->close() : -1; }

void LocalOnWriteCacheWriter::cleanUp() {
    if (writer_) {
        writer_->cleanUp();
    }
}

std::shared_ptr<LocalBlockletReplica> LocalOnWriteCacheWriter::getLocalBlockletReplica() {
    return writer_ ? writer_->getLocalBlockletReplica() : nullptr;
}
