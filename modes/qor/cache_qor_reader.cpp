// The cache-mode object reader: read-ahead pieces, direct reads, flush to the block cache and the
// parallel random read.

#include "modes/qor/cache_qor_reader.h"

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
#include "common/kestrun_time.h"
#include "common/kestrun_util.h"
#include "modes/qor/cache_qor_download_task.h"
#include "modes/qor/flush_local_stage.h"
#include "rpc/iobuf.h"

namespace {

// 512 KiB, the piece size of a parallel random read unless the options give a positive one.
constexpr uint64_t kDefaultParallelBlockSize = 524288;
// Default limit of blocklets queued for flushing to the block cache, unless the options set it.
constexpr int32_t kDefaultMaxPendingFlush = 5;
// With local flush each piece is a whole blocklet, so only two are kept in flight.
constexpr int32_t kFlushLocalPrefetch = 2;

// One piece of a parallel random read.
struct QorRandomReadTask {
    // Set by the pool thread before the waiter is notified; waiter.value is true only when its
    // code is 0.
    HandleCtxPtr result;
    SyncWaiter<bool> waiter;
    int32_t blockletIndex = 0;
    StringPtr blockletId;
    int64_t offset = 0;
    int64_t length = 0;
    IOBufPtr data;

    std::string toString() const {
        return "Random read task " + (blockletId ? *blockletId : std::string("<null>")) +
               " range " + std::to_string(offset) + "~" + std::to_string(length);
    }
};
using QorRandomReadTaskPtr = std::shared_ptr<QorRandomReadTask>;

// Builds the download error used whenever fetched bytes do not cover a request. For example, a
// 1000-byte piece asked for 200 bytes from 900 yields "holds 1000 bytes, read wants 200 from 900".
HandleCtxPtr coverFailure(uint64_t inPiece, uint64_t length, size_t have) {
    const std::string text = "Prefetched piece holds " + std::to_string(have) +
                             " bytes, read wants " + std::to_string(length) + " from " +
                             std::to_string(inPiece);
    return std::make_shared<HandleCtx>(ErrorCode::kQorDownloadError, text.c_str());
}

}  // namespace

class CacheQorReader::Impl {
  public:
    using TaskPtr = std::shared_ptr<CacheQorDownloadTask>;

    // Pool for parallel random reads. Each piece is read on a pool thread through the owner's
    // context, then its waiter is notified. The owner is a raw pointer, so the Impl destructor
    // stops the pool first.
    class RandomReadPool : public MCThreadPool<QorRandomReadTaskPtr> {
      public:
        explicit RandomReadPool(Impl* owner)
            : MCThreadPool<QorRandomReadTaskPtr>(std::make_shared<std::string>("RandomReadPool"),
                                                 kRandomReadThreads),
              owner(owner) {}
        ~RandomReadPool() override { stop(); }
        void process(QorRandomReadTaskPtr task) override {
            task->result = owner->context->readBackendIOBuf(task->data, task->blockletIndex,
                                                            task->offset, task->length);
            task->waiter.value = task->result->code == 0;
            task->waiter.notify();
        }
        Impl* owner;
    };

    // main is taken from ctx before ctx is moved into context; this works only because main is
    // declared before context. The flush stage calls back into flush on this Impl.
    Impl(std::shared_ptr<CacheModeReadContext> ctx, Flavour flavour)
        : labels(flavour),
          main(ctx ? ctx->main : nullptr),
          context(std::move(ctx)),
          flushStage(main, [this](const TaskPtr& task) { flush(task); }) {}

    ~Impl() {
        // The flush stage is stopped first so no flush runs while members are destroyed, then the
        // random-read pool is stopped.
        flushStage.stop();
        if (randomReadPool) randomReadPool->stop();
        // A reader dropped without close still gives its permit back.
        flushStage.returnPermit();
    }

