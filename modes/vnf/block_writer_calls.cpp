// The calls between the common blocklet writer and its storage-policy writer.

#include "modes/vnf/block_writer_calls.h"

#include "common/error_msg.h"

namespace {

// Each writer call carries a request whose header names the super user and the namespace.
std::shared_ptr<SimpleRequest> blockWriterRequest(const StringPtr& nsName) {
    auto request = std::make_shared<SimpleRequest>();
    request->_requestHeader = ClientCallBase::make_request_header(kSuperUser, nsName);
    return request;
}

}  // namespace

ClientWriteBlockletCall::ClientWriteBlockletCall(std::shared_ptr<LibclientMain> main,
                                                 const StringPtr& nsName)
    : ClientCallBase(std::move(main), nsName, nullptr) {
    // Because the request is set here, callCode and callMessage read its error fields instead of
    // falling back.
    setClientRequest(blockWriterRequest(nsName));
}

ClientFlushBlockletWriterCall::ClientFlushBlockletWriterCall(std::shared_ptr<LibclientMain> main,
                                                             const StringPtr& nsName)
    : ClientCallBase(std::move(main), nsName, nullptr) {
    setClientRequest(blockWriterRequest(nsName));
}

ClientCloseBlockletWriterCall::ClientCloseBlockletWriterCall(std::shared_ptr<LibclientMain> main,
                                                             const StringPtr& nsName)
    : ClientCallBase(std::move(main), nsName, nullptr) {
    setClientRequest(blockWriterRequest(nsName));
}

namespace kestrun::modes::vnf {

int32_t callCode(const ClientCallBase& call) {
    // With no request the code is 0, the same as success.
    return call.getClientRequest() ? call.getClientRequest()->_errorCode : 0;
}

StringPtr callMessage(const ClientCallBase& call) {
    // With no request there is no message, and null is returned.
    return call.getClientRequest() ? call.getClientRequest()->_errorMsg : nullptr;
}

}  // namespace kestrun::modes::vnf
