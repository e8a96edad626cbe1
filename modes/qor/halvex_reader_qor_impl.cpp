// The object-store cache-mode blocklet reader.

#include "modes/qor/halvex_reader_qor_impl.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "client/blocklet_stream_calls.h"
#include "client/client_metrics_service.h"
#include "client/client_metrics_system.h"
#include "client/libclient_main.h"
#include "client/libclient_options.h"
#include "client/libclient_read_context.h"
#include "client/memory_buffer_manager.h"
#include "client/namespace_connector.h"
#include "client/namespace_manager.h"
#include "common/error_msg.h"
#include "common/generated/request_header_proto.h"
#include "common/inode_info.h"
#include "common/kestrun_log_message.h"
#include "common/kestrun_time.h"
#include "modes/qor/cache_qor_reader.h"
#include "modes/qor/halvex_reader_qor_impl_detail.h"
#include "modes/qor/lib_qor_main.h"

namespace {

// Files of at most 1 MiB count as small and are read whole from the slicelet cache.
constexpr int64_t kSmallFileLimit = 1048576;
// In a columnar file, a random read that lies within 1 MiB of the file's start or end counts as
// header or footer.
constexpr int64_t kColumnarEdge = 1048576;
// In a columnar file, a random read of at most 32767 bytes counts as an index block.
constexpr int64_t kIndexBlockLimit = 0x7fff;

const char* show(const StringPtr& s) { return s ? s->c_str() : "<null>"; }

bool endsWith(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() &&
           s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Gives the call memory of its own where the caller takes shared blocks and the path serving it
// copies; false (the call is failed) when no memory could be had.
bool giveDestination(const std::shared_ptr<BlockletReaderReadCall>& call) {
    // Nothing to do when the call already has memory, takes no shared blocks, or reads zero or
    // fewer bytes.
    if (call->destination || !call->shared || call->length <= 0) return true;
    if (call->ownDestination()) return true;
    call->processError(ErrorCode::kFailedToAllocateObject, S("No memory for the read"));
    return false;
}

}  // namespace

using Impl = HalvexReaderQorImpl::Impl;

Impl::Impl(std::shared_ptr<LibclientMain> main, Variant v)
    : HalvexReaderImpl(std::move(main)), variant(v) {}

Impl::~Impl() = default;

// With the cache off every read is backend-only; with it on, the call's readerFlag decides. The
// result is handed to location lookups and task submission, which skip cached blocklets only when
// it is false.
bool Impl::backendOnly(const std::shared_ptr<BlockletReaderReadCall>& call) const {
    return cacheEnabled ? call->readerFlag : true;
}

// The context fields are copied before the base init runs, and a failed cast or base init returns
// -1 with the handle message already set. The three cache flags change only when Halvex storage is
// supported, the inode has a non-empty file id and options exist; otherwise they keep their
// initial values.
int Impl::init(std::shared_ptr<LibclientReadContext> readContext, HandleCtxPtr handle) {
    context = std::dynamic_pointer_cast<CacheReadContext>(readContext);
    if (!context) {
        KLOG(ERROR) << "Failed to cast to CacheReadContext";
        setHandleCtx(handle, S("Failed to cast to CacheReadContext"));
        return -1;
    }
    inode = context->inode;
    qorInode = context->inode;
    dataVerify = context->dataVerify;
    requestHeader = context->requestHeader;
    if (HalvexReaderImpl::init(readContext, handle) != 0) return -1;

    auto options = libclientMain->getLibclientOptions();
    const bool idPresent = qorInode && qorInode->fileId && !qorInode->fileId->empty();
    if (libclientMain->supportHalvexStorage() && idPresent && options) {
        cacheEnabled = options->get(&LibclientSettings::dataCacheEnable);
        sliceletEnabled = options->get(&LibclientSettings::sliceCacheEnable);
        flushLocal = cacheEnabled && options->get(&LibclientSettings::readCacheOnReadEnable);
    }
    // A null inode gives length 0, and such a file counts as small.
    smallFileLength = qorInode ? qorInode->size : 0;
    smallFile = smallFileLength <= kSmallFileLimit;

    if (cacheEnabled) {
        const int64_t connectorHandle = requestHeader ? requestHeader->getConnectorPtr() : 0;
        auto manager = libclientMain->getNamespaceManager();
        NamespaceConnector* connector =
            manager ? manager->getNamespaceConnectorPtr(namespaceName, connectorHandle) : nullptr;
        if (connector) {
            cacheConnector = connector->getCacheConnector();
        } else {
            KLOG(ERROR) << "Bug: namespace connector is null for " << show(namespaceName)
                        << " connector ptr " << connectorHandle;
        }
        if (!cacheConnector) KLOG(ERROR) << "Bug: cache is enabled but cache connector is null";
        KVLOG(99) << "HalvexReaderCache init with nsName " << show(namespaceName)
                  << " connectorPtr " << connectorHandle;
        // Small files served by slicelets stop here, with no buffer token, cache reader or object
        // reader created. `read` and `randomRead` test the same three flags before they touch any
        // of those.
        if (sliceletEnabled && smallFile) {
            KVLOG(99) << "Cache mode slicelet reader initialized successfully for "
                      << show(fileName);
            return 0;
        }
    }

    // The buffer manager may grant less than was asked. The granted size becomes the exact piece
    // length `read` demands, and it is written back into the context.
    const int32_t requested = context->readBufferSize;
    int32_t granted = 0;
    auto manager = libclientMain->getBufferManager();
    if (manager) bufferToken = manager->allocateBufferToken(requested, granted, bufferWaitSeconds);
    if (!bufferToken) {
        KLOG(ERROR) << "Failed to allocate buffer for read";
        setHandleCtx(handle,
                     S("Failed to allocate buffer for read because memory exhausted. Perhaps "
                       "too many input streams are created concurrently, try setting "
                       "fs.vnf.cache.read.buffer.size to a smaller value"));
        return -1;
    }
    context->readBufferSize = granted;
    bufferSize = granted;
    if (cacheEnabled && cacheConnector) {
        cacheReader = cacheConnector->createBlockletCacheReader(readCacheContext);
    }
    qorReader = std::make_shared<CacheQorReader>(context, variant.reader);

    int64_t pieceSize = granted;
    int32_t count = 0;
    // With a short grant, local flushing is turned off, the read-ahead count stays 0 and the piece
    // size stays at the grant.
    if (granted < requested) {
        flushLocal = false;
    } else {
        const StringPtr& backend = context->getBackendPath();
        // A backend path beginning with "hdfs" selects the HDFS read-ahead settings. Without
        // options the size falls back to kDefaultReadBufferSize and the count to 4.
        const bool hdfs = backend && backend->rfind("hdfs", 0) == 0;
        const int64_t configured =
            options ? options->get(hdfs ? &LibclientSettings::readHdfsReadaheadBufferSize
                                        : &LibclientSettings::readQorReadaheadBufferSize)
                    : kDefaultReadBufferSize;
        count = options ? options->get(hdfs ? &LibclientSettings::readHdfsReadaheadBufferCount
                                            : &LibclientSettings::readQorReadaheadBufferCount)
                        : 4;
        // A read-ahead piece is never smaller than the granted buffer.
        pieceSize = std::max<int64_t>(granted, configured);
        // The on-read cache writer exists only with a full grant, local flushing on and a cache
        // connector; otherwise the object reader gets a null writer.
        if (flushLocal && cacheConnector) {
            writeCacheContext = std::make_shared<WriteCacheContext>();
            writeCacheContext->inode = qorInode;
            writeCacheContext->nsMode = context->getNsMode();
            writeCacheContext->requestHeader = context->requestHeader;
            writeCacheContext->client = libclientMain->getClient();
            writeCacheContext->kind = 1;
            writeCacheContext->memoryCache =
                options && options->get(&LibclientSettings::ramCacheEnable) != 0;
            if (options) {
                // The data directories are copied under the options' shared lock.
                std::shared_lock<std::shared_mutex> lock(options->optionsLock);
                writeCacheContext->tempDataDirs = options->dataDirs;
            }
            writeCacheContext->backendPath = context->getBackendPath();
            onReadCacheWriter = cacheConnector->createOnReadCacheWriter(writeCacheContext);
        }
    }
    if (qorReader->init(qorInode, flushLocal, static_cast<int32_t>(pieceSize), count,
                        onReadCacheWriter) != 0) {
        KLOG(ERROR) << "Failed to init " << variant.reader.lower << " blocklet reader";
        setHandleCtx(handle,
                     S(std::string("Failed to initialize ") + variant.reader.lower + " reader"));
        return -1;
    }
    KVLOG(99) << "Cache mode reader initialized successfully for " << show(fileName)
              << ", data verify " << (dataVerify ? "true" : "false") << ", cache enable "
              << (cacheEnabled ? 1 : 0) << ", flush local " << (flushLocal ? 1 : 0)
              << ", buffer size " << granted;
    return 0;
}

// Every blocklet is kBlockletSize long except the last, which holds the remainder; in the blocklet
// being read, the task starts at `within`. Example with 8 MiB blocklets: a 20 MiB file has a 4 MiB
// blocklet 2, and with idx 2 and within 1 MiB the task covers 3 MiB from offset 1 MiB.
ReadTaskPtr Impl::makeReadTask(int64_t i, int64_t idx, uint64_t within,
                               const BlockletLocationInfoPtr& location) {
    auto task = std::make_shared<ReadTask>();
    task->blockletId = readContext->getBlockletId(static_cast<int32_t>(i));
    task->blockletIndex = static_cast<int32_t>(i);
    int64_t length = kBlockletSize;
    if (i == blockletCount - 1) length = fileLength - i * kBlockletSize;
    int64_t start = 0;
    if (i == idx) {
        start = static_cast<int64_t>(within);
        length -= start;
    }
    task->startOffset = start;
    // Clamped at zero in case the start lies past the blocklet's end.
    task->length = std::max<int64_t>(length, 0);
    (void)location;
    KVLOG(99) << "Submit preread task " << show(task->blockletId) << ", index " << i << " offset "
              << start << " size " << task->length;
    return task;
}

// Only variants with announceOnPrepare send tasks here. Each window blocklet from
// firstPreparedBlocklet onward gets a task unless it is cached and the read is not backend-only,
// and the walk stops at the file's last blocklet. Without a window, an empty group is still put.
void Impl::submitQorTasks(int64_t idx, uint64_t within, bool backendOnlyFlag) {
    if (!qorReader || !variant.announceOnPrepare) return;
    auto list = std::make_shared<ReadTaskList>();
    if (preparedLocations) {
        int64_t i = firstPreparedBlocklet;
        for (const auto& location : *preparedLocations) {
            if (i >= blockletCount) break;
            if (backendOnlyFlag || !location || !location->hasCache()) {
                list->push_back(makeReadTask(i, idx, within, location));
            }
            ++i;
        }
    }
    qorReader->putTaskGroup(list);
}

// Runs after a cache read failed, for every variant. It clears the failed blocklet's short-circuit
// and remote-cache marks, then submits tasks from that blocklet's place in the window to the
// window's end. Example: a window starting at 10 with 4 locations and idx 12 gives k 2 and 3, so
// blocklets 12 and 13.
void Impl::submitQorTasksAfterFail(int64_t idx, uint64_t within, bool backendOnlyFlag) {
    const size_t count = preparedLocations ? preparedLocations->size() : 0;
    KLOG(WARNING) << "Submit " << variant.reader.upper << " tasks after fail for blocklet " << idx
                  << ", offset " << within << ", current pre-read start blocklet index "
                  << firstPreparedBlocklet << ", number " << count;
    if (auto location = getBlockletLocation(idx)) {
        location->shortCircuit = false;
        location->cachedRemote = false;
    }
    auto list = std::make_shared<ReadTaskList>();
    for (int64_t k = std::max<int64_t>(idx - firstPreparedBlocklet, 0);
         k < static_cast<int64_t>(count); ++k) {
        KLOG(INFO) << "Handle submit " << variant.reader.upper << " task for " << k << "/" << count;
        const int64_t i = firstPreparedBlocklet + k;
        if (i >= blockletCount) break;
        const auto& location = (*preparedLocations)[static_cast<size_t>(k)];
        if (backendOnlyFlag || !location || !location->hasCache()) {
            list->push_back(makeReadTask(i, idx, within, location));
        }
    }
    if (qorReader) qorReader->putTaskGroup(list);
}

int Impl::readSlicelet(char* buffer, int64_t offset, int64_t length) {
    if (!cacheConnector) return -1;
    return cacheConnector->sliceletRead(qorInode, offset, length, buffer);
}

// A whole-file request goes straight to the slicelet cache. A partial one reads the whole file
// once into smallFileContent and serves this and later partial reads by copying from memory.
// Example: a 1000-byte file with offset 200 and length 300 copies bytes 200 to 499.
int Impl::readSmallFile(char* buffer, int64_t offset, int64_t length) {
    // Nothing outside the file is copied: such a range is refused.
    if (offset < 0 || length < 0 || offset > smallFileLength || length > smallFileLength - offset) {
        return -1;
    }
    if (offset == 0 && length == smallFileLength) return readSlicelet(buffer, 0, smallFileLength);
    KLOG(INFO) << "Start to read part of slicelet, offset " << offset << ", length " << length
               << ", file size " << smallFileLength;
    if (!smallFileContent) {
        auto content = std::make_shared<std::string>(static_cast<size_t>(smallFileLength), '\0');
        const int rc = readSlicelet(content->data(), 0, smallFileLength);
        // A failed fill leaves smallFileContent unset, so the next partial read tries again.
        if (rc != 0) return rc;
        smallFileContent = content;
    }
    std::memcpy(buffer, smallFileContent->data() + offset, static_cast<size_t>(length));
    return 0;
}

// A call with shared blocks and no buffer has the object reader hand the piece's blocks to
// `call->shared`; any other call copies into `buffer`. The object reader is null only when init
// stopped before creating it, and then the call fails with kComponentMissing.
int Impl::readQor(int32_t idx, int64_t within, int64_t len, char* buffer,
                  const std::shared_ptr<BlockletReaderReadCall>& call) {
    if (!qorReader) {
        KLOG(ERROR) << "Storage policy for path " << show(fileName) << " is NO backend";
        call->processError(ErrorCode::kComponentMissing,
                           S(std::string("Storage policy is NO backend, failed to get ") +
                             variant.reader.upper + " reader"));
        return -1;
    }
    KestrunTime watch;
    auto result = call->shared && !buffer
                      ? qorReader->share(idx, static_cast<uint64_t>(within),
                                         static_cast<uint64_t>(len), call->shared)
                      : qorReader->read(idx, static_cast<uint64_t>(within),
                                        static_cast<uint64_t>(len), buffer);
    if (result->code != 0) {
        KLOG(ERROR) << "Halvex blocklet reader failed to read " << variant.reader.upper
                    << " duration " << watch.elapsed2() << ", path " << show(fileName)
                    << ", blockletIdx " << idx << ", offset in blocklet " << within << ", length "
                    << len;
        call->processError(result->code, result->message);
        return -1;
    }
    // Backend read metrics are recorded only for reads that succeeded.
    recordBackendRead(libclientMain, len, watch.elapsedMicro());
    KVLOG(99) << "Halvex blocklet reader read " << variant.reader.upper << " duration "
              << watch.elapsed2() << ", blockletIdx " << idx << ", offset in blocklet " << within
              << ", length " << len;
    call->processReply(S(""));
    return 0;
}

void Impl::read(const std::shared_ptr<BlockletReaderReadCall>& call) {
    const int64_t off = call->offset;
    const int64_t len = call->length;
    char* buf = call->destination;
    const bool only = backendOnly(call);
    if (cacheEnabled && sliceletEnabled && smallFile) {
        KVLOG(99) << "is small file";
        if (!giveDestination(call)) return;
        buf = call->destination;
        KestrunTime watch;
        const int rc = readSmallFile(buf, off, len);
        KVLOG(99) << "Successfully read small file from slicelet, dur " << watch.elapsed2();
        if (rc != 0) {
            call->processError(-1, S("failed to get slicelet!"));
        } else {
            call->processReply(S(""));
        }
        return;
    }
    KVLOG(99) << "Cache mode blocklet reader starts to read path " << show(fileName) << ", offset "
              << off << ", length " << len;
    // The offset inside its blocklet, found by masking, which works because the blocklet size is a
    // power of two. It must be a multiple of the piece size. Example with 1 MiB pieces: offset 9
    // MiB gives within 1 MiB and is accepted, while 9.5 MiB is refused.
    const int64_t within = off & (kBlockletSize - 1);
    if (off < 0 || bufferSize <= 0 || within % bufferSize != 0) {
        KLOG(ERROR) << "Input offset " << within << " is not modulo of buffer size " << bufferSize;
        call->processError(
            ErrorCode::kInvalidArguments,
            S("Input offset is not modulo of buffer size " + std::to_string(bufferSize)));
        return;
    }
    // Only the file's last piece may be short. Example: a 10.3 MiB file with 1 MiB pieces expects
    // 0.3 MiB at offset 10 MiB.
    const int64_t expected = std::min<int64_t>(fileLength - off, bufferSize);
    if (len != expected || len < 0) {
        KLOG(ERROR) << "Input length " << len << " does not equal to buffer size " << bufferSize;
        call->processError(
            ErrorCode::kInvalidArguments,
            S("Input length does not equal to buffer size " + std::to_string(bufferSize)));
        return;
    }
    // Shifting right by 23 divides by 8 MiB and gives the blocklet index.
    const int64_t idx = off >> 23;
    // The window is kept only when this piece continues the previous one and its location is
    // already known; any other case prepares a new window at this blocklet.
    if (!(off == nextOffset && getBlockletLocation(idx))) {
        prepareRead(idx, static_cast<uint64_t>(within), only);
    }
    // Set before the outcome is known, so a following sequential call keeps the window even if
    // this piece fails.
    nextOffset = off + len;
    auto location = getBlockletLocation(idx);
    if (!location && locationFetcher) location = locationFetcher->getBlockletLocation(idx, only);
    // On a cache hit the call ends here. On a miss the remaining blocklets are queued for the
    // object reader, and the read falls through to it using the memory given just above.
    if (location && location->hasCache() && cacheReader) {
        if (!giveDestination(call)) return;
        buf = call->destination;
        auto id = readContext->getBlockletId(static_cast<int32_t>(idx));
        if (cacheReader->read(static_cast<int32_t>(idx), id, within, len, buf) == 0) {
            call->processReply(S(""));
            return;
        }
        submitQorTasksAfterFail(idx, static_cast<uint64_t>(within), only);
    }
    readQor(static_cast<int32_t>(idx), within, len, buf, call);
}

void Impl::randomRead(const std::shared_ptr<BlockletReaderReadCall>& call) {
    const int64_t off = call->offset;
    const int64_t len = call->length;
    // Memory is given before the range check, so an out-of-range call may still receive a
    // destination before it fails.
    if (!giveDestination(call)) return;
    char* buf = call->destination;
    const int64_t end = off + len;
    if (off < 0 || len < 0 || end > fileLength) {
        call->processError(ErrorCode::kInvalidArguments, S("Request length exceeds file length"));
        return;
    }
    const bool only = backendOnly(call);
    if (cacheEnabled && sliceletEnabled && smallFile) {
        KVLOG(99) << "is small file";
        if (readSmallFile(buf, off, len) == 0) {
            call->processReply(S(""));
        } else {
            call->processError(-1, S("failed to get slicelet!"));
        }
        return;
    }
    const std::string path = fileName ? *fileName : std::string();
    // Files ending in ".orc" or ".parquet", or whose path contains "warehouse", are handled as
    // columnar.
    const bool columnar = endsWith(path, ".orc") || endsWith(path, ".parquet") ||
                          path.find("warehouse") != std::string::npos;
    if (columnar && cacheEnabled && sliceletEnabled) {
        bool slicelet = false;
        // Example: in a 100 MiB file, a read at 99.5 MiB is a footer read and a read ending by 1
        // MiB is a header read. A 4096-byte read at 50 MiB counts as an index block.
        if (smallFileLength - off <= kColumnarEdge || end <= kColumnarEdge) {
            KVLOG(99) << "is header or footer";
            slicelet = true;
        } else if (len <= kIndexBlockLimit) {
            KVLOG(99) << "is index block";
            slicelet = true;
        }
        if (slicelet) {
            if (readSlicelet(buf, off, len) != 0) {
                KLOG(ERROR) << "failed to get slicelet!";
                call->processError(-1, S("failed to get slicelet!"));
            } else {
                call->processReply(S(""));
            }
            return;
        }
    }
    KVLOG(99) << "neither small nor footer";
    KVLOG(99) << "Cache mode blocklet reader starts to random read path " << show(fileName)
              << ", offset " << off << ", length " << len;
    auto handle = std::make_shared<HandleCtx>();
    auto locations = std::make_shared<BlockletLocationList>();
    // One location for each blocklet the range touches. Example: offset 7 MiB with length 2 MiB
    // touches blocklets 0 and 1; a zero length leaves the list empty.
    if (len > 0) {
        for (int64_t i = off >> 23; i <= (end - 1) >> 23; ++i) {
            locations->push_back(locationFetcher->getBlockletLocation(i, only));
        }
    }
    if (readRandom(locations, off, len, buf, handle) != 0) {
        call->processError(handle->code, handle->message);
    } else {
        call->processReply(S(""));
    }
}

// A second close does nothing, so the input-stream count is lowered only once, balancing the
// wrapper constructor's addInputStream.
void Impl::close() {
    if (closed) return;
    if (qorReader) qorReader->close();
    HalvexReaderImpl::close();
    if (auto metrics = libclientMain->getMetricsService()) metrics->removeInputStream();
    closed = true;
}

// A default Variant: default flavour, with the window announced on prepare.
HalvexReaderQorImpl::HalvexReaderQorImpl(std::shared_ptr<LibQorMain> root)
    : HalvexReaderQorImpl(root ? root->getLibclientMain() : nullptr, Variant{}) {}

// Impl is built over the same LibclientMain, and every public call is forwarded to it. The input
// stream counted here is removed in Impl::close.
HalvexReaderQorImpl::HalvexReaderQorImpl(std::shared_ptr<LibclientMain> main, Variant variant)
    : HalvexReaderImpl(std::move(main)), impl(std::make_shared<Impl>(libclientMain, variant)) {
    if (libclientMain) {
        if (auto metrics = libclientMain->getMetricsService()) metrics->addInputStream();
    }
}

HalvexReaderQorImpl::~HalvexReaderQorImpl() = default;

int HalvexReaderQorImpl::init(std::shared_ptr<LibclientReadContext> context, HandleCtxPtr handle) {
    return impl->init(std::move(context), std::move(handle));
}

void HalvexReaderQorImpl::read(const std::shared_ptr<BlockletReaderReadCall>& call) {
    impl->read(call);
}

void HalvexReaderQorImpl::randomRead(const std::shared_ptr<BlockletReaderReadCall>& call) {
    impl->randomRead(call);
}

void HalvexReaderQorImpl::close() { impl->close(); }
