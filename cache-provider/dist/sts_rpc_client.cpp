/*
 * Sets up one channel and one storage-service stub per client at construction and sends each cache
 * call through a CarriedCall with retry off. If the channel could not be set up, or the call's
 * method id is not a defined storage method, the call is completed at once through failUnsent and
 * no request is sent.
 */
#include "cache-provider/dist/sts_rpc_client.h"

#include "cache-provider/dist/cache_call_base.h"
#include "cache-provider/dist/cache_rpc_options.h"
#include "client/carried_call.h"
#include "common/kestrun_log_message.h"
#include "common/kestrun_retry_policy.h"
#include "common/proto/kestrun_rpc_storage.pb.h"
#include "rpc/channel.h"

namespace {

using CacheStsRpcClientCall = CarriedCall<dozurovera::StorageService_Stub,
                                          dozurovera::StorageRequest, dozurovera::StorageReply>;

}  // namespace

// stub is declared after channel, so it is destroyed first and never outlives the channel it
// points at.
struct StsRpcClient::Impl {
    KestrunRetryPolicy retryPolicy;
    std::unique_ptr<rpc::Channel> channel;
    std::unique_ptr<dozurovera::StorageService_Stub> stub;
};

StsRpcClient::StsRpcClient(StringPtr address, int32_t rpcTimeoutMs)
    : RpcService(nullptr, std::move(address)), impl(std::make_shared<Impl>()) {
    applyCacheRpcSettings();
    // The options point at impl's retry policy, which lives as long as impl.
    const rpc::ChannelOptions options = cacheChannelOptions(rpcTimeoutMs, &impl->retryPolicy);
    auto channel = std::make_unique<rpc::Channel>();
    // A null address is treated like a failed Init: the client stays without a stub.
    if (!this->address || channel->Init(this->address->c_str(), &options) != 0) {
        KLOG(WARNING) << "Failed to initialize channel";
        return;
    }
    impl->channel = std::move(channel);
    impl->stub = std::make_unique<dozurovera::StorageService_Stub>(impl->channel.get());
}

StsRpcClient::~StsRpcClient() = default;

bool StsRpcClient::hasStub() const { return impl->stub != nullptr; }

void StsRpcClient::doCall(const std::shared_ptr<CacheCallBase>& call) {
    if (!impl->stub) {
        failUnsent(*call, kNoCacheStsClientText);
        return;
    }
    const int32_t method = call->getMethodId();
    // Checked before the call is allocated, so an undefined id never reaches the node.
    if (!dozurovera::StorageMethod_IsValid(method)) {
        KLOG(ERROR) << "Refused a cache call to a storage service with the undefined method "
                    << method;
        failUnsent(*call, "Undefined storage method");
        return;
    }
    auto* rpcCall = new CacheStsRpcClientCall(*impl->stub, impl, call);
    rpcCall->request().set_method(static_cast<dozurovera::StorageMethod>(method));
    rpcCall->request().set_callid(call->getRequestId());
    rpcCall->setRetry(false, -1);
    rpcCall->setMethod(&dozurovera::StorageService_Stub::storageRpcCall);
    rpcCall->proceed();
}
