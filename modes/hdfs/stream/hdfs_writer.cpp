// The HDFS streaming writer.

#include "modes/hdfs/stream/hdfs_writer.h"

#include "backend/backend_requests.h"
#include "backend/backend_streams.h"
#include "backend/fs_backend.h"
#include "backend/handle_ctx.h"
#include "client/blocklet_stream_calls.h"
#include "client/client_backend_service.h"
#include "common/error_msg.h"
#include "common/inode_info.h"
#include "common/kestrun_log_message.h"
#include "common/secret_mask.h"
#include "modes/hdfs/call/hdfs_call_common.h"
#include "modes/hdfs/lib_hdfs_main.h"
#include "modes/qor/cache_write_context.h"

namespace kestrun::modes::hdfs {

namespace {

// Turns a backend status into the call's completion. A null status counts as success and gets
// processReply(nullptr). A non-zero code goes to processError with its message. A null call is
// ignored, so no reply is sent.
template <class Call>
void endWith(const std::shared_ptr<Call>& call, const HandleCtxPtr& status) {
    if (!call) return;
    if (status && status->code != 0) {
        call->processError(status->code, status->message);
    } else {
        call->processReply(nullptr);
    }
}

// This error is returned whenever no output stream exists: init failed, init was never called, or
// no router was found.
HandleCtxPtr noStream() {
    return std::make_shared<HandleCtx>(ErrorCode::kComponentMissing, "The file has no open stream");
}

}  // namespace

class HdfsWriter::Impl {
  public:
    // The call's write buffer is handed to the stream as is. The byte count grows only on a null
    // or zero-code status, so a failed write does not add to the size registered at close. For
    // example, a file that had 100 bytes and a successful 4096-byte write gives written = 4196.
    HandleCtxPtr append(const std::shared_ptr<BlockletWriterWriteCall>& call) {
        if (!stream) return noStream();
        const char* data = nullptr;
        const uint64_t n = call->getClientRequest()->getWriteBuffer(data);
        auto status = stream->write(data, static_cast<long>(n));
        if (!status || status->code == 0) written += static_cast<int64_t>(n);
        return status;
    }

    std::shared_ptr<CacheWriteContext> writeContext;
    std::shared_ptr<LibHdfsMain> root;
    StringPtr backendUrl;
    BackendFileOutputStreamPtr stream;
    // Set in init from the inode's size and raised by each successful append; close registers it
    // as the file's size.
    int64_t written = 0;
};

HdfsWriter::HdfsWriter(std::shared_ptr<LibHdfsMain> root) : impl(std::make_shared<Impl>()) {
    impl->root = std::move(root);
}

HdfsWriter::~HdfsWriter() = default;

int HdfsWriter::init(std::shared_ptr<LibclientWriteContext> context,
                     std::shared_ptr<HandleCtx> handle) {
    // Only a CacheWriteContext is accepted; any other context fails init and leaves handle
    // untouched.
    auto cache = std::dynamic_pointer_cast<CacheWriteContext>(context);
    if (!cache) {
        KLOG(WARNING) << "Failed to convert context to cache context";
        return -1;
    }
    impl->writeContext = cache;
    impl->backendUrl = cache->backendUrl;
    auto service = impl->root ? impl->root->getCacheService() : nullptr;
    auto router = service ? service->getFsBackend() : nullptr;
    HandleCtxPtr status;
    // A missing runtime, cache service or router yields the same missing-component error that the
    // stream operations use.
    if (!router) {
        status = noStream();
    } else {
        auto request = std::make_shared<BeCreateRequest>();
        request->path = impl->backendUrl;
        request->append = cache->append;
        // Without append the written bytes replace the file (a mount handle that already
        // committed the file once writes it anew).
        request->overwrite = !cache->append;
        status = router->create(request, impl->stream);
    }
    // A create that reports success but produces no stream also fails, and handle then gets
    // kComponentMissing. The stream is reset so that later write, flush and close answer with
    // noStream instead of using a half-opened stream.
    if (!status || status->code != 0 || !impl->stream) {
        if (handle) {
            handle->code =
                status && status->code != 0 ? status->code : ErrorCode::kComponentMissing;
            handle->message = status ? status->message : nullptr;
        }
        impl->stream.reset();
        return -1;
    }
    // Counting starts from the file's existing size. With an inode of 100 bytes and 50 bytes
    // appended, close registers 150.
    impl->written = cache->inode ? cache->inode->size : 0;
    KLOG(INFO) << "Successfully init hdfs output stream for path "
               << (impl->backendUrl ? maskUrlUserInfo(*impl->backendUrl) : std::string("<null>"));
    return 0;
}

void HdfsWriter::write(const std::shared_ptr<BlockletWriterWriteCall>& call) {
    endWith(call, impl->append(call));
}

// Bytes that bypass the staging path still belong to the file: they count for its size.
void HdfsWriter::directUpload(const std::shared_ptr<BlockletWriterWriteCall>& call) {
    endWith(call, impl->append(call));
}

void HdfsWriter::flush(const std::shared_ptr<BlockletWriterFlushCall>& call) {
    // Without a stream, the flush call ends with the missing-component error.
    endWith(call, impl->stream ? impl->stream->flush() : noStream());
}

void HdfsWriter::close(const std::shared_ptr<BlockletWriterFinalizeCall>& call) {
    // Without a stream, closed is the noStream error, so the check below ends the call with it and
    // registers nothing.
    auto closed = impl->stream ? impl->stream->close() : noStream();
    // A null close status passes this check and is treated as success.
    if (closed && closed->code != 0) {
        // The file in HDFS may be incomplete: nothing is registered for it.
        endWith(call, closed);
        return;
    }
    auto service = impl->root ? impl->root->getCacheService() : nullptr;
    // Registration happens only when the metadata cache is supported; otherwise the call ends with
    // close's status.
    if (service && service->supportMetadataCache()) {
        InodeInfo info;
        auto request = std::make_shared<BeGetStatusRequest>();
        request->path = impl->backendUrl;
        request->info = &info;
        // getStatus fills info from the backend, and its own result is not checked. The size is
        // then overwritten with the writer's count, so the registered size is the bytes counted
        // here, not the backend's report.
        service->getFsBackend()->getStatus(request);
        info.size = impl->written;
        const auto& path = impl->writeContext->path;
        // The registration speaks for the file's writer: a call that came without a header
        // carries the one the file was opened with.
        const auto& callRequest = call->getClientRequest();
        if (callRequest && !callRequest->_requestHeader) {
            callRequest->_requestHeader = impl->writeContext->requestHeader;
        }
        // A write context with no path registers under an empty string.
        auto nss = clHdfsCallCommon::nssFinalizeFile(call, path ? *path : std::string(), info);
        const auto& result = nss->getClientRequest();
        // A failed registration ends the call with the namespace service's code and message, even
        // though the HDFS stream closed without error.
        if (result->_errorCode != 0) {
            call->processError(result->_errorCode, result->_errorMsg);
            return;
        }
    }
    endWith(call, closed);
}

int64_t HdfsWriter::writtenBytes() const { return impl->written; }

}  // namespace kestrun::modes::hdfs
