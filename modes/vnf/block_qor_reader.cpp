// The block-mode prefetch reader: chunk downloads, direct reads and the flush into the block cache.

#include "modes/vnf/block_qor_reader.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "client/blocklet_buffer.h"
#include "client/blocklet_cache_io.h"
#include "client/client_backend_service.h"
#include "client/concurrency_manager.h"
#include "client/fixed_thread_pool.h"
#include "client/libclient_main.h"
#include "client/libclient_options.h"
#include "client/libclient_read_context.h"
#include "client/mc_thread_pool.h"
#include "common/error_msg.h"
#include "common/inode_info.h"
#include "common/kestrun_log_message.h"
#include "modes/qor/flush_local_stage.h"
#include "modes/vnf/block_qor_download_task.h"
#include "modes/vnf/block_read_context.h"
#include "rpc/iobuf.h"

namespace {

// Default bound on blocklets queued for the flush stage. `init` replaces it with
// `readMaxPendingFlushBlocklets` when the runtime's options are available, and `read` passes it to
// `flushStage.admit` on each hit.
constexpr int32_t kBlockDefaultMaxPendingFlush = 5;

// `inChunk` is the read's position relative to the chunk's start, and `have` is the number of
// bytes the download holds.
std::string blockChunkShortText(uint64_t inChunk, uint64_t length, size_t have) {
    return "Downloaded chunk holds " + std::to_string(have) + " bytes, read wants " +
           std::to_string(length) + " from " + std::to_string(inChunk);
}

}  // namespace

// Holds three pieces of state. The plan is `pendingTasks`, guarded by `tasksMutex`. The started
// downloads are in `runningTasks`, keyed by "<blockletId>-<chunkStart>". The cache writer is
// shared with the flush worker through atomic loads and stores.
class BlockQorReader::Impl {
  public:
    using TaskPtr = std::shared_ptr<BlockQorDownloadTask>;

    // `main` is read from `ctx` before `ctx` is moved into `readContext`. The declaration order
    // (`main`, `readContext`, `flushStage`) makes `flushStage` see a set `main`. The lambda
    // captures `this`, so the stage's worker calls `flush` on this Impl.
    explicit Impl(std::shared_ptr<BlockModeReadContext> ctx)
        : main(ctx ? ctx->getClientMain() : nullptr),
          readContext(std::move(ctx)),
          flushStage(main, [this](const TaskPtr& task) { flush(task); }) {}

    // Stops the flush stage first and only then returns its permit. Unlike `close`, this does not
    // check whether the stage was started.
    ~Impl() {
        flushStage.stop();
        flushStage.returnPermit();
    }

    // Copies the reader's current wait limits into the task, so the setters affect only tasks
    // planned after they are called. Example key: blocklet "b7" at chunkStart 2097152 gives
    // "b7-2097152".
    TaskPtr makeTask(const ReadTask& plan, int64_t chunkStart, int64_t chunkLength) {
        auto task =
            std::make_shared<BlockQorDownloadTask>(readContext, plan.blockletId, plan.blockletIndex,
                                                   chunkStart, chunkLength, plan.compressionType);
        task->key = std::make_shared<std::string>(keyOf(plan.blockletId, chunkStart));
        task->waitLimit = waitLimit;
        task->quotaWaitSeconds = quotaWaitSeconds;
        return task;
    }

    // A null id gives the key "-<chunkStart>".
    static std::string keyOf(const StringPtr& id, int64_t chunkStart) {
        return (id ? *id : std::string()) + "-" + std::to_string(chunkStart);
    }

    // Takes up to `count` tasks from the front of the plan, in plan order, and returns early once
    // the plan is empty. A skipped duplicate still uses up a turn, so `count` is an upper bound on
    // the downloads started. Without a download pool, the task runs on the calling thread before
    // the loop continues.
    void prefetch(int32_t count) {
        for (int32_t turn = 0; turn < count; ++turn) {
            TaskPtr task;
            {
                std::lock_guard<std::mutex> lock(tasksMutex);
                if (pendingTasks.empty()) return;
                task = pendingTasks.front();
                pendingTasks.pop_front();
            }
            // The same blocklet and chunk start can be planned twice. Only the first is started;
            // the later one is discarded.
            if (runningTasks.count(*task->key)) continue;
            KVLOG(99) << "Prefetch qor task " << *task;
            runningTasks[*task->key] = task;
            auto service = main ? main->getCacheService() : nullptr;
            auto pool = service ? service->getDownloadThreadPool() : nullptr;
            if (pool) {
                pool->submit(task);
            } else {
                task->doRun();
            }
        }
    }

