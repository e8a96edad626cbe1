// The block-mode blocklet reader: cache or object store per blocklet, windows of prefetch tasks.

#include "modes/vnf/block_common_reader.h"

#include <algorithm>
#include <shared_mutex>
#include <string>

#include "client/blocklet_stream_calls.h"
#include "client/halvex_reader_impl.h"
#include "client/libclient_main.h"
#include "client/libclient_options.h"
#include "client/libclient_read_context.h"
#include "client/memory_buffer_manager.h"
#include "client/namespace_connector.h"
#include "client/namespace_manager.h"
#include "common/error_msg.h"
#include "common/generated/message_enums.h"
#include "common/generated/request_header_proto.h"
#include "common/inode_info.h"
#include "common/kestrun_log_message.h"
#include "common/kestrun_time.h"
#include "modes/vnf/block_qor_reader.h"
#include "modes/vnf/block_read_context.h"
#include "modes/vnf/lib_vnf_main.h"
#include "rpc/iobuf.h"

namespace {

// Inode state of a file that is still being written. Such a file is read without the cache, and
// the init log reports it as not finalized.
constexpr int32_t kCreatingState = 1;

// Wraps a copy of the text in a shared string, which is the form setHandleCtx and the call
// completions take.
StringPtr blockText(const std::string& s) { return std::make_shared<std::string>(s); }

// Gives a printable C string for logging, or "<null>" when the pointer is empty, so log lines
// never dereference a null name.
const char* blockShow(const StringPtr& s) { return s ? s->c_str() : "<null>"; }

// Names a storage policy for logs. The range check comes before EnumNameStoragePolicy, so only
// values up to COLD_ARCHIVE are looked up. Any other value, or an empty name, becomes for example
// "UNKNOWN(42)".
std::string policyName(int32_t policy) {
    if (policy >= 0 &&
        policy <= static_cast<int32_t>(kestrun::protocol::type::StoragePolicy::COLD_ARCHIVE)) {
        const char* name = kestrun::protocol::type::EnumNameStoragePolicy(
            static_cast<kestrun::protocol::type::StoragePolicy>(policy));
        if (name && *name) return name;
    }
    return "UNKNOWN(" + std::to_string(policy) + ")";
}

}  // namespace

// Names used here without being declared, such as inode, fileLength, locationFetcher, prepareRead
// and readRandom, are inherited from HalvexReaderImpl.
class BlockCommonReader::Impl : public BlockAbstractReader, public HalvexReaderImpl {
  public:
    // A null vnfMain leaves libclientMain null. init then finds no options, connector or buffer
    // manager, and fails no later than the buffer quota step.
    explicit Impl(const std::shared_ptr<LibVnfMain>& vnfMain)
        : HalvexReaderImpl(vnfMain ? vnfMain->getLibclientMain() : nullptr) {}

    int init(std::shared_ptr<LibclientReadContext> context, HandleCtxPtr handle) override;
    void randomRead(std::shared_ptr<BlockletReaderReadCall> call) override;
    void read(std::shared_ptr<BlockletReaderReadCall> call) override;
    void close() override;
    // Overrides the base's hook that queues downloads for the prepared window of blocklets.
    void submitQorTasks(int64_t startBlocklet, uint64_t offset, bool backendOnly) override;

    int initQorReader(int32_t size, int32_t count);
    void readQor(int32_t index, int64_t offset, int64_t length, char* buffer, int32_t compression,
                 const std::shared_ptr<BlockletReaderReadCall>& call);
    void submitQorTasksAfterFail(int64_t index, uint64_t offset, bool backendOnly);
    ReadTaskPtr makeTask(int64_t index, uint64_t firstIndex, uint64_t offset,
                         const BlockletLocationInfoPtr& location);

