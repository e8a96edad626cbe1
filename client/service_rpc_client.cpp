/*
 * Builds the namespace and storage RPC clients and sends calls through them. Each constructor
 * pushes the client options into the RPC layer's process-wide settings and opens a channel. The
 * namespace client uses an active-standby set over an address list, and the storage client uses
 * one channel. A stub is then created over the channel; a channel that fails leaves the stub null.
 * doCall checks the stub and the method code, wraps the call in a CarriedCall together with the
 * stub and the shared Impl, and starts it.
 */
#include "client/service_rpc_client.h"

#include <algorithm>
#include <thread>

#include "client/carried_call.h"
#include "client/client_call_base.h"
#include "client/libclient_main.h"
#include "client/libclient_options.h"
#include "client/rpc_client_call.h"
#include "common/generated/message_support.h"
#include "common/kestrun_log_message.h"
#include "common/kestrun_retry_policy.h"
#include "common/proto/kestrun_rpc_namespace.pb.h"
#include "common/proto/kestrun_rpc_storage.pb.h"
#include "common/str_util.h"
#include "rpc/active_standby_channel.h"
#include "rpc/channel.h"
#include "rpc/settings.h"

namespace {

LibclientSettings settingsOf(const std::shared_ptr<LibclientMain>& main) {
    // A null main or null options give default-constructed settings.
    auto options = main ? main->getLibclientOptions() : nullptr;
    return options ? options->snapshot() : LibclientSettings{};
}

// The process-wide settings of the RPC layer that the client options govern.
void applyProcessSettings(const LibclientSettings& s, bool withUnwritten) {
    // These values are process-wide, so each client built overwrites them. A zero or negative
    // option leaves the RPC layer's current value in place.
    rpc::Settings& rs = rpc::GetSettings();
    rs.max_pending_per_completion_thread = 100;
    if (s.rpcBackupThreads > 0) {
        rs.completion_threads = s.rpcBackupThreads;
    }
    if (s.rpcThreadConcurrency > 0) {
        rs.io_threads = s.rpcThreadConcurrency;
    }
    if (s.rpcBodySize > 0) {
        rs.max_body_size = s.rpcBodySize;
        kestrun::protocol::type::setMaxMessageSize(static_cast<uint64_t>(s.rpcBodySize));
    }
    // Only the namespace client passes true, so the storage client never changes the
    // unwritten-bytes limit.
    if (withUnwritten && s.rpcMaxUnwrittenSize > 0) {
        rs.socket_max_unwritten_bytes = s.rpcMaxUnwrittenSize;
    }
}

rpc::ChannelOptions channelOptions(const LibclientSettings& s, const rpc::RetryPolicy* policy) {
    rpc::ChannelOptions options;
    options.protocol = "vaviz_std";
    options.timeout_ms = s.rpcTimeoutMs;
    // The RPC layer's own retries are off; attempts are repeated by the call objects, which reuse
    // the envelope and its call id.
    options.max_retry = 0;
    options.retry_policy = policy;
    return options;
}

using NamespaceCall = CarriedCall<dozurovera::NamespaceService_Stub, dozurovera::NamespaceRequest,
                                  dozurovera::NamespaceReply>;
using StorageCall = CarriedCall<dozurovera::StorageService_Stub, dozurovera::StorageRequest,
                                dozurovera::StorageReply>;

}  // namespace

std::unique_ptr<rpc::ActiveStandbyChannel> makeActiveStandbyChannel(
    const StringPtr& addresses, const rpc::ChannelOptions& options,
    const NamespaceChannelSetup& setup) {
    StringPtrList list;
    if (addresses) {
        // A null or empty address list fails before Init is reached, because the empty check comes
        // first.
        StrUtil::splitString(*addresses, ",", list);
    }
    auto channel = std::make_unique<rpc::ActiveStandbyChannel>();
    if (list.empty() || channel->Init(&options) != 0) {
        KLOG(WARNING) << "Failed to initialize Channel";
        return nullptr;
    }
    for (const StringPtr& piece : list) {
        const std::string& addr = *piece;
        auto sub = std::make_unique<rpc::Channel>();
        bool ready = false;
        // Each address is tried up to setup.attempts times, with setup.pause between tries, and
        // this blocks the constructing thread. With attempts 3 that is three tries and two pauses;
        // any value below 2 means one try.
        for (int attempt = 1;; ++attempt) {
            if (sub->Init(addr.c_str(), &options) == 0) {
                ready = true;
                break;
            }
            if (attempt >= setup.attempts) break;
            std::this_thread::sleep_for(setup.pause);
        }
        if (!ready) {
            // Logged and skipped: the other addresses still serve the client.
            KLOG(FATAL) << "Fail to init sub channel: " << addr
                        << ", is the configuration correct?";
            continue;
        }
        KLOG(INFO) << "Sub channel " << addr << " " << sub->Describe() << " init successful.";
        if (channel->AddChannel(sub.release(), nullptr) != 0) {
            // A failed add is only logged, and the next address is tried.
            KLOG(INFO) << "Fail to add sub channel[" << addr << "] into schan";
        }
    }
    // The set is returned only if at least one address both initialised and was added.
    if (channel->channel_count() == 0) {
        return nullptr;
    }
    return channel;
}

