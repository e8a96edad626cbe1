// The common reader base: binding, location windows and the cache-or-backend random read.

#include "client/halvex_reader_impl.h"

#include <algorithm>
#include <string>

#include "client/blocklet_stream_calls.h"
#include "client/client_metrics_service.h"
#include "client/client_metrics_system.h"
#include "client/dummy_blocklet_location_fetcher.h"
#include "client/libclient_main.h"
#include "client/libclient_options.h"
#include "client/libclient_read_context.h"
#include "client/namespace_connector.h"
#include "client/namespace_manager.h"
#include "common/error_msg.h"
#include "common/generated/request_header_proto.h"
#include "common/inode_info.h"
#include "common/kestrun_log_message.h"
#include "common/kestrun_time.h"

// Each successful backend read is counted in the client's own metrics service, when it has one,
// and in the process-wide metrics system.
void recordBackendRead(const std::shared_ptr<LibclientMain>& main, int64_t bytes, int64_t us) {
    if (auto metrics = main ? main->getMetricsService() : nullptr)
        metrics->addBackendRead(bytes, us);
    ClientMetricsSystem::getInstance()->addBackendRead(bytes, us);
}

HalvexReaderImpl::HalvexReaderImpl(std::shared_ptr<LibclientMain> main)
    : libclientMain(std::move(main)) {}

HalvexReaderImpl::~HalvexReaderImpl() = default;

void HalvexReaderImpl::setHandleCtx(const HandleCtxPtr& handle, const StringPtr& message) {
    // A null handle is ignored. Otherwise the failure is marked with code -1 and the message.
    if (!handle) return;
    handle->code = -1;
    handle->message = message;
}

int HalvexReaderImpl::init(std::shared_ptr<LibclientReadContext> context, HandleCtxPtr handle) {
    readContext = std::move(context);
    // readContext must be non-null. These fields are taken before readContext->init, so even a
    // failed init leaves the name, length and blocklet count set.
    inode = readContext->inode;
    fileName = inode ? inode->fileName : nullptr;
    if (readContext->requestHeader) namespaceName = readContext->requestHeader->getNsName();
    fileLength = inode ? inode->size : 0;
    // Ceiling division: with an 8 MiB kBlockletSize, a 10 MiB file has 2 blocklets. A zero or
    // negative length gives none.
    blockletCount = fileLength <= 0 ? 0 : (fileLength + kBlockletSize - 1) / kBlockletSize;
    if (auto options = libclientMain ? libclientMain->getLibclientOptions() : nullptr) {
        prefetchCount = options->get(&LibclientSettings::readBlockletPrefetchCount);
    }
    const int rc = readContext->init();
    // On failure, neither the cache context nor the location fetcher is created.
    if (rc != 0) {
        KLOG(WARNING) << "Read context init failed for path " << (fileName ? *fileName : "<null>");
        setHandleCtx(handle, std::make_shared<std::string>("Read context init failed for path"));
        return rc;
    }
    blobId = readContext->getBlobId();
    readCacheContext = std::make_shared<ReadCacheContext>(
        inode, readContext->getNsMode(), readContext->requestHeader, readContext->flag,
        readContext->readBufferSize, libclientMain ? libclientMain->getClient() : nullptr);
    // Verification is on when either the read context or this reader asks for it.
    readCacheContext->dataVerify = readContext->dataVerify || dataVerify;
    const int64_t handleValue =
        readContext->requestHeader ? readContext->requestHeader->getConnectorPtr() : 0;
    auto manager = libclientMain ? libclientMain->getNamespaceManager() : nullptr;
    // The connector is looked up by namespace name and by the connector handle in the request
    // header, which is 0 when there is no header.
    NamespaceConnector* connector =
        manager ? manager->getNamespaceConnectorPtr(namespaceName, handleValue) : nullptr;
    auto cacheConnector = connector ? connector->getCacheConnector() : nullptr;
    if (cacheConnector)
        locationFetcher = cacheConnector->createBlockletLocationFetcher(readCacheContext);
    // If there is no cache connector, or it makes no fetcher, the dummy fetcher is used instead.
    // After a successful init locationFetcher is therefore never null.
    if (!locationFetcher) locationFetcher = std::make_shared<DummyBlockletLocationFetcher>(inode);
    return 0;
}

