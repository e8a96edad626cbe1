/*
 * Sends the distributed cache's calls to the namespace service through a generated stub over an
 * active-standby channel. The constructor builds the channel from the configured addresses and
 * creates the stub only when a channel results. doCall then checks the call's method id, wraps the
 * call in a carried RPC call with the method, request id and retries set, and starts it without
 * waiting.
 */
#include "cache-provider/dist/nss_rpc_client.h"

#include "cache-provider/dist/cache_call_base.h"
#include "cache-provider/dist/cache_rpc_options.h"
#include "client/carried_call.h"
#include "common/kestrun_log_message.h"
#include "common/kestrun_retry_policy.h"
#include "common/proto/kestrun_rpc_namespace.pb.h"
#include "rpc/active_standby_channel.h"

namespace {

using CacheNssRpcClientCall =
    CarriedCall<dozurovera::NamespaceService_Stub, dozurovera::NamespaceRequest,
                dozurovera::NamespaceReply>;

}  // namespace

// Shared state handed to each carried call along with the stub.
struct NssRpcClient::Impl {
    KestrunRetryPolicy retryPolicy;
    std::unique_ptr<rpc::ActiveStandbyChannel> channel;
    std::unique_ptr<dozurovera::NamespaceService_Stub> stub;
};

NssRpcClient::NssRpcClient(StringPtr addresses, int32_t rpcTimeoutMs, NamespaceChannelSetup setup)
    : RpcService(nullptr, std::move(addresses)), impl(std::make_shared<Impl>()) {
    applyCacheRpcSettings();
    const rpc::ChannelOptions options = cacheChannelOptions(rpcTimeoutMs, &impl->retryPolicy);
    // A null channel leaves the stub null, and every later call is then failed unsent.
    impl->channel = makeActiveStandbyChannel(address, options, setup);
    if (impl->channel) {
        impl->stub = std::make_unique<dozurovera::NamespaceService_Stub>(impl->channel.get());
    }
}

NssRpcClient::~NssRpcClient() = default;

bool NssRpcClient::hasStub() const { return impl->stub != nullptr; }

void NssRpcClient::doCall(const std::shared_ptr<CacheCallBase>& call) {
    if (!impl->stub) {
        failUnsent(*call, kNoCacheNssClientText);
        return;
    }
    const int32_t method = call->getMethodId();
    // The id is checked against the generated enum before the cast below, so an unknown value is
    // never sent.
    if (!dozurovera::NamespaceMethod_IsValid(method)) {
        KLOG(ERROR) << "Refused a cache call to the namespace service with the undefined method "
                    << method;
        failUnsent(*call, "Undefined namespace method");
        return;
    }
    auto* rpcCall = new CacheNssRpcClientCall(*impl->stub, impl, call);
    rpcCall->request().set_method(static_cast<dozurovera::NamespaceMethod>(method));
    // The call's request id is sent as the call id.
    rpcCall->request().set_callid(call->getRequestId());
    // Three attempts in all, without a pause between them.
    rpcCall->setRetry(true, 0);
    rpcCall->setMethod(&dozurovera::NamespaceService_Stub::namespaceRpcCall);
    rpcCall->proceed();
}
