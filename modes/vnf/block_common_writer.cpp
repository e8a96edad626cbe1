// The blocklet writer of block-mode files: blocklet cutting, the policy writer and checksums,
// and the namespace service's flush and finalize.

#include "modes/vnf/block_common_writer.h"

#include <algorithm>

#include "backend/handle_ctx.h"
#include "client/blocklet_stream_calls.h"
#include "client/libclient_main.h"
#include "client/libclient_options.h"
#include "client/memory_buffer_manager.h"
#include "client/namespace_connector.h"
#include "client/namespace_manager.h"
#include "common/error_msg.h"
#include "common/generated/request_header_proto.h"
#include "common/inode_info.h"
#include "common/kestrun_log_message.h"
#include "common/kestrun_time.h"
#include "common/kestrun_uri.h"
#include "common/str_util.h"
#include "modes/vnf/block_write_context.h"
#include "modes/vnf/block_writer_calls.h"
#include "modes/vnf/data_checksum_writer.h"
#include "modes/vnf/lib_vnf_main.h"
#include "modes/vnf/local_replica_policy_writer.h"
#include "modes/vnf/policy_writer.h"

namespace {

// Seconds init waits for the write buffer quota.
constexpr int32_t kWriterBufferWaitSeconds = 30;

// Maps policy numbers to names for the init log only. Unlisted numbers log as UNKNOWN.
const char* blockPolicyName(int32_t policy) {
    switch (policy) {
        case 1:
            return "AR";
        case 2:
            return "IA";
        case 3:
            return "COLD";
        case 4:
            return "WARM";
        case 5:
            return "HOT";
        case 9:
            return "COLD_ARCHIVE";
        default:
            return "UNKNOWN";
    }
}

// Records code -1 and the message when a handle is given, and always returns -1, so each failing
// step of init ends in one call.
int blockWriterFailInit(const std::shared_ptr<HandleCtx>& handle, const std::string& message) {
    if (handle) {
        handle->code = -1;
        handle->message = std::make_shared<std::string>(message);
    }
    return -1;
}

}  // namespace

// Holds one file's write state. writtenSize is the single cursor from which blocklet ids and
// offsets are derived, so the file's bytes fill blocklets strictly in order.
class BlockCommonWriter::Impl {
  public:
    Impl(std::shared_ptr<LibVnfMain> root)
        : libVnfMain(std::move(root)),
          libclientMain(libVnfMain ? libVnfMain->getLibclientMain() : nullptr) {}

    int init(const std::shared_ptr<LibclientWriteContext>& context,
             const std::shared_ptr<HandleCtx>& handle);
    void write(const std::shared_ptr<BlockletWriterWriteCall>& call);
    void flush(const std::shared_ptr<BlockletWriterFlushCall>& call);
    void close(const std::shared_ptr<BlockletWriterFinalizeCall>& call);
    void cleanUp();

    std::shared_ptr<LibVnfMain> libVnfMain;
    std::shared_ptr<LibclientMain> libclientMain;
    // The namespace from the file path's URI, used for flush and close. Writes prefer the
    // namespace in each request's header.
    StringPtr nsName;
    StringPtr path;
    StringPtr inodeId;
    std::shared_ptr<PolicyWriter> policyWriter;
    // Id and in-blocklet offset of the piece being written, recomputed from writtenSize for each
    // piece.
    StringPtr blockletId;
    int64_t blockletOffset = 0;
    // Bytes the policy writer has accepted so far. This is the size handed to close and flush.
    int64_t writtenSize = 0;
    // writtenSize at the last successful flush. It lets a flush with nothing new return at once.
    int64_t flushedSize = 0;
    std::shared_ptr<InodeInfo> fileStatus;
    std::shared_ptr<BlockWriteContext> writeContext;
    std::shared_ptr<DataChecksumWriter> checksumWriter;
    // Read from the option in init. When false, checksumWriter is never created or used.
    bool checksumEnabled = true;
    std::shared_ptr<BufferTokenRef> bufferToken;
    // Set by a successful init; a writer that is not ready refuses every call.
    bool ready = false;
};