    // Swaps the plan out under the lock, so the dropped tasks are released after it. Every started
    // download is marked cancelled and forgotten, so a later read of its chunk finds no task and
    // reads directly.
    void clearCurrentTasks() {
        std::deque<TaskPtr> dropped;
        {
            std::lock_guard<std::mutex> lock(tasksMutex);
            dropped.swap(pendingTasks);
        }
        for (auto& entry : runningTasks) entry.second->cancelled = true;
        runningTasks.clear();
    }

    // Runs on the flush worker. It copies the chunk into a fresh staging buffer and writes it as
    // the last piece at `task->offset`. After one failed write, `cacheWriter` is cleared. From
    // then on, every later flush returns at the first check, and `read` admits no more flushes.
    void flush(const TaskPtr& task) {
        auto writer = std::atomic_load(&cacheWriter);
        if (!writer) {
            KLOG(WARNING) << "Failed to flush local replica as former write already failed";
            return;
        }
        KVLOG(99) << "Start to flush local replica for " << *task->blockletId;
        auto buffer = std::make_shared<MallocBlockletBuffer>(task->length, task->length);
        if (!buffer->data || !task->data) {
            KLOG(WARNING) << "Failed to flush local replica for " << *task->blockletId
                          << ": no buffer";
            return;
        }
        buffer->bufferKind = BlockletBuffer::kKindStaging;
        // The buffer's size is whatever count `copy_to` returns, bounded by `task->length`.
        buffer->size = static_cast<int64_t>(
            task->data->copy_to(buffer->data, static_cast<size_t>(task->length)));
        auto request = std::make_shared<CacheWriteRequest>();
        request->blockletId = task->blockletId;
        request->length = task->length;
        request->buffer = buffer;
        request->offset = task->offset;
        request->lastPiece = true;
        if (writer->write(request) != 0) {
            KLOG(WARNING) << "Failed to flush local replica for " << *task->blockletId;
            std::atomic_store(&cacheWriter, std::shared_ptr<OnReadCacheWriter>());
        } else {
            KVLOG(99) << "Successfully flush local replica for " << *task->blockletId;
        }
    }

    // Bypasses the downloads and asks the read context for exactly this range, on the calling
    // thread.
    HandleCtxPtr direct(int32_t index, uint64_t offset, uint64_t length, IOBufPtr& out,
                        int32_t compression) {
        return readContext->readBackend(out, index, static_cast<int64_t>(offset),
                                        static_cast<int64_t>(length), compression);
    }

