/*
 * Caches blocklets a reader fetched from the backend in two ways: write passes pieces to a replica
 * writer created lazily for the first node the namespace service names, while dynamicCache only
 * queues an index and close sends the whole queue to that node in one request. claim keeps one
 * shared set of handled ids, so each blocklet goes through at most one of the two paths, and only
 * once. write, close and cleanUp hold writersMutex_; dynamicCache touches only the id set and the
 * queue, each under its own mutex.
 */
#include "cache-provider/dist/replica/distributed_on_read_cache_writer.h"

#include "cache-provider/dist/call/cache_ns_calls.h"
#include "cache-provider/dist/call/cache_sts_calls.h"
#include "cache-provider/dist/replica/local_only_replica_writer.h"
#include "cache-provider/dist/replica/remote_replica_writer.h"
#include "cache-provider/dist/replica/replica_paths.h"
#include "client/kestrun_client.h"
#include "common/generated/dynamic_cache_blocklet_proto.h"
#include "common/inode_info.h"
#include "common/kestrun_log_message.h"
#include "common/kestrun_util.h"
#include "common/str_util.h"

namespace pt = kestrun::protocol::type;

DistributedOnReadCacheWriter::DistributedOnReadCacheWriter(
    std::shared_ptr<DistCacheConnector> connector, std::shared_ptr<WriteCacheContext> context,
    StringPtr localAddress, ReplicaWriterWaits waits)
    : connector_(std::move(connector)),
      context_(std::move(context)),
      localAddress_(std::move(localAddress)),
      waits_(waits) {
    // Without an inode fileSize_ stays 0, so every dynamicCache call queues nothing.
    if (context_ && context_->inode) {
        filePath_ = context_->inode->fileName;
        fileSize_ = context_->inode->size;
    }
    if (!localAddress_ && context_ && context_->client) {
        localAddress_ = context_->client->getStorageTransferAddress();
    }
}

// Returns a copy taken under the lock, so the caller can iterate it while write clears or refills
// the list.
std::vector<std::shared_ptr<ReplicaWriter>> DistributedOnReadCacheWriter::writers() {
    std::lock_guard<std::mutex> lock(writersMutex_);
    return writers_;
}

int DistributedOnReadCacheWriter::getDestNodes() {
    auto call = std::make_shared<cacheProxyNodesCall>(
        connector_, context_ ? context_->requestHeader : nullptr, localAddress_);
    call->execute();
    // A timed-out wait and a nonzero error code are both treated as no answer.
    const bool answered = !call->_waiter.wait_for(waits_.report);
    StringPtr nodes = answered && call->_errorCode == 0 ? call->proxyNodes : nullptr;
    if (!nodes || nodes->empty()) {
        KLOG(WARNING) << "Failed to fetch any write location";
        return -1;
    }
    // Pieces are appended, not replaced, and empty pieces such as the middle one of "a;;b" are
    // skipped, so destNodes_ can stay empty even when 0 is returned.
    if (auto parts = StrUtil::splitString(*nodes, ";")) {
        for (const auto& p : *parts) {
            if (p && !p->empty()) destNodes_.push_back(p);
        }
    }
    return 0;
}

// True when the id was not handled before (and is now claimed).
bool DistributedOnReadCacheWriter::claim(const StringPtr& id) {
    {
        std::lock_guard<std::mutex> lock(cachedBlockletsMutex_);
        // A null id is recorded as the empty string, so all null ids share one entry and only the
        // first of them is claimed.
        if (cachedBlocklets_.insert(id ? *id : std::string()).second) return true;
    }
    KVLOG(99) << "Do not need to cache blocklet " << dist_replica::orNull(id) << " for "
              << dist_replica::orNull(filePath_);
    return false;
}

