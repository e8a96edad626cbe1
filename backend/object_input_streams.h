#pragma once

// The object-store and S3 input streams: every read is one ranged GET of the object, sent through
// the SDK's shared HTTP client for the stream's options; nothing is read ahead, kept or sent at
// open. The file's URL gives the bucket and key; credentials come from the context only (user info
// in the URL is never read).
//
// Reads follow the rule of BackendFileInputStream: a chain read hands back the bytes that came, a
// current-position read advances by exactly that many, a buffer read short of its length fails.
// A failed read leaves the position and the caller's buffer or chain unchanged.
//
// The S3 stream takes from the context its endpoint (else the URL host after its first "."), the
// credential, path-style addressing, https, retry count, time-outs and extra request headers.
//
// Threading: current-position reads and seek are serialised by the stream's mutex, which a
// current-position read holds across its request; positional reads take no lock.

#include <memory>
#include <mutex>

#include "backend/backend_streams.h"
#include "backend/qor_op_context.h"

class QorRequestOptions;
class S3RequestOptions;

// Where a stream's object lives, as taken from its URL.
struct ObjectUrlParts {
    StringPtr bucket;
    StringPtr object;
    StringPtr hostRest;  // the host after its first "."
};

// What differs between the two streams: the options type and one ranged GET (`last` -1 reads to
// the end of the object).
struct QorStreamTraits {
    using Options = QorRequestOptions;
    static std::shared_ptr<Options> makeOptions(const QorOpContextPtr& context,
                                                const ObjectUrlParts& parts);
    static HandleCtxPtr get(const std::shared_ptr<Options>& options, const QorOpContextPtr& context,
                            const StringPtr& bucket, const StringPtr& object, int64_t first,
                            int64_t last, IOBufPtr& data);
};
struct S3StreamTraits {
    using Options = S3RequestOptions;
    static std::shared_ptr<Options> makeOptions(const QorOpContextPtr& context,
                                                const ObjectUrlParts& parts);
    static HandleCtxPtr get(const std::shared_ptr<Options>& options, const QorOpContextPtr& context,
                            const StringPtr& bucket, const StringPtr& object, int64_t first,
                            int64_t last, IOBufPtr& data);
};

template <class Traits>
class ObjectFileInputStream : public BackendFileInputStream {
  public:
    ObjectFileInputStream(const StringPtr& url, const QorOpContextPtr& context);

    HandleCtxPtr init() override;
    HandleCtxPtr readFully(char* buffer, int length) override;
    HandleCtxPtr readFully(IOBufPtr& chain, int length) override;
    HandleCtxPtr seek(long position) override;
    HandleCtxPtr readFully(long position, char* buffer, int length) override;
    HandleCtxPtr readFully(long position, IOBufPtr& chain, int length) override;
    HandleCtxPtr readFully(IOBufPtr& chain) override;
    void close() override {}

    // The current position (for tests and callers that track it).
    long getPosition();

  private:
    HandleCtxPtr readAt(int64_t position, IOBufPtr& chain, int64_t length);
    HandleCtxPtr readCurrent(IOBufPtr& chain, int length);
    static HandleCtxPtr copyOut(const HandleCtxPtr& result, const IOBufPtr& chain, char* buffer,
                                int length);

    std::shared_ptr<typename Traits::Options> options_;
    StringPtr object_;
    StringPtr bucket_;
    QorOpContextPtr context_;
    int64_t position_ = 0;
    std::mutex mutex_;
};

using QorFileInputStream = ObjectFileInputStream<QorStreamTraits>;
using S3FileInputStream = ObjectFileInputStream<S3StreamTraits>;
