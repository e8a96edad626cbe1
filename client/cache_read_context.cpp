// The read-context base and the cache read context: one backend stream per open file.

#include <climits>
#include <string>

#include "backend/backend_requests.h"
#include "backend/fs_backend.h"
#include "backend/qor_op_context.h"
#include "client/client_backend_service.h"
#include "client/libclient_main.h"
#include "client/libclient_read_context.h"
#include "client/namespace_manager.h"
#include "common/error_msg.h"
#include "common/inode_info.h"
#include "common/kestrun_url.h"
#include "common/secret_mask.h"
#include "rpc/iobuf.h"

// bucket starts as an empty string, not null.
LibclientReadContext::LibclientReadContext(std::shared_ptr<LibclientMain> main, StringPtr path,
                                           std::shared_ptr<InodeInfo> inode,
                                           RequestHeaderPtr header, bool flag, int32_t bufferSize)
    : main(std::move(main)),
      path(std::move(path)),
      inode(std::move(inode)),
      bucket(std::make_shared<std::string>()),
      requestHeader(std::move(header)),
      flag(flag),
      readBufferSize(bufferSize) {}

LibclientReadContext::~LibclientReadContext() = default;

// Resolves the backend URL once, at construction. If the manager, the inode's file name or a valid
// URL is missing, backendUrl is not set, and each later read fails with kInvalidPath through
// noBackendUrl. formatCacheModeUrl may also fill opContext, which openBackend passes on to the
// backend.
CacheModeReadContext::CacheModeReadContext(std::shared_ptr<LibclientMain> main, StringPtr path,
                                           std::shared_ptr<InodeInfo> inode,
                                           RequestHeaderPtr header, bool flag, int32_t bufferSize)
    : LibclientReadContext(std::move(main), std::move(path), std::move(inode), std::move(header),
                           flag, bufferSize) {
    auto manager = this->main ? this->main->getNamespaceManager() : nullptr;
    const StringPtr& cachePath = this->inode ? this->inode->fileName : nullptr;
    if (!manager || !cachePath) return;
    auto url = manager->formatCacheModeUrl(cachePath, requestHeader, opContext);
    if (url && url->isValid()) backendUrl = std::make_shared<std::string>(url->toString());
}

CacheModeReadContext::~CacheModeReadContext() = default;

// Opens a fresh backend stream for `url` using this context's opContext. If the backend service is
// missing, it returns kComponentMissing and opens nothing.
HandleCtxPtr CacheModeReadContext::openBackend(const StringPtr& url,
                                               BackendFileInputStreamPtr& opened) const {
    auto service = main ? main->getCacheService() : nullptr;
    if (!service) {
        return std::make_shared<HandleCtx>(ErrorCode::kComponentMissing,
                                           "Backend service is not initialized");
    }
    auto request = std::make_shared<BeOpenRequest>();
    request->path = url;
    request->context = opContext;
    return service->getFsBackend()->open(request, opened);
}

HandleCtxPtr CacheModeReadContext::noBackendUrl() const {
    return std::make_shared<HandleCtx>(ErrorCode::kInvalidPath,
                                       "No backend URL for the path of the file");
}

namespace {

HandleCtxPtr lengthMismatch(size_t got, int64_t wanted) {
    const std::string text = "Unexpected reply length: received " + std::to_string(got) + " of " +
                             std::to_string(wanted) + " bytes";
    return std::make_shared<HandleCtx>(ErrorCode::kQorDownloadError, text.c_str());
}

}  // namespace

HandleCtxPtr readExactly(const BackendFileInputStreamPtr& stream, int64_t position, int64_t length,
                         IOBufPtr& chain) {
    // Rejects negative positions and lengths, and lengths above INT_MAX, because readFully takes
    // an int length. A null chain is created even for length 0, which returns success without
    // touching the stream.
    if (length < 0 || length > INT_MAX || position < 0) {
        return std::make_shared<HandleCtx>(ErrorCode::kInvalidArguments,
                                           "Read range out of bounds");
    }
    if (!chain) chain = std::make_shared<rpc::IOBuf>();
    if (length == 0) return std::make_shared<HandleCtx>();
    IOBufPtr data;
    auto result = stream->readFully(static_cast<long>(position), data, static_cast<int>(length));
    if (result->code != 0) return result;
    const size_t got = data ? data->size() : 0;
    // A short or absent reply is an error even when readFully reported success. For example, 4096
    // bytes asked and 1000 received gives kQorDownloadError "received 1000 of 4096 bytes", and
    // nothing is appended.
    if (got != static_cast<size_t>(length)) return lengthMismatch(got, length);
    // Only a full reply is appended, so the chain never gains part of a range.
    chain->append(std::move(*data));
    return result;
}

