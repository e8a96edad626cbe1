// The S3 cache-mode backend of the blocklet writer.

#include "modes/s3/halvex_writer_s3_impl.h"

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
#include "modes/qor/cache_write_context.h"
#include "modes/s3/lib_s3_main.h"
#include "modes/s3/s3_cache_common_writer.h"

namespace kestrun::modes::s3 {

namespace {

// Follows the root to its client runtime and then to the runtime's metrics service. A null at
// either step gives null, so the callers skip counting.
std::shared_ptr<ClientMetricsService> outputMetricsOf(const std::shared_ptr<LibS3Main>& root) {
    auto runtime = root ? root->getLibclientMain() : nullptr;
    return runtime ? runtime->getMetricsService() : nullptr;
}

// Ends a call that arrives before init made a writer, or after cleanUp reset it, with
// kComponentMissing. A null call is left alone.
template <class Call>
void refuseWithoutWriter(const std::shared_ptr<Call>& call) {
    if (call) call->processError(ErrorCode::kComponentMissing, S("The file has no writer"));
}

}  // namespace

HalvexWriterS3Impl::HalvexWriterS3Impl(std::shared_ptr<LibS3Main> root) : root(std::move(root)) {}

HalvexWriterS3Impl::~HalvexWriterS3Impl() = default;

// Only a CacheWriteContext is accepted. Any other context returns -1 before a URL is looked up, a
// writer is made or a stream is counted.
int HalvexWriterS3Impl::init(std::shared_ptr<LibclientWriteContext> writeContext,
                             std::shared_ptr<HandleCtx> handle) {
    auto context = std::dynamic_pointer_cast<CacheWriteContext>(writeContext);
    if (!context) {
        KLOG(WARNING) << "Failed to convert context to cache context";
        return -1;
    }
    // formatCacheModeUrl also fills an op context, which this writer never reads, so it is
    // dropped. A missing root or manager leaves the URL null.
    std::shared_ptr<QorOpContext> unused;
    auto manager = root ? root->getNamespaceManager() : nullptr;
    auto url = manager ? manager->formatCacheModeUrl(context->path, context->requestHeader, unused)
                       : nullptr;
    // Without a URL nothing is stored; the writer's init fails and says why.
    if (url && url->isValid()) context->backendUrl = S(url->toString());
    // The backend URL goes through maskUrlUserInfo before it is logged. A null path or URL is
    // logged as "<null>".
    KVLOG(99) << "Start to init writer for path "
              << (context->path ? *context->path : std::string("<null>")) << ", backend "
              << (context->backendUrl ? maskUrlUserInfo(*context->backendUrl)
                                      : std::string("<null>"));
    // A new writer replaces any earlier one. The stream count rises before the writer's own init
    // runs, so a file whose writer init then fails is still counted, and only cleanUp takes the
    // count back.
    writer = std::make_shared<S3CacheCommonWriter>(root);
    if (auto metrics = outputMetricsOf(root)) metrics->addOutputStream();
    return writer->init(context, handle);
}

// Each forwarding operation below hands the call to the writer, or refuses it when there is none.
void HalvexWriterS3Impl::write(std::shared_ptr<BlockletWriterWriteCall> call) {
    writer ? writer->write(std::move(call)) : refuseWithoutWriter(call);
}
void HalvexWriterS3Impl::flushMultipartUpload(std::shared_ptr<BlockletWriterWriteCall> call) {
    writer ? writer->flushMultipartUpload(std::move(call)) : refuseWithoutWriter(call);
}
void HalvexWriterS3Impl::directUpload(std::shared_ptr<BlockletWriterWriteCall> call) {
    writer ? writer->directUpload(std::move(call)) : refuseWithoutWriter(call);
}
void HalvexWriterS3Impl::flush(std::shared_ptr<BlockletWriterFlushCall> call) {
    writer ? writer->flush(std::move(call)) : refuseWithoutWriter(call);
}
void HalvexWriterS3Impl::close(std::shared_ptr<BlockletWriterFinalizeCall> call) {
    writer ? writer->close(std::move(call)) : refuseWithoutWriter(call);
}

// Returning early when there is no writer makes a repeated cleanUp a no-op, so the stream count
// drops once. Resetting the writer afterwards makes every later call refused.
void HalvexWriterS3Impl::cleanUp() {
    if (!writer) return;
    writer->cleanUp();
    if (auto metrics = outputMetricsOf(root)) metrics->removeOutputStream();
    writer.reset();
}

}  // namespace kestrun::modes::s3
