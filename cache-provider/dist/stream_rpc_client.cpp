/*
 * Sends transfer-service requests to cache nodes in two ways and keeps a bounded, mutex-guarded
 * cache of contexts keyed by address. Control requests go through sendControl, which wraps the
 * call in a ControlTransferCall driven by the shared RPC call template. Data requests go through
 * sendData, which makes the raw stub call with a self-deleting DataTransferCall as the completion
 * callback. In both paths the method id and the caller's request id form the envelope, and the
 * body travels as the request attachment. initContext sets up channels outside the mutex and
 * caches them only on success.
 */
#include "cache-provider/dist/stream_rpc_client.h"

#include <stdexcept>

#include "cache-provider/dist/cache_call_base.h"
#include "cache-provider/dist/cache_rpc_options.h"
#include "client/rpc_client_call.h"
#include "common/kestrun_log_message.h"
#include "common/proto/transfer_file.pb.h"
#include "rpc/controller.h"
#include "rpc/iobuf.h"

namespace {

using TransferCallBase = RpcClientCall<dozurovera::TransferService_Stub,
                                       dozurovera::TransferRequest, dozurovera::TransferReply>;

constexpr const char* kNoChannelText = "Failed to initialize channel";

// A stream control request: sent once through the call template, reply copied and decompressed.
class ControlTransferCall : public TransferCallBase {
  public:
    // The stub and the context go to the template, which drives the request; call_ receives the
    // outcome.
    ControlTransferCall(const TransferContextPtr& context, std::shared_ptr<CacheCallBase> call,
                        rpc::IOBuf body)
        : TransferCallBase(context->stub(), context), call_(std::move(call)),
          body_(std::move(body)) {}

  protected:
    void makeRequest() override {
        // An empty body leaves the attachment empty; a non-empty one is moved in, not copied.
        if (body_.size() > 0) _cntl.request_attachment().append(std::move(body_));
    }
    // Both hooks forward to the cache call unchanged: the reply bytes, or the error code and text.
    void processReply() override { call_->processReply(_replyData); }
    void processError() override { call_->processError(_errorCode, _errorMsg); }

  private:
    std::shared_ptr<CacheCallBase> call_;
    rpc::IOBuf body_;
};

// A data request: one attempt, the reply attachment handed over as received.
class DataTransferCall {
  public:
    // The controller, request and reply are members because they must outlive the asynchronous
    // stub call; the object lives on the heap until handleReply.
    DataTransferCall(TransferContextPtr context, std::shared_ptr<CacheCallBase> call)
        : context_(std::move(context)), call_(std::move(call)) {}

    void send(int32_t method, const StringPtr& body) {
        request_.set_method(static_cast<dozurovera::TransferMethod>(method));
        request_.set_callid(call_->getRequestId());
        // A null or empty body sends no attachment; otherwise the bytes are copied into it.
        if (body && !body->empty()) cntl_.request_attachment().append(*body);
        // The closure runs handleReply once when the call ends; after this line the object may
        // already be deleted, so send touches no member afterwards.
        context_->stub().z4iTransferCall(
            &cntl_, &request_, &reply_,
            google::protobuf::NewCallback(this, &DataTransferCall::handleReply));
    }

  private:
    void handleReply() {
        if (cntl_.Failed()) {
            // Failures are logged first, then passed on with the RPC layer's code and text.
            logRpcFailure(cntl_);
            call_->processError(cntl_.ErrorCode(),
                                std::make_shared<std::string>(cntl_.ErrorText()));
        } else {
            call_->processBlockletReply(cntl_.response_attachment());
        }
        // Self-deletion ends the request, which is why DataTransferCall is only ever created with
        // new.
        delete this;
    }

    TransferContextPtr context_;
    std::shared_ptr<CacheCallBase> call_;
    rpc::Controller cntl_;
    dozurovera::TransferRequest request_;
    dozurovera::TransferReply reply_;
};

}  // namespace

// A capacity of 0 is raised to 1, so the cache holds at least the latest context.
StreamRpcClient::StreamRpcClient(int32_t rpcTimeoutMs, size_t contextCapacity)
    : KestrunService(nullptr),
      options_(cacheChannelOptions(rpcTimeoutMs, nullptr, kConnectTimeoutMs)),
      contexts_(static_cast<int64_t>(contextCapacity == 0 ? 1 : contextCapacity)) {}

