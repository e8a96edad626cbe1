// The HDFS-mode backend of the blocklet writer.

#include "modes/hdfs/stream/halvex_writer_hdfs_impl.h"

#include "backend/handle_ctx.h"
#include "backend/qor_op_context.h"
#include "client/blocklet_stream_calls.h"
#include "client/client_metrics_service.h"
#include "client/libclient_main.h"
#include "client/namespace_manager.h"
#include "common/error_msg.h"
#include "common/kestrun_log_message.h"
#include "common/kestrun_url.h"
#include "common/secret_mask.h"
#include "modes/hdfs/lib_hdfs_main.h"
#include "modes/hdfs/stream/hdfs_writer.h"
#include "modes/qor/cache_write_context.h"

namespace kestrun::modes::hdfs {

namespace {

// Returns null when there is no root or no runtime, and callers then skip the stream count.
std::shared_ptr<ClientMetricsService> outputMetrics(const std::shared_ptr<LibHdfsMain>& root) {
    auto runtime = root ? root->getLibclientMain() : nullptr;
    return runtime ? runtime->getMetricsService() : nullptr;
}

template <class Call>
void refuseCall(const std::shared_ptr<Call>& call) {
    if (call) {
        call->processError(ErrorCode::kComponentMissing,
                           std::make_shared<std::string>("The file has no writer"));
    }
}

}  // namespace

HalvexWriterHdfsImpl::HalvexWriterHdfsImpl(std::shared_ptr<LibHdfsMain> root)
    : root(std::move(root)) {}

HalvexWriterHdfsImpl::~HalvexWriterHdfsImpl() = default;

int HalvexWriterHdfsImpl::init(std::shared_ptr<LibclientWriteContext> writeContext,
                               std::shared_ptr<HandleCtx> handle) {
    // Only a CacheWriteContext is accepted. Any other type fails before the context or the writer
    // changes.
    auto context = std::dynamic_pointer_cast<CacheWriteContext>(writeContext);
    if (!context) {
        KLOG(WARNING) << "Failed to convert context to hdfs context";
        return -1;
    }
    // The op context that `formatCacheModeUrl` fills is not used afterwards.
    std::shared_ptr<QorOpContext> unused;
    auto manager = root ? root->getNamespaceManager() : nullptr;
    auto url = manager ? manager->formatCacheModeUrl(context->path, context->requestHeader, unused)
                       : nullptr;
    // The resolved URL is stored on the context; it stays null when there is no manager or no URL.
    context->backendUrl = url ? std::make_shared<std::string>(url->toString()) : nullptr;
    KVLOG(99) << "Start to init writer for path "
              << (context->path ? *context->path : std::string("<null>")) << ", backend "
              << (context->backendUrl ? maskUrlUserInfo(*context->backendUrl)
                                      : std::string("<null>"));
    if (!context->backendUrl || context->backendUrl->rfind("hdfs", 0) != 0) {
        // No writer could serve this path: refuse it here rather than fail every later call.
        const std::string text =
            "No hdfs backend for path " + (context->path ? *context->path : std::string("<null>"));
        KLOG(WARNING) << text;
        if (handle) {
            handle->code = -1;
            handle->message = std::make_shared<std::string>(text);
        }
        // Drops any writer from an earlier init, so the calls that follow are refused.
        writer.reset();
        return -1;
    }
    writer = std::make_shared<HdfsWriter>(root);
    // `counted` keeps repeated inits from adding the stream more than once, and lets `cleanUp`
    // remove it just once. The stream is counted before `writer->init`, so it stays counted even
    // when that init fails.
    if (!counted) {
        if (auto metrics = outputMetrics(root)) metrics->addOutputStream();
        counted = true;
    }
    return writer->init(context, handle);
}

void HalvexWriterHdfsImpl::write(std::shared_ptr<BlockletWriterWriteCall> call) {
    // Each operation either goes to the writer or, with no writer, is refused on its call.
    writer ? writer->write(call) : refuseCall(call);
}
void HalvexWriterHdfsImpl::directUpload(std::shared_ptr<BlockletWriterWriteCall> call) {
    writer ? writer->directUpload(call) : refuseCall(call);
}
void HalvexWriterHdfsImpl::flush(std::shared_ptr<BlockletWriterFlushCall> call) {
    writer ? writer->flush(call) : refuseCall(call);
}
void HalvexWriterHdfsImpl::close(std::shared_ptr<BlockletWriterFinalizeCall> call) {
    writer ? writer->close(call) : refuseCall(call);
}

void HalvexWriterHdfsImpl::cleanUp() {
    // Without a writer there is nothing to clean up, and the count is left as it is.
    if (!writer) return;
    writer->cleanUp();
    if (counted) {
        if (auto metrics = outputMetrics(root)) metrics->removeOutputStream();
        counted = false;
    }
    writer.reset();
}

}  // namespace kestrun::modes::hdfs
