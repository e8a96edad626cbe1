/*
 * Runs the destroy-cache operation. clDestroyCacheCall::execute first checks refusal. It then runs
 * cl2nsDestroyCacheCall to completion, sends one cl2stDestroyCacheCall per current storage node
 * without waiting, and only afterwards waits on each of them in turn within a time bound. Failures
 * from both fan-outs are gathered as text lines and reported together through processError; an
 * empty reply is processed only when there are none. AddressCall is the per-address request that
 * cl2nsDestroyCacheCall hands to a fresh namespace RPC client.
 */
#include "client/destroy_cache_calls.h"

#include "client/client_timer_service.h"
#include "client/libclient_main.h"
#include "client/libclient_options.h"
#include "client/namespace_connector.h"
#include "client/namespace_info_call.h"
#include "client/namespace_manager.h"
#include "client/service_rpc_client.h"
#include "common/generated/configuration_info_proto.h"
#include "common/generated/namespace_info_proto.h"
#include "common/generated/request_header_proto.h"
#include "common/kestrun_log_message.h"
#include "common/str_util.h"

namespace pt = kestrun::protocol::type;

namespace {

constexpr int32_t kNssCacheDestroy = 1011;  // nssCacheDestroyRequestId
constexpr int32_t kStsCacheDestroy = 1003;  // stsCacheDestroyRequestId
constexpr const char* kBlockModeRefusal =
    "There exists VornelFS block mode namespace, destroy cache is not allowed";

// Example: "namespace service h1 (code 5: busy)". A null request reports kCallNotSent and "no
// answer", and a request without a message shows "no answer" after its code.
std::string describe(const std::string& target, const std::shared_ptr<ClientRequestBase>& r) {
    return target + " (code " + std::to_string(r ? r->_errorCode : kCallNotSent) + ": " +
           (r && r->_errorMsg ? *r->_errorMsg : std::string("no answer")) + ")";
}

// One request to one namespace-service address on behalf of the fan-out call.
class AddressCall : public OnceCompletedCall {
  public:
    // Carries the fan-out call's request id and method 1011 with an empty body. It has no
    // connector, and the RPC client it is given does the sending.
    AddressCall(std::shared_ptr<LibclientMain> main, uint64_t requestId)
        : OnceCompletedCall(std::move(main), std::shared_ptr<NamespaceConnector>()) {
        _requestId = requestId;
        _methodId = kNssCacheDestroy;
        _clientRequest = std::make_shared<SimpleRequest>();
    }
    // Empty because the request is sent by the RPC client's doCall, not by the call itself.
    void execute() override {}
};

}  // namespace

clDestroyCacheCall::clDestroyCacheCall(std::shared_ptr<LibclientMain> main,
                                       std::shared_ptr<ClientRequestBase> request)
    : ClientCallBase(std::move(main), std::move(request)) {}

clDestroyCacheCall::~clDestroyCacheCall() = default;

StringPtr clDestroyCacheCall::refusal() {
    // If the namespace info is missing or cannot be parsed, the operation is refused, since
    // block-mode namespaces cannot be ruled out.
    StringPtr data = clGetNamespaceInfoCall(_main).getNamespaceInfoList();
    auto configuration = data ? pt::ConfigurationInfoProto::fromData(data) : nullptr;
    if (!configuration) {
        return std::make_shared<std::string>("Failed to get the namespace list");
    }
    auto list = configuration->getNamespaces();
    // A configuration without a namespace list counts as having no block-mode namespace, and the
    // operation goes on.
    if (!list) {
        return nullptr;
    }
    // This pass covers the whole list before the block-mode pass runs. An incomplete list is
    // therefore reported as such even when it also holds a block-mode entry.
    for (const auto& info : *list) {
        // An entry without a name is the error entry of a list that could not be had.
        if (info && !info->getName()) {
            const StringPtr& text = info->getAttrText7();
            return std::make_shared<std::string>(
                "Destroy cache is not allowed without the namespace list: " +
                (text ? *text : std::string("unknown error")));
        }
    }
    for (const auto& info : *list) {
        if (info && info->getMode() == pt::NamespaceMode::BLOCK_MODE) {
            return std::make_shared<std::string>(kBlockModeRefusal);
        }
    }
    return nullptr;
}