int BlockCommonWriter::Impl::init(const std::shared_ptr<LibclientWriteContext>& context,
                                  const std::shared_ptr<HandleCtx>& handle) {
    writeContext = std::dynamic_pointer_cast<BlockWriteContext>(context);
    // A missing inode, request header or libclient main fails init the same way as a wrong context
    // type, with the cast message.
    if (!writeContext || !writeContext->inode || !writeContext->requestHeader || !libclientMain) {
        KLOG(WARNING) << "Failed to cast to BlockWriteContext";
        return blockWriterFailInit(handle, "Failed to cast to BlockWriteContext");
    }
    fileStatus = writeContext->inode;
    path = fileStatus->fileName;
    inodeId = fileStatus->fileId;
    nsName = S(path ? KestrunUri(*path).getNs() : std::string());

    const int64_t connectorHandle = writeContext->requestHeader->getConnectorPtr();
    KVLOG(99) << "HalvexWriterBlock init with nsName " << *nsName << " connectorPtr "
              << connectorHandle;
    auto manager = libclientMain->getNamespaceManager();
    NamespaceConnector* connector =
        manager ? manager->getNamespaceConnectorPtr(nsName, connectorHandle) : nullptr;
    auto options = libclientMain->getLibclientOptions();
    // A namespace without a block cache stores every file in the object store only.
    bool cacheOn = false;
    // The cache counts as on under the same rule the reader uses: a connector with a cache, plus
    // the switch for its kind.
    if (connector && connector->getCacheConnector() && options) {
        cacheOn = connector->isExternal()
                      ? options->get(&LibclientSettings::vnfExternalDataCacheEnable)
                      : options->get(&LibclientSettings::vnfDataCacheEnable);
    }
    checksumEnabled = options && options->get(&LibclientSettings::vnfChecksumWriterEnable);

    const int32_t policy = fileStatus->storagePolicy;
    // The cold writer is used whenever the cache is off, and for policies 1, 2, 3 and 9 (AR, IA,
    // COLD, COLD_ARCHIVE). With the cache on, HOT keeps a persistent local replica and WARM a
    // transient one. Any other value, 0 included, fails init.
    if (!cacheOn || policy == 1 || policy == 2 || policy == 3 || policy == 9) {
        policyWriter = std::make_shared<ColdPolicyWriter>(libVnfMain, writeContext);
    } else if (policy == 5) {
        policyWriter = std::make_shared<HotPolicyWriter>(libVnfMain, writeContext);
        policyWriter->localReplicaPolicy = PolicyWriter::LOCAL_PERSISTENT;
    } else if (policy == 4) {
        policyWriter = std::make_shared<WarmPolicyWriter>(libVnfMain, writeContext);
        policyWriter->localReplicaPolicy = PolicyWriter::LOCAL_TRANSIENT;
    } else {
        KLOG(WARNING) << "Failed to get storage policy for " << StrUtil::orNull(path)
                      << " to write";
        return blockWriterFailInit(handle, "Failed to get storage policy to initialize writer");
    }
    // The checksum writer is opened before the policy writer's init. A failure in either leaves
    // the created objects for cleanUp.
    if (checksumEnabled) {
        checksumWriter = std::make_shared<DataChecksumWriter>(libVnfMain, writeContext);
        if (checksumWriter->open() != 0) {
            return blockWriterFailInit(handle, "Failed to initialize checksum writer");
        }
    }
    if (policyWriter->init() != 0)
        return blockWriterFailInit(handle, "Failed to initialize writer");

    // The grant may be smaller than writeContext->bufferSize and is written back. A null token
    // fails init.
    int32_t granted = 0;
    auto buffers = libclientMain->getBufferManager();
    if (buffers) {
        bufferToken = buffers->allocateBufferToken(writeContext->bufferSize, granted,
                                                   kWriterBufferWaitSeconds);
    }
    if (!bufferToken) {
        KLOG(WARNING) << "Failed to allocate buffer for write";
        return blockWriterFailInit(
            handle,
            "Failed to allocate buffer for write because memory exhausted. Perhaps "
            "too many output streams are created concurrently, try setting "
            "fs.vnf.write.buffer.size to a smaller value");
    }
    writeContext->bufferSize = granted;
    ready = true;
    KLOG(INFO) << "Block mode writer initialized successfully for " << StrUtil::orNull(path)
               << " with storage policy " << blockPolicyName(policy) << ", compression type "
               << (fileStatus->compressionType == 1 ? "ZSTD" : "NONE") << ", buffer size "
               << granted;
    return 0;
}

