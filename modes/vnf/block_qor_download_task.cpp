// One chunk download of the block-mode prefetch reader.

#include "modes/vnf/block_qor_download_task.h"

#include "client/libclient_main.h"
#include "client/memory_buffer_manager.h"
#include "common/kestrun_log_message.h"
#include "modes/vnf/block_read_context.h"

// Records which blocklet range to fetch and how it is compressed; nothing is read until doRun.
BlockQorDownloadTask::BlockQorDownloadTask(std::shared_ptr<BlockModeReadContext> context,
                                           StringPtr blockletId, int32_t blockletIndex,
                                           int64_t offset, int64_t length, int32_t compression)
    : readContext(std::move(context)),
      blockletId(std::move(blockletId)),
      blockletIndex(blockletIndex),
      offset(offset),
      length(length),
      compression(compression) {}

BlockQorDownloadTask::~BlockQorDownloadTask() = default;

std::string BlockQorDownloadTask::toString() const {
    return "Qor Read Task " + (blockletId ? *blockletId : std::string("<null>")) + " range [" +
           std::to_string(offset) + "~" + std::to_string(length) + "], key " +
           (key ? *key : std::string("<null>")) + ", compression " +
           blockCompressionName(compression);
}

std::ostream& operator<<(std::ostream& os, const BlockQorDownloadTask& task) {
    return os << task.toString();
}

void BlockQorDownloadTask::doRun() {
    KVLOG(99) << "Start pre-read task " << toString();
    auto main = readContext ? readContext->getClientMain() : nullptr;
    auto manager = main ? main->getBufferManager() : nullptr;
    if (manager && length > 0) {
        // The buffer token is taken before the backend read, sized to the task's length and passed
        // quotaWaitSeconds. With a zero length or no buffer manager, the read goes ahead without a
        // token.
        bufferToken = manager->allocateBufferToken(static_cast<int32_t>(length), quotaWaitSeconds);
        if (!bufferToken) {
            setResult(std::make_shared<HandleCtx>(-1, "Failed to allocate memory buffer"));
            return;
        }
    }
    IOBufPtr chain;
    auto read = readContext->readBackend(chain, blockletIndex, offset, length, compression);
    // On a failed or missing read result, the token and any chain are released at once, so a
    // failed task holds no buffer memory and data ends up null.
    if (!read || read->code != 0) {
        bufferToken.reset();
        chain.reset();
    }
    data = chain;
    setResult(read);
}

void BlockQorDownloadTask::setResult(HandleCtxPtr value) {
    // A null result is only logged: nothing is stored and the waiter is not notified.
    if (!value) {
        KLOG(ERROR) << "Qor read task set a null result";
        return;
    }
    // data is assigned before this release store, so a thread that loads the result with acquire
    // ordering also sees it.
    result.store(std::move(value), std::memory_order_release);
    waiter.notify();
}

// A stored result is returned at once. Otherwise the task waits on the waiter up to waitLimit and
// reads the result again; a null return means none was stored yet.
HandleCtxPtr BlockQorDownloadTask::waitForResult() {
    if (auto ready = getResult()) return ready;
    if (waiter.wait_for(waitLimit)) {
        if (auto late = getResult()) return late;
        KLOG(WARNING) << "Wait for async qor read task " << toString()
                      << " timeout after 10 seconds, will try again";
        return nullptr;
    }
    return getResult();
}
