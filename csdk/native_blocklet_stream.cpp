/*
 * Picks, for each file stream, a concrete reader or writer by namespace mode and, in cache mode,
 * by the kind of backend. It keeps that implementation behind an Impl object and passes every
 * stream call straight to it. Block mode takes the vnf implementation. A cache-mode file takes the
 * HDFS implementation or the object-store implementation, depending on the backend of its
 * namespace URI. `init` must run before any stream call; while no implementation is set, each call
 * is answered with kNoStreamCode instead. Two process-wide counters track how many reader and
 * writer Impl objects are alive.
 */
#include "csdk/native_blocklet_stream.h"

#include <atomic>
#include <optional>
#include <string>

#include "backend/handle_ctx.h"
#include "client/blocklet_stream_calls.h"
#include "client/libclient_read_context.h"
#include "common/error_msg.h"
#include "common/generated/request_header_proto.h"
#include "common/inode_info.h"
#include "common/kestrun_log_message.h"
#include "csdk/backend_uri.h"
#include "modes/hdfs/lib_hdfs_main.h"
#include "modes/hdfs/stream/halvex_reader_hdfs_impl.h"
#include "modes/hdfs/stream/halvex_writer_hdfs_impl.h"
#include "modes/qor/cache_write_context.h"
#include "modes/qor/halvex_reader_qor_impl.h"
#include "modes/qor/halvex_writer_qor_impl.h"
#include "modes/qor/lib_qor_main.h"
#include "modes/vnf/block_write_context.h"
#include "modes/vnf/halvex_vnf_impl.h"
#include "modes/vnf/lib_vnf_main.h"

namespace {

// Raised in each Impl constructor and lowered in its destructor, so getReaderCount and
// getWriterCount report live Impl objects, whether or not their init succeeded.
std::atomic<int> gNativeBlockletReaderCount{0};
std::atomic<int> gNativeBlockletWriterCount{0};

// Answers a call that cannot reach a stream with the given error code; a null call is ignored.
template <typename Call>
void refuse(const std::shared_ptr<Call>& call, int32_t code) {
    if (call) call->processError(code, S("The file has no open stream"));
}

// A missing header, a missing name and an empty name all count as no namespace name.
std::shared_ptr<std::string> nsNameOf(
    const std::shared_ptr<kestrun::protocol::type::RequestHeaderProto>& header) {
    auto name = header ? header->getNsName() : nullptr;
    return name && !name->empty() ? name : nullptr;
}

// The backend of a cache-mode stream's file: refused (nullopt, logged) without a namespace name
// or for a namespace path whose namespace has no description.
std::optional<BackendKind> cacheStreamBackend(
    const std::shared_ptr<LibclientMain>& main, const std::shared_ptr<std::string>& path,
    const std::shared_ptr<kestrun::protocol::type::RequestHeaderProto>& header,
    const std::string& noNameWarning) {
    // Without a namespace name the backend cannot be looked up, so the stream is refused with the
    // caller's own warning text.
    auto nsName = nsNameOf(header);
    if (!nsName) {
        KLOG(WARNING) << noNameWarning;
        return std::nullopt;
    }
    auto uri = backendUriOf(main, path, nsName, false);
    if (!uri) return std::nullopt;
    KVLOG(99) << "Backend uri " << *uri << " for " << *nsName;
    return backendKindOf(uri);
}

}  // namespace

class NativeBlockletReader::Impl {
  public:
    explicit Impl(std::shared_ptr<LibclientMain> main) : libclientMain(std::move(main)) {
        gNativeBlockletReaderCount.fetch_add(1);
    }
    ~Impl() {
        if (reader) reader->close();
        reader.reset();
        gNativeBlockletReaderCount.fetch_sub(1);
    }

