/*
 * Implements the call frame: constructors pick the namespace connector a call is sent through, the
 * completion methods store the outcome in the call's request and then wake the waiter, and
 * rpcCall2Nss or rpcCall2Sts hand the call to the connector's namespace or storage RPC client. A
 * call with no connector or no client is completed with kCallNotSent before the send method
 * returns. SimpleRequest hands out a caller-given buffer and records results; the metric overloads
 * only format strings for a hook that does nothing. The super-user header and its encoded bytes
 * are each built once and shared.
 */
#include "client/client_call_base.h"

#include "client/libclient_main.h"
#include "client/namespace_connector.h"
#include "client/namespace_manager.h"
#include "client/service_rpc_client.h"
#include "common/generated/request_header_proto.h"
#include "common/kestrun_log_message.h"
#include "common/str_util.h"

using kestrun::protocol::type::RequestHeaderProto;

namespace {

constexpr const char* kNoConnectorText = "Namespace Connector is not initialized.";
constexpr const char* kNoNamespaceClientText =
    "Namespace RPC client is not initialized for this namespace";
constexpr const char* kNoStorageClientText =
    "Storage RPC client is not initialized for this namespace";

// With no runtime there is no manager, so the constructors leave the connector null and a later
// send completes with kCallNotSent.
std::shared_ptr<NamespaceManager> managerOf(const std::shared_ptr<LibclientMain>& main) {
    return main ? main->getNamespaceManager() : nullptr;
}

}  // namespace

uint64_t SimpleRequest::getWriteBuffer(const char*& buffer) {
    buffer = _buffer;
    return _bufferLength;
}

uint64_t SimpleRequest::getReadBuffer(char*& buffer) {
    buffer = _buffer;
    return _bufferLength;
}

void SimpleRequest::handleErrorResult(int32_t code, const StringPtr& message) {
    _errorCode = code;
    _errorMsg = message;
}

void SimpleRequest::handleDataResult(const StringPtr& data) {
    // A data result clears any code left by an earlier error result on the same request.
    _errorCode = 0;
    _data = data;
}

// Only the raw address is kept, so the connector must outlive the call; a null connector is
// accepted here and fails at send.
ClientCallBase::ClientCallBase(std::shared_ptr<LibclientMain> main,
                               const std::shared_ptr<NamespaceConnector>& connector)
    : _main(std::move(main)), _nsConnector(connector.get()) {
    _requestId = thread_safe_rand_uint64();
}

ClientCallBase::ClientCallBase(std::shared_ptr<LibclientMain> main, const StringPtr& nsName,
                               const StringPtr& nsAddress)
    : _main(std::move(main)) {
    _requestId = thread_safe_rand_uint64();
    if (auto manager = managerOf(_main)) {
        _nsConnector = manager->getNamespaceConnector(nsName, nsAddress).get();
    }
}

ClientCallBase::ClientCallBase(std::shared_ptr<LibclientMain> main, const RequestHeaderPtr& header)
    : _main(std::move(main)) {
    _requestId = thread_safe_rand_uint64();
    chooseConnector(header);
}

ClientCallBase::ClientCallBase(std::shared_ptr<LibclientMain> main,
                               std::shared_ptr<ClientRequestBase> request)
    : _clientRequest(std::move(request)), _main(std::move(main)) {
    // The null check comes before chooseConnector because chooseConnector reads the request's
    // header.
    if (!_clientRequest) {
        throw std::invalid_argument("request is null");
    }
    chooseConnector(_clientRequest->_requestHeader);
    _requestId = thread_safe_rand_uint64();
}

ClientCallBase::~ClientCallBase() = default;

// The header and name checks run even without a manager, so a request lacking either is refused in
// every case. Reserved names go straight to the default connector; any other name is looked up
// with the header's connector pointer and falls back to the default when the lookup finds none, so
// with a manager present the connector is null only if the default is.
void ClientCallBase::chooseConnector(const RequestHeaderPtr& header) {
    if (!header) {
        throw std::invalid_argument("request header is missing");
    }
    StringPtr nsName = header->getNsName();
    if (StrUtil::isEmpty(nsName)) {
        throw std::invalid_argument("!StrUtil::isEmpty(nsName)");
    }
    auto manager = managerOf(_main);
    if (!manager) {
        return;
    }
    if (*nsName == *EMPTY_NS_NAME || *nsName == *CACHE_MODE_NS_NAME) {
        _nsConnector = manager->getDefaultNamespaceConnector().get();
        return;
    }
    _nsConnector = manager->getNamespaceConnectorPtr(nsName, header->getConnectorPtr());
    if (_nsConnector == nullptr) {
        _nsConnector = manager->getDefaultNamespaceConnector().get();
    }
}

