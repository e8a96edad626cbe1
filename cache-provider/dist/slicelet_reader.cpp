/*
 * Forwards every public SliceletReader call to a shared Impl, which holds the node ring behind a
 * timed reader-writer lock and a map of per-node transfer contexts behind a separate shared mutex.
 * updateNodes builds a new ring without holding the lock and then swaps the pointer under the
 * write guard. read looks up the key's owner under the read guard and releases it. It then fetches
 * or creates that node's context, sends one get-slicelet call and blocks until the call completes
 * or awaitCall's limit passes. Only a reply of exactly the requested size is copied out and
 * counted in the metrics.
 */
#include "cache-provider/dist/slicelet_reader.h"

#include <algorithm>
#include <iostream>
#include <mutex>
#include <thread>

#include "cache-provider/dist/call/transfer_download_calls.h"
#include "cache-provider/dist/dist_cache_connector.h"
#include "cache-provider/dist/slicelet_reader_impl.h"
#include "client/client_metrics_service.h"
#include "client/client_metrics_system.h"
#include "common/generated/sts_get_slicelet_request_proto.h"
#include "common/inode_info.h"
#include "common/kestrun_log_message.h"
#include "common/kestrun_time.h"
#include "common/kestrun_url.h"
#include "common/secret_mask.h"
#include "common/str_util.h"

namespace pt = kestrun::protocol::type;

SliceletReader::SliceletReader(std::shared_ptr<DistCacheConnector> connector,
                               SliceletReaderSettings settings)
    : impl(std::make_shared<Impl>(std::move(connector), std::move(settings))) {}

SliceletReader::~SliceletReader() = default;

void SliceletReader::updateNodes(StringPtrListPtr nodes) { impl->updateNodes(std::move(nodes)); }

int32_t SliceletReader::read(std::shared_ptr<InodeInfo> file, int64_t offset, int64_t length,
                             char* buffer) {
    return impl->read(file, offset, length, buffer);
}

int32_t SliceletReader::cache(CacheFileListPtr files, pt::RequestHeaderProtoPtr header) {
    return impl->cache(std::move(files), std::move(header));
}

std::shared_ptr<const chef::consistent_hash> SliceletReader::ring() { return impl->currentRing(); }

size_t SliceletReader::contextCount() { return impl->contextCount(); }

// nodesLock is built from the settings member, so settings must stay declared before nodesLock for
// it to be initialized first.
SliceletReader::Impl::Impl(std::shared_ptr<DistCacheConnector> c, SliceletReaderSettings s)
    : connector(std::move(c)),
      settings(std::move(s)),
      nodesLock(
          std::make_shared<TimedSharedLock>(settings.nodesLockTryMs, settings.nodesLockRetries)) {}

void SliceletReader::Impl::updateNodes(StringPtrListPtr nodes) {
    // A missing list is taken as an empty one: the ring stays.
    StringPtr joined = nodes ? StrUtil::joinStrings(*nodes, ",") : nullptr;
    if (!joined || joined->empty()) {
        KLOG(WARNING) << "nodes list is empty";
        return;
    }
    KVLOG(99) << "Update nodes " << *joined;
    // In place, so the connector installs the sorted list; missing names sort first and are
    // left off the ring.
    std::sort(nodes->begin(), nodes->end(), [](const StringPtr& a, const StringPtr& b) {
        // Null sorts before non-null and two nulls compare equal: [b, null, a] sorts to [null, a,
        // b], and only a and b join the ring.
        if (!a || !b) return !a && b;
        return *a < *b;
    });
    // The ring is filled before the lock is taken, so readers wait only for the pointer swap and
    // not for the hashing.
    auto fresh = std::make_shared<chef::consistent_hash>(3);
    for (const auto& name : *nodes) {
        if (name) fresh->add_node(*name);
    }
    TimedWriteTryLockGuard guard(nodesLock);
    // When the guard gives up, the new ring is discarded and reads keep using the old one.
    if (!guard.isLocked()) {
        KLOG(WARNING) << "Failed to get lock for updating nodes, perhaps dead lock";
        return;
    }
    // Callers that got the old ring from currentRing keep it alive through their shared pointer.
    ring = std::move(fresh);
    KVLOG(99) << "Nodes update completed for slicelet reader";
}

int SliceletReader::Impl::ownerOf(const std::string& key, std::string& node) {
    TimedReadTryLockGuard guard(nodesLock);
    // -1 lets read tell a lock timeout apart from an empty ring; both end in a backend read.
    if (!guard.isLocked()) return -1;
    if (!ring || ring->empty()) return 0;
    // The owner is chosen while the read guard is held, so a concurrent updateNodes cannot swap
    // the ring during the lookup.
    ring->choice_one_node(key, node);
    return 1;
}

std::shared_ptr<const chef::consistent_hash> SliceletReader::Impl::currentRing() {
    TimedReadTryLockGuard guard(nodesLock);
    // Also null when the read guard times out, not only before the first accepted list.
    return guard.isLocked() ? ring : nullptr;
}

