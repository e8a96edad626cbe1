// The recoverable writer: init, writes with the running CRC-64, and close with the CRC-64 check
// and the removal of the staging area.

#include "modes/qor/cache_recoverable_writer.h"

#include <chrono>

#include "backend/handle_ctx.h"
#include "backend/qor_op_context.h"
#include "client/blocklet_stream_calls.h"
#include "client/client_backend_service.h"
#include "client/crc64.h"
#include "client/libclient_options.h"
#include "common/generated/flush_info_proto.h"
#include "common/generated/nss_filelet_delete_request_proto.h"
#include "common/generated/request_header_proto.h"
#include "common/json_data.h"
#include "common/kestrun_log_message.h"
#include "common/kestrun_url.h"
#include "common/kestrun_util.h"
#include "common/secret_mask.h"
#include "modes/qor/cache_recoverable_writer_impl.h"
#include "modes/qor/cache_write_context.h"
#include "modes/qor/flush_staging_manifest.h"
#include "modes/qor/flush_staging_paths.h"
#include "modes/qor/lib_qor_main.h"
#include "qor/call/internal/qor_delete_calls.h"
#include "qor/call/qor_object_calls.h"
#include "qor/qor_request_options.h"
#include "qor/qor_status.h"

namespace pt = kestrun::protocol::type;

namespace {

// The method id that deleteStagingArea gives NssRequestCall for the recursive delete of the
// staging area's namespace-service metadata.
constexpr int32_t kNssDeleteMethod = 3002;

// Text for log lines: the URL with its user info masked, or "<null>" when there is no URL.
std::string shown(const std::shared_ptr<KestrunUrl>& url) {
    return url ? maskUrlUserInfo(url->toString()) : std::string("<null>");
}

// A namespace-service call that sends one encoded request and completes with the reply.
class NssRequestCall : public ClientCallBase {
  public:
    NssRequestCall(std::shared_ptr<LibclientMain> main, std::shared_ptr<ClientRequestBase> request,
                   int32_t method)
        : ClientCallBase(std::move(main), std::move(request)) {
        // The id is kept in the base call's _methodId. The constructor takes no other action, and
        // nothing is sent until execute.
        _methodId = method;
    }
    // Only starts the call. deleteStagingArea then waits on the call's _waiter and reads the
    // request's _errorCode for the outcome.
    void execute() override { rpcCall2Nss(); }
};

}  // namespace

CacheRecoverableWriter::Impl::Impl(std::shared_ptr<LibQorMain> root)
    : CacheWriterCore(std::move(root)) {
    // The upload is what the manifest refers to: a failure keeps it for the recover call.
    abortOnFailure = false;
    // Without libclient options the header defaults stay: 5 retries, 30000 ms time-out and 5000 ms
    // connection time-out. serverCrc64 applies them to the request options, and deleteStagingArea
    // reuses those options.
    if (auto options = main->getLibclientOptions()) {
        retryCount = options->get(&LibclientSettings::qorRetry);
        timeoutMs = options->get(&LibclientSettings::qorTimeoutMs);
        connectionTimeoutMs = options->get(&LibclientSettings::qorConnectionTimeoutMs);
    }
}

// initTempWriter sets partFilePath before each open attempt, so the message names the last path
// tried. The path part is empty when no attempt was made.
std::string CacheRecoverableWriter::Impl::openFailureMessage() const {
    return "Failed to open local path " + (partFilePath ? *partFilePath : std::string()) +
           ", maybe disk error";
}

// Delegates to flush_staging::normaliseDir. init treats an empty result as a directory that names
// nothing.
std::string CacheRecoverableWriter::Impl::normaliseStagingDir(const std::string& dir) {
    return flush_staging::normaliseDir(dir);
}