    // The read context after the downcast in init. Its readBufferSize is overwritten with the
    // granted quota.
    std::shared_ptr<BlockReadContext> blockReadContext;
    // True when init chose the cache for this file. read consults the cache only while this holds
    // and qorOnly is false.
    bool hasLocal = false;
    // Starts as the context's flag, and init forces it true when the cache is not used. It is
    // passed to the location fetcher and as backendOnly.
    bool qorOnly = false;
    // End offset of the previous sequential read. The start value -1 guarantees that the first
    // read prepares a window.
    int64_t nextOffset = -1;
    std::shared_ptr<BlockQorReader> qorReader;
    // Taken from readStoragePolicyIgnore, and only consulted when the cache is on and the file is
    // finalized.
    bool ignoreStoragePolicy = false;
    // Holds the buffer quota for the reader's lifetime.
    std::shared_ptr<BufferTokenRef> bufferToken;
    std::shared_ptr<CacheConnector> cacheConnector;
    bool cacheOnRead = false;
    // Seconds to wait for buffer quota, used both in init and by the prefetch reader.
    int32_t quotaWaitSeconds = 30;
};

using Impl = BlockCommonReader::Impl;

int Impl::init(std::shared_ptr<LibclientReadContext> context, HandleCtxPtr handle) {
    // A context of any other type fails init with the cast message on the handle.
    blockReadContext = std::dynamic_pointer_cast<BlockReadContext>(context);
    if (!blockReadContext) {
        KLOG(WARNING) << "Failed to cast to BlockReadContext";
        setHandleCtx(handle, blockText("Failed to cast to BlockReadContext"));
        return -1;
    }
    auto options = libclientMain ? libclientMain->getLibclientOptions() : nullptr;
    // Starts from the option, and may be switched off below by the cache decision or by a short
    // quota grant.
    cacheOnRead = options && options->get(&LibclientSettings::readCacheOnReadEnable);
    qorOnly = blockReadContext->flag;
    requestHeader = blockReadContext->requestHeader;
    if (HalvexReaderImpl::init(context, handle) != 0) return -1;

    // Is 0 when the request header is missing. The connector lookup keys on the namespace name
    // together with this handle.
    const int64_t connectorHandle = requestHeader ? requestHeader->getConnectorPtr() : 0;
    KVLOG(99) << "HalvexReaderBlock init with nsName " << blockShow(namespaceName)
              << " connectorPtr " << connectorHandle;
    auto manager = libclientMain ? libclientMain->getNamespaceManager() : nullptr;
    NamespaceConnector* connector =
        manager ? manager->getNamespaceConnectorPtr(namespaceName, connectorHandle) : nullptr;
    if (connector) cacheConnector = connector->getCacheConnector();
    bool dataCache = false;
    // The data cache counts as on only when a connector with a cache exists and the switch for the
    // connector's kind, external or internal, is set.
    if (connector && cacheConnector && options) {
        dataCache = connector->isExternal()
                        ? options->get(&LibclientSettings::vnfExternalDataCacheEnable)
                        : options->get(&LibclientSettings::vnfDataCacheEnable);
    }
    const int32_t policy = inode ? inode->storagePolicy : 0;
    // Without the cache, without an inode, or while the file is still being created, every
    // blocklet comes from the object store and nothing is copied into the cache.
    if (!dataCache || !inode || inode->state == kCreatingState) {
        hasLocal = false;
        cacheOnRead = false;
    } else {
        // Policies 1 and 9 (named AR and COLD_ARCHIVE by the writer's policy names) are refused
        // only on this cache-on path. With the cache off, the same file is read from the object
        // store.
        if (policy == 1 || policy == 9) {
            KLOG(WARNING) << "Could not read " << blockShow(fileName) << " with storage policy "
                          << policyName(policy);
            setHandleCtx(handle,
                         blockText("Could not read file with ARCHIVE or COLD_ARCHIVE policy"));
            return -1;
        }
        // Policies 2 and 3 (IA and COLD) keep the file readable but bypass the cache, both for
        // reads and for cache-on-read.
        if (policy == 2 || policy == 3) {
            hasLocal = false;
            cacheOnRead = false;
        } else {
            hasLocal = true;
        }
        // This runs after the refusal above, so it cannot open AR or COLD_ARCHIVE files. options
        // is non-null here because dataCache required it.
        ignoreStoragePolicy = options->get(&LibclientSettings::readStoragePolicyIgnore);
        if (ignoreStoragePolicy) {
            KLOG(INFO) << "Be aware it is only used for testing to ignore storage policy, which "
                          "will always try to use local replica and flush local";
            hasLocal = true;
            cacheOnRead = true;
        }
    }

    const int32_t requested = blockReadContext->readBufferSize;
    int32_t granted = 0;
    auto buffers = libclientMain ? libclientMain->getBufferManager() : nullptr;
    // The manager may grant less than requested, and granted receives the size actually reserved.
    // A null token fails init.
    if (buffers) bufferToken = buffers->allocateBufferToken(requested, granted, quotaWaitSeconds);
    if (!bufferToken) {
        KLOG(WARNING) << "Failed to allocate buffer for read";
        setHandleCtx(handle,
                     blockText("Failed to allocate buffer for read because memory exhausted. "
                               "Perhaps too many input streams are created concurrently, try "
                               "setting fs.vnf.read.buffer.size to a smaller value"));
        return -1;
    }
    // Writing the grant back makes read check offsets and lengths against the granted size, not
    // the requested one.
    blockReadContext->readBufferSize = granted;

    // cacheConnector is non-null here, since hasLocal is only set when dataCache was, and
    // dataCache needed it. Without the cache, qorOnly is forced true so read never touches the
    // cache.
    if (hasLocal) {
        cacheReader = cacheConnector->createBlockletCacheReader(readCacheContext);
    } else {
        qorOnly = true;
    }
    int rc = 0;
    // A short grant disables cache-on-read and gives the prefetch reader buffers of the granted
    // size, with a count of 0. A full grant uses the larger of the grant and the readahead option:
    // a grant of 1048576 with readahead 4194304 gives 4194304-byte buffers, 4 of them when options
    // are missing.
    if (granted < requested) {
        cacheOnRead = false;
        rc = initQorReader(granted, 0);
    } else {
        const int64_t readahead = options
                                      ? options->get(&LibclientSettings::readQorReadaheadBufferSize)
                                      : kDefaultReadBufferSize;
        rc = initQorReader(
            static_cast<int32_t>(std::max<int64_t>(granted, readahead)),
            options ? options->get(&LibclientSettings::readQorReadaheadBufferCount) : 4);
    }
    if (rc != 0) {
        setHandleCtx(handle, blockText("Failed to initialize qor reader"));
        return -1;
    }
    KLOG(INFO) << "Block mode reader initialized successfully for " << blockShow(fileName)
               << " with storage policy " << policyName(policy) << ", compression type "
               << blockCompressionName(inode ? inode->compressionType : 0) << ", finalized "
               << (inode && inode->state != kCreatingState ? 1 : 0) << ", qor only "
               << (qorOnly ? "true" : "false") << ", buffer size " << granted;
    return 0;
}

