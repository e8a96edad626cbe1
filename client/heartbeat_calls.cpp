/*
 * Each constructor passes its method id to HeartbeatCall and builds the request once at once. Each
 * prepareRequest makes a new request proto with the super-user header and the table version read
 * at that moment, plus the client id for the storage heartbeat. install() then stores it as the
 * call's current request under _requestMutex. Replies and errors take the same mutex, so
 * completion and a request rebuild never run at the same time.
 */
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

}  // namespace

// The connector is held weakly, so a pending heartbeat does not keep it alive. _methodId is set in
// the body because it is a base-class member, which a member initializer list cannot name.
HeartbeatCall::HeartbeatCall(std::shared_ptr<LibclientMain> main,
                             const std::shared_ptr<NamespaceConnector>& connector, StringPtr report,
                             int32_t methodId)
    : OnceCompletedCall(std::move(main), connector),
      _connector(connector),
      _report(std::move(report)) {
    _methodId = methodId;
}

HeartbeatCall::~HeartbeatCall() = default;

// Waits while install() is replacing _clientRequest, then completes the call once through
// OnceCompletedCall.
void HeartbeatCall::processReply(StringPtr reply) {
    std::lock_guard<std::mutex> lock(_requestMutex);
    OnceCompletedCall::processReply(std::move(reply));
}

void HeartbeatCall::processError(int32_t code, StringPtr message) {
    std::lock_guard<std::mutex> lock(_requestMutex);
    OnceCompletedCall::processError(code, std::move(message));
}

// The weak connector is locked on each call. A connector already gone, or one without a
// configuration, yields -1, so the request still carries a version.
int32_t HeartbeatCall::tableVersion() const {
    auto connector = _connector.lock();
    auto configuration = connector ? connector->getConfiguration() : nullptr;
    return configuration ? configuration->getVersion() : -1;
}

clHeartbeat2NssCall::clHeartbeat2NssCall(std::shared_ptr<LibclientMain> main,
                                         const std::shared_ptr<NamespaceConnector>& connector,
                                         StringPtr report)
    : HeartbeatCall(std::move(main), connector, std::move(report), kNssClientHeartbeat) {
    // Built once here too, so that a call that cannot be sent keeps its failure in a request.
    prepareRequest();
}

// Attribute 2 is always sent as 1.
StringPtr clHeartbeat2NssCall::prepareRequest() {
    auto request = std::make_shared<pt::CltHeartbeatRequestProto>();
    request->setRequestHeaderData(superUserHeaderData());
    request->setAttrInt2(1);
    request->setVersion(tableVersion());
    return install(request);
}

clHeartbeat2StsCall::clHeartbeat2StsCall(std::shared_ptr<LibclientMain> main,
                                         const std::shared_ptr<NamespaceConnector>& connector,
                                         StringPtr report)
    : HeartbeatCall(std::move(main), connector, std::move(report), kStsHeartbeat) {
    // As with the namespace heartbeat, the request is built here and again each time it is asked
    // for.
    prepareRequest();
}

StringPtr clHeartbeat2StsCall::prepareRequest() {
    auto request = std::make_shared<pt::StsHeartbeatRequestProto>();
    request->setRequestHeaderData(superUserHeaderData());
    // A call with no main, or a main with no client yet, sends client id -1.
    auto client = _main ? _main->getClient() : nullptr;
    request->setClientId(client ? client->getClientId() : -1);
    request->setVersion(tableVersion());
    return install(request);
}
