// Multipart upload: start, abort, upload part, copy part, complete and list.

#include <memory>
#include <string>
#include <vector>

#include "backend/backend_requests.h"
#include "backend/fs_backend.h"
#include "backend/handle_ctx.h"
#include "backend/qor_op_context.h"
#include "client/client_backend_service.h"
#include "client/libclient_main.h"
#include "common/generated/clt_abort_upload_request_proto.h"
#include "common/generated/clt_complete_upload_request_proto.h"
#include "common/generated/clt_copy_part_request_proto.h"
#include "common/generated/clt_init_upload_reply_proto.h"
#include "common/generated/clt_init_upload_request_proto.h"
#include "common/generated/clt_list_multi_upload_reply_proto.h"
#include "common/generated/clt_list_multi_upload_request_proto.h"
#include "common/generated/clt_upload_part_reply_proto.h"
#include "common/generated/clt_upload_part_request_proto.h"
#include "common/generated/dezev_credential_proto.h"
#include "common/generated/part_info_proto.h"
#include "common/generated/part_list_proto.h"
#include "common/generated/request_header_proto.h"
#include "common/generated/upload_info_list_proto.h"
#include "common/generated/upload_info_proto.h"
#include "common/inode_info.h"
#include "common/kestrun_url.h"
#include "modes/qor/call/cache/cache_call_common.h"
#include "modes/qor/call/cache/cache_calls.h"
#include "qor/qor_records.h"