int Impl::initQorReader(int32_t size, int32_t count) {
    // Replaces any earlier prefetch reader. The new one shares blockReadContext, including its
    // granted buffer size.
    qorReader = std::make_shared<BlockQorReader>(blockReadContext);
    bool flush = false;
    // Because init forced qorOnly for files without the cache, this branch also needs hasLocal.
    // libclientMain is non-null here, since cacheConnector could only be obtained through it.
    if (cacheOnRead && !qorOnly && cacheConnector) {
        auto options = libclientMain->getLibclientOptions();
        writeCacheContext = std::make_shared<WriteCacheContext>();
        writeCacheContext->inode = inode;
        writeCacheContext->nsMode = blockReadContext->getNsMode();
        writeCacheContext->requestHeader = blockReadContext->requestHeader;
        writeCacheContext->client = libclientMain->getClient();
        // Kind 2 for policy 5 (HOT), and 1 for every other policy.
        writeCacheContext->kind = inode && inode->storagePolicy == 5 ? 2 : 1;
        writeCacheContext->memoryCache =
            options && options->get(&LibclientSettings::ramCacheEnable) != 0;
        if (options) {
            // dataDirs is copied under the shared side of optionsLock, so a writer holding the
            // lock exclusively cannot change it mid-copy.
            std::shared_lock<std::shared_mutex> lock(options->optionsLock);
            writeCacheContext->tempDataDirs = options->dataDirs;
        }
        onReadCacheWriter = cacheConnector->createOnReadCacheWriter(writeCacheContext);
        flush = true;
    }
    // Records whether the on-read cache writer was really created. cacheOnRead() reports this
    // value, not the cacheOnRead field.
    flushLocal = flush;
    qorReader->setQuotaWaitSeconds(quotaWaitSeconds);
    // Passes flush together with onReadCacheWriter, which this method creates only when flush is
    // true.
    if (qorReader->init(inode, flush, size, count, onReadCacheWriter) != 0) {
        KLOG(WARNING) << "Failed to init qor blocklet reader";
        return -1;
    }
    return 0;
}