// The order matters. initFile sets the context, url, objectKey and append state that the later
// steps read. The buffer token is taken last, so a file refused for appending or for its staging
// directory never holds write memory.
int CacheRecoverableWriter::Impl::init(std::shared_ptr<LibclientWriteContext> writeContext,
                                       std::shared_ptr<HandleCtx> handle) {
    if (initFile(writeContext, handle, "Standard") != 0) return -1;
    // initAppend sets appendPending only for an append to a file of more than 0 bytes. Appending
    // to an empty file passes this check and is written like a new file from byte 0.
    if (appendPending) {
        // Its staging and recovery know only files written from their first byte.
        KLOG(WARNING) << "Refused appending to flushable file " << (filePath ? *filePath : "");
        setHandleCtx(handle, "A flushable file cannot be appended to");
        return -1;
    }
    credential = opContext->getQorCredential();
    endpoint = opContext->getEndpoint();
    // The bucket is parsed from the URL text that initFile stored.
    bucket = std::make_shared<std::string>(KestrunUrl(*url).getBucket());

    // The staging area must lie below a directory of its own: an empty or root directory would
    // put it below the file's own key, and close deletes everything below the staging path.
    const StringPtr& dir = context->flushInfo ? context->flushInfo->getStagingPath() : nullptr;
    // A context with no flush information gives an empty directory here, and init refuses the
    // file.
    const std::string stagingDir = normaliseStagingDir(dir ? *dir : std::string());
    if (stagingDir.empty()) {
        KLOG(WARNING) << "Refused staging directory \"" << (dir ? *dir : std::string()) << "\" for "
                      << (filePath ? *filePath : std::string());
        setHandleCtx(handle,
                     "The staging directory of a flushable file must name a directory "
                     "other than the bucket root");
        return -1;
    }
    // getFlushStagingUrl is null when the file has no URL.
    stagingUrl = getFlushStagingUrl(stagingDir);
    if (!stagingUrl) {
        setHandleCtx(handle, "Failed to parse url for path");
        return -1;
    }
    // The manifest starts from an empty JSON document for each opened file.
    manifest = std::make_shared<FlushStagingManifest>(std::make_shared<JsonData>());
    return initBuffer(handle);
}

// A null call or request gives length 0. When stageWrite fails, it has already answered the call
// with the error, so nothing more is sent here.
void CacheRecoverableWriter::Impl::write(std::shared_ptr<BlockletWriterWriteCall> call) {
    const char* data = nullptr;
    const auto& request = call ? call->getClientRequest() : nullptr;
    const uint64_t length = request ? request->getWriteBuffer(data) : 0;
    bool handedOver = false;
    if (stageWrite(call, data, length, false, handedOver) != 0) return;
    // A full part was closed and submitted, so the counters start again for the new part file; its
    // partitions number from 1 again.
    if (handedOver) {
        stagedBytes = 0;
        partitionNumber = 1;
    }
    // The CRC is updated only after stageWrite accepted the bytes, and in write order. Because
    // init refuses appending, the object ends up holding exactly these bytes, and close can
    // compare this CRC with the store's.
    crc = CRC64::CalcCRC(crc, data, length);
    KVLOG(99) << "Cache mode writer write " << length << "bytes to " << shownUrl(url);
    replyEmpty(call);
}

StringPtr CacheRecoverableWriter::Impl::serverCrc64() {
    // The file's own addressing and transport (https stays https), with the writer's retry and
    // time-out settings.
    requestOptions = opContext->getRequestOptions();
    requestOptions->setRetryCount(retryCount);
    requestOptions->setTimeout(timeoutMs);
    requestOptions->setIdleTimeout(timeoutMs);
    requestOptions->setConnectionTimeout(connectionTimeoutMs);
    HeadObjectCall head(requestOptions);
    head.getRequest()->setBucket(bucket);
    head.getRequest()->setObject(objectKey);
    auto status = head.execute();
    // A missing or non-zero status yields null, which close treats as a mismatch.
    if (!status || status->code != 0) {
        KLOG(WARNING) << "Failed to get server crc64 " << shown(stagingUrl);
        return nullptr;
    }
    // The store may give no CRC-64 text. The result is then null, and close keeps the staging
    // area.
    return head.getResponse()->getChecksumCrc64();
}

