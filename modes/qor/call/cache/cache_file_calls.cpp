// Read, create and put of whole objects.

#include <algorithm>
#include <memory>
#include <string>

#include "backend/backend_requests.h"
#include "backend/backend_streams.h"
#include "backend/fs_backend.h"
#include "backend/handle_ctx.h"
#include "backend/qor_op_context.h"
#include "client/client_backend_service.h"
#include "client/libclient_main.h"
#include "common/generated/clt_read_request_proto.h"
#include "common/generated/clt_write_request_proto.h"
#include "common/generated/filelet_status_proto.h"
#include "common/generated/inode_status_proto.h"
#include "common/generated/nss_cache_filelet_create_request_proto.h"
#include "common/inode_info.h"
#include "common/kestrun_log_message.h"
#include "common/kestrun_url.h"
#include "common/secret_mask.h"
#include "modes/qor/call/cache/cache_call_common.h"
#include "modes/qor/call/cache/cache_calls.h"
#include "qor/qor_records.h"
#include "rpc/iobuf.h"

namespace kestrun::modes::qor {

using namespace kestrun::protocol::type;

// The cache-mode read runs the shared body with cacheModeTraits.
void clCacheReadObjectCall::execute() { readObjectBody(*this, cacheModeTraits()); }

void readObjectBody(ClientCallBase& call, const CallModeTraits& mode) {
    CacheCallChecks checks(call);
    applyMode(checks, mode);
    CheckedRequest<CltReadRequestProto> in;
    // The mode decides the first action of the access; the second is always read.
    const CallAccess access{mode.readParentAccess, kActionRead, "cacheReadObjectRequest"};
    // checkRequest decodes the request, runs the header and access checks, and maps the path. On
    // success it fills in with the message, URL and context.
    if (!checkRequest(checks, call.shared_from_this(), &access, in)) return;
    const auto& message = in.message;
    const auto& _clientRequest = call.getClientRequest();
    const auto& _main = call._main;

    const int64_t offset = message->getOffset();
    const int64_t length = message->getLength();
    char* buffer = nullptr;
    // getReadBuffer sets buffer and returns its capacity. The object is read into this
    // caller-supplied memory rather than into the reply.
    const uint64_t capacity = _clientRequest->getReadBuffer(buffer);
    // A negative length, cast to unsigned, is rejected too. For example, a length of -1 becomes
    // 2^64-1, which exceeds any capacity.
    if (capacity == 0 || buffer == nullptr || static_cast<uint64_t>(length) > capacity) {
        // The error text shows the buffer address as an integer, next to the capacity and length.
        call.processError(kUrlError,
                          textOf("Buf " + std::to_string(reinterpret_cast<int64_t>(buffer)) +
                                 ", capacity " + std::to_string(capacity) + ", length " +
                                 std::to_string(length)));
        return;
    }
    const std::string urlText = in.url->toString();
    // The URL's user info is masked before logging.
    KVLOG(99) << "Start to read object for " << maskUrlUserInfo(urlText);
    IOBufPtr data;
    auto read = std::make_shared<BeReadRequest>();
    read->path = textOf(urlText);
    read->offset = offset;
    read->length = length;
    // The backend fills data through this pointer.
    read->data = &data;
    read->context = in.context;
    auto done = _main->getCacheService()->getFsBackend()->read(read);
    // backendOk reports the error itself and returns false on a nonzero code.
    if (!checks.backendOk(done->code, done->message)) return;
    // The count reported is what was copied: a range past the object's end gives fewer bytes.
    const size_t copied = data ? data->copy_to(buffer, static_cast<size_t>(capacity)) : 0;
    // The byte count travels through notifyReadSuccess; the reply itself carries no payload.
    _clientRequest->notifyReadSuccess(copied);
    call.processReply(StringPtr());
}

void clCacheCreateCall::execute() { createBody(*this, cacheModeTraits()); }

// Only checks the request and write access; nothing is created in the store. The reply is a
// filelet status whose inode carries just the file name.
void createBody(ClientCallBase& call, const CallModeTraits& mode) {
    CacheCallChecks checks(call);
    applyMode(checks, mode);
    CheckedRequest<NssCacheFileletCreateRequestProto> in;
    const CallAccess access{kActionWriteExecute, kActionNone, "CacheFileletCreateRequest"};
    if (!checkRequest(checks, call.shared_from_this(), &access, in)) return;
    auto inode = std::make_shared<InodeStatusProto>();
    inode->setFileName(in.path);
    auto status = std::make_shared<FileletStatusProto>();
    status->setInodeData(inode->encode());
    call.processReply(status->encode());
}

void clCachePutObjectCall::execute() { putObjectBody(*this, cacheModeTraits()); }

void putObjectBody(ClientCallBase& call, const CallModeTraits& mode) {
    auto self = call.shared_from_this();
    CacheCallChecks checks(call);
    applyMode(checks, mode);
    const auto& _clientRequest = call.getClientRequest();
    const auto& _main = call._main;
    CheckedRequest<CltWriteRequestProto> in;
    const CallAccess access{kActionWriteExecute, kActionNone, "cachePutObjectRequest"};
    if (!checkRequest(checks, self, &access, in)) return;
    const StringPtr& path = in.path;
    const char* data = nullptr;
    // getWriteBuffer sets data and returns the number of bytes to put.
    const uint64_t length = _clientRequest->getWriteBuffer(data);
    const std::string urlText = in.url->toString();
    KVLOG(99) << "Put object " << maskUrlUserInfo(urlText);
    auto service = _main->getCacheService();
    QorPutResult result;
    auto put = std::make_shared<BePutRequest>();
    put->path = textOf(urlText);
    // With zero bytes, the backend gets an empty literal instead of whatever data was set to.
    put->buffer = length > 0 ? data : "";
    put->size = static_cast<int64_t>(length);
    put->context = in.context;
    put->result = &result;
    auto done = service->getFsBackend()->put(put);
    if (!checks.backendOk(done->code, done->message)) return;
    // With the metadata cache on, the filelet is finalized as type 1, the value the caching run
    // treats as a regular file, with the put length as its size. A null path is sent as an empty
    // string.
    if (service->supportMetadataCache()) {
        InodeInfo info;
        info.type = 1;
        info.size = static_cast<int64_t>(length);
        auto finalize = clCacheCallCommon::nssFinalizeFilelet(self, path ? *path : "", info);
        // A finalize failure replaces the reply with the nested call's error, although the object
        // is already in the store.
        if (finalize->getClientRequest()->_errorCode != 0) {
            call.processError(finalize);
            return;
        }
    }
    call.processReply(StringPtr());
}

}  // namespace kestrun::modes::qor
