// The block-mode SDK stream reader and writer.

#include "modes/vnf/halvex_vnf_impl.h"

#include "client/blocklet_stream_calls.h"
#include "client/client_metrics_service.h"
#include "client/libclient_main.h"
#include "client/libclient_read_context.h"
#include "common/error_msg.h"
#include "common/inode_info.h"
#include "modes/vnf/block_common_reader.h"
#include "modes/vnf/block_common_writer.h"
#include "modes/vnf/block_crypto_reader.h"
#include "modes/vnf/block_crypto_writer.h"
#include "modes/vnf/block_write_context.h"
#include "modes/vnf/lib_vnf_main.h"

namespace {

// Either link may be missing: there may be no root, or the runtime may have no metrics service.
// Counting is then skipped, and nothing fails.
std::shared_ptr<ClientMetricsService> streamMetrics(const std::shared_ptr<LibVnfMain>& root) {
    auto main = root ? root->getLibclientMain() : nullptr;
    return main ? main->getMetricsService() : nullptr;
}

template <typename Call>
void refuseWithoutChain(const std::shared_ptr<Call>& call) {
    if (call) {
        call->processError(ErrorCode::kStreamNotCreated,
                           std::make_shared<std::string>("Stream is not open"));
    }
}

}  // namespace

HalvexReaderVnfImpl::HalvexReaderVnfImpl(std::shared_ptr<LibVnfMain> root)
    : HalvexReaderImpl(root ? root->getLibclientMain() : nullptr), libVnfMain(std::move(root)) {}

HalvexReaderVnfImpl::~HalvexReaderVnfImpl() = default;

// With a crypto policy, the decrypting link wraps the common reader and becomes the head, so every
// read passes through it first. A missing context or inode gives the common reader alone.
int HalvexReaderVnfImpl::init(std::shared_ptr<LibclientReadContext> context, HandleCtxPtr handle) {
    auto status = context ? context->inode : nullptr;
    std::shared_ptr<BlockAbstractReader> head = std::make_shared<BlockCommonReader>(libVnfMain);
    if (status && status->cryptoPolicy) {
        head = std::make_shared<BlockCryptoReader>(libVnfMain, head);
    }
    blockReader = head;
    if (auto metrics = streamMetrics(libVnfMain)) metrics->addInputStream();
    return blockReader->init(std::move(context), std::move(handle));
}

void HalvexReaderVnfImpl::randomRead(const std::shared_ptr<BlockletReaderReadCall>& call) {
    // The call is completed here and never reaches a chain.
    if (!blockReader) return refuseWithoutChain(call);
    blockReader->randomRead(call);
}

void HalvexReaderVnfImpl::read(const std::shared_ptr<BlockletReaderReadCall>& call) {
    if (!blockReader) return refuseWithoutChain(call);
    blockReader->read(call);
}

void HalvexReaderVnfImpl::close() {
    // Without a chain there is nothing to uncount, so a repeated close lowers the stream count
    // only once.
    if (!blockReader) return;
    blockReader->close();
    if (auto metrics = streamMetrics(libVnfMain)) metrics->removeInputStream();
    // Clearing the chain makes every later read be refused.
    blockReader.reset();
}

HalvexWriterVnfImpl::HalvexWriterVnfImpl(std::shared_ptr<LibVnfMain> root)
    : libVnfMain(std::move(root)) {}

HalvexWriterVnfImpl::~HalvexWriterVnfImpl() = default;

int HalvexWriterVnfImpl::init(std::shared_ptr<LibclientWriteContext> context,
                              std::shared_ptr<HandleCtx> handle) {
    // The inode is read only from a block-mode context. Any other context, or one without an
    // inode, gets the common writer with no encrypting link.
    auto block = std::dynamic_pointer_cast<BlockModeWriteContext>(context);
    auto status = block ? block->inode : nullptr;
    std::shared_ptr<BlockAbstractWriter> head = std::make_shared<BlockCommonWriter>(libVnfMain);
    if (status && status->cryptoPolicy) {
        head = std::make_shared<BlockCryptoWriter>(libVnfMain, head);
    }
    blockWriter = head;
    if (auto metrics = streamMetrics(libVnfMain)) metrics->addOutputStream();
    return blockWriter->init(context, handle);
}

void HalvexWriterVnfImpl::write(std::shared_ptr<BlockletWriterWriteCall> call) {
    if (!blockWriter) return refuseWithoutChain(call);
    blockWriter->write(call);
}

void HalvexWriterVnfImpl::flush(std::shared_ptr<BlockletWriterFlushCall> call) {
    if (!blockWriter) return refuseWithoutChain(call);
    blockWriter->flush(call);
}

void HalvexWriterVnfImpl::close(std::shared_ptr<BlockletWriterFinalizeCall> call) {
    // Close does not clear the chain, so later writes and flushes still reach it; only cleanUp
    // ends the stream.
    if (!blockWriter) return refuseWithoutChain(call);
    blockWriter->close(call);
}

void HalvexWriterVnfImpl::cleanUp() {
    // Repeated cleanUp calls are harmless: the count drops once, and the chain is released once.
    if (!blockWriter) return;
    blockWriter->cleanUp();
    if (auto metrics = streamMetrics(libVnfMain)) metrics->removeOutputStream();
    blockWriter.reset();
}