    std::string keyOf(const StringPtr& id, uint64_t pieceStart) const {
        return (id ? *id : std::string()) + "-" + std::to_string(pieceStart);
    }

    // Each task copies the reader's current wait limits and labels, so later changes to the limits
    // reach only tasks made afterwards.
    TaskPtr makeTask(const StringPtr& id, int32_t index, int64_t offset, int64_t length) {
        auto task =
            std::make_shared<CacheQorDownloadTask>(nsName, context, id, index, offset, length);
        task->waitLimit = waitLimit;
        task->quotaWaitSeconds = static_cast<int32_t>(quotaWait.count());
        task->label = labels.lower;
        task->title = labels.taskTitle;
        return task;
    }

    // Moves up to `count` pieces from the pending queue to the download pool. The lock covers only
    // the queue.
    void prefetch(int32_t count) {
        for (int32_t turn = 0; turn < count; ++turn) {
            TaskPtr task;
            {
                std::lock_guard<std::mutex> lock(pendingMutex);
                if (pendingTasks.empty()) return;
                task = pendingTasks.front();
                pendingTasks.pop_front();
            }
            // A piece whose key is already in flight is skipped, but it still uses up one of the
            // `count` turns.
            if (submittedTasks.count(*task->key)) continue;
            KVLOG(99) << "Prefetch " << labels.lower << " task " << *task;
            submittedTasks[*task->key] = task;
            auto service = main ? main->getCacheService() : nullptr;
            auto pool = service ? service->getDownloadThreadPool() : nullptr;
            if (pool) {
                pool->submit(task);
            } else {
                // With no download pool the piece is read inline on the caller's thread before
                // prefetch returns.
                task->doRun();
            }
        }
    }

    void clearCurrentTasks() {
        std::deque<TaskPtr> dropped;
        {
            std::lock_guard<std::mutex> lock(pendingMutex);
            // The pending queue is swapped out under the lock, so its tasks are released after the
            // lock is dropped.
            dropped.swap(pendingTasks);
        }
        // Pieces already submitted are only marked cancelled, since they may be running. Clearing
        // the map sends later reads of those pieces to a direct read.
        for (auto& entry : submittedTasks) entry.second->cancelled = true;
        submittedTasks.clear();
    }