    // fileStatus is taken from the context before any check, so getFileStatus returns it even when
    // init fails. Block mode needs the vnf library running, cache mode goes by the backend kind,
    // and any other mode returns -1.
    int init(const std::shared_ptr<LibclientReadContext>& context, const HandleCtxPtr& handle) {
        fileStatus = context->inode;
        const int mode = context->getNsMode();
        const auto& path = context->path;
        KVLOG(99) << "Init blocklet reader for " << textOrNull(path);
        if (mode == kBlockModeNs) {
            if (!gLibVnfMainPtr) {
                KLOG(WARNING) << "Cannot initialize reader with " << textOrNull(path)
                              << ", the block mode is not running";
                return -1;
            }
            KLOG(INFO) << "Create block mode reader for " << textOrNull(path);
            // An earlier reader is closed before it is replaced, so a repeated init does not leave
            // the old stream open.
            if (reader) reader->close();
            reader = std::make_shared<HalvexReaderVnfImpl>(gLibVnfMainPtr);
            return reader->init(context, handle);
        }
        if (mode != kCacheModeNs) {
            KLOG(WARNING) << "Cannot initialize reader with " << textOrNull(path);
            return -1;
        }
        auto backend = cacheStreamBackend(
            libclientMain, path, context->requestHeader,
            "Failed to init reader, the namespace name is missing for " + textOrNull(path));
        if (!backend) return -1;
        // Only HDFS and object-store backends can be read in cache mode; any other kind returns -1
        // and leaves the previous reader in place.
        switch (*backend) {
            case BackendKind::kHdfs:
                if (!gLibHdfsMainPtr) {
                    KLOG(WARNING) << "Cannot initailize reader with " << textOrNull(path)
                                  << ", the hdfs mode is not running";
                    return -1;
                }
                KLOG(INFO) << "Create hdfs mode reader for " << textOrNull(path);
                if (reader) reader->close();
                reader =
                    std::make_shared<kestrun::modes::hdfs::HalvexReaderHdfsImpl>(gLibHdfsMainPtr);
                break;
            case BackendKind::kObjectStore:
                KLOG(INFO) << "Create qor reader for " << textOrNull(path);
                if (reader) reader->close();
                reader = std::make_shared<HalvexReaderQorImpl>(gLibQorMainPtr);
                break;
            default:
                KLOG(WARNING) << "Cannot initailize reader with " << textOrNull(path)
                              << ", current support qor and hdfs scheme";
                return -1;
        }
        // The result of the chosen reader's own init is returned unchanged; the reader stays set
        // even when that init fails.
        return reader->init(context, handle);
    }

    std::shared_ptr<LibclientMain> libclientMain;
    std::shared_ptr<HalvexReaderImpl> reader;
    std::shared_ptr<InodeInfo> fileStatus;
};

NativeBlockletReader::NativeBlockletReader(std::shared_ptr<LibclientMain> main)
    : impl(std::make_shared<Impl>(std::move(main))) {}

NativeBlockletReader::~NativeBlockletReader() = default;

int NativeBlockletReader::init(std::shared_ptr<LibclientReadContext> context,
                               std::shared_ptr<HandleCtx> handle) {
    // A null context returns -1 before the Impl is touched, so readerBufferSize keeps its value.
    if (!context) return -1;
    const int rc = impl->init(context, handle);
    // The buffer size is copied whatever init returned.
    readerBufferSize = context->readBufferSize;
    return rc;
}

void NativeBlockletReader::read(std::shared_ptr<BlockletReaderReadCall> call) {
    if (!impl->reader) {
        refuse(call, kNoStreamCode);
        return;
    }
    // A shared read needs either a reader that shares its blocks or a destination of the call's
    // own. A positive-length shared read that has neither fails with an allocation error before it
    // reaches the reader. A zero-length read skips this check.
    if (call->shared && !impl->reader->sharesBlocks() && call->length > 0 &&
        !call->ownDestination()) {
        call->processError(ErrorCode::kFailedToAllocateObject, S("No memory for the read"));
        return;
    }
    // The call's randomRead flag picks between the reader's random and sequential paths.
    if (call->randomRead) {
        impl->reader->randomRead(call);
    } else {
        impl->reader->read(call);
    }
}

// Repeated close calls are harmless: after the reset, close returns at once and every later read
// is refused with kNoStreamCode.
void NativeBlockletReader::close() {
    if (!impl->reader) return;
    impl->reader->close();
    impl->reader.reset();
}

std::shared_ptr<InodeInfo> NativeBlockletReader::getFileStatus() const { return impl->fileStatus; }

int NativeBlockletReader::getReaderCount() { return gNativeBlockletReaderCount.load(); }

class NativeBlockletWriter::Impl {
  public:
    explicit Impl(std::shared_ptr<LibclientMain> main) : libclientMain(std::move(main)) {
        gNativeBlockletWriterCount.fetch_add(1);
    }
    // The writer is cleaned up rather than closed here, so whether a write that was never
    // finalized is kept depends on the implementation's cleanUp.
    ~Impl() {
        if (writer) writer->cleanUp();
        gNativeBlockletWriterCount.fetch_sub(1);
    }

