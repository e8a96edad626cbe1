#include "client/heartbeat_calls.h"

#include "client/kestrun_client.h"
#include "client/libclient_main.h"
#include "client/namespace_connector.h"
#include "common/generated/clt_heartbeat_request_proto.h"
#include "common/generated/request_header_proto.h"
#include "common/generated/sts_heartbeat_request_proto.h"
#include "common/kestrun_configuration.h"

namespace pt = kestrun::protocol::type;

namespace {

constexpr int32_t kNssClientHeartbeat = 1004;  // nssClientHeartbeatRequestId
constexpr int32_t kStsHeartbeat = 1002;        // stsHeartbeatRequestId

int32_t tableVersion(const std::weak_ptr<NamespaceConnector>& weak) {
    auto connector = weak.lock();
    auto configuration = connector ? connector->getConfiguration() : nullptr;
    return configuration ? configuration->getVersion() : -1;
}

}  // namespace

clHeartbeat2NssCall::clHeartbeat2NssCall(std::shared_ptr<LibclientMain> main,
                                         const std::shared_ptr<NamespaceConnector>& connector,
                                         StringPtr report)
    : OnceCompletedCall(std::move(main), connector),
      _connector(connector),
      _report(std::move(report)) {
    _methodId = kNssClientHeartbeat;
}

clHeartbeat2NssCall::~clHeartbeat2NssCall() = default;

StringPtr clHeartbeat2NssCall::prepareRequest() {
    auto request = std::make_shared<pt::CltHeartbeatRequestProto>();
    request->setRequestHeaderData(superUserHeaderData());
    request->setAttrInt2(1);
    request->setVersion(tableVersion(_connector));
    if (_report) {
        request->setMetrics(_report);
    }
    auto simple = std::make_shared<SimpleRequest>(request);
    _clientRequest = simple;
    return simple->_request;
}

clHeartbeat2StsCall::clHeartbeat2StsCall(std::shared_ptr<LibclientMain> main,
                                         const std::shared_ptr<NamespaceConnector>& connector,
                                         StringPtr report)
    : OnceCompletedCall(std::move(main), connector),
      _connector(connector),
      _report(std::move(report)) {
    _methodId = kStsHeartbeat;
}

clHeartbeat2StsCall::~clHeartbeat2StsCall() = default;

StringPtr clHeartbeat2StsCall::prepareRequest() {
    auto request = std::make_shared<pt::StsHeartbeatRequestProto>();
    request->setRequestHeaderData(superUserHeaderData());
    auto client = _main ? _main->getClient() : nullptr;
    request->setClientId(client ? client->getClientId() : -1);
    request->setVersion(tableVersion(_connector));
    if (_report) {
        request->setMetrics(_report);
    }
    auto simple = std::make_shared<SimpleRequest>(request);
    _clientRequest = simple;
    return simple->_request;
}