void Impl::read(std::shared_ptr<BlockletReaderReadCall> call) {
    const int64_t offset = call->offset;
    const int64_t length = call->length;
    KVLOG(99) << "Block mode blocklet reader starts to read path " << blockShow(fileName)
              << ", offset " << offset << ", length " << length;
    // within is the offset inside its blocklet, and it must be a multiple of the buffer size B.
    // With B 1048576, a within of 3145728 passes and 3145000 fails. A non-positive B also fails,
    // before any division by it.
    const int64_t within = offset % kBlockletSize;
    const int64_t size = blockReadContext->readBufferSize;
    if (offset < 0 || size <= 0 || within % size != 0) {
        KLOG(WARNING) << "Input offset " << within << " is not modulo of buffer size " << size;
        call->processError(
            ErrorCode::kInvalidArguments,
            blockText("Input offset is not modulo of buffer size " + std::to_string(size)));
        return;
    }
    // Every piece is exactly B bytes except the last, which is whatever remains. With B 1048576
    // and a 2500000-byte file, the piece at 2097152 must be 402848 bytes, and the piece at 2500000
    // must be 0.
    const int64_t expected = std::min(size, fileLength - offset);
    if (length != expected) {
        KLOG(WARNING) << "Input length " << length << " does not equal to buffer size" << size;
        call->processError(
            ErrorCode::kInvalidArguments,
            blockText("Input length does not equal to buffer size " + std::to_string(size)));
        return;
    }
    if (length == 0) {
        // The end of the file: nothing to read, whatever blocklet the offset would name.
        call->processReply(blockText(""));
        return;
    }
    // The blocklet index is the offset shifted right by 23, so 17825792 gives 2.
    const int32_t index = static_cast<int32_t>(offset >> 23);
    // A new window is prepared when this read does not start where the last one ended, or when no
    // location is held for this blocklet. The first read always prepares one because nextOffset
    // starts at -1. backendOnly is true whenever the cache is not consulted.
    if (offset != nextOffset || !getBlockletLocation(index)) {
        prepareRead(index, static_cast<uint64_t>(within), qorOnly || !hasLocal);
    }
    // Recorded before the piece is served, so even a failed read counts as continued by the next
    // piece.
    nextOffset = offset + length;
    auto id = blockReadContext->getBlockletId(index);
    // A missing location is replaced by a default-constructed one, so the checks below never
    // dereference null.
    auto location = locationFetcher->getBlockletLocation(index, qorOnly);
    if (!location) location = std::make_shared<BlockletLocationInfo>();
    // The cache serves the piece only when the file uses it, this blocklet's location reports it
    // cached, and a cache reader exists. The data lands directly in call->destination, so the
    // reply carries no bytes.
    if (hasLocal && !qorOnly && location->hasCache() && cacheReader) {
        if (cacheReader->read(index, id, within, expected, call->destination) == 0) {
            call->processReply(blockText(""));
            return;
        }
        // After a cache failure, downloads are resubmitted from this blocklet on. The same piece
        // is then read from the object store below.
        submitQorTasksAfterFail(index, static_cast<uint64_t>(within), qorOnly);
    }
    // expected equals length here, so the object store is asked for exactly the caller's byte
    // count.
    readQor(index, within, expected, call->destination, location->compression, call);
}