    void flush(const TaskPtr& task) {
        // Loaded atomically because flush runs on the flush stage's thread while serve reads the
        // same pointer.
        auto writer = std::atomic_load(&cacheWriter);
        if (!writer) {
            KLOG(WARNING) << "Failed to flush local replica as former write already failed";
            return;
        }
        KVLOG(99) << "Start to flush local replica for " << *task->blockletId;
        auto buffer = std::make_shared<MallocBlockletBuffer>(task->length, task->length);
        // Without a buffer or without data nothing is written, and nothing is logged.
        if (!buffer->data || !task->data) return;
        buffer->bufferKind = BlockletBuffer::kKindStaging;
        // The size is what copy_to actually copied, which can be less than the piece length.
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
            // The first failed write clears the writer. Reads then stop admitting pieces, and
            // queued flushes log and return.
            std::atomic_store(&cacheWriter, std::shared_ptr<OnReadCacheWriter>());
        } else {
            KVLOG(99) << "Successfully flush local replica for " << *task->blockletId;
        }
    }

    // The shared body of read and rangeRead.
    // A direct read from the store: copied into `buffer`, or, with `out`, its blocks appended.
    HandleCtxPtr direct(int32_t index, uint64_t offset, uint64_t length, char* buffer,
                        rpc::IOBuf* out) {
        if (!out) {
            // Without `out`, readBackend copies straight into `buffer`.
            return context->readBackend(buffer, index, static_cast<int64_t>(offset),
                                        static_cast<int64_t>(length), nullptr);
        }
        IOBufPtr chain;
        auto result = context->readBackendIOBuf(chain, index, static_cast<int64_t>(offset),
                                                static_cast<int64_t>(length));
        if (result->code != 0) return result;
        const size_t got = chain ? chain->size() : 0;
        // Only a reply of exactly `length` bytes is appended; any other size becomes the download
        // error.
        if (got != length) return coverFailure(0, length, got);
        out->append(std::move(*chain));
        return result;
    }

    // The shared body of read, rangeRead and share: the bytes go to `buffer`, or, with `out`,
    // the blocks that hold them are appended to it (no copy).
    HandleCtxPtr serve(int32_t index, uint64_t offset, uint64_t length, char* buffer,
                       rpc::IOBuf* out, bool patient) {
        auto id = context->getBlockletId(index);
        // Finds the start of the piece holding `offset`. For example, a 1048576-byte piece size
        // and offset 2500000 give 2097152, so the key is "id-2097152".
        const uint64_t pieceStart = bufferSize * (offset / bufferSize);
        const std::string key = keyOf(id, pieceStart);
        KVLOG(99) << labels.title << " read " << *id << " offset " << offset << "~" << length
                  << " key " << key;
        auto found = submittedTasks.find(key);
        if (found == submittedTasks.end()) {
            if (patient) {
                KLOG(WARNING) << "Failed to find any prefetch tasks for part " << key
                              << ", will directly read from " << labels.upper;
            } else {
                KVLOG(99) << "Failed to find any prefetch tasks for part " << key
                          << ", will directly read from " << labels.upper;
            }
            return direct(index, offset, length, buffer, out);
        }
        if (patient) {
            KLOG(INFO) << "Hit prefetch task for reading part " << key;
        } else {
            KVLOG(99) << "Hit prefetch task for reading part " << key;
        }
        TaskPtr task = found->second;
        HandleCtxPtr result = task->getResult();
        // rangeRead waits as long as it takes; read and share wait at most the wait limit, and a
        // null result falls back to a direct read.
        if (!result) result = patient ? task->waitForResultForever() : task->waitForResult();
        if (!result) return direct(index, offset, length, buffer, out);
        if (result->code != 0) {
            KLOG(WARNING) << "Failed to read from " << labels.upper << " for part " << key << ": "
                          << (result->message ? *result->message : "<null>");
            // The failed piece stays in submittedTasks, so later reads of the same piece return
            // the same failure.
            return result;
        }
        // Only read and share, with local flush on and a live writer, queue the piece for
        // flushing, at most maxPendingFlushBlocklets of them.
        if (!patient && flushLocal && std::atomic_load(&cacheWriter)) {
            flushStage.admit(id, task, maxPendingFlushBlocklets);
        }
        const uint64_t inPiece = offset - static_cast<uint64_t>(task->offset);
        const size_t have = task->data ? task->data->size() : 0;
        // Written as two tests so that have - inPiece is only computed when it cannot wrap. For
        // example, have 1048576, inPiece 1000000 and length 100000 leave 48576 bytes, which is
        // short.
        if (inPiece > have || length > have - inPiece) {
            // The flavour decides whether a short piece is an error or a reason to read directly.
            if (!labels.shortPieceReadsDirectly) return coverFailure(inPiece, length, have);
            KLOG(WARNING) << "Prefetched part " << key << " holds " << have
                          << " bytes, will directly read " << offset << "~" << length << " from "
                          << labels.upper;
            return direct(index, offset, length, buffer, out);
        }
        if (length > 0 && out) {
            // The blocks stay alive as long as `out` holds them, after the piece is dropped.
            task->data->append_to(out, static_cast<size_t>(length), static_cast<size_t>(inPiece));
        } else if (length > 0) {
            task->data->copy_to(buffer, static_cast<size_t>(length), inPiece);
        }
        // A read that reaches the piece's end drops the piece and prefetches one more, keeping the
        // in-flight count steady. For example, size 1048576, offset 1048000 and length 576 reach
        // 1048576.
        if (offset % bufferSize + length >= bufferSize) {
            submittedTasks.erase(key);
            prefetch(1);
        }
        return result;
    }

    Flavour labels;
    std::shared_ptr<LibclientMain> main;
    std::shared_ptr<CacheModeReadContext> context;
    FlushLocalStage<TaskPtr> flushStage;
    uint64_t parallelBlockSize = kDefaultParallelBlockSize;
    std::shared_ptr<InodeInfo> inode;
    bool flushLocal = false;
    int32_t maxPendingFlushBlocklets = kDefaultMaxPendingFlush;
    StringPtr path;
    StringPtr nsName;
    std::deque<TaskPtr> pendingTasks;
    std::mutex pendingMutex;
    int32_t prefetchCount = 0;
    // One MiB until init sets it; it serves as both the piece size and the key stride.
    uint64_t bufferSize = 1048576;
    // Keyed by keyOf(blocklet id, piece start). It is read and changed without a lock.
    std::unordered_map<std::string, TaskPtr> submittedTasks;
    std::mutex randomReadPoolMutex;
    std::shared_ptr<RandomReadPool> randomReadPool;
    std::shared_ptr<OnReadCacheWriter> cacheWriter;
    std::chrono::milliseconds waitLimit{std::chrono::seconds(10)};
    std::chrono::seconds quotaWait{CacheQorDownloadTask::kQuotaWaitSeconds};
};

