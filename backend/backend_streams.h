#pragma once

// The two stream interfaces that the backend router hands out: BackendFileInputStream from its
// open operation, BackendFileOutputStream from its create operation. Callers call init() first,
// keep the stream by shared pointer, and test the code of every result.
//
// Read rule shared by every input stream: a read reports the bytes it actually received. A chain
// read hands back exactly the bytes that came (fewer near the end of the file); a
// current-position read advances the position by that number only; a buffer read that got fewer
// bytes than asked fails with kShortReadCode rather than passing off a short read as a full one.
//
// Threading: implementations guard their position and state with a mutex of their own.

#include <cstdint>
#include <memory>

#include "backend/handle_ctx.h"

namespace rpc {
class IOBuf;
}
using IOBufPtr = std::shared_ptr<rpc::IOBuf>;

// The code of a buffer read that received fewer bytes than it asked for.
inline constexpr int32_t kShortReadCode = 24001;

class BackendFileInputStream {
  public:
    virtual ~BackendFileInputStream() = default;

    virtual HandleCtxPtr init() = 0;
    // `length` bytes at the current position into `buffer`; the position moves past them.
    virtual HandleCtxPtr readFully(char* buffer, int length) = 0;
    // The same into a new chain assigned to `chain`.
    virtual HandleCtxPtr readFully(IOBufPtr& chain, int length) = 0;
    virtual HandleCtxPtr seek(long position) = 0;
    // `length` bytes at `position`; the current position does not change.
    virtual HandleCtxPtr readFully(long position, char* buffer, int length) = 0;
    virtual HandleCtxPtr readFully(long position, IOBufPtr& chain, int length) = 0;
    // The whole file into a new chain.
    virtual HandleCtxPtr readFully(IOBufPtr& chain) = 0;
    virtual void close() = 0;
};
using BackendFileInputStreamPtr = std::shared_ptr<BackendFileInputStream>;

class BackendFileOutputStream {
  public:
    virtual ~BackendFileOutputStream() = default;

    // Opens the file as the create request asked (a new file, or append to an existing one).
    virtual HandleCtxPtr init() = 0;
    virtual HandleCtxPtr flush() = 0;
    virtual HandleCtxPtr write(char const* data, long length) = 0;
    virtual HandleCtxPtr close() = 0;
};
using BackendFileOutputStreamPtr = std::shared_ptr<BackendFileOutputStream>;