struct NamespaceRpcClient::Impl {
    // Declared before channel, so it is destroyed after the channel that keeps a pointer to it.
    KestrunRetryPolicy retryPolicy;
    std::unique_ptr<rpc::ActiveStandbyChannel> channel;
    std::unique_ptr<dozurovera::NamespaceService_Stub> stub;
    std::shared_ptr<RetryScheduler> scheduler;
    // Namespace retries default to on; setRetryEnabled affects calls started afterwards.
    bool retry = true;
};

NamespaceRpcClient::NamespaceRpcClient(std::shared_ptr<LibclientMain> main, StringPtr addresses,
                                       NamespaceChannelSetup setup)
    : RpcService(std::move(main), std::move(addresses)), impl(std::make_shared<Impl>()) {
    const LibclientSettings settings = settingsOf(this->main);
    applyProcessSettings(settings, true);
    rpc::ChannelOptions options = channelOptions(settings, &impl->retryPolicy);

    auto channel = makeActiveStandbyChannel(address, options, setup);
    if (!channel) {
        // No usable address: every call through this client fails at once with 23005.
        return;
    }
    impl->channel = std::move(channel);
    impl->stub = std::make_unique<dozurovera::NamespaceService_Stub>(impl->channel.get());
}

NamespaceRpcClient::~NamespaceRpcClient() = default;

bool NamespaceRpcClient::hasStub() const { return impl->stub != nullptr; }

void NamespaceRpcClient::setRetryScheduler(std::shared_ptr<RetryScheduler> scheduler) {
    // A null scheduler makes each call fall back to RetryScheduler::defaultScheduler when it first
    // needs a pause.
    impl->scheduler = std::move(scheduler);
}

void NamespaceRpcClient::setRetryEnabled(bool enabled) { impl->retry = enabled; }

void NamespaceRpcClient::doCall(const std::shared_ptr<ClientCallBase>& call) {
    if (!impl->stub) {
        call->processError(kCallNotSent, std::make_shared<std::string>(kNoNamespaceStubText));
        return;
    }
    const int32_t method = call->getMethodId();
    // Codes outside the generated NamespaceMethod enum are refused before sending, since the code
    // is cast to that enum below.
    if (!dozurovera::NamespaceMethod_IsValid(method)) {
        KLOG(ERROR) << "Refused a namespace call with the undefined method " << method;
        call->processError(kCallNotSent,
                           std::make_shared<std::string>("Undefined namespace method"));
        return;
    }
    // Impl is passed as a shared pointer alongside its stub; from proceed on, the call object owns
    // itself.
    auto* rpcCall = new NamespaceCall(*impl->stub, impl, call);
    rpcCall->request().set_method(static_cast<dozurovera::NamespaceMethod>(method));
    rpcCall->request().set_callid(call->getRequestId());
    // A negative maximum lets RpcClientCall::proceed allow up to 8 attempts when retry is on.
    rpcCall->setRetry(impl->retry, -1);
    rpcCall->setMethod(&dozurovera::NamespaceService_Stub::namespaceRpcCall);
    rpcCall->setScheduler(impl->scheduler);
    rpcCall->proceed();
}

struct StorageRpcClient::Impl {
    KestrunRetryPolicy retryPolicy;
    std::unique_ptr<rpc::Channel> channel;
    std::unique_ptr<dozurovera::StorageService_Stub> stub;
};

StorageRpcClient::StorageRpcClient(std::shared_ptr<LibclientMain> main, StringPtr address)
    : RpcService(std::move(main), std::move(address)), impl(std::make_shared<Impl>()) {
    const LibclientSettings settings = settingsOf(this->main);
    applyProcessSettings(settings, false);
    rpc::ChannelOptions options = channelOptions(settings, &impl->retryPolicy);
    auto channel = std::make_unique<rpc::Channel>();
    // A null address or a failed Init leaves the client without a stub, so each call then fails at
    // once in doCall.
    if (!this->address || channel->Init(this->address->c_str(), &options) != 0) {
        KLOG(WARNING) << "Failed to initialize channel";
        return;
    }
    impl->channel = std::move(channel);
    impl->stub = std::make_unique<dozurovera::StorageService_Stub>(impl->channel.get());
}

StorageRpcClient::~StorageRpcClient() = default;

bool StorageRpcClient::hasStub() const { return impl->stub != nullptr; }

void StorageRpcClient::doCall(const std::shared_ptr<ClientCallBase>& call) {
    if (!impl->stub) {
        call->processError(kCallNotSent, std::make_shared<std::string>(kNoStorageStubText));
        return;
    }
    const int32_t method = call->getMethodId();
    if (!dozurovera::StorageMethod_IsValid(method)) {
        KLOG(ERROR) << "Refused a storage call with the undefined method " << method;
        call->processError(kCallNotSent, std::make_shared<std::string>("Undefined storage method"));
        return;
    }
    auto* rpcCall = new StorageCall(*impl->stub, impl, call);
    rpcCall->request().set_method(static_cast<dozurovera::StorageMethod>(method));
    rpcCall->request().set_callid(call->getRequestId());
    // With retry off, RpcClientCall::proceed finishes after the first attempt, so no pause and no
    // scheduler are ever used.
    rpcCall->setRetry(false, -1);
    rpcCall->setMethod(&dozurovera::StorageService_Stub::storageRpcCall);
    rpcCall->proceed();
}