namespace {

// Calls before a successful `init` are refused (23009), whatever part of the set-up failed.
template <typename Call>
bool refusedBeforeInit(bool ready, const std::shared_ptr<Call>& call) {
    if (ready) return false;
    call->processError(ErrorCode::kLocalFileWriteError,
                       std::make_shared<std::string>("Writer has been closed or failed"));
    return true;
}

}  // namespace

void BlockCommonWriter::Impl::write(const std::shared_ptr<BlockletWriterWriteCall>& call) {
    if (refusedBeforeInit(ready, call)) return;
    const char* data = nullptr;
    const auto& request = call->getClientRequest();
    // total is 0 without a request. The loop then never runs, and the write replies at once.
    const int64_t total = request ? static_cast<int64_t>(request->getWriteBuffer(data)) : 0;
    const StringPtr callNs =
        request && request->_requestHeader ? request->_requestHeader->getNsName() : nsName;
    int64_t done = 0;
    // Each piece lies inside one blocklet; a write across a boundary becomes two pieces. A write
    // of nothing reaches no blocklet (it would open an empty one after a full blocklet).
    while (done < total) {
        // The id is the inode id, a dash and writtenSize >> 23, and the offset is the low bits of
        // writtenSize. With writtenSize 100 bytes short of a blocklet's end, a 300-byte write
        // gives 100 bytes ending blocklet n, then 200 bytes at offset 0 of blocklet n+1.
        blockletId = S(StrUtil::orNull(inodeId) + "-" + std::to_string(writtenSize >> 23));
        blockletOffset = writtenSize & (kBlockletSize - 1);
        const int64_t length = std::min(total - done, kBlockletSize - blockletOffset);
        const char* piece = data + done;
        // Each piece passes the checksum writer before the policy writer. If the checksum step
        // fails, that writer has already completed the call, so this returns without touching it.
        if (checksumEnabled && length > 0 && checksumWriter->write(piece, length, call) != 0) {
            return;  // the checksum writer completed the call
        }
        auto inner = std::make_shared<ClientWriteBlockletCall>(libclientMain, callNs);
        inner->blockletId = blockletId;
        inner->length = length;
        // The inner call's buffer points into the caller's data at piece.
        inner->buffer = std::make_shared<ProxyBlockletBuffer>(piece, length);
        inner->offset = blockletOffset;
        KestrunTime watch;
        // On failure, the caller gets the inner call's error. Pieces of this write already
        // accepted stay counted in writtenSize, so the next write continues after them.
        if (policyWriter->write(inner) != 0) {
            KLOG(WARNING) << "Failed to write " << *blockletId << " for path "
                          << StrUtil::orNull(path) << ", offset " << blockletOffset << ", length "
                          << length << ", time taken " << watch.elapsed2();
            call->processError(inner);
            return;
        }
        KVLOG(99) << "Successfully write " << *blockletId << " for path " << StrUtil::orNull(path)
                  << ", offset " << blockletOffset << ", length " << length << ", time taken "
                  << watch.elapsed2();
        // writtenSize advances only after the policy writer has accepted the piece.
        writtenSize += length;
        done += length;
    }
    // One reply covers the whole write, sent after all pieces.
    call->processReply(nullptr);
}