CacheQorReader::CacheQorReader(std::shared_ptr<CacheModeReadContext> context)
    : CacheQorReader(std::move(context), Flavour{}) {}

CacheQorReader::CacheQorReader(std::shared_ptr<CacheModeReadContext> context, Flavour flavour)
    : impl(std::make_shared<Impl>(std::move(context), flavour)) {}

CacheQorReader::~CacheQorReader() = default;

int CacheQorReader::init(std::shared_ptr<InodeInfo> inode, bool flushLocal, int32_t bufferSize,
                         int32_t prefetchCount, std::shared_ptr<OnReadCacheWriter> cacheWriter) {
    impl->inode = std::move(inode);
    impl->path = impl->inode ? impl->inode->fileName : nullptr;
    impl->nsName = KestrunUtil::getNsNameFromPath(impl->path);
    impl->flushLocal = flushLocal;
    // When options exist they override the flush limit and the parallel piece size.
    if (auto options = impl->main ? impl->main->getLibclientOptions() : nullptr) {
        impl->maxPendingFlushBlocklets =
            options->get(&LibclientSettings::readMaxPendingFlushBlocklets);
        const int64_t parallel =
            static_cast<int32_t>(options->get(&LibclientSettings::hdfsParallelBlockSize));
        // A piece size of 0 or less would never advance the split: the default is used.
        if (parallel <= 0) {
            KLOG(WARNING) << "Parallel read piece size " << parallel
                          << " is not positive, will use " << kDefaultParallelBlockSize;
        }
        impl->parallelBlockSize =
            parallel > 0 ? static_cast<uint64_t>(parallel) : kDefaultParallelBlockSize;
    }
    impl->cacheWriter = std::move(cacheWriter);
    // With local flush the buffer size and prefetch count arguments are ignored: each blocklet is
    // fetched whole.
    if (flushLocal) {
        impl->bufferSize = static_cast<uint64_t>(kBlockletSize);
        impl->prefetchCount = kFlushLocalPrefetch;
    } else {
        // A piece size of 0 or less would make every key the same: one buffer is used.
        if (bufferSize <= 0) {
            KLOG(WARNING) << "Read part size " << bufferSize << " is not positive, will use "
                          << kDefaultReadBufferSize;
        }
        impl->bufferSize = bufferSize > 0 ? static_cast<uint64_t>(bufferSize)
                                          : static_cast<uint64_t>(kDefaultReadBufferSize);
        impl->prefetchCount = prefetchCount;
    }
    KVLOG(99) << "Initial " << impl->labels.lower
              << " reader: flush local = " << (flushLocal ? "true" : "false")
              << ", buffer size = " << impl->bufferSize
              << ", prefetch count = " << impl->prefetchCount;
    return 0;
}

