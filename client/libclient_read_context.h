#pragma once

// Read contexts: what a blocklet reader needs to know of one open file to name its blocklets and
// to read the file's bytes from the storage backend when no cache holds them.
//
//   LibclientReadContext     base of every read context: the file and the request it came with.
//   CacheModeReadContext     a cache-mode file: its backend URL, mapped at construction.
//   CacheReadContext         a file kept as one backend object or file; blocklet i is the 8 MiB
//                            range from i * 8 MiB, read through one lazily opened backend stream.
//   StreamCacheReadContext   (stream_cache_read_context.h) blocklets kept as objects of their own.
//
// Read rule: every read answers a HandleCtx, and a successful read delivered exactly the bytes
// asked for. A reply of any other length (a short body, or a store that ignored the range and sent
// the whole object) is a failure with kQorDownloadError, and nothing is copied into the caller's
// buffer beyond the length asked for.
//
// Threading: `init` runs once before the reader shares the context; afterwards reads come from any
// thread of the reader and of the transfer pools. The backend stream is opened at most once and
// published atomically; reads take no lock and use the stream's positional reads.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "backend/backend_streams.h"
#include "client/cache_connector.h"
#include "common/generated/protos_fwd.h"
#include "common/string_ptr.h"

class InodeInfo;
class LibclientMain;
class QorOpContext;

// Namespace modes reported by getNsMode.
enum NamespaceModeCode : int {
    kCacheModeNs = 0,
    kBlockModeNs = 1,
    kUnknownModeNs = 2,
    kStreamCacheModeNs = 3,
};

inline constexpr int64_t kBlockletSize = 8388608;
inline constexpr int32_t kDefaultReadBufferSize = 1048576;

class LibclientReadContext {
  public:
    using RequestHeaderPtr = std::shared_ptr<kestrun::protocol::type::RequestHeaderProto>;

    LibclientReadContext(std::shared_ptr<LibclientMain> main, StringPtr path,
                         std::shared_ptr<InodeInfo> inode, RequestHeaderPtr header, bool flag,
                         int32_t bufferSize);
    virtual ~LibclientReadContext();

    virtual int init() = 0;
    virtual StringPtr getBlockletId(int32_t index) = 0;
    virtual StringPtr getBlobId() = 0;
    virtual int getNsMode() = 0;
    // `length` bytes at the absolute file `offset` into `destination`.
    virtual HandleCtxPtr randomReadBackend(char* destination, int64_t offset, int64_t length,
                                           BlockletLocationListPtr locations) = 0;
    // `length` bytes at `offset` within blocklet `index` into `destination`.
    virtual HandleCtxPtr readBackend(char* destination, int32_t index, int64_t offset,
                                     int64_t length, BlockletLocationInfoPtr location) = 0;

    std::shared_ptr<LibclientMain> main;
    StringPtr path;
    std::shared_ptr<InodeInfo> inode;
    StringPtr bucket;
    RequestHeaderPtr requestHeader;
    std::shared_ptr<QorOpContext> opContext;
    bool flag = false;
    // The size the creator asked for; a reader writes back the size its quota granted.
    int32_t readBufferSize = kDefaultReadBufferSize;
    // Carried for the reader's logs.
    bool dataVerify = false;
};

class CacheModeReadContext : public LibclientReadContext {
  public:
    // Maps the cache-mode path of the file status to the backend URL and fills the operation
    // context. An unmapped path leaves the URL empty; every read then fails with kInvalidPath.
    CacheModeReadContext(std::shared_ptr<LibclientMain> main, StringPtr path,
                         std::shared_ptr<InodeInfo> inode, RequestHeaderPtr header, bool flag,
                         int32_t bufferSize = kDefaultReadBufferSize);
    ~CacheModeReadContext() override;

    // The same read appended to `chain` (made when null).
    virtual HandleCtxPtr readBackendIOBuf(IOBufPtr& chain, int32_t index, int64_t offset,
                                          int64_t length) = 0;
    virtual HandleCtxPtr readBackendWithTimeout(IOBufPtr& chain, int32_t index, int64_t offset,
                                                int64_t length, int64_t timeoutMs) = 0;

    const StringPtr& getBackendPath() const { return backendUrl; }

    StringPtr backendUrl;

  protected:
    // Opens `url` through the runtime's backend router with the context's operation context.
    HandleCtxPtr openBackend(const StringPtr& url, BackendFileInputStreamPtr& opened) const;
    // The failure of a read of a file without backend URL.
    HandleCtxPtr noBackendUrl() const;
};

class CacheReadContext : public CacheModeReadContext {
  public:
    using CacheModeReadContext::CacheModeReadContext;
    // Closes the backend stream when one was opened.
    ~CacheReadContext() override;

    // The blob id becomes the file id of the file status; always 0.
    int init() override;
    StringPtr getBlockletId(int32_t index) override;
    StringPtr getBlobId() override { return blobId; }
    int getNsMode() override { return kCacheModeNs; }
    HandleCtxPtr randomReadBackend(char* destination, int64_t offset, int64_t length,
                                   BlockletLocationListPtr locations) override;
    HandleCtxPtr readBackend(char* destination, int32_t index, int64_t offset, int64_t length,
                             BlockletLocationInfoPtr location) override;
    HandleCtxPtr readBackendIOBuf(IOBufPtr& chain, int32_t index, int64_t offset,
                                  int64_t length) override;
    // The read on a thread of its own; after `timeoutMs` without an answer, 25206.
    HandleCtxPtr readBackendWithTimeout(IOBufPtr& chain, int32_t index, int64_t offset,
                                        int64_t length, int64_t timeoutMs) override;

    // Opens the backend stream once; a failed open is tried again by the next read.
    HandleCtxPtr openStream();
    // `length` bytes at the absolute file `offset` appended to `chain`.
    HandleCtxPtr readBackend(IOBufPtr& chain, int64_t offset, int64_t length);

  private:
    StringPtr blobId;
    std::atomic<std::shared_ptr<BackendFileInputStream>> stream;
    std::mutex streamMutex;
};

// One positional read of `stream` checked for its length: success only when exactly `length`
// bytes came, appended to `chain` (made when null).
HandleCtxPtr readExactly(const BackendFileInputStreamPtr& stream, int64_t position, int64_t length,
                         IOBufPtr& chain);
// The same into `destination`, copying at most `length` bytes.
HandleCtxPtr readExactly(const BackendFileInputStreamPtr& stream, int64_t position, int64_t length,
                         char* destination);
// The checked read on a thread of its own. The caller waits at most `timeoutMs`; then it gets
// 25206 "Qor read timeout for <what>" and the read finishes unseen. `what` names the object in
// logs and messages (no user info).
HandleCtxPtr timedReadExactly(const BackendFileInputStreamPtr& stream, int64_t position,
                              int64_t length, int64_t timeoutMs, IOBufPtr& chain,
                              const std::string& what);

// Copies the request header's object-store settings into `context`: the header's endpoint (else
// `defaultEndpoint`), path-style addressing, https, retry count, time-outs (-1 where the header
// has none) and user request headers.
void applyRequestHeaderSettings(QorOpContext& context,
                                kestrun::protocol::type::RequestHeaderProto& header,
                                const std::string& defaultEndpoint);
