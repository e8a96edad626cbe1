#pragma once

// The calls that carry one operation of a block-mode file from the common blocklet writer to its
// storage-policy writer: a piece of one blocklet, a flush, a close. Each owns a fresh request
// that receives the outcome; `execute` does nothing, since the policy writer does the work and
// completes the call (processReply or processError) before it returns.

#include <cstdint>
#include <memory>

#include "client/blocklet_buffer.h"
#include "client/client_call_base.h"

// Bytes the buffer does not own: the caller's memory, valid only while the call runs.
class ProxyBlockletBuffer : public BlockletBuffer {
  public:
    ProxyBlockletBuffer(const char* bytes, int64_t length) {
        bufferKind = kKindProxy;
        data = reinterpret_cast<uint8_t*>(const_cast<char*>(bytes));
        capacity = length;
        size = length;
    }
    std::shared_ptr<void> owner;
};

class ClientWriteBlockletCall : public ClientCallBase {
  public:
    // Its request carries a header of the client itself (user "hadoop") for namespace `nsName`.
    ClientWriteBlockletCall(std::shared_ptr<LibclientMain> main, const StringPtr& nsName);
    void execute() override {}

    StringPtr blockletId;
    int64_t length = 0;
    std::shared_ptr<BlockletBuffer> buffer;
    // Offset of the piece inside its blocklet.
    int64_t offset = 0;
    uint8_t flag = 0;
};

class ClientFlushBlockletWriterCall : public ClientCallBase {
  public:
    ClientFlushBlockletWriterCall(std::shared_ptr<LibclientMain> main, const StringPtr& nsName);
    void execute() override {}
};

class ClientCloseBlockletWriterCall : public ClientCallBase {
  public:
    ClientCloseBlockletWriterCall(std::shared_ptr<LibclientMain> main, const StringPtr& nsName);
    void execute() override {}

    // The file's size at close.
    int64_t size = 0;
};

namespace kestrun::modes::vnf {

// The outcome of a finished call: its request's code (0 for success) and message.
int32_t callCode(const ClientCallBase& call);
StringPtr callMessage(const ClientCallBase& call);

}  // namespace kestrun::modes::vnf
