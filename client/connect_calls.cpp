/*
 * Builds the two connect calls. They differ only in method id, request proto type and the
 * transport their execute uses, and both requests come from one template helper. The request is
 * made in the constructor and stored in _clientRequest, so changes to the client record after
 * construction are not sent.
 */
#include "client/connect_calls.h"

#include "client/kestrun_client.h"
#include "common/generated/clt_connect_request_proto.h"
#include "common/generated/request_header_proto.h"
#include "common/generated/sts_connect_request_proto.h"

namespace pt = kestrun::protocol::type;

namespace {

// Method ids stored in _methodId for the two connect requests.
constexpr int32_t kNssClientConnect = 1003;  // nssClientConnectRequestId
constexpr int32_t kStsConnect = 1001;        // stsConnectRequestId

template <typename Proto>
std::shared_ptr<SimpleRequest> connectRequest(const std::shared_ptr<KestrunClient>& client) {
    auto proto = std::make_shared<Proto>();
    proto->setRequestHeaderData(ClientCallBase::superUserHeaderData());
    // A null client sends null clientlet data rather than failing.
    proto->setClientletInfoData(client ? client->toFbString() : nullptr);
    return std::make_shared<SimpleRequest>(proto);
}

}  // namespace

clConnect2NssCall::clConnect2NssCall(std::shared_ptr<LibclientMain> main,
                                     const std::shared_ptr<NamespaceConnector>& connector,
                                     std::shared_ptr<KestrunClient> client)
    : OnceCompletedCall(std::move(main), connector), _client(std::move(client)) {
    _methodId = kNssClientConnect;
    _clientRequest = connectRequest<pt::CltConnectRequestProto>(_client);
}

clConnect2NssCall::~clConnect2NssCall() = default;

clConnect2StsCall::clConnect2StsCall(std::shared_ptr<LibclientMain> main,
                                     const std::shared_ptr<NamespaceConnector>& connector,
                                     std::shared_ptr<KestrunClient> client)
    : OnceCompletedCall(std::move(main), connector), _client(std::move(client)) {
    _methodId = kStsConnect;
    _clientRequest = connectRequest<pt::StsConnectRequestProto>(_client);
}

clConnect2StsCall::~clConnect2StsCall() = default;
