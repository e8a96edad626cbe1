/*
 * Builds the client calls that read and write blocklets through the namespace server. The flush
 * and finalize calls set their method id in both constructors. They encode the same four fields,
 * the caller's header bytes, path, inode id and size, through one template that differs only in
 * the proto type. The finalize call also logs its outcome with the elapsed time before handing the
 * reply or error to ClientCallBase. The read call can give itself destination memory owned by a
 * shared buffer.
 */
#include "client/blocklet_stream_calls.h"

#include <cstdlib>

#include "rpc/iobuf.h"

#include "common/generated/nss_filelet_finalize_request_proto.h"
#include "common/generated/nss_filelet_flush_request_proto.h"
#include "common/generated/request_header_proto.h"
#include "common/kestrun_log_message.h"

namespace pt = kestrun::protocol::type;

namespace {

constexpr int32_t kFlushMethod = 2036;     // nssBlockFlushFileletRequestId
constexpr int32_t kFinalizeMethod = 2010;  // nssBlockFinalizeFileletRequestId

// The header bytes of the call's request: as received, or encoded anew after a change.
StringPtr headerBytes(const std::shared_ptr<ClientRequestBase>& request) {
    // No request or no header gives the proto a null header field rather than a failure.
    if (!request || !request->_requestHeader) {
        return nullptr;
    }
    return request->_requestHeader->encode();
}

// Proto must offer the four setters and encode; the flush and finalize request protos are the two
// used here.
template <typename Proto>
StringPtr encodeFileletRequest(const std::shared_ptr<ClientRequestBase>& request,
                               const StringPtr& path, const StringPtr& inodeId, int64_t size) {
    auto proto = std::make_shared<Proto>();
    proto->setRequestHeaderData(headerBytes(request));
    proto->setPath(path);
    proto->setInodeId(inodeId);
    proto->setSize(size);
    return proto->encode();
}

// Used only for log text, so a null path or inode id prints as <null>.
const char* orNull(const StringPtr& s) { return s ? s->c_str() : "<null>"; }

}  // namespace

char* BlockletReaderReadCall::ownDestination() {
    // Keeps an existing destination, and provides none without a shared buffer or for a length of
    // zero or less.
    if (destination || !shared || length <= 0) return destination;
    // Memory the shared buffer owns from now on: the reader fills it before the call completes,
    // and the caller reads it only after that.
    auto* memory = static_cast<char*>(std::malloc(static_cast<size_t>(length)));
    // On allocation failure nothing is appended and destination stays null, so a later call tries
    // again.
    if (!memory) return nullptr;
    // The free deleter travels with the block, so the memory lives as long as the shared buffer
    // refers to it, not as long as this call.
    shared->append_user_data(memory, static_cast<size_t>(length), [](void* p) { std::free(p); });
    destination = memory;
    return destination;
}

ObjectStoreRequestSettings ObjectStoreRequestSettings::fromHeader(
    const ClientCallBase::RequestHeaderPtr& header) {
    // Without a header, every setting keeps its default.
    ObjectStoreRequestSettings s;
    if (header) {
        s.useSLD = header->getUseSLD();
        s.enableHttps = header->getEnableHttps();
        s.retryCount = header->getRetryCount();
        s.requestTimeoutMs = header->getTimeout();
        s.connectionTimeoutMs = header->getConnectionTimeout();
    }
    return s;
}

BlockletReaderReadCall::BlockletReaderReadCall(std::shared_ptr<LibclientMain> main,
                                               const StringPtr& nsName, const StringPtr& nsAddress)
    : ClientCallBase(std::move(main), nsName, nsAddress) {}

BlockletReaderReadCall::BlockletReaderReadCall(std::shared_ptr<LibclientMain> main,
                                               std::shared_ptr<ClientRequestBase> request)
    : ClientCallBase(std::move(main), std::move(request)) {}

BlockletWriterWriteCall::BlockletWriterWriteCall(std::shared_ptr<LibclientMain> main,
                                                 const StringPtr& nsName,
                                                 const StringPtr& nsAddress)
    : ClientCallBase(std::move(main), nsName, nsAddress) {}

BlockletWriterWriteCall::BlockletWriterWriteCall(std::shared_ptr<LibclientMain> main,
                                                 std::shared_ptr<ClientRequestBase> request)
    : ClientCallBase(std::move(main), std::move(request)) {}

BlockletWriterFlushCall::BlockletWriterFlushCall(std::shared_ptr<LibclientMain> main,
                                                 const StringPtr& nsName,
                                                 const StringPtr& nsAddress)
    : ClientCallBase(std::move(main), nsName, nsAddress) {
    _methodId = kFlushMethod;
}

BlockletWriterFlushCall::BlockletWriterFlushCall(std::shared_ptr<LibclientMain> main,
                                                 std::shared_ptr<ClientRequestBase> request)
    : ClientCallBase(std::move(main), std::move(request)) {
    _methodId = kFlushMethod;
    // Only the constructor that takes a request reads settings from its header; the one that takes
    // a namespace name and address keeps the defaults.
    settings = ObjectStoreRequestSettings::fromHeader(_clientRequest->_requestHeader);
}

StringPtr BlockletWriterFlushCall::prepareRequest() {
    return encodeFileletRequest<pt::NssFileletFlushRequestProto>(_clientRequest, path, inodeId,
                                                                 size);
}

BlockletWriterFinalizeCall::BlockletWriterFinalizeCall(std::shared_ptr<LibclientMain> main,
                                                       const StringPtr& nsName,
                                                       const StringPtr& nsAddress)
    : ClientCallBase(std::move(main), nsName, nsAddress), nsName(nsName) {
    _methodId = kFinalizeMethod;
}

BlockletWriterFinalizeCall::BlockletWriterFinalizeCall(std::shared_ptr<LibclientMain> main,
                                                       std::shared_ptr<ClientRequestBase> request)
    : ClientCallBase(std::move(main), std::move(request)) {
    _methodId = kFinalizeMethod;
    // Expects a request that carries a header and takes the namespace name from it; the other
    // constructor gets the name as an argument.
    nsName = _clientRequest->_requestHeader->getNsName();
}

StringPtr BlockletWriterFinalizeCall::prepareRequest() {
    return encodeFileletRequest<pt::NssFileletFinalizeRequestProto>(_clientRequest, path, inodeId,
                                                                    size);
}

void BlockletWriterFinalizeCall::executeDefault() {
    KLOG(INFO) << "Received finalize default filelet request " << orNull(path) << " inode "
               << orNull(inodeId) << ", size = " << size;
    // Logs the request at INFO level, then hands it to rpcCall2Nss with no further checks.
    rpcCall2Nss();
}

void BlockletWriterFinalizeCall::processReply(StringPtr reply) {
    // Logs at verbose level only; the reply is then processed as it is for any call.
    KVLOG(99) << "Successfully finalized path, time taken " << _startTime.elapsed2();
    ClientCallBase::processReply(std::move(reply));
}

void BlockletWriterFinalizeCall::processError(int32_t code, StringPtr message) {
    KLOG(WARNING) << "Failed to finalize path, time taken " << _startTime.elapsed2();
    ClientCallBase::processError(code, std::move(message));
}

// Declaring processError in this class hides every base overload of that name. This one forwards
// the other form, so callers can still pass a call.
void BlockletWriterFinalizeCall::processError(const std::shared_ptr<ClientCallBase>& other) {
    ClientCallBase::processError(other);
}