void BlockCommonWriter::Impl::flush(const std::shared_ptr<BlockletWriterFlushCall>& call) {
    if (refusedBeforeInit(ready, call)) return;
    // With nothing new since the last successful flush, this replies at once without reaching the
    // policy writer.
    if (writtenSize == flushedSize) {
        KVLOG(99) << "No new data is written since last flush, will just ignore this flush";
        call->processReply(nullptr);
        return;
    }
    auto inner = std::make_shared<ClientFlushBlockletWriterCall>(libclientMain, nsName);
    // If the policy writer's flush fails, the caller gets the inner call's error and flushedSize
    // stays unchanged.
    if (policyWriter->flush(inner) != 0) {
        KLOG(WARNING) << "Failed to flush backend for " << StrUtil::orNull(path);
        call->processError(inner);
        return;
    }
    KLOG(INFO) << "Successfully flush backend for " << StrUtil::orNull(path) << ", current size "
               << writtenSize;
    // flushedSize moves before the call executes with the path, size and inode id.
    flushedSize = writtenSize;
    call->path = path;
    call->size = writtenSize;
    call->inodeId = inodeId;
    call->execute();
}

void BlockCommonWriter::Impl::close(const std::shared_ptr<BlockletWriterFinalizeCall>& call) {
    if (refusedBeforeInit(ready, call)) return;
    // The checksum close comes first, and it completes the call itself when it fails.
    if (checksumEnabled && checksumWriter->close(call) != 0) return;
    auto inner = std::make_shared<ClientCloseBlockletWriterCall>(libclientMain, nsName);
    // The policy writer is told the total bytes written.
    inner->size = writtenSize;
    if (policyWriter->close(inner) != 0) {
        KLOG(WARNING) << "Close remote writer failed: " << kestrun::modes::vnf::callCode(*inner)
                      << ", " << StrUtil::orNull(kestrun::modes::vnf::callMessage(*inner));
        call->processError(inner);
        return;
    }
    // A direct close ends after the policy writer's close, with a reply and no finalize.
    if (writeContext->directClose) {
        KLOG(INFO) << "Direct close file " << StrUtil::orNull(path) << " without finalize";
        call->processReply(nullptr);
        return;
    }
    call->path = path;
    call->size = writtenSize;
    call->inodeId = inodeId;
    // Otherwise the call runs its default action with the path, final size and inode id.
    call->executeDefault();
}

// The null checks let this run after a failed init, which may have stopped before creating either
// writer.
void BlockCommonWriter::Impl::cleanUp() {
    KVLOG(99) << "Cleanup writer for " << StrUtil::orNull(path);
    if (checksumEnabled && checksumWriter) checksumWriter->cleanUp();
    if (policyWriter) policyWriter->cleanUp();
}

BlockCommonWriter::BlockCommonWriter(std::shared_ptr<LibVnfMain> vnfMain)
    : impl(std::make_shared<Impl>(std::move(vnfMain))) {}

BlockCommonWriter::~BlockCommonWriter() = default;

int BlockCommonWriter::init(const std::shared_ptr<LibclientWriteContext>& context,
                            const std::shared_ptr<HandleCtx>& handle) {
    return impl->init(context, handle);
}

void BlockCommonWriter::write(const std::shared_ptr<BlockletWriterWriteCall>& call) {
    impl->write(call);
}

void BlockCommonWriter::flush(const std::shared_ptr<BlockletWriterFlushCall>& call) {
    impl->flush(call);
}

void BlockCommonWriter::close(const std::shared_ptr<BlockletWriterFinalizeCall>& call) {
    impl->close(call);
}

void BlockCommonWriter::cleanUp() { impl->cleanUp(); }

// Counts every accepted piece, including pieces of a write that later failed.
int64_t BlockCommonWriter::getWrittenSize() const { return impl->writtenSize; }

// The size at the last successful flush, or 0 before any flush.
int64_t BlockCommonWriter::getFlushedSize() const { return impl->flushedSize; }