void CacheQorReader::putTaskGroup(const ReadTaskListPtr& tasks) {
    // A new group replaces the current one: pending pieces are dropped and in-flight ones
    // cancelled.
    impl->clearCurrentTasks();
    if (tasks) {
        const uint64_t size = impl->bufferSize;
        for (const auto& task : *tasks) {
            if (!task) continue;
            // Negative start offsets and lengths are clamped to 0.
            const int64_t start = std::max<int64_t>(task->startOffset, 0);
            const int64_t end = start + std::max<int64_t>(task->length, 0);
            KVLOG(99) << "Put task to " << impl->labels.lower << " reader Blocklet Read Task "
                      << (task->blockletId ? *task->blockletId : "<null>") << " range [" << start
                      << "~" << task->length << "] compression "
                      << ReadTask::compressionName(task->compressionType);
            std::vector<Impl::TaskPtr> made;
            if (impl->flushLocal) {
                // One piece from 0 to the task's end; its key "id-0" matches serve's piece start
                // because the buffer size is the blocklet size.
                made.push_back(impl->makeTask(task->blockletId, task->blockletIndex, 0, end));
            } else {
                // Pieces are aligned to the buffer size, so the first may start before the task.
                // For example, size 1048576, start 1500000 and end 2500000 give pieces 1 and 2: at
                // 1048576 of length 1048576, and at 2097152 of length 402848.
                const uint64_t first = static_cast<uint64_t>(start) / size;
                const uint64_t last = (static_cast<uint64_t>(end) + size - 1) / size;
                for (uint64_t i = first; i < last; ++i) {
                    const int64_t pieceStart = static_cast<int64_t>(i * size);
                    const int64_t pieceLength =
                        std::min<int64_t>(static_cast<int64_t>(size), end - pieceStart);
                    made.push_back(impl->makeTask(task->blockletId, task->blockletIndex, pieceStart,
                                                  pieceLength));
                    KVLOG(99) << "Put " << impl->labels.lower << " task " << *made.back();
                }
            }
            // The lock is taken once per read task, so its pieces enter the queue together.
            std::lock_guard<std::mutex> lock(impl->pendingMutex);
            for (auto& piece : made) impl->pendingTasks.push_back(std::move(piece));
        }
    }
    // Starts the first prefetchCount pieces of the new group.
    impl->prefetch(impl->prefetchCount);
}

HandleCtxPtr CacheQorReader::read(int32_t index, uint64_t offset, uint64_t length, char* buffer) {
    return impl->serve(index, offset, length, buffer, nullptr, false);
}

HandleCtxPtr CacheQorReader::share(int32_t index, uint64_t offset, uint64_t length,
                                   rpc::IOBuf* out) {
    return impl->serve(index, offset, length, nullptr, out, false);
}

HandleCtxPtr CacheQorReader::rangeRead(int32_t index, uint64_t offset, uint64_t length,
                                       char* buffer, uint64_t) {
    return impl->serve(index, offset, length, buffer, nullptr, true);
}

HandleCtxPtr CacheQorReader::readWithTimeout(int32_t index, uint64_t offset, uint64_t length,
                                             IOBufPtr& chain, int32_t timeoutMs) {
    // Goes straight to the store with its own time-out, bypassing the prefetched pieces.
    return impl->context->readBackendWithTimeout(chain, index, static_cast<int64_t>(offset),
                                                 static_cast<int64_t>(length), timeoutMs);
}

