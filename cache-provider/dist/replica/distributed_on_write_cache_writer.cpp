/*
 * Caches a file's blocklets while it is written: init asks the namespace service for write
 * locations and picks a compulsory writer (local or temp), plus a remote writer when the first
 * location is another node or the ram cache is on; write, close and cleanUp then fan out to them.
 * Only the compulsory writer's results count, and remote writers that fail init are dropped. init
 * must run first, since write and close return -1 until a compulsory writer exists.
 */
#include "cache-provider/dist/replica/distributed_on_write_cache_writer.h"

#include "cache-provider/dist/call/cache_ns_calls.h"
#include "cache-provider/dist/replica/local_replica_writer.h"
#include "cache-provider/dist/replica/remote_replica_writer.h"
#include "cache-provider/dist/replica/temp_replica_writer.h"
#include "client/kestrun_client.h"
#include "common/kestrun_log_message.h"
#include "common/str_util.h"

DistributedOnWriteCacheWriter::DistributedOnWriteCacheWriter(
    std::shared_ptr<DistCacheConnector> connector, std::shared_ptr<WriteCacheContext> context,
    StringPtr localAddress, ReplicaWriterWaits waits)
    : connector_(std::move(connector)),
      context_(std::move(context)),
      localAddress_(std::move(localAddress)),
      waits_(waits) {
    if (!localAddress_ && context_ && context_->client) {
        localAddress_ = context_->client->getStorageTransferAddress();
    }
}

int32_t DistributedOnWriteCacheWriter::init() {
    auto call = std::make_shared<cacheProxyNodesCall>(
        connector_, context_ ? context_->requestHeader : nullptr, localAddress_);
    call->execute();
    // A timed-out wait or a nonzero error code leaves no locations, which leads to the temp writer
    // alone.
    const bool answered = !call->_waiter.wait_for(waits_.report);
    StringPtr nodes = answered && call->_errorCode == 0 ? call->proxyNodes : nullptr;
    writeLocations_.clear();
    if (nodes && !nodes->empty()) {
        auto parts = StrUtil::splitString(*nodes, ";");
        if (parts) {
            for (const auto& p : *parts) {
                if (p && !p->empty()) writeLocations_.push_back(p);
            }
        }
    }
    if (writeLocations_.empty()) KLOG(WARNING) << "Failed to fetch any write location";
    if (!writeLocations_.empty()) {
        const StringPtr& first = writeLocations_.front();
        const bool isLocal = localAddress_ && first && *localAddress_ == *first;
        if ((context_ && context_->memoryCache) || !isLocal) {
            compulsory_ = std::make_shared<TempReplicaWriter>(connector_, context_);
            others_.push_back(
                std::make_shared<RemoteReplicaWriter>(connector_, context_, first, waits_));
        } else {
            compulsory_ = std::make_shared<LocalReplicaWriter>(connector_, context_, first, waits_);
        }
    }
    // Reached with no usable location (failed call, timeout, or only empty pieces): caching then
    // goes to the temp writer alone.
    if (!compulsory_) compulsory_ = std::make_shared<TempReplicaWriter>(connector_, context_);
    // Failure of the compulsory writer fails the whole init, and the other writers are then not
    // initialised.
    if (compulsory_->init() != 0) {
        KLOG(WARNING) << "Failed to init compulsory replica writer";
        return -1;
    }
    // A remote writer that fails init is removed and init still returns 0, so caching goes on with
    // the compulsory writer alone.
    for (auto it = others_.begin(); it != others_.end();) {
        if ((*it)->init() != 0) {
            KLOG(WARNING) << "Failed to init other replica writer, will remove this replica writer";
            it = others_.erase(it);
        } else {
            ++it;
        }
    }
    return 0;
}

int32_t DistributedOnWriteCacheWriter::write(const std::shared_ptr<CacheWriteRequest>& request) {
    // The compulsory writer's result decides the write; the other writers' results are ignored.
    if (!compulsory_ || compulsory_->write(request) != 0) return -1;
    for (const auto& w : others_) w->write(request);
    return 0;
}

int32_t DistributedOnWriteCacheWriter::close() {
    // The other writers are closed first and their results dropped; -1 when init never made a
    // compulsory writer.
    for (const auto& w : others_) w->close();
    return compulsory_ ? compulsory_->close() : -1;
}

void DistributedOnWriteCacheWriter::cleanUp() {
    if (compulsory_) compulsory_->cleanUp();
    for (const auto& w : others_) w->cleanUp();
}

std::shared_ptr<LocalBlockletReplica> DistributedOnWriteCacheWriter::getLocalBlockletReplica() {
    // Only the compulsory writer is asked for a local replica; remote writers never supply one.
    return compulsory_ ? compulsory_->getLocalBlockletReplica() : nullptr;
}
