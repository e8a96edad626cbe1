// The block-mode read context: blocklet names, the namespace's object-store access and the reads
// of stored blocklets, plain or as zstd frames.

#include "modes/vnf/block_read_context.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "backend/backend_requests.h"
#include "backend/fs_backend.h"
#include "backend/qor_op_context.h"
#include "client/client_backend_service.h"
#include "client/libclient_main.h"
#include "client/libclient_options.h"
#include "common/error_msg.h"
#include "common/generated/request_header_proto.h"
#include "common/inode_info.h"
#include "common/kestrun_log_message.h"
#include "common/kestrun_time.h"
#include "common/kestrun_uri.h"
#include "common/kestrun_util.h"
#include "common/zstd_compressor.h"
#include "modes/vnf/lib_vnf_main.h"
#include "modes/vnf/namespace_store_access.h"
#include "rpc/iobuf.h"

using kestrun::modes::vnf::NamespaceStore;
using kestrun::modes::vnf::NamespaceStoreAccess;

namespace {

// Every failure in this file is built here, so a caller always gets a HandleCtx carrying an error
// code and a message.
HandleCtxPtr failure(int32_t code, const std::string& text) {
    return std::make_shared<HandleCtx>(code, text.c_str());
}

// Serves both the blocklet-length check and the frame's recorded content size; e.g. offset 4194300
// and length 10 against a 4194304-byte blocklet gives 4194310 > 4194304, which is logged and
// answered with kInvalidArguments.
HandleCtxPtr beyondContent(int64_t offset, int64_t length, uint64_t size) {
    KLOG(WARNING) << "Request offset " << offset << " length " << length
                  << " exceeds total decompressed length " << size;
    return failure(ErrorCode::kInvalidArguments,
                   "Request offset and length exceeds total decompressed length");
}

// Every decoding problem gets the same code and message; only the log says which one it was.
HandleCtxPtr undecodable(const std::string& why) {
    KLOG(WARNING) << "Failed to decompress data from QOR: " << why;
    return failure(ErrorCode::kInternalServerError, "Failed to decompress data from QOR");
}

// A new chain holding `length` bytes of `from` starting at `offset` (shared, not copied).
IOBufPtr window(const rpc::IOBuf& from, int64_t offset, int64_t length) {
    // In append_to the byte count comes before the start position, so `length` is passed first and
    // `offset` second.
    auto out = std::make_shared<rpc::IOBuf>();
    from.append_to(out.get(), static_cast<size_t>(length), static_cast<size_t>(offset));
    return out;
}

}  // namespace

// Unknown values keep their number, so a log line still shows what was asked for.
std::string blockCompressionName(int32_t type) {
    if (type == kBlockCompressionNone) return "NONE";
    if (type == kBlockCompressionZstd) return "ZSTD";
    return "UNKNOWN(" + std::to_string(type) + ")";
}

// A null vnfMain gives the base context a null LibclientMain; reads then fail with
// kComponentMissing instead of crashing here.
BlockReadContext::BlockReadContext(std::shared_ptr<LibVnfMain> vnfMain, StringPtr path,
                                   std::shared_ptr<InodeInfo> inode, bool qorOnly, bool dataVerify,
                                   bool sampleQorOnly, RequestHeaderPtr header)
    : LibclientReadContext(vnfMain ? vnfMain->getLibclientMain() : nullptr, std::move(path),
                           std::move(inode), std::move(header), qorOnly, kDefaultReadBufferSize),
      vnfMain(std::move(vnfMain)) {
    this->dataVerify = dataVerify;
    // When no options are available the threshold is 50; e.g. a clock at 1234567 µs gives 67,
    // which is not below 50, so the flag is set false.
    if (sampleQorOnly) {
        auto options = this->vnfMain ? this->vnfMain->getLibclientOptions() : nullptr;
        const int32_t percent = options ? options->get(&LibclientSettings::readQorPercent) : 50;
        flag = currentTimeMicros() % 100 < percent;
    }
}

BlockReadContext::~BlockReadContext() = default;

int BlockReadContext::init() {
    // A missing or empty file name fails without a log line, unlike the other failures.
    const StringPtr name = inode ? inode->fileName : nullptr;
    if (!name || name->empty()) return -1;
    KestrunUri uri(*name);
    if (!uri.isValid()) {
        KLOG(ERROR) << "Invalid path " << *name;
        return -1;
    }
    NamespaceStore store;
    std::string message;
    // The namespace comes from the file's URI; on failure `message` carries the reason for the
    // warning.
    const int32_t code = NamespaceStoreAccess::resolve(
        main, std::make_shared<std::string>(uri.getNs()), requestHeader, store, message);
    if (code != 0) {
        KLOG(WARNING) << "Cannot read " << *name << ": " << message;
        return -1;
    }
    // Bucket and object root are set only once resolution has succeeded; until then
    // getBlockletObject returns null and open fails.
    bucket = store.bucket;
    objectRoot = store.dataDir;
    auto context = std::make_shared<QorOpContext>(store.credential);
    context->setEndpoint(std::make_shared<std::string>(store.endpoint));
    context->setUseSLD(store.pathStyle);
    // Without options the op context keeps its own retry and timeout defaults; the one configured
    // timeout is used as both the request timeout and the idle timeout.
    if (auto settings = main ? main->getLibclientOptions() : nullptr) {
        context->setRetryCount(settings->get(&LibclientSettings::qorRetry));
        const int32_t timeout = settings->get(&LibclientSettings::qorTimeoutMs);
        context->setTimeout(timeout);
        context->setIdleTimeout(timeout);
        context->setConnectionTimeout(settings->get(&LibclientSettings::qorConnectionTimeoutMs));
    }
    opContext = context;
    return 0;
}

