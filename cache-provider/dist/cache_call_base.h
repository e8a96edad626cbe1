#pragma once

// CacheCallBase: the frame of every call of the distributed cache to the namespace service, a
// cache node's storage service or its transfer service. A concrete call sets its method code and
// encoded request in its constructor; `execute` hands the shared call to one RPC client of the
// connector, and the client completes it exactly once, on an RPC thread (or at once on the
// caller's thread when it cannot send), through processReply or processError, which store the
// outcome and then wake the waiter. The caller waits on `_waiter` with a bound of its own and
// reads `_errorCode`, `_errorMsg`, `_reply` or the results of the concrete call.
//
// Calls must be owned by a shared pointer: `execute` hands shared_from_this() to the client,
// which holds the call until it has completed, so a caller may stop waiting and drop it.

#include <cstdint>
#include <memory>

#include "client/client_call_base.h"
#include "client/sync_waiter.h"
#include "common/string_ptr.h"

namespace rpc {
class IOBuf;
}

class DistCacheConnector;

class CacheCallBase : public std::enable_shared_from_this<CacheCallBase>,
                      public KestrunClientCall {
  public:
    explicit CacheCallBase(std::shared_ptr<DistCacheConnector> connector);
    ~CacheCallBase() override;

    StringPtr getRequest() override { return _request; }
    // Stores the reply bytes (null for an empty reply), then wakes the waiter.
    void processReply(StringPtr reply) override;
    // Stores the code and the text, then wakes the waiter.
    void processError(int32_t code, StringPtr message) override;
    // A data reply of the transfer service, as received. The base copies it into processReply.
    virtual void processBlockletReply(rpc::IOBuf& data);
    // Hands the call to its RPC client; the base does nothing.
    virtual void execute() {}

    int32_t getMethodId() const { return _method; }
    const std::shared_ptr<DistCacheConnector>& getConnector() const { return _connector; }

    std::shared_ptr<DistCacheConnector> _connector;
    SyncWaiter<bool> _waiter;
    StringPtr _request;
    StringPtr _reply;
    int32_t _errorCode = 0;
    StringPtr _errorMsg;
    int32_t _method = 0;
};

// Sends an encoded request to the namespace service with the given method and keeps the reply
// bytes as they came.
class SimpleCache2NssCall : public CacheCallBase {
  public:
    SimpleCache2NssCall(std::shared_ptr<DistCacheConnector> connector, StringPtr request,
                        int32_t method);
    void execute() override;
};

// Completes `call` with 23005 and `text` at once: the call could not be handed to a client.
void failUnsent(CacheCallBase& call, const char* text);
