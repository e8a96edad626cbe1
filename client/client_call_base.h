#pragma once

// The frame of every call the client sends to a namespace or storage service.
//
// A caller builds the call as a shared pointer, calls `execute` and waits on `_waiter`; the call
// reaches the service through its connector's RPC client, and exactly one completion
// (`processReply` with the reply bytes, or `processError` with a code and a text) stores the
// result in the call's request and sets the waiter. The caller reads the request only after its
// wait returned; a caller whose timed wait ran out treats the call as unfinished. A call that
// cannot be sent (no connector, no RPC client) completes at once with 23005 on the caller's
// thread, so the wait that follows returns at once.
//
// Requests without a request header, or whose header names no namespace, are refused at
// construction with std::invalid_argument; nothing is sent for them.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "client/sync_waiter.h"
#include "common/error_msg.h"
#include "common/kestrun_time.h"
#include "common/string_ptr.h"

namespace kestrun::protocol::type {
class RequestHeaderProto;
}

class LibclientMain;
class LibclientOptions;
class NamespaceConnector;

// Code of a call that was not sent: no connector, no RPC client or no service stub.
inline constexpr int32_t kCallNotSent = 23005;

// Reserved namespace names and the user of service-internal request headers: EMPTY_NS_NAME,
// CACHE_MODE_NS_NAME, HDFS_NS_NAME, UNKNOWN_NS_NAME and kSuperUser, from common/error_msg.h.

enum class MetricLevel : int32_t;

// The abstract root of every call.
class KestrunClientCall {
  public:
    virtual ~KestrunClientCall() = default;
    virtual StringPtr getRequest() = 0;
    virtual void processReply(StringPtr reply) = 0;
    virtual void processError(int32_t code, StringPtr message) = 0;

    uint64_t getRequestId() const { return _requestId; }

  protected:
    KestrunTime _startTime;
    uint64_t _requestId = 0;
};

// The request of a call and, once the call completed, its result.
class ClientRequestBase {
  public:
    using RequestHeaderPtr = std::shared_ptr<kestrun::protocol::type::RequestHeaderProto>;

    virtual StringPtr prepareRequest() = 0;
    virtual uint64_t getWriteBuffer(const char*& buffer) = 0;
    virtual uint64_t getReadBuffer(char*& buffer) = 0;
    virtual void notifyReadSuccess(uint64_t /*length*/) {}
    virtual void handleErrorResult(int32_t code, const StringPtr& message) = 0;
    virtual void handleDataResult(const StringPtr& data) = 0;

    StringPtr _data;
    int32_t _errorCode = 0;
    StringPtr _errorMsg;
    // The request id the storage backend gave its last answer for this request (a status or open
    // of the object store), for the caller to quote; null when none was had.
    StringPtr _backendRequestId;
    std::shared_ptr<void> _reserved;
    RequestHeaderPtr _requestHeader;

    const StringPtr& getBackendRequestId() const { return _backendRequestId; }
    void setBackendRequestId(StringPtr id) { _backendRequestId = std::move(id); }

  protected:
    ~ClientRequestBase() = default;
};

// The common request: encoded request bytes, a header and (for stream calls) a buffer.
class SimpleRequest : public ClientRequestBase {
  public:
    SimpleRequest() = default;

    // From a generated request wrapper whose first field is the request header. The header
    // bytes must decode and verify; otherwise std::invalid_argument.
    template <typename RequestProto>
    explicit SimpleRequest(const std::shared_ptr<RequestProto>& request) {
        if (!request) {
            throw std::invalid_argument("request is null");
        }
        auto header = request->getRequestHeader();
        if (!header) {
            throw std::invalid_argument("request->getRequestHeader() != nullptr");
        }
        _request = request->encode();
        _requestHeader = std::move(header);
    }
    virtual ~SimpleRequest() = default;

    StringPtr prepareRequest() override { return _request; }
    uint64_t getWriteBuffer(const char*& buffer) override;
    uint64_t getReadBuffer(char*& buffer) override;
    void handleErrorResult(int32_t code, const StringPtr& message) override;
    void handleDataResult(const StringPtr& data) override;

    StringPtr _request;
    char* _buffer = nullptr;
    uint64_t _bufferLength = 0;
    std::shared_ptr<void> _reserved2;
};

class ClientCallBase : public KestrunClientCall,
                       public std::enable_shared_from_this<ClientCallBase> {
  public:
    using RequestHeaderPtr = ClientRequestBase::RequestHeaderPtr;

    // The given connector (only its address is kept; the manager owns connectors).
    ClientCallBase(std::shared_ptr<LibclientMain> main,
                   const std::shared_ptr<NamespaceConnector>& connector);
    // The connector the namespace manager finds for a name and a service address.
    ClientCallBase(std::shared_ptr<LibclientMain> main, const StringPtr& nsName,
                   const StringPtr& nsAddress);
    // The connector chosen from a request header.
    ClientCallBase(std::shared_ptr<LibclientMain> main, const RequestHeaderPtr& header);
    // The connector chosen from the request's header; the request becomes the call's.
    ClientCallBase(std::shared_ptr<LibclientMain> main, std::shared_ptr<ClientRequestBase> request);
    ~ClientCallBase() override;

    StringPtr getRequest() override { return prepareRequest(); }
    void processReply(StringPtr reply) override;
    void processError(int32_t code, StringPtr message) override;
    virtual void execute() = 0;
    virtual StringPtr prepareRequest();
    // Takes over the failure of another call (whose outcome decides this one).
    virtual void processError(const std::shared_ptr<ClientCallBase>& other);

    // The standard namespace-service send: never waits; failures to send complete the call with
    // 23005 at once.
    void rpcCall2Nss();
    // The storage-service twin.
    void rpcCall2Sts();

    std::shared_ptr<LibclientOptions> getLibclientOptions() const;

    // A metric hook with no effect.
    void reportMetric(MetricLevel level, uint64_t value, const char* name, const char* description);
    void reportMetric(MetricLevel level, uint64_t value, const char* name, const char* description,
                      const KestrunTime& start);
    void reportMetric(MetricLevel level, uint64_t value, const StringPtr& name,
                      const StringPtr& description, const StringPtr& time);

    static RequestHeaderPtr make_request_header(const StringPtr& user, const StringPtr& nsName);
    static StringPtr make_request_header_data(const StringPtr& user, const StringPtr& nsName);
    // The header of calls that speak for the client process itself: user "hadoop", namespace
    // "empty_ns", nothing else.
    static const RequestHeaderPtr& superUserHeader();
    static const StringPtr& superUserHeaderData();

    int32_t getMethodId() const { return _methodId; }
    void setMethodId(int32_t id) { _methodId = id; }
    NamespaceConnector* getNamespaceConnector() const { return _nsConnector; }
    const std::shared_ptr<ClientRequestBase>& getClientRequest() const { return _clientRequest; }
    void setClientRequest(std::shared_ptr<ClientRequestBase> request) {
        _clientRequest = std::move(request);
    }
    const KestrunTime& getStartTime() const { return _startTime; }

    std::shared_ptr<ClientRequestBase> _clientRequest;
    std::shared_ptr<LibclientMain> _main;
    NamespaceConnector* _nsConnector = nullptr;
    int32_t _methodId = 0;
    SyncWaiter<bool> _waiter;

  private:
    void chooseConnector(const RequestHeaderPtr& header);
};