StringPtr BlockReadContext::getBlobId() { return inode ? inode->fileId : nullptr; }

StringPtr BlockReadContext::getBlockletId(int32_t index) {
    const StringPtr id = getBlobId();
    // E.g. blob id "abc" and index 3 give "abc-3"; with no inode the id is empty and the result is
    // "-3".
    return std::make_shared<std::string>((id ? *id : std::string()) + "-" + std::to_string(index));
}

StringPtr BlockReadContext::getBlockletObject(int32_t index) {
    // The object root is needed as well as a non-empty bucket; otherwise no URL exists.
    if (!bucket || bucket->empty() || !objectRoot) return nullptr;
    return KestrunUtil::getQorFullPath(bucket, objectRoot, getBlockletId(index));
}

int64_t BlockReadContext::blockletLength(int32_t index) const {
    const int64_t size = inode ? inode->size : 0;
    // The index is widened before multiplying, so a large index cannot overflow; e.g. a 20 MiB
    // file gives blocklet 2 a start of 16777216 and a length of min(8388608, 4194304) = 4194304,
    // and blocklet 3 a length of 0.
    const int64_t start = static_cast<int64_t>(index) * kBlockletSize;
    if (index < 0 || start >= size) return 0;
    return std::min(kBlockletSize, size - start);
}

HandleCtxPtr BlockReadContext::open(int32_t index, BackendFileInputStreamPtr& stream) {
    const StringPtr url = getBlockletObject(index);
    auto service = main ? main->getCacheService() : nullptr;
    // Any of the three being missing means init has not succeeded or the service is gone; no
    // request is made.
    if (!url || !opContext || !service) {
        return failure(ErrorCode::kComponentMissing, "Block read context is not initialized");
    }
    // Every read opens its own stream through the cache service's backend, so concurrent reads
    // share no stream state.
    auto request = std::make_shared<BeOpenRequest>();
    request->path = url;
    request->context = opContext;
    return service->getFsBackend()->open(request, stream);
}

HandleCtxPtr BlockReadContext::readBackend(IOBufPtr& out, int32_t index, int64_t offset,
                                           int64_t length, int32_t compression) {
    // The second bound is written as a subtraction so that offset + length cannot overflow; e.g.
    // offset 8388600 with length 16 fails, because 16 > 8388608 − 8388600 = 8.
    if (index < 0 || offset < 0 || length < 0 || offset > kBlockletSize ||
        length > kBlockletSize - offset) {
        return failure(ErrorCode::kInvalidArguments, "Read range out of bounds");
    }
    BackendFileInputStreamPtr stream;
    // The stream is opened before the compression type is checked, so an uninitialised context
    // reports kComponentMissing even when the type is also bad.
    auto opened = open(index, stream);
    if (opened->code != 0) return opened;
    if (compression != kBlockCompressionNone && compression != kBlockCompressionZstd) {
        KLOG(WARNING) << "Invalid compression type " << compression << ", failed to read from QOR";
        return failure(ErrorCode::kInvalidArguments, "Invalid compression type");
    }
    const bool fileZstd = inode && inode->compressionType == kBlockCompressionZstd;
    IOBufPtr chain;
    // ZSTD from either the location or the file status forces a whole-object read, since only the
    // object's length tells a frame from raw bytes; otherwise a ranged read is enough.
    auto result = (compression == kBlockCompressionZstd || fileZstd)
                      ? readStored(stream, index, offset, length, chain)
                      : readExactly(stream, offset, length, chain);
    // `out` is assigned only on success, so the caller's chain is left as it was on any failure.
    if (result->code == 0) out = chain;
    return result;
}