void CacheRecoverableWriter::Impl::deleteStagingArea(
    const std::shared_ptr<BlockletWriterFinalizeCall>& call) {
    // The folder is the staging URL's path in store form, ending with a slash, so it names the
    // folder itself.
    const StringPtr folder = KestrunUtil::maybeAddTrailingSlash(
        KestrunUtil::pathToQorPath(std::make_shared<std::string>(stagingUrl->getPath())));
    auto service = main->getCacheService();
    // Namespace-service metadata is deleted only when the cache service keeps a metadata cache.
    // The request header comes from the finalize call, or from the context when the call carries
    // none.
    if (service && service->supportMetadataCache()) {
        auto header = call && call->getClientRequest() ? call->getClientRequest()->_requestHeader
                                                       : context->requestHeader;
        bool ok = false;
        if (header) {
            auto request = std::make_shared<pt::NssFileletDeleteRequestProto>();
            request->setRequestHeaderData(header->encode());
            request->setPath(std::make_shared<std::string>(stagingUrl->toString()));
            request->setRecursive(true);
            request->setIgnoreHidden(false);
            auto nss = std::make_shared<NssRequestCall>(main->getLibclientMain(),
                                                        std::make_shared<SimpleRequest>(request),
                                                        kNssDeleteMethod);
            nss->execute();
            // The wait uses the RPC time-out option, or 60000 ms when there are no options.
            const int32_t limitMs = main->getLibclientOptions()
                                        ? main->getLibclientOptions()->getRpcTimeoutMs()
                                        : 60000;
            ok = !nss->_waiter.wait_for(std::chrono::milliseconds(limitMs)) &&
                 nss->getClientRequest()->_errorCode == 0;
        }
        // A metadata failure is only logged. The objects below the folder are still deleted next.
        if (!ok) {
            KLOG(WARNING) << "Failed to delete metadata cache of recover folder "
                          << shown(stagingUrl);
        }
    }
    // On the close path, serverCrc64 has already set requestOptions; otherwise fresh options come
    // from opContext.
    QorDeleteDirInternalCall remove(requestOptions ? requestOptions
                                                   : opContext->getRequestOptions());
    remove.setBucket(bucket);
    remove.setPath(folder);
    auto status = remove.execute();
    if (!status || status->code != 0) {
        KLOG(WARNING) << "Failed to delete recover folder " << shown(stagingUrl);
    }
}

void CacheRecoverableWriter::Impl::close(std::shared_ptr<BlockletWriterFinalizeCall> call) {
    // makeAndRegister answers the call itself on failure. The object is made and registered before
    // any CRC check.
    if (makeAndRegister(call) != 0) return;
    // The staging data goes only once the store holds exactly the bytes written.
    const StringPtr server = serverCrc64();
    // std::to_string gives the unsigned decimal digits, so a CRC of 123 becomes "123". The store's
    // text must be spelled the same way to match.
    const std::string expected = std::to_string(crc);
    if (!server || *server != expected) {
        KLOG(WARNING) << "Crc64 of " << shownUrl(url) << " differs: store "
                      << (server ? *server : std::string("<none>")) << ", writer " << expected
                      << "; staging area kept at " << shown(stagingUrl);
        // With abortOnFailure false, failCall leaves the multipart upload in place, and the
        // staging area stays as well.
        failCall(call, ErrorCode::kLocalFileWriteError, "Failed to check crc64");
        return;
    }
    // Deletion failures are only logged. The close is still answered with success.
    deleteStagingArea(call);
    // This writer's reply names no request id.
    replyClose(call, nullptr);
}

// The public constructor builds the Impl and hands it to the private one, so the forwarding base
// and impl share one Impl object.
CacheRecoverableWriter::CacheRecoverableWriter(std::shared_ptr<LibQorMain> main)
    : CacheRecoverableWriter(std::make_shared<Impl>(std::move(main))) {}
// The base forwards every call to the Impl, and impl keeps the typed pointer that getImpl returns.
CacheRecoverableWriter::CacheRecoverableWriter(std::shared_ptr<Impl> made)
    : CacheForwardingWriter(made), impl(std::move(made)) {}
CacheRecoverableWriter::~CacheRecoverableWriter() = default;