void Impl::readQor(int32_t index, int64_t offset, int64_t length, char* buffer, int32_t compression,
                   const std::shared_ptr<BlockletReaderReadCall>& call) {
    // Without a prefetch reader, the call fails with kComponentMissing.
    if (!qorReader) {
        KLOG(WARNING) << "Storage policy for path " << blockShow(fileName) << " is NO backend";
        call->processError(ErrorCode::kComponentMissing,
                           blockText("Storage policy is NO backend, failed to get QOR reader"));
        return;
    }
    KestrunTime watch;
    IOBufPtr data;
    auto status = qorReader->read(index, static_cast<uint64_t>(offset),
                                  static_cast<uint64_t>(length), data, compression);
    // Success needs a zero status code and exactly length bytes. A short or missing buffer counts
    // as a failure even with code 0.
    if (status && status->code == 0 && data && data->size() == static_cast<size_t>(length)) {
        data->copy_to(buffer, static_cast<size_t>(length));
        // Backend bytes and elapsed microseconds are recorded only for successful reads.
        recordBackendRead(libclientMain, length, watch.elapsedMicro());
        KVLOG(99) << "Halvex blocklet reader read QOR duration " << watch.elapsed2()
                  << ", blockletIdx " << index << ", offset in blocklet " << offset << ", length "
                  << length;
        call->processReply(blockText(""));
        return;
    }
    KLOG(WARNING) << "Halvex blocklet reader failed to read QOR duration " << watch.elapsed2()
                  << ", path " << blockShow(fileName) << ", blockletIdx " << index
                  << ", offset in blocklet " << offset << ", length " << length;
    // A non-zero status passes the object store's code and message through. Otherwise the error
    // names the shortfall, for example "Object-store read delivered 300 of 1048576 bytes".
    if (status && status->code != 0) {
        call->processError(status->code, status->message);
    } else {
        call->processError(
            ErrorCode::kQorDownloadError,
            blockText("Object-store read delivered " + std::to_string(data ? data->size() : 0) +
                      " of " + std::to_string(length) + " bytes"));
    }
}

ReadTaskPtr Impl::makeTask(int64_t i, uint64_t firstIndex, uint64_t offset,
                           const BlockletLocationInfoPtr& location) {
    auto task = std::make_shared<ReadTask>();
    task->blockletId = blockReadContext->getBlockletId(static_cast<int32_t>(i));
    task->blockletIndex = static_cast<int32_t>(i);
    // Every blocklet is full except the last, which holds the remainder. With 3 blocklets and a
    // file of 2*kBlockletSize+1000 bytes, index 2 gets 1000 bytes.
    int64_t length = i == blockletCount - 1 ? fileLength - i * kBlockletSize : kBlockletSize;
    int64_t start = 0;
    // The group's first blocklet starts at the requested offset and loses that many bytes. With
    // offset 400, the index-2 task above starts at 400 with 600 bytes. The max with 0 keeps an
    // offset past the blocklet's end from giving a negative length.
    if (static_cast<uint64_t>(i) == firstIndex) {
        start = static_cast<int64_t>(offset);
        length -= start;
    }
    task->startOffset = start;
    task->length = std::max<int64_t>(length, 0);
    // A task without a location assumes no compression.
    task->compressionType = location ? location->compression : kBlockCompressionNone;
    KVLOG(99) << "Submit preread task " << *task->blockletId << ", index " << i << " offset "
              << start << " size " << task->length;
    return task;
}

// Queues one download per prepared location from startBlocklet on, skipping blocklets the cache
// holds unless backendOnly is set. Only the first task starts at offset. The walk stops at the
// file's last blocklet, and the group is queued even when empty.
void Impl::submitQorTasks(int64_t startBlocklet, uint64_t offset, bool backendOnly) {
    if (!qorReader) return;
    auto group = std::make_shared<ReadTaskList>();
    int64_t i = startBlocklet;
    for (const auto& location : preparedLocations ? *preparedLocations : BlockletLocationList()) {
        if (i >= blockletCount) break;
        if (backendOnly || !location || !location->hasCache()) {
            group->push_back(makeTask(i, static_cast<uint64_t>(startBlocklet), offset, location));
        }
        ++i;
    }
    qorReader->putTaskGroup(group);
}

// Clears the short-circuit and remote-cache flags of the failed blocklet's location, then builds
// tasks for the prepared locations from index onward. For a window prepared from blocklet 4 with 6
// locations and a failure at 6, k runs 2 to 5, covering blocklets 6 to 9, and the task for 6
// starts at offset.
void Impl::submitQorTasksAfterFail(int64_t index, uint64_t offset, bool backendOnly) {
    const int64_t size = preparedLocations ? static_cast<int64_t>(preparedLocations->size()) : 0;
    KLOG(WARNING) << "Submit QOR tasks after fail for blocklet " << index << ", offset " << offset
                  << ", current pre-read start blocklet index " << firstPreparedBlocklet
                  << ", number " << size;
    // The flags are cleared even when no prefetch reader exists.
    if (auto location = getBlockletLocation(index)) {
        location->shortCircuit = false;
        location->cachedRemote = false;
    }
    if (!qorReader) return;
    auto group = std::make_shared<ReadTaskList>();
    // The max with 0 covers an index before the window's first blocklet. In that case the whole
    // window is resubmitted and no task starts at offset.
    for (int64_t k = std::max<int64_t>(index - firstPreparedBlocklet, 0); k < size; ++k) {
        KLOG(INFO) << "Handle submit QOR task for " << k << "/" << size;
        const auto& location = (*preparedLocations)[static_cast<size_t>(k)];
        const int64_t i = firstPreparedBlocklet + k;
        if (i >= blockletCount) break;
        if (backendOnly || !location || !location->hasCache()) {
            group->push_back(makeTask(i, static_cast<uint64_t>(index), offset, location));
        }
    }
    qorReader->putTaskGroup(group);
}