int32_t DistributedOnReadCacheWriter::write(const std::shared_ptr<CacheWriteRequest>& request) {
    std::lock_guard<std::mutex> lock(writersMutex_);
    if (!request) return -1;
    const StringPtr id = request->blockletId;
    // The id is claimed before any writer is set up, so a blocklet whose write fails is never
    // attempted again.
    if (!claim(id)) return 0;
    if (writers_.empty()) {
        const bool fetched = getDestNodes() == 0;
        if (fetched && !destNodes_.empty()) {
            const StringPtr& first = destNodes_.front();
            const bool isLocal = localAddress_ && first && *localAddress_ == *first;
            // The ram cache forces a remote writer even when the first node is this one.
            if ((context_ && context_->memoryCache) || !isLocal) {
                writers_.push_back(
                    std::make_shared<RemoteReplicaWriter>(connector_, context_, first, waits_));
            } else {
                writers_.push_back(
                    std::make_shared<LocalOnlyReplicaWriter>(connector_, context_, first, waits_));
            }
        }
        bool ok = fetched;
        for (const auto& w : writers_) {
            // Once one init fails, the remaining writers are not initialised.
            if (ok && w->init() != 0) ok = false;
        }
        if (!ok) {
            KLOG(WARNING) << "Failed to init writer for writing cache for blocklet "
                          << dist_replica::orNull(id) << " of file "
                          << dist_replica::orNull(filePath_);
            writers_.clear();
            return -1;
        }
        // Reached when the node list held only empty pieces: the blocklet counts as handled but is
        // not written.
        if (writers_.empty()) return 0;
    }
    request->flushedOnRead = true;
    for (const auto& w : writers_) {
        if (w->write(request) != 0) {
            KLOG(WARNING) << "Failed to find any write location for "
                          << dist_replica::orNull(filePath_);
            // Any writer's failure drops every writer without closing it; the next claimed
            // blocklet fetches nodes again and builds a new writer.
            writers_.clear();
            return -1;
        }
    }
    return 0;
}

int32_t DistributedOnReadCacheWriter::dynamicCache(int32_t index) {
    // Past the file's end there is nothing to cache (the length would not be a blocklet's).
    const int64_t start = static_cast<int64_t>(index) * 8388608;
    if (index < 0 || start >= fileSize_) return 0;
    const auto id = KestrunUtil::getBlockletId(
        context_ && context_->inode ? context_->inode->fileId : nullptr, index);
    if (!claim(id)) return 0;
    KVLOG(99) << "Add dynamic cache for path " << dist_replica::orNull(filePath_)
              << ", blocklet index " << index;
    auto b = std::make_shared<pt::DynamicCacheBlockletProto>();
    b->setBlockletIndex(index);
    b->setLength(static_cast<int32_t>(std::min<int64_t>(fileSize_ - start, 8388608)));
    std::lock_guard<std::mutex> lock(queueMutex_);
    queue_.push_back(b);
    return 0;
}

int32_t DistributedOnReadCacheWriter::close() {
    std::lock_guard<std::mutex> lock(writersMutex_);
    for (const auto& w : writers_) w->close();
    auto list = std::make_shared<cacheDynamicCacheCall::BlockletList>();
    {
        std::lock_guard<std::mutex> q(queueMutex_);
        // The queue is copied and emptied under its lock, so indexes queued by a concurrent
        // dynamicCache after this point wait for a later close.
        list->assign(queue_.begin(), queue_.end());
        queue_.clear();
    }
    // With nothing queued, no nodes are fetched and nothing is sent.
    if (list->empty()) return 0;
    // Needed only when write never fetched nodes, for a file read entirely through dynamicCache.
    if (destNodes_.empty()) getDestNodes();
    if (destNodes_.empty()) {
        KLOG(WARNING) << "Failed to get dest nodes to do dynamic cache";
        return -1;
    }
    const StringPtr node = destNodes_.front();
    auto call = std::make_shared<cacheDynamicCacheCall>(
        connector_, filePath_, context_ && context_->inode ? context_->inode->fileId : nullptr,
        context_ ? context_->requestHeader : nullptr, list, node);
    call->execute();
    // The answer is awaited for at most 3 s and not checked; close returns 0 whether or not the
    // request succeeded.
    call->_waiter.wait_for(std::chrono::seconds(3));
    KVLOG(99) << "Dynamic cache request sent to " << *node << " for path "
              << dist_replica::orNull(filePath_) << " with " << list->size() << " blocklets";
    return 0;
}

void DistributedOnReadCacheWriter::cleanUp() {
    std::lock_guard<std::mutex> lock(writersMutex_);
    for (const auto& w : writers_) w->cleanUp();
}