HandleCtxPtr CacheQorReader::parallelRandomRead(int32_t index, uint64_t offset, uint64_t length,
                                                char* buffer, uint64_t) {
    {
        std::lock_guard<std::mutex> lock(impl->randomReadPoolMutex);
        // The pool is made and started once, under the lock, on the first parallel read.
        if (!impl->randomReadPool) {
            impl->randomReadPool = std::make_shared<Impl::RandomReadPool>(impl.get());
            impl->randomReadPool->start();
        }
    }
    KestrunTime watch;
    auto id = impl->context->getBlockletId(index);
    const uint64_t block = impl->parallelBlockSize;
    std::vector<QorRandomReadTaskPtr> pieces;
    // Pieces end at multiples of the block size. For example, block 524288, offset 500000 and
    // length 600000 give pieces of 24288, 524288 and 51424. A zero length makes no pieces and
    // returns success.
    for (uint64_t position = offset, remaining = length; remaining > 0;) {
        const uint64_t piece = std::min(block - position % block, remaining);
        auto task = std::make_shared<QorRandomReadTask>();
        task->blockletIndex = index;
        task->blockletId = id;
        task->offset = static_cast<int64_t>(position);
        task->length = static_cast<int64_t>(piece);
        KLOG(INFO) << "Parallel read task " << task->toString();
        impl->randomReadPool->push(task);
        pieces.push_back(task);
        position += piece;
        remaining -= piece;
    }
    // Waits on the pieces in order and returns the first failure found.
    for (const auto& task : pieces) {
        task->waiter.wait();
        KLOG(INFO) << "task " << task->toString() << " result " << (task->waiter.value ? 1 : 0);
        if (!task->waiter.value) {
            KLOG(WARNING) << "Failed to read " << impl->labels.lower << " for " << task->toString();
            return task->result;
        }
        // Only a reply of exactly the piece's length is taken: a store that ignored the range,
        // or sent a short body, fails the read instead of filling the buffer with other bytes.
        const size_t got = task->data ? task->data->size() : 0;
        if (got != static_cast<size_t>(task->length)) {
            KLOG(WARNING) << "Failed to read " << impl->labels.lower << " for " << task->toString()
                          << ": reply of " << got << " bytes";
            return coverFailure(0, static_cast<uint64_t>(task->length), got);
        }
    }
    uint64_t written = 0;
    for (const auto& task : pieces) {
        // Pieces are copied back in order, never past `length` bytes in total.
        const size_t n = std::min<uint64_t>(task->data->size(), length - written);
        written += task->data->copy_to(buffer + written, n);
    }
    KLOG(INFO) << "Parallel random read " << (id ? *id : "<null>") << " range " << offset << "~"
               << length << ", block size " << block << ", " << pieces.size() << " tasks "
               << ", dur " << watch.elapsed2();
    return std::make_shared<HandleCtx>();
}

void CacheQorReader::close() {
    KVLOG(99) << "Close " << impl->labels.lower << " blocklet reader for path "
              << (impl->path ? *impl->path : "<null>");
    impl->clearCurrentTasks();
    // The flush stage is stopped and its permit returned only if it was started.
    if (impl->flushStage.started()) {
        impl->flushStage.stop();
        impl->flushStage.returnPermit();
    }
    // Taken under the same lock as the lazy creation, so close cannot miss a pool being made.
    std::lock_guard<std::mutex> lock(impl->randomReadPoolMutex);
    if (impl->randomReadPool) impl->randomReadPool->stop();
}

uint64_t CacheQorReader::getBufferSize() const { return impl->bufferSize; }
int32_t CacheQorReader::getPrefetchCount() const { return impl->prefetchCount; }
size_t CacheQorReader::submittedCount() const { return impl->submittedTasks.size(); }
size_t CacheQorReader::pendingCount() const {
    std::lock_guard<std::mutex> lock(impl->pendingMutex);
    return impl->pendingTasks.size();
}
void CacheQorReader::setTaskWaitLimit(std::chrono::milliseconds limit) { impl->waitLimit = limit; }
void CacheQorReader::setQuotaWaitLimit(std::chrono::seconds limit) { impl->quotaWait = limit; }
bool CacheQorReader::holdsFlushPermit() const { return impl->flushStage.holdsPermit(); }