void Impl::randomRead(std::shared_ptr<BlockletReaderReadCall> call) {
    const int64_t offset = call->offset;
    const int64_t length = call->length;
    // Any range that ends at or before the file end is accepted, zero-length ones included. A
    // negative offset or length, or a range past the end, fails with kInvalidArguments.
    if (offset < 0 || length < 0 || offset + length > fileLength) {
        call->processError(ErrorCode::kInvalidArguments,
                           blockText("Request length exceeds file length"));
        return;
    }
    KVLOG(99) << "Block mode blocklet reader starts to random read path " << blockShow(fileName)
              << ", offset " << offset << ", length " << length << ", hasLocal "
              << (hasLocal ? 1 : 0);
    // A private handle collects readRandom's code and message so they can be passed into the call.
    auto handle = std::make_shared<HandleCtx>();
    auto locations = std::make_shared<BlockletLocationList>();
    if (length > 0) {
        // Takes one location per blocklet the range touches, from the blocklet of the first byte
        // to that of the last. Offset 8388000 with length 1000 ends at byte 8388999, so blocklets
        // 0 and 1 are covered.
        for (int64_t i = offset >> 23; i <= (offset + length - 1) >> 23; ++i) {
            auto location = locationFetcher->getBlockletLocation(i, qorOnly);
            locations->push_back(location ? location : std::make_shared<BlockletLocationInfo>());
        }
    }
    // A zero-length range still reaches readRandom, with an empty location list.
    if (readRandom(locations, offset, length, call->destination, handle) != 0) {
        call->processError(handle->code, handle->message);
    } else {
        call->processReply(blockText(""));
    }
}

// The prefetch reader is closed before the base reader.
void Impl::close() {
    if (qorReader) qorReader->close();
    HalvexReaderImpl::close();
}

BlockCommonReader::BlockCommonReader(std::shared_ptr<LibVnfMain> vnfMain)
    : impl(std::make_shared<Impl>(vnfMain)) {}

BlockCommonReader::~BlockCommonReader() = default;

int BlockCommonReader::init(std::shared_ptr<LibclientReadContext> context,
                            std::shared_ptr<HandleCtx> handle) {
    return impl->init(std::move(context), std::move(handle));
}
void BlockCommonReader::randomRead(std::shared_ptr<BlockletReaderReadCall> call) {
    impl->randomRead(std::move(call));
}
void BlockCommonReader::read(std::shared_ptr<BlockletReaderReadCall> call) {
    impl->read(std::move(call));
}
void BlockCommonReader::close() { impl->close(); }

// True only when reads use the cache, that is, hasLocal without the object-store-only flag.
bool BlockCommonReader::usesCache() const { return impl->hasLocal && !impl->qorOnly; }
bool BlockCommonReader::qorOnly() const { return impl->qorOnly; }
// Reports whether the on-read cache writer was set up. This can be false even when the cacheOnRead
// field was true, for instance when qorOnly is set.
bool BlockCommonReader::cacheOnRead() const { return impl->flushLocal; }
// Returns the granted size after init, or 0 while no read context has been cast.
int32_t BlockCommonReader::bufferSize() const {
    return impl->blockReadContext ? impl->blockReadContext->readBufferSize : 0;
}
std::shared_ptr<BlockQorReader> BlockCommonReader::getQorReader() const { return impl->qorReader; }
// Takes effect only before init, which passes the value to the buffer quota and to the prefetch
// reader.
void BlockCommonReader::setQuotaWaitSeconds(int32_t seconds) { impl->quotaWaitSeconds = seconds; }