void HalvexReaderImpl::prepareRead(int64_t startBlocklet, uint64_t offset, bool flag) {
    KVLOG(99) << "Start preparing " << prefetchCount << " blocklets from blocklet "
              << startBlocklet;
    KestrunTime watch;
    // The window starts at startBlocklet. getBlockletLocation resolves indices against it, and the
    // cache reader receives the same list.
    preparedLocations = locationFetcher->getPreReadBlockletLocations(startBlocklet, flag);
    firstPreparedBlocklet = startBlocklet;
    if (cacheReader) cacheReader->updateLocationInfo(preparedLocations, startBlocklet);
    // In this base class the task submission does nothing.
    submitQorTasks(startBlocklet, offset, flag);
    KVLOG(99) << "Prepare " << prefetchCount << " blocklets from blocklet " << startBlocklet
              << " of file id " << (blobId ? *blobId : "<null>") << " successfully, dur "
              << watch.elapsed2();
}

BlockletLocationInfoPtr HalvexReaderImpl::getBlockletLocation(int64_t index) const {
    if (!preparedLocations || preparedLocations->empty() || firstPreparedBlocklet < 0) {
        return nullptr;
    }
    // For a window starting at blocklet 4 with 3 entries, index 5 maps to entry 1, while index 7
    // falls outside and gives null.
    const int64_t at = index - firstPreparedBlocklet;
    if (at < 0 || at >= static_cast<int64_t>(preparedLocations->size())) return nullptr;
    return (*preparedLocations)[static_cast<size_t>(at)];
}

bool HalvexReaderImpl::hasCache(const BlockletLocationListPtr& locations) const {
    if (!locations) return false;
    for (const auto& location : *locations) {
        // Null entries are skipped so that one bad entry cannot hide a cached entry later in the
        // list.
        if (!location) {
            KLOG(WARNING) << "Bug: blocklet location is null";
            continue;
        }
        if (location->hasCache()) return true;
    }
    return false;
}

void HalvexReaderImpl::submitQorTasks(int64_t, uint64_t, bool) {}

HandleCtxPtr HalvexReaderImpl::randomReadSingleBlocklet(char* buffer, int64_t index, int64_t offset,
                                                        int64_t length,
                                                        const BlockletLocationInfoPtr& location) {
    KestrunTime watch;
    // The blocklet index is narrowed to 32 bits for the backend call. Only a successful read is
    // counted, as length bytes over the elapsed microseconds.
    auto result =
        readContext->readBackend(buffer, static_cast<int32_t>(index), offset, length, location);
    if (result->code == 0) recordBackendRead(libclientMain, length, watch.elapsedMicro());
    return result;
}

HandleCtxPtr HalvexReaderImpl::randomReadMultiBlocklets(char* buffer, int64_t offset,
                                                        int64_t length,
                                                        const BlockletLocationListPtr& locations) {
    KestrunTime watch;
    auto result = readContext->randomReadBackend(buffer, offset, length, locations);
    if (result->code == 0) recordBackendRead(libclientMain, length, watch.elapsedMicro());
    return result;
}

namespace {
void copyFailure(const HandleCtxPtr& handle, const HandleCtxPtr& result) {
    if (!handle) return;
    handle->code = result->code;
    handle->message = result->message;
}
}  // namespace