void clDestroyCacheCall::execute() {
    // A refusal is logged and completed with 23001 before anything is sent.
    if (StringPtr refused = refusal()) {
        KLOG(INFO) << *refused;
        processError(kDestroyCacheRefused, refused);
        return;
    }
    std::vector<std::string> failures;
    KLOG(INFO) << "Start to destroy namespace service";
    auto header = _clientRequest ? _clientRequest->_requestHeader : nullptr;
    auto nsCall = std::make_shared<cl2nsDestroyCacheCall>(_main, header);
    // The namespace fan-out is synchronous: execute returns only after every address has answered,
    // so its failures can be copied right away.
    nsCall->execute();
    failures = nsCall->failures();

    StringPtrListPtr nodes;
    auto manager = _main ? _main->getNamespaceManager() : nullptr;
    auto connector = manager ? manager->getDefaultNamespaceConnector() : nullptr;
    auto timer = connector ? connector->getTimerService() : nullptr;
    // If the manager, the default connector or the timer service is missing, no storage node is
    // asked and only the namespace result counts.
    if (timer) {
        nodes = timer->getCurrentNodes();
    }
    std::vector<std::shared_ptr<cl2stDestroyCacheCall>> sent;
    if (nodes) {
        for (const auto& node : *nodes) {
            KLOG(INFO) << "Start to destroy storage service at " << (node ? *node : "<null>");
            // Every storage request is sent before any is awaited, so the requests run at the same
            // time while the waits below take them one by one.
            auto call = std::make_shared<cl2stDestroyCacheCall>(_main, header, node);
            call->execute();
            sent.push_back(call);
        }
    }
    // Each storage request is one attempt bounded by the RPC time-out; the wait adds a margin.
    auto options = getLibclientOptions();
    // A 30000 ms RPC time-out (also the value used when there are no options) gives a bound of
    // 35000 ms for each wait.
    const int64_t boundMs = (options ? options->getRpcTimeoutMs() : 30000) + 5000;
    for (const auto& call : sent) {
        const std::string target =
            "storage service " + (call->getNodeAddress() ? *call->getNodeAddress() : "<null>");
        // A true result from wait_for is taken to mean no completion within the bound. That node
        // is recorded and its request is not inspected.
        if (call->_waiter.wait_for(std::chrono::milliseconds(boundMs))) {
            failures.push_back(target + " (no answer in time)");
            continue;
        }
        auto request = call->getClientRequest();
        // A completed request that has no request object, or has a non-zero error code, counts as
        // a failure described by its code and message.
        if (!request || request->_errorCode != 0) {
            failures.push_back(describe(target, request));
        }
    }
    if (!failures.empty()) {
        std::string text = "Failed to destroy cache at ";
        for (size_t i = 0; i < failures.size(); ++i) {
            // Failures are joined with ", ", for example "Failed to destroy cache at namespace
            // service h1 (code 5: busy), storage service n2 (no answer in time)".
            text += (i ? ", " : "") + failures[i];
        }
        KLOG(WARNING) << text;
        processError(kDestroyCacheRefused, std::make_shared<std::string>(text));
        return;
    }
    // Success completes with an empty reply.
    processReply(std::make_shared<std::string>());
}

cl2nsDestroyCacheCall::cl2nsDestroyCacheCall(std::shared_ptr<LibclientMain> main,
                                             const RequestHeaderPtr& header)
    : ClientCallBase(std::move(main), header) {
    _methodId = kNssCacheDestroy;
    _clientRequest = std::make_shared<SimpleRequest>();
}

cl2nsDestroyCacheCall::~cl2nsDestroyCacheCall() = default;

void cl2nsDestroyCacheCall::execute() {
    // Without a namespace connector nothing is sent, and this call itself fails with kCallNotSent.
    if (_nsConnector == nullptr) {
        processError(kCallNotSent,
                     std::make_shared<std::string>("Namespace Connector is not initialized."));
        return;
    }
    StringPtrList items;
    // The connector's address string is comma-separated. For example, "h1:9000,h2:9000" produces
    // two requests, sent in that order.
    StrUtil::splitString(*_nsConnector->getNsRpcAddress(), ",", items);
    if (items.empty()) {
        processError(kDestroyCacheRefused,
                     std::make_shared<std::string>("Namespace address is empty"));
        return;
    }
    for (const auto& address : items) {
        KLOG(INFO) << "Start to request cache destroy to namespace service " << *address;
        _addresses.push_back(*address);
        // One attempt and no retry: each address gets exactly one send.
        NamespaceChannelSetup setup;
        setup.attempts = 1;
        auto client = std::make_shared<NamespaceRpcClient>(_main, address, setup);
        client->setRetryEnabled(false);
        client->start();
        auto call = std::make_shared<AddressCall>(_main, _requestId);
        // The client is held until its call completed.
        client->doCall(call);
        // Waiting here makes the fan-out go one address at a time. The client is stopped only
        // after its call has completed.
        call->_waiter.wait();
        auto request = call->getClientRequest();
        if (!request || request->_errorCode != 0) {
            // A failed address is recorded, and the loop goes on to the next one.
            _failures.push_back(describe("namespace service " + *address, request));
        }
        KLOG(INFO) << "Finish cache destroy to namespace service " << *address;
        client->stop();
    }
}

cl2stDestroyCacheCall::cl2stDestroyCacheCall(std::shared_ptr<LibclientMain> main,
                                             const RequestHeaderPtr& header, StringPtr nodeAddress)
    : OnceCompletedCall(std::move(main), header), _nodeAddress(std::move(nodeAddress)) {
    _methodId = kStsCacheDestroy;
    _clientRequest = std::make_shared<SimpleRequest>();
}

cl2stDestroyCacheCall::~cl2stDestroyCacheCall() = default;

void cl2stDestroyCacheCall::execute() { rpcCall2Sts(_nodeAddress); }

void cl2stDestroyCacheCall::rpcCall2Sts(const StringPtr& address) {
    if (!address) {
        // A missing address fails at once with kCallNotSent, and no client is made.
        processError(kCallNotSent, std::make_shared<std::string>("Storage node address is empty"));
        return;
    }
    // The client is kept as a member so that it lives as long as this call, while the asynchronous
    // reply is outstanding.
    _client = std::make_shared<StorageRpcClient>(_main, address);
    // shared_from_this requires this call to be owned by a shared_ptr, as it is when
    // clDestroyCacheCall creates it with make_shared.
    _client->doCall(shared_from_this());
}
