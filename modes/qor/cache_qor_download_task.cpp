// One read-ahead piece of the cache-mode object reader.

#include "modes/qor/cache_qor_download_task.h"

#include "client/libclient_main.h"
#include "client/libclient_read_context.h"
#include "client/memory_buffer_manager.h"
#include "common/kestrun_log_message.h"

CacheQorDownloadTask::CacheQorDownloadTask(StringPtr nsName,
                                           std::shared_ptr<CacheModeReadContext> context,
                                           StringPtr blockletId, int32_t blockletIndex,
                                           int64_t offset, int64_t length)
    : context(std::move(context)),
      nsName(std::move(nsName)),
      blockletId(std::move(blockletId)),
      blockletIndex(blockletIndex),
      offset(offset),
      length(length) {
    // The key joins the blocklet id and this piece's start offset, in the same form the reader's
    // keyOf builds, so a read finds its piece by the piece start: blocklet "b" at offset 1048576
    // gives "b-1048576".
    key = std::make_shared<std::string>((this->blockletId ? *this->blockletId : std::string()) +
                                        "-" + std::to_string(offset));
}

CacheQorDownloadTask::~CacheQorDownloadTask() {
    KVLOG(99) << "Deconstruct CacheQorDownloadTask " << (blockletId ? *blockletId : "<null>");
}

std::string CacheQorDownloadTask::toString() const {
    return std::string(title) + " Read Task " + (blockletId ? *blockletId : std::string("<null>")) +
           " range [" + std::to_string(offset) + "~" + std::to_string(length) + "], key " +
           (key ? *key : std::string("<null>"));
}

std::ostream& operator<<(std::ostream& os, const CacheQorDownloadTask& task) {
    return os << task.toString();
}

void CacheQorDownloadTask::doRun() {
    KVLOG(99) << "Start pre-read task " << toString();
    auto main = context ? context->main : nullptr;
    auto manager = main ? main->getBufferManager() : nullptr;
    // The quota share is the piece length narrowed to int32_t. No share is taken for a zero-length
    // piece or when there is no buffer manager.
    if (manager && length > 0) {
        bufferToken = manager->allocateBufferToken(static_cast<int32_t>(length), quotaWaitSeconds);
    }
    // Without a quota share the piece is not read at all, and the result is -1.
    if (manager && length > 0 && !bufferToken) {
        setResult(std::make_shared<HandleCtx>(-1, "Failed to allocate memory buffer"));
        return;
    }
    IOBufPtr chain;
    auto read = context->readBackendIOBuf(chain, blockletIndex, offset, length);
    // On a failed read the quota share and any partial chain are released, so a failed task keeps
    // only its result.
    if (read->code != 0) {
        bufferToken.reset();
        chain.reset();
    }
    // The data is stored before the result is published, so a reader that sees the result also
    // sees the data.
    data = chain;
    setResult(read);
}

void CacheQorDownloadTask::setResult(HandleCtxPtr value) {
    if (!value) {
        KLOG(FATAL) << title << " read task set a null result";
        return;
    }
    // The release store pairs with the acquire load in getResult.
    result.store(std::move(value), std::memory_order_release);
    waiter.notify();
}

HandleCtxPtr CacheQorDownloadTask::waitForResult() {
    if (auto ready = getResult()) return ready;
    // After the wait the result is checked again, because it may have been published as the wait
    // ended. A null return makes the reader fall back to a direct read.
    if (waiter.wait_for(waitLimit)) {
        if (auto late = getResult()) return late;
        KLOG(WARNING) << "Wait for async " << label << " read task " << toString()
                      << " timeout after 10 seconds, will try again";
        return nullptr;
    }
    return getResult();
}

HandleCtxPtr CacheQorDownloadTask::waitForResultForever() {
    while (!getResult()) waiter.wait();
    return getResult();
}
