#pragma once

// The stream calls: one read, one write, a flush and the final close of an open file, carried from
// the handle owner to the mode reader or writer that serves the file. The creator hands the shared
// call on and waits on its waiter; the reader or writer completes it exactly once (processReply or
// processError), directly or, for the flush and the finalize, through the namespace service
// (methods 2036 and 2010).
//
// The flush and finalize requests carry the request header of the call's request as it was
// received (re-encoded only when it was changed), the path, the inode id and the size.

#include <cstdint>
#include <memory>

#include "client/client_call_base.h"

namespace rpc {
class IOBuf;
}

// Per-request object-store settings taken from a request header; false and -1 when absent.
struct ObjectStoreRequestSettings {
    bool useSLD = false;
    bool enableHttps = false;
    int32_t retryCount = -1;
    int64_t requestTimeoutMs = -1;
    int64_t connectionTimeoutMs = -1;

    static ObjectStoreRequestSettings fromHeader(const ClientCallBase::RequestHeaderPtr& header);
};

class BlockletReaderReadCall : public ClientCallBase {
  public:
    BlockletReaderReadCall(std::shared_ptr<LibclientMain> main, const StringPtr& nsName,
                           const StringPtr& nsAddress);
    BlockletReaderReadCall(std::shared_ptr<LibclientMain> main,
                           std::shared_ptr<ClientRequestBase> request);
    // The reader completes the call.
    void execute() override {}

    // Where the bytes go when the caller takes them as shared blocks instead of a copy: a reader
    // that can hand out the blocks it downloaded appends exactly `length` bytes to `shared` and
    // leaves `destination` null; any other reader first calls `ownDestination`.
    char* ownDestination();

    int64_t offset = 0;
    int64_t length = 0;
    char* destination = nullptr;
    // Set by the caller: the read's bytes are appended here (see ownDestination); on a failure
    // the caller drops what it holds.
    rpc::IOBuf* shared = nullptr;
    bool readerFlag = false;
    bool randomRead = false;
    ObjectStoreRequestSettings settings;
};

class BlockletWriterWriteCall : public ClientCallBase {
  public:
    BlockletWriterWriteCall(std::shared_ptr<LibclientMain> main, const StringPtr& nsName,
                            const StringPtr& nsAddress);
    BlockletWriterWriteCall(std::shared_ptr<LibclientMain> main,
                            std::shared_ptr<ClientRequestBase> request);
    // The writer completes the call; the data travels in the request's write buffer.
    void execute() override {}

    int32_t writeFlag = -1;
};

class BlockletWriterFlushCall : public ClientCallBase {
  public:
    BlockletWriterFlushCall(std::shared_ptr<LibclientMain> main, const StringPtr& nsName,
                            const StringPtr& nsAddress);
    BlockletWriterFlushCall(std::shared_ptr<LibclientMain> main,
                            std::shared_ptr<ClientRequestBase> request);
    // Sends the flush request to the namespace service.
    void execute() override { rpcCall2Nss(); }
    // The encoded NssFileletFlushRequest.
    StringPtr prepareRequest() override;

    StringPtr inodeId;
    int64_t size = 0;
    StringPtr path;
    ObjectStoreRequestSettings settings;
};

class BlockletWriterFinalizeCall : public ClientCallBase {
  public:
    BlockletWriterFinalizeCall(std::shared_ptr<LibclientMain> main, const StringPtr& nsName,
                               const StringPtr& nsAddress);
    BlockletWriterFinalizeCall(std::shared_ptr<LibclientMain> main,
                               std::shared_ptr<ClientRequestBase> request);
    // The writer completes the call, or sends it with executeDefault.
    void execute() override {}
    // Logs the request and sends the finalize request to the namespace service.
    void executeDefault();
    // The encoded NssFileletFinalizeRequest.
    StringPtr prepareRequest() override;

    void processReply(StringPtr reply) override;
    void processError(int32_t code, StringPtr message) override;
    void processError(const std::shared_ptr<ClientCallBase>& other) override;

    StringPtr inodeId;
    int64_t size = 0;
    StringPtr path;
    StringPtr nsName;
};