// The result is stored before notify so a caller woken by the waiter reads a complete request;
// with no request the caller is still woken but has nothing to read.
void ClientCallBase::processReply(StringPtr reply) {
    if (_clientRequest) {
        _clientRequest->handleDataResult(reply);
    }
    _waiter.notify();
}

void ClientCallBase::processError(int32_t code, StringPtr message) {
    if (_clientRequest) {
        _clientRequest->handleErrorResult(code, message);
    }
    _waiter.notify();
}

// When either call has no request only the wake-up happens, and this call's request keeps whatever
// result it already held, which for a fresh request is code 0.
void ClientCallBase::processError(const std::shared_ptr<ClientCallBase>& other) {
    const auto& otherRequest = other ? other->_clientRequest : nullptr;
    if (_clientRequest && otherRequest) {
        _clientRequest->handleErrorResult(otherRequest->_errorCode, otherRequest->_errorMsg);
    }
    _waiter.notify();
}

StringPtr ClientCallBase::prepareRequest() {
    return _clientRequest ? _clientRequest->prepareRequest() : nullptr;
}

void ClientCallBase::rpcCall2Nss() {
    if (_nsConnector == nullptr) {
        KVLOG(99) << kNoConnectorText;
        processError(kCallNotSent, std::make_shared<std::string>(kNoConnectorText));
        return;
    }
    auto client = _nsConnector->getNamespaceRpcClient();
    if (!client) {
        KVLOG(99) << kNoNamespaceClientText;
        processError(kCallNotSent, std::make_shared<std::string>(kNoNamespaceClientText));
        return;
    }
    // shared_from_this requires the call to be owned by a shared pointer; otherwise it throws
    // std::bad_weak_ptr.
    client->doCall(shared_from_this());
}

void ClientCallBase::rpcCall2Sts() {
    if (_nsConnector == nullptr) {
        KVLOG(99) << kNoConnectorText;
        processError(kCallNotSent, std::make_shared<std::string>(kNoConnectorText));
        return;
    }
    auto client = _nsConnector->getStorageRpcClient();
    if (!client) {
        KVLOG(99) << kNoStorageClientText;
        processError(kCallNotSent, std::make_shared<std::string>(kNoStorageClientText));
        return;
    }
    client->doCall(shared_from_this());
}

std::shared_ptr<LibclientOptions> ClientCallBase::getLibclientOptions() const {
    return _main ? _main->getLibclientOptions() : nullptr;
}

void ClientCallBase::reportMetric(MetricLevel level, uint64_t value, const char* name,
                                  const char* description) {
    // A null name or description becomes an empty string; the time given is the current
    // millisecond clock as text.
    reportMetric(level, value, std::make_shared<std::string>(name ? name : ""),
                 std::make_shared<std::string>(description ? description : ""),
                 std::make_shared<std::string>(std::to_string(KestrunTime::currentTimeMillis())));
}

void ClientCallBase::reportMetric(MetricLevel level, uint64_t value, const char* name,
                                  const char* description, const KestrunTime& start) {
    reportMetric(level, value, std::make_shared<std::string>(name ? name : ""),
                 std::make_shared<std::string>(description ? description : ""), start.elapsed());
}

void ClientCallBase::reportMetric(MetricLevel /*level*/, uint64_t /*value*/,
                                  const StringPtr& /*name*/, const StringPtr& /*description*/,
                                  const StringPtr& /*time*/) {}

ClientCallBase::RequestHeaderPtr ClientCallBase::make_request_header(const StringPtr& user,
                                                                     const StringPtr& nsName) {
    auto header = std::make_shared<RequestHeaderProto>();
    header->setUser(user);
    header->setNsName(nsName);
    return header;
}

StringPtr ClientCallBase::make_request_header_data(const StringPtr& user, const StringPtr& nsName) {
    return make_request_header(user, nsName)->encode();
}

// A function-local static: built on the first call with thread-safe initialization and shared by
// every caller after, so no caller may change it.
const ClientCallBase::RequestHeaderPtr& ClientCallBase::superUserHeader() {
    static const RequestHeaderPtr header = make_request_header(kSuperUser, EMPTY_NS_NAME);
    return header;
}

const StringPtr& ClientCallBase::superUserHeaderData() {
    static const StringPtr data = make_request_header_data(kSuperUser, EMPTY_NS_NAME);
    return data;
}