    // The chunk is found the same way `putTaskGroup` cut it. With `bufferSize` 1048576 and offset
    // 3145800, chunkStart is 1048576 × 3 = 3145728, so the key is "<id>-3145728".
    HandleCtxPtr read(int32_t index, uint64_t offset, uint64_t length, IOBufPtr& out,
                      int32_t compression) {
        auto id = readContext->getBlockletId(index);
        const uint64_t chunkStart = bufferSize * (offset / bufferSize);
        const std::string key = keyOf(id, static_cast<int64_t>(chunkStart));
        KVLOG(99) << "Qor read " << *id << " offset " << offset << "~" << length << " key " << key;
        auto found = runningTasks.find(key);
        if (found == runningTasks.end()) {
            KVLOG(99) << "Failed to find any prefetch tasks for part " << key
                      << ", will directly read from QOR";
            return direct(index, offset, length, out, compression);
        }
        KVLOG(99) << "Hit prefetch task for reading part " << key;
        TaskPtr task = found->second;
        // A null result means the wait timed out. The read then goes direct, and the task stays in
        // `runningTasks`.
        HandleCtxPtr result = task->waitForResult();
        if (!result) return direct(index, offset, length, out, compression);
        // A failed download's result becomes the read's answer. `out` is left untouched and no
        // direct read is tried.
        if (result->code != 0) {
            KLOG(WARNING) << "Failed to read from QOR for part " << key << ": "
                          << (result->message ? *result->message : "<null>");
            return result;
        }
        // Each hit on a successful download offers its blocklet id and task to the flush stage,
        // under the `maxPendingFlushBlocklets` bound, as long as the cache writer has not failed.
        if (flushLocal && std::atomic_load(&cacheWriter)) {
            flushStage.admit(id, task, maxPendingFlushBlocklets);
        }
        // Example: with `task->offset` 3145728 and offset 3145800, `inChunk` is 72. With `have` at
        // 1048576, a length of 4096 passes because 4096 ≤ 1048576 − 72. Testing `inChunk > have`
        // first keeps the subtraction from wrapping.
        const uint64_t inChunk = offset - static_cast<uint64_t>(task->offset);
        const size_t have = task->data ? task->data->size() : 0;
        if (inChunk > have || length > have - inChunk) {
            // A read across chunks (a chunk size that is no multiple of the read size): the
            // chunk cannot answer it, the object can.
            KLOG(WARNING) << blockChunkShortText(inChunk, length, have)
                          << ", will directly read from QOR";
            return direct(index, offset, length, out, compression);
        }
        // Appends the read's bytes to a new chain for the caller. The task keeps its data, so
        // later reads of the same chunk are served from it too.
        auto chain = std::make_shared<rpc::IOBuf>();
        task->data->append_to(chain.get(), static_cast<size_t>(length),
                              static_cast<size_t>(inChunk));
        out = chain;
        // A read that reaches the chunk's end retires the task and starts one more download.
        // Example: with `bufferSize` 1048576, offset 1044480 and length 4096, 1044480 + 4096 =
        // 1048576 ≥ 1048576. A read that stops short leaves the task for the next read of the
        // chunk.
        if (offset % bufferSize + length >= bufferSize) {
            runningTasks.erase(key);
            prefetch(1);
        }
        return result;
    }

    std::shared_ptr<LibclientMain> main;
    std::shared_ptr<BlockModeReadContext> readContext;
    FlushLocalStage<TaskPtr> flushStage;
    std::shared_ptr<InodeInfo> inode;
    bool flushLocal = false;
    int32_t maxPendingFlushBlocklets = kBlockDefaultMaxPendingFlush;
    StringPtr path;
    // Planned chunks not yet started, in plan order, guarded by `tasksMutex`.
    std::deque<TaskPtr> pendingTasks;
    mutable std::mutex tasksMutex;
    int32_t prefetchCount = 0;
    // The chunk size. After `init` it is always positive, so the divisions in `read` and
    // `putTaskGroup` are defined.
    uint64_t bufferSize = static_cast<uint64_t>(kDefaultReadBufferSize);
    // Started downloads by chunk key. A task leaves this map when a read reaches its chunk's end
    // or when the plan is abandoned.
    std::unordered_map<std::string, TaskPtr> runningTasks;
    // Accessed only through `atomic_load` and `atomic_store`, because the flush worker clears it
    // while the reader's thread checks it.
    std::shared_ptr<OnReadCacheWriter> cacheWriter;
    std::chrono::milliseconds waitLimit{std::chrono::seconds(10)};
    int32_t quotaWaitSeconds = 30;
};

BlockQorReader::BlockQorReader(std::shared_ptr<BlockModeReadContext> context)
    : impl(std::make_shared<Impl>(std::move(context))) {}

BlockQorReader::~BlockQorReader() = default;

int BlockQorReader::init(std::shared_ptr<InodeInfo> inode, bool flushLocal, int32_t bufferSize,
                         int32_t prefetchCount, std::shared_ptr<OnReadCacheWriter> cacheWriter) {
    impl->inode = std::move(inode);
    impl->path = impl->inode ? impl->inode->fileName : nullptr;
    impl->flushLocal = flushLocal;
    if (auto options = impl->main ? impl->main->getLibclientOptions() : nullptr) {
        impl->maxPendingFlushBlocklets =
            options->get(&LibclientSettings::readMaxPendingFlushBlocklets);
    }
    // Stored atomically because the flush worker reads it through `atomic_load`.
    std::atomic_store(&impl->cacheWriter, std::move(cacheWriter));
    const bool compressed = impl->inode && impl->inode->compressionType != kBlockCompressionNone;
    // A whole blocklet per chunk means each download covers one blocklet, and each flush writes
    // that blocklet as one piece.
    if (flushLocal || compressed) {
        impl->bufferSize = static_cast<uint64_t>(kBlockletSize);
    } else {
        // A chunk size of 0 or less would give every chunk the same key: 1 MiB is used.
        impl->bufferSize = bufferSize > 0 ? static_cast<uint64_t>(bufferSize)
                                          : static_cast<uint64_t>(kDefaultReadBufferSize);
    }
    impl->prefetchCount = prefetchCount;
    KLOG(INFO) << "Initial qor reader: flush local = " << (flushLocal ? "true" : "false")
               << ", buffer size = " << impl->bufferSize
               << ", prefetch count = " << impl->prefetchCount;
    return 0;
}

