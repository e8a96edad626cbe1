// The object-store cache-mode backend of the blocklet writer.

#include "modes/qor/halvex_writer_qor_impl.h"

#include "backend/handle_ctx.h"
#include "backend/qor_op_context.h"
#include "client/blocklet_stream_calls.h"
#include "client/client_metrics_service.h"
#include "client/libclient_main.h"
#include "client/namespace_manager.h"
#include "common/error_msg.h"
#include "common/generated/flush_info_proto.h"
#include "common/kestrun_log_message.h"
#include "common/kestrun_url.h"
#include "common/secret_mask.h"
#include "modes/qor/cache_common_writer.h"
#include "modes/qor/cache_recoverable_writer.h"
#include "modes/qor/cache_write_context.h"
#include "modes/qor/lib_qor_main.h"

namespace {

// Null when the root is absent or has no runtime, which is the case for a root that was neither
// run nor bound. Each caller checks for null before counting streams.
std::shared_ptr<ClientMetricsService> metricsOf(const std::shared_ptr<LibQorMain>& main) {
    auto runtime = main ? main->getLibclientMain() : nullptr;
    return runtime ? runtime->getMetricsService() : nullptr;
}

// A call with no writer to serve it is refused, never left waiting.
template <class Call>
void refuse(const std::shared_ptr<Call>& call) {
    // A null call has no one to report to, so it is dropped.
    if (call) {
        call->processError(ErrorCode::kComponentMissing,
                           std::make_shared<std::string>("The file has no writer"));
    }
}

}  // namespace

HalvexWriterQorImpl::HalvexWriterQorImpl(std::shared_ptr<LibQorMain> main)
    : main(std::move(main)) {}

HalvexWriterQorImpl::~HalvexWriterQorImpl() = default;

// Runs once per file, before any write, flush or close reaches the writer.
int HalvexWriterQorImpl::init(std::shared_ptr<LibclientWriteContext> writeContext,
                              std::shared_ptr<HandleCtx> handle) {
    // Only a cache write context carries the path, request header and flush settings used below.
    // Any other kind fails with -1 before a writer exists, so every later call is refused.
    auto context = std::dynamic_pointer_cast<CacheWriteContext>(writeContext);
    if (!context) {
        KLOG(ERROR) << "Failed to convert context to cache context";
        return -1;
    }
    // The op context that formatCacheModeUrl fills is not used here.
    std::shared_ptr<QorOpContext> unused;
    auto manager = main->getNamespaceManager();
    // With no namespace manager, as in a root that never ran, the URL stays null.
    auto url = manager ? manager->formatCacheModeUrl(context->path, context->requestHeader, unused)
                       : nullptr;
    // Without a URL nothing is stored; the chosen writer's init reports the path.
    if (url) context->backendUrl = std::make_shared<std::string>(url->toString());
    KVLOG(99) << "Start to init writer for path "
              << (context->path ? *context->path : std::string("<null>")) << ", backend "
              << (context->backendUrl ? maskUrlUserInfo(*context->backendUrl)
                                      : std::string("<null>"));
    // A context without flush settings counts as not flushable.
    const bool flushable = context->flushInfo && context->flushInfo->getFlushEnabled();
    if (flushable) {
        writer = std::make_shared<CacheRecoverableWriter>(main);
    } else {
        writer = std::make_shared<CacheCommonWriter>(main);
    }
    // Counted before the writer's own init runs, so a failing init is counted too. The writer was
    // already set above, so cleanUp still removes the stream and the count balances.
    if (auto metrics = metricsOf(main)) metrics->addOutputStream();
    // The writer stays in place even when its init fails, so later calls reach it rather than
    // being refused.
    return writer->init(context, handle);
}

void HalvexWriterQorImpl::write(std::shared_ptr<BlockletWriterWriteCall> call) {
    // Both branches are void, so the conditional only picks which one runs.
    writer ? writer->write(std::move(call)) : refuse(call);
}
void HalvexWriterQorImpl::flushMultipartUpload(std::shared_ptr<BlockletWriterWriteCall> call) {
    writer ? writer->flushMultipartUpload(std::move(call)) : refuse(call);
}
void HalvexWriterQorImpl::directUpload(std::shared_ptr<BlockletWriterWriteCall> call) {
    writer ? writer->directUpload(std::move(call)) : refuse(call);
}
void HalvexWriterQorImpl::flush(std::shared_ptr<BlockletWriterFlushCall> call) {
    writer ? writer->flush(std::move(call)) : refuse(call);
}
void HalvexWriterQorImpl::close(std::shared_ptr<BlockletWriterFinalizeCall> call) {
    writer ? writer->close(std::move(call)) : refuse(call);
}

// The first cleanUp after init releases the writer and uncounts the stream. The reset at the end
// makes a second cleanUp return at the first check.
void HalvexWriterQorImpl::cleanUp() {
    // Without a chosen writer nothing was counted, so nothing is removed.
    if (!writer) return;
    writer->cleanUp();
    if (auto metrics = metricsOf(main)) metrics->removeOutputStream();
    writer.reset();
}