StreamRpcClient::~StreamRpcClient() = default;

void StreamRpcClient::stop() { KVLOG(99) << "stop StreamRpcClient"; }

TransferContextPtr StreamRpcClient::initContext(const StringPtr& address) {
    // A null address yields null without touching the cache.
    if (!address) return nullptr;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        TransferContextPtr found;
        if (contexts_.get(*address, found)) return found;
    }
    // The mutex is released while the channel is set up, so two first calls for one address can
    // each build a channel.
    auto channel = std::make_unique<rpc::Channel>();
    // Nothing is cached on failure, so the next call for this address tries again.
    if (channel->Init(address->c_str(), &options_) != 0) {
        KLOG(WARNING) << "Failed to initialize channel";
        return nullptr;
    }
    KVLOG(99) << "Create a new rpc channel for address " << *address;
    auto context = std::make_shared<TransferContext>(std::move(channel));
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // The context enters the cache only after Init has succeeded.
        contexts_.internalPut(*address, context);
    }
    return context;
}

size_t StreamRpcClient::cachedContexts() {
    std::lock_guard<std::mutex> guard(mutex_);
    return contexts_.size();
}

void StreamRpcClient::sendControl(int32_t method, const std::shared_ptr<CacheCallBase>& call,
                                  rpc::IOBuf body, const TransferContextPtr& context) {
    // Thrown before any allocation, so nothing is left behind and completing the cache call is
    // left to the caller.
    if (!context) throw std::runtime_error(kNoChannelText);
    auto* rpcCall = new ControlTransferCall(context, call, std::move(body));
    // The method and call id go into the envelope before proceed sends the request.
    rpcCall->request().set_method(static_cast<dozurovera::TransferMethod>(method));
    rpcCall->request().set_callid(call->getRequestId());
    rpcCall->setRetry(false, -1);
    rpcCall->setMethod(&dozurovera::TransferService_Stub::z4iTransferCall);
    rpcCall->proceed();
}

// The DataTransferCall deletes itself in handleReply, and nothing here keeps a pointer to it.
void StreamRpcClient::sendData(int32_t method, const std::shared_ptr<CacheCallBase>& call,
                               const StringPtr& body, const TransferContextPtr& context) {
    if (!context) throw std::runtime_error(kNoChannelText);
    (new DataTransferCall(context, call))->send(method, body);
}

void StreamRpcClient::transmit(const std::shared_ptr<CacheCallBase>& call, rpc::IOBuf body,
                               const TransferContextPtr& context) {
    // The IOBuf is moved straight through to the attachment.
    sendControl(dozurovera::transmitRequestId, call, std::move(body), context);
}

void StreamRpcClient::closeTransmit(const std::shared_ptr<CacheCallBase>& call,
                                    const StringPtr& body, const TransferContextPtr& context) {
    rpc::IOBuf bytes;
    // A null body becomes an empty attachment.
    if (body) bytes.append(*body);
    sendControl(dozurovera::closeTransmitRequestId, call, std::move(bytes), context);
}

void StreamRpcClient::closeDownload(const std::shared_ptr<CacheCallBase>& call,
                                    const TransferContextPtr& context) {
    // Sends only the envelope; the empty IOBuf makes makeRequest add nothing.
    sendControl(dozurovera::closeDownloadRequestId, call, rpc::IOBuf(), context);
}

void StreamRpcClient::download(const std::shared_ptr<CacheCallBase>& call, const StringPtr& body,
                               const TransferContextPtr& context) {
    sendData(dozurovera::downloadRequestId, call, body, context);
}

void StreamRpcClient::randomDownload(const std::shared_ptr<CacheCallBase>& call,
                                     const StringPtr& body, const TransferContextPtr& context) {
    sendData(dozurovera::randomDownloadRequestId, call, body, context);
}

void StreamRpcClient::getSlicelet(const std::shared_ptr<CacheCallBase>& call,
                                  const StringPtr& body, const TransferContextPtr& context) {
    // Slicelet reads use the data path, so the reply attachment reaches processBlockletReply
    // uncopied.
    sendData(dozurovera::getSliceletRequestId, call, body, context);
}