// Chunks are aligned to multiples of the chunk size, not to the range's start. Example: with size
// 1048576, startOffset 1572864 and length 2097152, end is 3670016 and c runs from 1 to 3. That
// gives chunks at 1048576 and 2097152 of 1048576 bytes each, and one at 3145728 of 524288 bytes.
// Negative offsets and lengths count as 0.
void BlockQorReader::putTaskGroup(const ReadTaskListPtr& tasks) {
    impl->clearCurrentTasks();
    const uint64_t size = impl->bufferSize;
    for (const auto& plan : tasks ? *tasks : ReadTaskList()) {
        if (!plan) continue;
        const uint64_t start = static_cast<uint64_t>(std::max<int64_t>(plan->startOffset, 0));
        const uint64_t end = start + static_cast<uint64_t>(std::max<int64_t>(plan->length, 0));
        KVLOG(99) << "Put task to qor reader Blocklet Read Task "
                  << (plan->blockletId ? *plan->blockletId : "<null>") << " range [" << start << "~"
                  << plan->length << "] compression "
                  << blockCompressionName(plan->compressionType);
        // A range's tasks are built outside the lock, then appended under it in chunk order.
        std::vector<Impl::TaskPtr> made;
        for (uint64_t c = start / size; c * size < end; ++c) {
            const uint64_t chunkStart = c * size;
            const uint64_t chunkLength = std::min(size, end - chunkStart);
            made.push_back(impl->makeTask(*plan, static_cast<int64_t>(chunkStart),
                                          static_cast<int64_t>(chunkLength)));
            KVLOG(99) << "Put qor task " << *made.back();
        }
        std::lock_guard<std::mutex> lock(impl->tasksMutex);
        for (auto& task : made) impl->pendingTasks.push_back(std::move(task));
    }
    // Only after the whole group is planned are the first `prefetchCount` downloads started.
    impl->prefetch(impl->prefetchCount);
}

HandleCtxPtr BlockQorReader::read(int32_t index, uint64_t offset, uint64_t length, IOBufPtr& out,
                                  int32_t compression) {
    return impl->read(index, offset, length, out, compression);
}

void BlockQorReader::close() {
    KVLOG(99) << "Close qor blocklet reader for path " << (impl->path ? *impl->path : "<null>");
    // The flush stage is stopped and its permit returned only if the stage was started.
    impl->clearCurrentTasks();
    if (impl->flushStage.started()) {
        impl->flushStage.stop();
        impl->flushStage.returnPermit();
    }
}

uint64_t BlockQorReader::getBufferSize() const { return impl->bufferSize; }
int32_t BlockQorReader::getPrefetchCount() const { return impl->prefetchCount; }
size_t BlockQorReader::runningCount() const { return impl->runningTasks.size(); }
size_t BlockQorReader::pendingCount() const {
    // The plan's deque is guarded by `tasksMutex`, so its size is read under the lock.
    std::lock_guard<std::mutex> lock(impl->tasksMutex);
    return impl->pendingTasks.size();
}
bool BlockQorReader::holdsFlushPermit() const { return impl->flushStage.holdsPermit(); }
// Both setters affect only tasks that `makeTask` builds after the call.
void BlockQorReader::setTaskWaitLimit(std::chrono::milliseconds limit) { impl->waitLimit = limit; }
void BlockQorReader::setQuotaWaitSeconds(int32_t seconds) { impl->quotaWaitSeconds = seconds; }
