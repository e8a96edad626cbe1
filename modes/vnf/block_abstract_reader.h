#pragma once

// BlockAbstractReader: what every block-mode blocklet reader offers its stream reader (the common
// reader and the decrypting reader that wraps it).
//
// Calling order: `init` once; then any mix of `read` and `randomRead`, one at a time; then
// `close`. `init` returns 0, or -1 after recording code -1 and a message on the handle (when one
// is given). Every read completes its call exactly once: `processReply` when exactly the bytes
// asked for are in the call's buffer, `processError` with a code and a message otherwise; the
// read has returned by then or completes the call on another thread, never both or neither.

#include <memory>

class BlockletReaderReadCall;
class HandleCtx;
class LibclientReadContext;

class BlockAbstractReader {
  public:
    virtual ~BlockAbstractReader() = default;

    virtual int init(std::shared_ptr<LibclientReadContext> context,
                     std::shared_ptr<HandleCtx> handle) = 0;
    // Any range inside the file.
    virtual void randomRead(std::shared_ptr<BlockletReaderReadCall> call) = 0;
    // Sequential read of one aligned piece of the read buffer size.
    virtual void read(std::shared_ptr<BlockletReaderReadCall> call) = 0;
    virtual void close() = 0;
};