namespace kestrun::modes::qor {

using namespace kestrun::protocol::type;

namespace {

// Turns a null text into an empty one, so reply fields the backend may leave null are written as
// empty text rather than left unset.
StringPtr orEmpty(const StringPtr& s) { return s ? textOf(*s) : textOf(""); }

// Builds the reply that upload-part and copy-part share. It carries status 0, the upload id (empty
// when null) and the part's number, size and etag. The part details are packed as an encoded
// PartInfoProto inside the reply. The etag is set only when one is present.
StringPtr partReply(const StringPtr& uploadId, int32_t partNumber, int64_t size,
                    const StringPtr& etag) {
    auto part = std::make_shared<PartInfoProto>();
    part->setPartNumber(partNumber);
    part->setPartSize(size);
    if (etag) part->setEtag(etag);
    auto reply = std::make_shared<CltUploadPartReplyProto>();
    reply->setStatus(0);
    reply->setUploadId(orEmpty(uploadId));
    reply->setPartInfoData(part->encode());
    return reply->encode();
}

}  // namespace

// Runs the shared body with the cache mode's traits; the body takes the traits as a parameter, so
// another mode can run it with traits of its own.
void clCacheInitUploadCall::execute() { initUploadBody(*this, cacheModeTraits()); }

// The steps run in a fixed order: header check, decode, path mapping (which also fills `context`),
// the write-and-execute permission on the path, and only then the backend. Each failed step has
// already reported through `checks`, so the body just returns and the store is never asked.
void initUploadBody(ClientCallBase& call, const CallModeTraits& mode) {
    auto self = call.shared_from_this();
    CacheCallChecks checks(call);
    applyMode(checks, mode);
    if (!checks.checkHeader()) return;
    auto message = CltInitUploadRequestProto::fromData(call.prepareRequest());
    if (!checks.checkDecoded(message != nullptr)) return;
    const StringPtr path = message->getPath();
    std::shared_ptr<QorOpContext> context;
    auto url = checks.mapPath(path, context);
    if (!url) return;
    if (!checks.permit(self, path, kActionWriteExecute, kActionNone, "CacheInitUploadRequest")) {
        return;
    }
    StringPtr uploadId;
    auto init = std::make_shared<BeInitUploadRequest>();
    init->path = textOf(url->toString());
    // The backend writes the new upload id through this pointer. If it writes none, the id stays
    // null and the reply goes out without one.
    init->uploadId = &uploadId;
    init->context = context;
    // The returned code and message decide the outcome: backendOk reports a failure, and the body
    // stops without a reply of its own.
    auto done = call._main->getCacheService()->getFsBackend()->initUpload(init);
    if (!checks.backendOk(done->code, done->message)) return;
    auto reply = std::make_shared<CltInitUploadReplyProto>();
    reply->setStatus(0);
    if (uploadId) reply->setUploadId(uploadId);
    call.processReply(reply->encode());
}

void clCacheAbortUploadCall::execute() { abortUploadBody(*this, cacheModeTraits()); }

// checkRequest fills `in` with the decoded message, the mapped URL, the context and the path that
// the rest of the body uses. A false result ends the body without a reply. A successful abort
// replies with no bytes.
void abortUploadBody(ClientCallBase& call, const CallModeTraits& mode) {
    CacheCallChecks checks(call);
    applyMode(checks, mode);
    CheckedRequest<CltAbortUploadRequestProto> in;
    const CallAccess access{kActionWriteExecute, kActionNone, "CacheAbortUploadRequest"};
    if (!checkRequest(checks, call.shared_from_this(), &access, in)) return;
    auto abort = std::make_shared<BeAbortUploadRequest>();
    abort->path = textOf(in.url->toString());
    abort->uploadId = in.message->getUploadId();
    abort->context = in.context;
    auto done = call._main->getCacheService()->getFsBackend()->abortUpload(abort);
    if (!checks.backendOk(done->code, done->message)) return;
    call.processReply(StringPtr());
}

void clCacheUploadPartCall::execute() { uploadPartBody(*this, cacheModeTraits()); }

void uploadPartBody(ClientCallBase& call, const CallModeTraits& mode) {
    CacheCallChecks checks(call);
    applyMode(checks, mode);
    CheckedRequest<CltUploadPartRequestProto> in;
    const CallAccess access{kActionWriteExecute, kActionNone, "CacheUploadPartRequest"};
    if (!checkRequest(checks, call.shared_from_this(), &access, in)) return;
    const StringPtr uploadId = in.message->getUploadId();
    const int32_t partNumber = in.message->getPartNumber();
    const char* data = nullptr;
    // The part's bytes come from the request's write buffer, not from the decoded message;
    // `length` is their count.
    const uint64_t length = call.getClientRequest()->getWriteBuffer(data);
    StringPtr etag;
    auto part = std::make_shared<BeUploadPartRequest>();
    part->path = textOf(in.url->toString());
    part->uploadId = uploadId;
    // An empty part passes a non-null empty buffer instead of whatever `data` holds when nothing
    // was written.
    part->buffer = length > 0 ? data : "";
    part->size = static_cast<int64_t>(length);
    part->partNumber = partNumber;
    part->etag = &etag;
    part->context = in.context;
    auto done = call._main->getCacheService()->getFsBackend()->uploadPart(part);
    if (!checks.backendOk(done->code, done->message)) return;
    // The size in the reply is the length that was sent, not a size reported back by the store.
    call.processReply(partReply(uploadId, partNumber, static_cast<int64_t>(length), etag));
}

void clCacheCopyPartCall::execute() { copyPartBody(*this, cacheModeTraits()); }

// Both paths are mapped before either permission is asked, so a bad destination path fails without
// any permission request. The source is checked with execute and read, and the destination with
// write and execute.
void copyPartBody(ClientCallBase& call, const CallModeTraits& mode) {
    auto self = call.shared_from_this();
    auto message = CltCopyPartRequestProto::fromData(call.prepareRequest());
    CacheCallChecks checks(call);
    applyMode(checks, mode);
    if (!checks.checkHeader() || !checks.checkDecoded(message != nullptr)) return;
    const StringPtr srcPath = message->getSrcPath();
    const StringPtr dstPath = message->getDstPath();
    std::shared_ptr<QorOpContext> context;
    auto srcUrl = checks.mapPath(srcPath, context);
    if (!srcUrl) return;
    auto dstUrl = checks.mapPath(dstPath, context);
    if (!dstUrl) return;
    if (!checks.permit(self, srcPath, kActionExecute, kActionRead, "CacheCopyPartRequest") ||
        !checks.permit(self, dstPath, kActionWriteExecute, kActionNone, "CacheCopyPartRequest")) {
        return;
    }
    const StringPtr uploadId = message->getUploadId();
    const int32_t partNumber = message->getPartNumber();
    const int64_t start = message->getOffset();
    const int64_t length = message->getLength();
    // Starts as empty text so the reply carries an etag even when the backend writes none; orEmpty
    // below also covers a null written back.
    auto etag = textOf("");
    auto copy = std::make_shared<BeCopyPartRequest>();
    copy->path = textOf(srcUrl->toString());
    copy->dstPath = textOf(dstUrl->toString());
    copy->uploadId = uploadId;
    copy->partNumber = partNumber;
    copy->rangeStart = start;
    // The range end is inclusive: an offset of 100 with a length of 50 copies bytes 100 through
    // 149.
    copy->rangeEnd = start + length - 1;
    copy->etag = &etag;
    copy->context = context;
    auto done = call._main->getCacheService()->getFsBackend()->copyPart(copy);
    if (!checks.backendOk(done->code, done->message)) return;
    call.processReply(partReply(uploadId, partNumber, length, orEmpty(etag)));
}

void clCacheCompleteUploadCall::execute() {
    completeUploadBody(*this, cacheModeTraits());
}

void completeUploadBody(ClientCallBase& call, const CallModeTraits& mode) {
    auto self = call.shared_from_this();
    CacheCallChecks checks(call);
    applyMode(checks, mode);
    CheckedRequest<CltCompleteUploadRequestProto> in;
    // The same check as the upload's other steps, whatever the metadata cache says.
    const CallAccess access{kActionWriteExecute, kActionNone, "CacheCompleteUploadRequest"};
    if (!checkRequest(checks, self, &access, in)) return;
    const auto& message = in.message;
    const StringPtr& path = in.path;
    // A missing part list, or one that yields no parts, ends the call with the mode's
    // undecodable-request code before the store is asked.
    auto partList = message->getPartList();
    auto entries = partList ? partList->getParts() : nullptr;
    if (!entries) {
        call.processError(mode.undecodableCode, textOf("The part list is missing or invalid"));
        return;
    }
    auto parts = std::make_shared<QorPartInfoList>();
    int64_t total = 0;
    // Part sizes are summed into `total`, which becomes the file length registered at the
    // namespace service. For example, parts of 8 MiB, 8 MiB and 3 MiB register 19 MiB.
    for (const auto& entry : *entries) {
        auto part = std::make_shared<QorPartInfo>();
        part->setPartNum(entry->getPartNumber());
        part->setPartEtag(entry->getEtag());
        part->setPartSize(entry->getPartSize());
        total += entry->getPartSize();
        parts->push_back(part);
    }
    auto service = call._main->getCacheService();
    QorPutResult result;
    auto complete = std::make_shared<BeCompleteUploadRequest>();
    complete->path = textOf(in.url->toString());
    complete->uploadId = message->getUploadId();
    complete->parts = parts;
    complete->result = &result;
    complete->context = in.context;
    auto done = service->getFsBackend()->completeUpload(complete);
    if (!checks.backendOk(done->code, done->message)) return;
    // The file is registered only once the store holds it.
    if (service->supportMetadataCache()) {
        // Registered with type 1 and the summed size. If registration fails, that nested call's
        // error becomes this call's error, and nothing here undoes the completed object in the
        // store.
        InodeInfo info;
        info.type = 1;
        info.size = total;
        // A null path is registered as the empty path.
        auto finalize = clCacheCallCommon::nssFinalizeFilelet(self, path ? *path : "", info);
        if (finalize->getClientRequest()->_errorCode != 0) {
            call.processError(finalize);
            return;
        }
    }
    call.processReply(StringPtr());
}

void clCacheListMultipartUploadCall::execute() {
    listMultipartUploadBody(*this, cacheModeTraits());
}

void listMultipartUploadBody(ClientCallBase& call, const CallModeTraits& mode) {
    auto self = call.shared_from_this();
    auto message = CltListMultiUploadRequestProto::fromData(call.prepareRequest());
    CacheCallChecks checks(call);
    applyMode(checks, mode);
    if (!checks.checkHeader() || !checks.checkDecoded(message != nullptr)) return;
    const StringPtr path = message->getPath();
    // The path is used as given, not mapped, so it is checked here by hand: a null or empty path
    // fails with the URL error before any permission request.
    if (!path || path->empty()) {
        call.processError(kUrlError, textOf("Url error for the path"));
        return;
    }
    if (!checks.permit(self, path, kActionExecute, kActionNone,
                       "CacheListMultipartUploadRequest")) {
        return;
    }
    // The path is a backend URL. The caller's endpoint is used only with the caller's own keys;
    // with the process's credential the endpoint is the configured one.
    auto context = std::make_shared<QorOpContext>(checks.header->getCredentials());
    const StringPtr& asked = checks.header->getQorEndpoint();
    if (usesOwnCredential(*checks.header)) {
        context->setEndpoint(orEmpty(asked));
    } else {
        // The configured endpoint is looked up by the namespace name and by the endpoint parsed
        // out of the backend URL in the path.
        context->setEndpoint(textOf(configuredEndpoint(call._main, checks.header->getNsName(),
                                                       KestrunUrl(*path).getEndpoint())));
    }
    context->setUseSLD(checks.header->getUseSLD());
    std::vector<QorListUploadInfo> uploads;
    auto list = std::make_shared<BeListMultipartUploadRequest>();
    list->path = textOf(*path);
    list->uploads = &uploads;
    list->context = context;
    auto done = call._main->getCacheService()->getFsBackend()->listMultipartUpload(list);
    if (!checks.backendOk(done->code, done->message)) return;
    // With no uploads, the list is encoded without an uploads field and still sent, so an empty
    // result is a success with an empty list.
    auto infoList = std::make_shared<UploadInfoListProto>();
    if (!uploads.empty()) {
        auto items = std::make_shared<std::vector<UploadInfoProtoPtr>>();
        items->reserve(uploads.size());
        for (const auto& upload : uploads) {
            auto item = std::make_shared<UploadInfoProto>();
            // A null key or upload id is sent as empty text.
            item->setKey(orEmpty(upload.getKey()));
            item->setUploadId(orEmpty(upload.getUploadId()));
            items->push_back(item);
        }
        infoList->setUploads(items);
    }
    auto reply = std::make_shared<CltListMultiUploadReplyProto>();
    reply->setUploadInfoList(infoList->encode());
    call.processReply(reply->encode());
}

}  // namespace kestrun::modes::qor