// Reads into a temporary chain and copies out only on success, so `destination` is left unwritten
// on every failure; it must have room for `length` bytes.
HandleCtxPtr readExactly(const BackendFileInputStreamPtr& stream, int64_t position, int64_t length,
                         char* destination) {
    IOBufPtr chain;
    auto result = readExactly(stream, position, length, chain);
    if (result->code == 0 && length > 0) chain->copy_to(destination, static_cast<size_t>(length));
    return result;
}

// Closes the stream only if one was opened.
CacheReadContext::~CacheReadContext() {
    if (auto opened = stream.load(std::memory_order_acquire)) opened->close();
}

int CacheReadContext::init() {
    // blobId is the inode's file id. getBlockletId forms "<id>-<index>": id "f7" and index 3 give
    // "f7-3", and an unset id gives "-3".
    blobId = inode ? inode->fileId : nullptr;
    return 0;
}

StringPtr CacheReadContext::getBlockletId(int32_t index) {
    return std::make_shared<std::string>((blobId ? *blobId : std::string()) + "-" +
                                         std::to_string(index));
}

// Double-checked opening: the lock-free load serves the common case, and the reload under the lock
// lets concurrent first readers open only one stream. A failed open stores nothing, so the next
// read tries again.
HandleCtxPtr CacheReadContext::openStream() {
    if (stream.load(std::memory_order_acquire)) return std::make_shared<HandleCtx>();
    std::lock_guard<std::mutex> lock(streamMutex);
    if (stream.load(std::memory_order_acquire)) return std::make_shared<HandleCtx>();
    if (!backendUrl) return noBackendUrl();
    BackendFileInputStreamPtr opened;
    auto result = openBackend(backendUrl, opened);
    if (result->code == 0 && opened) stream.store(opened, std::memory_order_release);
    return result;
}

HandleCtxPtr CacheReadContext::readBackend(IOBufPtr& chain, int64_t offset, int64_t length) {
    auto opened = openStream();
    if (opened->code != 0) return opened;
    return readExactly(stream.load(std::memory_order_acquire), offset, length, chain);
}

// The location list is not consulted: this read always goes to the backend stream at the absolute
// file offset.
HandleCtxPtr CacheReadContext::randomReadBackend(char* destination, int64_t offset, int64_t length,
                                                 BlockletLocationListPtr) {
    auto opened = openStream();
    if (opened->code != 0) return opened;
    return readExactly(stream.load(std::memory_order_acquire), offset, length, destination);
}

// The blocklet index and the offset within it map to a file position; for example, index 2 and
// offset 100 read from 2 * kBlockletSize + 100. The index is widened to 64 bits first so the
// product cannot overflow int32.
HandleCtxPtr CacheReadContext::readBackend(char* destination, int32_t index, int64_t offset,
                                           int64_t length, BlockletLocationInfoPtr) {
    auto opened = openStream();
    if (opened->code != 0) return opened;
    return readExactly(stream.load(std::memory_order_acquire),
                       static_cast<int64_t>(index) * kBlockletSize + offset, length, destination);
}

HandleCtxPtr CacheReadContext::readBackendIOBuf(IOBufPtr& chain, int32_t index, int64_t offset,
                                                int64_t length) {
    return readBackend(chain, static_cast<int64_t>(index) * kBlockletSize + offset, length);
}

// Like readBackendIOBuf, but the read runs under `timeoutMs`, and the backend URL is passed
// through maskUrlUserInfo before being handed on.
HandleCtxPtr CacheReadContext::readBackendWithTimeout(IOBufPtr& chain, int32_t index,
                                                      int64_t offset, int64_t length,
                                                      int64_t timeoutMs) {
    // Answering success without reading would hand the caller bytes it never received.
    auto opened = openStream();
    if (opened->code != 0) return opened;
    return timedReadExactly(stream.load(std::memory_order_acquire),
                            static_cast<int64_t>(index) * kBlockletSize + offset, length, timeoutMs,
                            chain, maskUrlUserInfo(*backendUrl));
}
