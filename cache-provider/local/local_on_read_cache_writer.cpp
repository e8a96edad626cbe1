/*
 * Feeds blocklets that a read fetched from the backend into the local cache, and collects load
 * orders for blocklets the cache lacks. `write` records each id in cachedBlocklets_ under its own
 * mutex and skips a repeated id that the storage manager still indexes. Otherwise it writes
 * through a CacheWriterOnRead that is made on first use and dropped after a failed write.
 * `dynamicCache` turns a blocklet index into a DynamicCacheBlockletInfo carrying offset, length,
 * backend path and a QorOpContext built from the request header. It appends that order to a list,
 * and `close` hands the list to the shared loader.
 */
#include "cache-provider/local/local_on_read_cache_writer.h"

#include "backend/qor_op_context.h"
#include "cache-provider/local/cache_writer_on_read.h"
#include "cache-provider/local/local_storage_manager.h"
#include "common/generated/request_header_proto.h"
#include "common/inode_info.h"
#include "common/kestrun_log_message.h"
#include "common/kestrun_util.h"

namespace {
// Gives printable text for log lines, so a null StringPtr logs as "<null>" instead of being
// dereferenced.
const char* onReadWriterText(const StringPtr& text) { return text ? text->c_str() : "<null>"; }

// The backend settings of a load order, from the reader's request header.
std::shared_ptr<QorOpContext> orderContext(
    const kestrun::protocol::type::RequestHeaderProtoPtr& header) {
    // With no request header no backend context is built, and the order carries a null opContext.
    if (!header) {
        return nullptr;
    }
    // The connection settings are copied out of the header into a context that the order owns.
    auto context = std::make_shared<QorOpContext>(header->getCredentials());
    context->setEndpoint(header->getQorEndpoint());
    context->setUseSLD(header->getUseSLD());
    context->setEnableHttps(header->getEnableHttps());
    context->setRetryCount(header->getRetryCount());
    context->setTimeout(header->getTimeout());
    context->setIdleTimeout(header->getTimeout());
    context->setConnectionTimeout(header->getConnectionTimeout());
    // User request headers are set only when the header carries a list; otherwise the context
    // keeps its default.
    if (const auto& list = header->getUserRequestHeaders()) {
        context->setUserRequestHeaders(list);
    }
    return context;
}
}  // namespace

LocalOnReadCacheWriter::LocalOnReadCacheWriter(std::shared_ptr<LocalStorageManager> storageManager,
                                               std::shared_ptr<WriteCacheContext> context)
    : storageManager_(std::move(storageManager)), context_(std::move(context)) {
    // With no context or inode, filePath_ stays null and fileSize_ stays 0, so every dynamicCache
    // index falls at or past the end and adds no order.
    auto inode = context_ ? context_->inode : nullptr;
    filePath_ = inode ? inode->fileName : nullptr;
    fileSize_ = inode ? inode->size : 0;
}

LocalOnReadCacheWriter::~LocalOnReadCacheWriter() = default;

// Returns 0 when the blocklet was written or is already cached. Returns -1 for a null request or
// id, a context with the RAM cache on, or a failed writer init or write.
int32_t LocalOnReadCacheWriter::write(const std::shared_ptr<CacheWriteRequest>& request) {
    std::lock_guard<std::mutex> writerLock(writerMutex_);
    if (!request || !request->blockletId) {
        return -1;
    }
    const StringPtr& id = request->blockletId;
    bool seen = false;
    {
        std::lock_guard<std::mutex> lock(cachedBlockletsMutex_);
        // insert returns false for an id already recorded, so seen is true only from the second
        // offer of an id on; a first offer is written even if the cache already holds the
        // blocklet.
        seen = !cachedBlocklets_.insert(*id).second;
    }
    // A repeated id is skipped only while the storage manager still indexes it; if it is gone by
    // now it is written again.
    if (seen && storageManager_ && storageManager_->existBlocklet(id)) {
        KLOG(INFO) << "Do not need to cache blocklet " << *id << " for "
                   << onReadWriterText(filePath_);
        return 0;
    }
    if (!writer_) {
        // With a RAM cache context no writer is ever made, so every write fails here.
        if (context_ && context_->memoryCache) {
            KLOG(WARNING) << "Local only cache does not support ram cache";
            KLOG(WARNING) << "Failed to init writer for writing cache for blocklet " << *id
                          << " of file " << onReadWriterText(filePath_);
            return -1;
        }
        writer_ = std::make_shared<CacheWriterOnRead>(storageManager_, context_);
        if (writer_->init() != 0) {
            KLOG(WARNING) << "Failed to init writer for writing cache for blocklet " << *id
                          << " of file " << onReadWriterText(filePath_);
            return -1;
        }
    }
    if (writer_->write(request) != 0) {
        KLOG(WARNING) << "Failed to write " << *id << " for " << onReadWriterText(filePath_);
        // Dropping the writer makes the next write build and init a fresh CacheWriterOnRead
        // instead of reusing the failed one.
        writer_.reset();
        return -1;
    }
    return 0;
}

