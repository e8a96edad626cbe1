#pragma once

// StreamCacheReadContext: the read context of a file of a stream-cache namespace, where each 8 MiB
// blocklet is an object of its own under the key prefix of the namespace's backend URI (the
// object's name is the blocklet id). Every read opens its own stream on the blocklet's object. It
// also offers the family's timed read: the read runs on a thread of its own, and a caller that
// waited the whole time-out gets 25206 "Qor read timeout for <object>" and never a success.
//
// Threading: `init` runs before the reader shares the context; reads share nothing but what
// `init` set. A timed read's thread owns what it touches, so a late completion changes nothing of
// a caller that gave up.

#include "client/libclient_read_context.h"

class StreamCacheReadContext : public CacheModeReadContext {
  public:
    using CacheModeReadContext::CacheModeReadContext;

    // 0 when the namespace's bucket, key prefix and operation context are set (or the namespace is
    // the cache-mode namespace, which sets nothing); -1 otherwise.
    int init() override;
    StringPtr getBlockletId(int32_t index) override;
    StringPtr getBlobId() override;
    int getNsMode() override { return kStreamCacheModeNs; }
    HandleCtxPtr randomReadBackend(char* destination, int64_t offset, int64_t length,
                                   BlockletLocationListPtr locations) override;
    HandleCtxPtr readBackend(char* destination, int32_t index, int64_t offset, int64_t length,
                             BlockletLocationInfoPtr location) override;
    HandleCtxPtr readBackendIOBuf(IOBufPtr& chain, int32_t index, int64_t offset,
                                  int64_t length) override;
    HandleCtxPtr readBackendWithTimeout(IOBufPtr& chain, int32_t index, int64_t offset,
                                        int64_t length, int64_t timeoutMs) override;

    // The object URL of blocklet `index` (null before a successful init).
    StringPtr getBlockletObject(int32_t index);

    StringPtr keyPrefix;

  private:
    HandleCtxPtr openBlocklet(int32_t index, BackendFileInputStreamPtr& stream, StringPtr& url);
};