HandleCtxPtr BlockReadContext::readStored(const BackendFileInputStreamPtr& stream, int32_t index,
                                          int64_t offset, int64_t length, IOBufPtr& out) {
    const int64_t expected = blockletLength(index);
    // E.g. the last blocklet of a 20 MiB file is 4194304 bytes, so offset 4194300 with length 8 is
    // rejected here, before anything is fetched.
    if (offset + length > expected) return beyondContent(offset, length, expected);
    // A zero-length read returns an empty chain without reading the object.
    if (length == 0) {
        out = std::make_shared<rpc::IOBuf>();
        return std::make_shared<HandleCtx>();
    }
    // One byte more than the blocklet shows an object that is too long.
    IOBufPtr stored;
    // Asking for expected + 1 bytes exposes an object that is too long: a 4194304-byte blocklet is
    // fetched with a limit of 4194305, and a reply of 4194305 bytes fails below.
    auto result = stream->readFully(0L, stored, static_cast<int>(expected + 1));
    if (result->code != 0) return result;
    const int64_t got = stored ? static_cast<int64_t>(stored->size()) : 0;
    if (got > expected) {
        return failure(ErrorCode::kQorDownloadError,
                       "Stored blocklet holds " + std::to_string(got) + " bytes, more than its " +
                           std::to_string(expected));
    }
    // An exact-length object is taken as raw bytes, even for a ZSTD file, because a stored frame
    // is always shorter than its blocklet.
    if (got == expected) {
        out = window(*stored, offset, length);
        return result;
    }
    // Shorter than the blocklet: a frame.
    const std::string frame = stored->to_string();
    // The content size is read from the frame header before anything is allocated, so the frame
    // decides the buffer size only within the checks that follow.
    const uint64_t size = ZstdCompressor::getDecompressedSize(frame.data(), frame.size());
    if (size == ZstdCompressor::kContentSizeUnknown || size == ZstdCompressor::kContentSizeError) {
        return undecodable("the frame records no content size");
    }
    // The size is capped at one blocklet, so a frame can never cause an allocation larger than 8
    // MiB.
    if (size > static_cast<uint64_t>(kBlockletSize)) {
        return undecodable("content size " + std::to_string(size) + " exceeds a blocklet");
    }
    // A frame whose content ends before the requested range is treated like a range beyond the
    // blocklet.
    if (size < static_cast<uint64_t>(offset + length)) return beyondContent(offset, length, size);
    // This message is logged only at verbose level 99.
    KVLOG(99) << (static_cast<uint64_t>(length) == size
                      ? std::string("Input buffer length is enough for decompress size")
                      : "Input buffer length " + std::to_string(length) +
                            " is not enough for decompress size " + std::to_string(size) +
                            ", will allocate a temp buffer");
    char* plain = static_cast<char*>(std::malloc(std::max<uint64_t>(size, 1)));
    if (!plain) return failure(ErrorCode::kInternalServerError, "Out of memory for a blocklet");
    // No IOBuf owns the buffer yet, so it has to be freed by hand on this path.
    if (ZstdCompressor::decompress(plain, size, frame.data(), frame.size()) != 0) {
        std::free(plain);
        return undecodable("zstd refused the frame");
    }
    rpc::IOBuf whole;
    // The chain takes ownership with std::free as its deleter; the window shares that block, so
    // the decompressed bytes live as long as `out`.
    whole.append_user_data(plain, size, std::free);
    out = window(whole, offset, length);
    return result;
}

HandleCtxPtr BlockReadContext::readBackend(char* destination, int32_t index, int64_t offset,
                                           int64_t length, BlockletLocationInfoPtr location) {
    IOBufPtr chain;
    auto result = readBackend(chain, index, offset, length,
                              location ? location->compression : kBlockCompressionNone);
    // The copy happens only on success and for a non-zero length, so a failed read leaves
    // `destination` untouched.
    if (result->code == 0 && length > 0) chain->copy_to(destination, static_cast<size_t>(length));
    return result;
}

HandleCtxPtr BlockReadContext::randomReadBackend(char* destination, int64_t offset, int64_t length,
                                                 BlockletLocationListPtr locations) {
    auto result = std::make_shared<HandleCtx>();
    const int64_t end = offset + length;
    // A zero or negative length succeeds without reading anything.
    if (offset >= end) return result;
    // E.g. offset 8388000 with length 2000 ends at 8390000: (8389999 / 8388608) − (8388000 /
    // 8388608) + 1 = 1 − 0 + 1 = 2 blocklets.
    const int64_t touched = (end - 1) / kBlockletSize - offset / kBlockletSize + 1;
    const int64_t listed = locations ? static_cast<int64_t>(locations->size()) : 0;
    // The coverage check runs before any read, so a short location list writes nothing.
    if (listed < touched) {
        KLOG(WARNING) << "Random read " << offset << "~" << length << " touches " << touched
                      << " blocklets but has " << listed << " locations";
        return failure(ErrorCode::kInvalidArguments,
                       "Blocklet locations do not cover the read range");
    }
    int64_t position = offset;
    char* at = destination;
    // In the example above the first piece is min(2000, 608) = 608 bytes at 8388000 in blocklet 0,
    // and the second is 1392 bytes at 0 in blocklet 1; entry i follows the pieces, not the
    // blocklet index.
    for (size_t i = 0; position < end; ++i) {
        const int32_t index = static_cast<int32_t>(position / kBlockletSize);
        const int64_t within = position % kBlockletSize;
        const int64_t piece = std::min(end - position, kBlockletSize - within);
        result = readBackend(at, index, within, piece, (*locations)[i]);
        // A failure stops the loop; pieces that were already copied stay in `destination`.
        if (result->code != 0) return result;
        position += piece;
        at += piece;
    }
    return result;
}