// Adds a load order for blocklet `index` unless it is out of range, already ordered in the current
// list, or already cached; it returns 0 in every case.
int32_t LocalOnReadCacheWriter::dynamicCache(int32_t index) {
    auto inode = context_ ? context_->inode : nullptr;
    // The cast to int64_t before multiplying keeps a large index from overflowing int32_t.
    const int64_t offset = static_cast<int64_t>(index) * kBlockletSize;
    if (index < 0 || offset >= fileSize_ || orderedIndexes_.count(index) != 0) {
        return 0;
    }
    // The id is built from the inode's fileId and the index, so existBlocklet can tell whether a
    // load is needed.
    auto id = KestrunUtil::getBlockletId(inode ? inode->fileId : nullptr, index);
    if (storageManager_ && storageManager_->existBlocklet(id)) {
        KVLOG(99) << "Do not need to dynamic cache blocklet " << onReadWriterText(id) << " for "
                  << onReadWriterText(filePath_);
        return 0;
    }
    auto order = std::make_shared<DynamicCacheBlockletInfo>();
    order->blockletId = id;
    order->offset = offset;
    // Example: index 3 gives offset 25165824; with fileSize_ 30000000 the length is min(4834176,
    // 8388608) = 4834176, the file's final partial blocklet.
    order->length = std::min(fileSize_ - offset, kBlockletSize);
    order->backendPath = context_ ? context_->backendPath : nullptr;
    order->opContext = orderContext(context_ ? context_->requestHeader : nullptr);
    if (!dynamicBlocklets_) {
        dynamicBlocklets_ = std::make_shared<DynamicCacheBlockletList>();
    }
    dynamicBlocklets_->push_back(order);
    // orderedIndexes_ is cleared together with the list in close, so the same index can be ordered
    // again in the next list.
    orderedIndexes_.insert(index);
    return 0;
}

// Closes the writer, then hands any collected orders to the loader; it returns 0 whatever the
// writer's close returned.
int32_t LocalOnReadCacheWriter::close() {
    std::lock_guard<std::mutex> writerLock(writerMutex_);
    KVLOG(99) << "Close cache writer for " << onReadWriterText(filePath_);
    if (writer_) {
        writer_->close();
    }
    if (dynamicBlocklets_ && !dynamicBlocklets_->empty()) {
        // Each list goes to the loader once; a second close hands over nothing again.
        auto task = std::move(dynamicBlocklets_);
        dynamicBlocklets_.reset();
        orderedIndexes_.clear();
        // The moved list goes to submitTask, and the writer keeps no reference to it afterwards.
        DynamicCacheBlockletLoader::getOrCreateDynamicCacheBlockletLoader(storageManager_, 1)
            ->submitTask(task);
    }
    return 0;
}

void LocalOnReadCacheWriter::cleanUp() {
    std::lock_guard<std::mutex> writerLock(writerMutex_);
    KVLOG(99) << "Cleanup cache writer for " << onReadWriterText(filePath_);
    if (writer_) {
        // Orders collected by dynamicCache are left untouched by cleanUp.
        writer_->cleanUp();
    }
}