    int init(const std::shared_ptr<LibclientWriteContext>& context, const HandleCtxPtr& handle) {
        // A block-mode write context counts only when its mode is block mode. Any other context
        // falls through to the cache-mode path below.
        if (auto block = std::dynamic_pointer_cast<BlockModeWriteContext>(context);
            block && block->getNsMode() == BlockWriteContext::kBlockMode) {
            fileStatus = block->inode;
            if (!gLibVnfMainPtr) {
                KLOG(WARNING) << "Failed to initialize writer for " << textOrNull(context->path)
                              << ", the block mode is not running";
                return -1;
            }
            KLOG(INFO) << "Create block mode writer for " << textOrNull(context->path);
            writer = std::make_shared<HalvexWriterVnfImpl>(gLibVnfMainPtr);
            return writer->init(context, handle);
        }
        // fileStatus is set before the cache-context check, so a base-class context leaves it
        // null.
        auto cacheContext = std::dynamic_pointer_cast<CacheWriteContext>(context);
        fileStatus = cacheContext ? cacheContext->inode : nullptr;
        const auto& path = context->path;
        // A write context of the base class names no mode.
        if (!cacheContext) return -1;
        auto backend = cacheStreamBackend(libclientMain, path, context->requestHeader,
                                          "Failed to init writer, nsName is nullptr");
        if (!backend) return -1;
        // As for readers, only HDFS and object-store backends get a writer; HDFS also needs its
        // library running.
        switch (*backend) {
            case BackendKind::kHdfs:
                if (!gLibHdfsMainPtr) {
                    KLOG(WARNING) << "Failed to initialize writer for " << textOrNull(path)
                                  << ", the hdfs mode is not running";
                    return -1;
                }
                KLOG(INFO) << "Create hdfs writer for " << textOrNull(path);
                writer =
                    std::make_shared<kestrun::modes::hdfs::HalvexWriterHdfsImpl>(gLibHdfsMainPtr);
                break;
            case BackendKind::kObjectStore:
                KLOG(INFO) << "Create qor writer for " << textOrNull(path);
                writer = std::make_shared<HalvexWriterQorImpl>(gLibQorMainPtr);
                break;
            default:
                KLOG(WARNING) << "Failed to initialize writer for " << textOrNull(path)
                              << ", only support hdfs and qor scheme";
                return -1;
        }
        return writer->init(context, handle);
    }

    std::shared_ptr<LibclientMain> libclientMain;
    std::shared_ptr<HalvexWriterImpl> writer;
    std::shared_ptr<InodeInfo> fileStatus;
};

NativeBlockletWriter::NativeBlockletWriter(std::shared_ptr<LibclientMain> main)
    : impl(std::make_shared<Impl>(std::move(main))) {}

NativeBlockletWriter::~NativeBlockletWriter() = default;

int NativeBlockletWriter::init(std::shared_ptr<LibclientWriteContext> context,
                               std::shared_ptr<HandleCtx> handle) {
    if (!context) return -1;
    const int rc = impl->init(context, handle);
    // The buffer size follows the context's type whatever init returned. A context of the base
    // class leaves writerBufferSize unchanged.
    if (auto cacheContext = std::dynamic_pointer_cast<CacheWriteContext>(context)) {
        writerBufferSize = cacheContext->bufferSize;
    } else if (auto block = std::dynamic_pointer_cast<BlockModeWriteContext>(context)) {
        // What the memory quota granted the block-mode writer.
        writerBufferSize = block->bufferSize;
    }
    return rc;
}

void NativeBlockletWriter::write(std::shared_ptr<BlockletWriterWriteCall> call) {
    // Each writer operation is passed through only when init set a writer; otherwise the call is
    // refused with kNoStreamCode.
    if (!impl->writer) return refuse(call, kNoStreamCode);
    impl->writer->write(std::move(call));
}

void NativeBlockletWriter::flushMultipartUpload(std::shared_ptr<BlockletWriterWriteCall> call) {
    if (!impl->writer) return refuse(call, kNoStreamCode);
    impl->writer->flushMultipartUpload(std::move(call));
}

void NativeBlockletWriter::directUpload(std::shared_ptr<BlockletWriterWriteCall> call) {
    if (!impl->writer) return refuse(call, kNoStreamCode);
    impl->writer->directUpload(std::move(call));
}

void NativeBlockletWriter::flush(std::shared_ptr<BlockletWriterFlushCall> call) {
    if (!impl->writer) return refuse(call, kNoStreamCode);
    impl->writer->flush(std::move(call));
}

// Finalizing goes through the writer's close, which takes the finalize call; the writer itself
// stays set.
void NativeBlockletWriter::close(std::shared_ptr<BlockletWriterFinalizeCall> call) {
    if (!impl->writer) return refuse(call, kNoStreamCode);
    impl->writer->close(std::move(call));
}

// The record captured at init, null when the context was neither a block-mode nor a cache-mode
// write context.
std::shared_ptr<InodeInfo> NativeBlockletWriter::getFileletStatus() const {
    return impl->fileStatus;
}

int NativeBlockletWriter::getWriterCount() { return gNativeBlockletWriterCount.load(); }