int32_t SliceletReader::Impl::read(const std::shared_ptr<InodeInfo>& file, int64_t offset,
                                   int64_t length, char* buffer) {
    KestrunTime watch;
    // Checked before anything is sent: a null file or buffer, or a negative offset or length, is
    // refused at once.
    if (!file || !buffer || offset < 0 || length < 0) {
        KLOG(WARNING) << "slicelet read without file, buffer or valid range";
        return -1;
    }
    const std::string name = file->fileName ? *file->fileName : std::string();
    // The ring is keyed by the path part of the name, while the request carries the whole name.
    const std::string key = KestrunUrl(name).getPath();
    pt::StsGetSliceletRequestProto request;
    request.setPath(std::make_shared<std::string>(name));
    // The etag is set only when the inode has one.
    if (file->etag) request.setEtag(file->etag);
    request.setOffset(offset);
    request.setLength(length);

    std::string node;
    const int owner = ownerOf(key, node);
    if (owner < 0) {
        KLOG(WARNING) << "Failed to get lock for access nodes info, perhaps dead lock";
        return -1;
    }
    if (owner == 0) {
        KLOG(WARNING) << "node ring is empty!, fallback to read backend";
        return -1;
    }
    KVLOG(99) << "choose " << node << " for " << key;
    KVLOG(99) << "reading slice " << maskUrlUserInfo(name) << " offset " << offset << " length "
              << length << " from " << node;

    auto call = std::make_shared<clGetSliceletCall>(connector);
    StringPtr body = request.encode();
    call->_request = body;
    // The context is looked up after the ring guard has been released, so setting up a new channel
    // never holds the node lock.
    TransferContextPtr context = getRpcContext(std::make_shared<std::string>(node));
    if (!context) {
        KLOG(WARNING) << "no channel to slicelet node " << node << ", fallback to read backend";
        return -1;
    }
    try {
        // A throw means the call never reached the RPC layer, so there is nothing to wait for.
        connector->getStreamClient()->getSlicelet(call, body, context);
    } catch (const std::exception& e) {
        KLOG(WARNING) << "read slicelet error (" << e.what() << "), fallback to read backend";
        return -1;
    }
    if (!awaitCall(*call)) {
        KLOG(WARNING) << "read slicelet timed out, fallback to read backend";
        return -1;
    }
    if (call->_errorCode != 0) {
        KLOG(WARNING) << "read slicelet error, fallback to read backend";
        return -1;
    }
    // Example: asking for 4096 bytes and getting 4000 returns -1 and leaves the buffer untouched.
    if (call->reply.size() != static_cast<size_t>(length)) {
        KLOG(WARNING) << "read slicelet error: " << call->reply.size() << " bytes for a range of "
                      << length << ", fallback to read backend";
        return -1;
    }
    call->reply.copy_to(buffer, static_cast<size_t>(length));
    const int64_t micros = watch.elapsedMicro();
    // Metrics are recorded only for successful reads, with the byte count and the microseconds
    // since entry.
    if (const auto& metrics = connector->getMetricsService()) {
        metrics->addSliceletRead(length, micros);
    }
    if (auto system = ClientMetricsSystem::getInstance()) {
        system->addSliceletRead(length, micros);
    }
    KVLOG(99) << "successfully read slicelet " << key << " offset " << offset << " length "
              << length << " from " << node << " dur " << watch.elapsed2();
    return 0;
}

TransferContextPtr SliceletReader::Impl::getRpcContext(const StringPtr& node) {
    {
        // Fast path under the shared lock, taken whenever the node already has a context.
        std::shared_lock<std::shared_mutex> lock(contextsMutex);
        // node is dereferenced, so it must be non-null; read always passes a freshly made string.
        auto found = contexts.find(*node);
        if (found != contexts.end()) return found->second;
    }
    std::unique_lock<std::shared_mutex> lock(contextsMutex);
    // Looked up again under the exclusive lock because another thread may have inserted the node
    // between the two locks.
    auto found = contexts.find(*node);
    if (found != contexts.end()) return found->second;
    // The context is built while the exclusive lock is held, so first reads of different nodes
    // wait for each other; the makeContext hook replaces the stream client in tests.
    TransferContextPtr context = settings.makeContext
                                     ? settings.makeContext(node)
                                     : connector->getStreamClient()->initContext(node);
    // A node without a channel keeps no entry: its next read tries again.
    if (context) contexts.emplace(*node, context);
    return context;
}

size_t SliceletReader::Impl::contextCount() {
    std::shared_lock<std::shared_mutex> lock(contextsMutex);
    return contexts.size();
}

bool SliceletReader::Impl::awaitCall(CacheCallBase& call) const {
    const int32_t timeoutMs = connector->getRpcTimeoutMs();
    // A non-positive RPC time-out means no limit, so the wait is unbounded.
    if (timeoutMs <= 0) {
        call._waiter.wait();
        return true;
    }
    // Example: a 3000 ms RPC time-out gives a limit of 3000 * 2 + 5000 = 11000 ms; the product is
    // taken in 64 bits.
    return !call._waiter.wait_for(std::chrono::milliseconds(int64_t{timeoutMs} * 2 + 5000));
}

void SliceletReader::Impl::sleepFor(std::chrono::milliseconds d) const {
    if (settings.sleep) {
        settings.sleep(d);
    } else {
        std::this_thread::sleep_for(d);
    }
}

void SliceletReader::Impl::progress(const std::string& text) const {
    // Tests capture progress lines through progressOut.
    if (settings.progressOut) {
        settings.progressOut(text);
        return;
    }
    // Flushed at once so that a progress line without a newline still shows.
    std::cerr << text;
    std::cerr.flush();
}