int HalvexReaderImpl::readRandom(const BlockletLocationListPtr& locations, int64_t offset,
                                 int64_t length, char* buffer, const HandleCtxPtr& handle) {
    const size_t count = locations ? locations->size() : 0;
    // With nothing cached, the whole range goes to the backend in one call. Then each listed
    // blocklet, counted from the blocklet that holds offset, is offered to the on-read cache
    // writer. For example, an offset 1.5 blocklets in with 2 locations offers blocklets 1 and 2.
    if (!hasCache(locations)) {
        auto result = randomReadMultiBlocklets(buffer, offset, length, locations);
        if (result->code != 0) {
            copyFailure(handle, result);
            return -1;
        }
        if (onReadCacheWriter) {
            for (size_t i = 0; i < count; ++i) {
                onReadCacheWriter->dynamicCache(
                    static_cast<int32_t>(offset / kBlockletSize + static_cast<int64_t>(i)));
            }
        }
        return 0;
    }
    const int64_t end = offset + length;
    int64_t position = offset;
    char* out = buffer;
    // Entry i of the list is taken to describe the i-th blocklet that the range touches, starting
    // with the one that holds offset.
    for (size_t i = 0; position < end; ++i) {
        const int64_t index = position / kBlockletSize;
        const int64_t within = position % kBlockletSize;
        // With 8 MiB blocklets, an offset of 6 MiB and a length of 4 MiB read blocklet 0 from 6
        // MiB for 2 MiB, then blocklet 1 from 0 for 2 MiB.
        const int64_t piece = std::min(kBlockletSize - within, end - position);
        BlockletLocationInfoPtr location;
        if (i < count) {
            location = (*locations)[i];
            if (!location) {
                KLOG(WARNING) << "Bug: blocklet location is null at pos " << i
                              << " among total size " << count;
            }
        } else if (i == count) {
            // Past the list the rest is read from the backend without a location.
            KLOG(WARNING) << "Bug: blocklet location index " << count << " exceeds total size "
                          << count << ", start offset " << offset << ", total length " << length;
        }
        bool done = false;
        // A missing location, a location without cache and a failed cache read all fall through to
        // the backend read below.
        if (location && location->hasCache()) {
            if (cacheReader) {
                auto id = readContext->getBlockletId(static_cast<int32_t>(index));
                done = cacheReader->randomRead(static_cast<int32_t>(index), id, location, within,
                                               piece, out) == 0;
                if (!done) {
                    // The cache lost it: this and every later read of the blocklet take the
                    // backend, which overwrites whatever the failed read left in the buffer.
                    location->shortCircuit = false;
                    location->cachedRemote = false;
                }
            } else {
                KLOG(WARNING) << "Bug: cache is found but cache reader is null";
            }
        }
        if (!done) {
            // A backend failure ends the loop, with the handle carrying the backend's code and
            // message. Bytes already copied into the buffer stay there.
            auto result = randomReadSingleBlocklet(out, index, within, piece, location);
            if (result->code != 0) {
                copyFailure(handle, result);
                return -1;
            }
            // Each blocklet read from the backend is offered to the on-read cache writer;
            // blocklets served from the cache are not.
            if (onReadCacheWriter) onReadCacheWriter->dynamicCache(static_cast<int32_t>(index));
        }
        position += piece;
        out += piece;
    }
    return 0;
}

void HalvexReaderImpl::releaseSlots() {
    if (locationFetcher) locationFetcher->release();
}

void HalvexReaderImpl::close() {
    // The cache reader is closed first. The writer is then closed before its clean-up, and finally
    // the fetcher's slots are released.
    if (cacheReader) cacheReader->close();
    if (onReadCacheWriter) {
        onReadCacheWriter->close();
        onReadCacheWriter->cleanUp();
    }
    if (locationFetcher) locationFetcher->release();
}

void HalvexReaderImpl::randomRead(const std::shared_ptr<BlockletReaderReadCall>& call) {
    if (call) {
        // This base serves no reads: every call is completed with kInvalidArguments.
        call->processError(ErrorCode::kInvalidArguments,
                           std::make_shared<std::string>("Reader does not serve reads"));
    }
}

void HalvexReaderImpl::read(const std::shared_ptr<BlockletReaderReadCall>& call) {
    // read gets the same rejection as randomRead.
    randomRead(call);
}
