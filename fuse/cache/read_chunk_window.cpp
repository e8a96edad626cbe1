// The chunk window of a read handle: ordered fetches, read-ahead on a thread of its own, late
// requests served from memory.

#include "fuse/cache/read_chunk_window.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>

#include "rpc/iobuf.h"

namespace {

std::atomic<int64_t> gHeldBytes{0};
std::atomic<int64_t> gMemoryLimit{ReadChunkWindow::kDefaultMemoryLimit};

constexpr int64_t kAnyChunk = std::numeric_limits<int64_t>::max();

}  // namespace

struct ReadChunkWindow::Chunk {
    enum class State { kLoading, kReady, kFailed };

    // The caller has counted `size` in the held bytes already.
    explicit Chunk(int64_t size) : capacity(size) {}
    ~Chunk() { gHeldBytes.fetch_sub(capacity); }
    rpc::IOBuf bytes;
    const int64_t capacity;
    int64_t index = -1;
    int64_t length = 0;
    State state = State::kLoading;
    int error = 0;
};

ReadChunkWindow::ReadChunkWindow(int64_t chunkSize, int64_t fileSize, Fetch fetch, int maxChunks,
                                 int aheadChunks)
    : chunkSize(std::max<int64_t>(chunkSize, 1)),
      fileSize(std::max<int64_t>(fileSize, 0)),
      lastChunk(this->fileSize == 0 ? -1 : (this->fileSize - 1) / this->chunkSize),
      fetch(std::move(fetch)),
      maxChunks(std::max(maxChunks, 2)),
      // The read-ahead leaves room for the chunk being read and one behind it.
      aheadChunks(std::clamp(aheadChunks, 0, this->maxChunks - 2)) {}

ReadChunkWindow::~ReadChunkWindow() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    changed.notify_all();
    if (worker.joinable()) worker.join();
}

int64_t ReadChunkWindow::heldBytes() { return gHeldBytes.load(); }

void ReadChunkWindow::setMemoryLimit(int64_t bytes) { gMemoryLimit.store(bytes); }

size_t ReadChunkWindow::heldChunks() const {
    std::lock_guard<std::mutex> lock(mutex);
    return chunks.size();
}

ReadChunkWindow::Chunk* ReadChunkWindow::peek(int64_t index) const {
    for (const auto& chunk : chunks) {
        if (chunk->index == index) return chunk.get();
    }
    return nullptr;
}

ReadChunkWindow::Chunk* ReadChunkWindow::find(int64_t index) {
    for (auto it = chunks.begin(); it != chunks.end(); ++it) {
        if ((*it)->index == index) {
            if (it != chunks.begin()) chunks.splice(chunks.begin(), chunks, it);
            return chunks.front().get();
        }
    }
    return nullptr;
}

std::unique_ptr<ReadChunkWindow::Chunk> ReadChunkWindow::takeRoom(int64_t reusableBelow) {
    // A window may always hold one chunk; more while it is below its own bound and the bytes
    // held by all windows stay within the budget (counted before the allocation, so that windows
    // growing at the same time cannot pass it together).
    bool grow = static_cast<int>(chunks.size()) < maxChunks;
    if (grow) {
        const int64_t held = gHeldBytes.fetch_add(chunkSize) + chunkSize;
        if (!chunks.empty() && held > gMemoryLimit.load()) {
            gHeldBytes.fetch_sub(chunkSize);
            grow = false;
        }
    }
    if (grow) return std::make_unique<Chunk>(chunkSize);
    for (auto it = chunks.rbegin(); it != chunks.rend(); ++it) {
        if ((*it)->state == Chunk::State::kLoading || (*it)->index >= reusableBelow) continue;
        auto reused = std::move(*it);
        chunks.erase(std::next(it).base());
        return reused;
    }
    return nullptr;
}

void ReadChunkWindow::load(Lock& lock, std::unique_ptr<Chunk> owned, int64_t index) {
    Chunk* chunk = owned.get();
    chunk->index = index;
    chunk->length = std::min(chunkSize, fileSize - index * chunkSize);
    chunk->state = Chunk::State::kLoading;
    chunk->error = 0;
    chunk->bytes.clear();
    chunks.push_front(std::move(owned));
    const uint64_t ticket = nextTicket++;
    changed.wait(lock, [&] { return servingTicket == ticket; });
    lock.unlock();
    int rc = fetch(chunk->bytes, index * chunkSize, chunk->length);
    if (rc == 0 && chunk->bytes.size() != static_cast<size_t>(chunk->length)) rc = -EIO;
    if (rc != 0) chunk->bytes.clear();
    lock.lock();
    ++servingTicket;
    if (rc == 0) {
        chunk->state = Chunk::State::kReady;
        streak = index == lastFetched + 1 ? streak + 1 : 0;
        lastFetched = index;
        nextChunk = index + 1;
    } else {
        chunk->state = Chunk::State::kFailed;
        chunk->error = rc < 0 ? rc : -EIO;
    }
    changed.notify_all();
}

int64_t ReadChunkWindow::nextAhead() const {
    const int64_t last = std::min(aheadTarget, lastChunk);
    for (int64_t i = nextChunk; i <= last; ++i) {
        const Chunk* held = peek(i);
        if (!held) return i;
        if (held->state != Chunk::State::kReady) return -1;  // loading, or failed: wait for a read
    }
    return -1;
}

void ReadChunkWindow::workerLoop() {
    Lock lock(mutex);
    while (!stopping) {
        const int64_t index = nextAhead();
        // Read-ahead never takes the place of the chunk being read or of one ahead of it.
        auto room = index < 0 ? nullptr : takeRoom(lastRead);
        if (!room) {
            changed.wait(lock);
            continue;
        }
        Chunk* chunk = room.get();
        load(lock, std::move(room), index);
        if (chunk->state == Chunk::State::kFailed) {
            // Nothing more ahead until a read has met the failure.
            aheadTarget = std::min(aheadTarget, index - 1);
        }
    }
}

int ReadChunkWindow::read(char* destination, size_t size, int64_t offset) {
    if (offset < 0) return -EINVAL;
    if (size == 0 || offset >= fileSize) return 0;
    const int64_t index = offset / chunkSize;
    Lock lock(mutex);
    Chunk* chunk = nullptr;
    bool gapFilled = false;
    while (true) {
        chunk = find(index);
        if (chunk && chunk->state == Chunk::State::kReady) break;
        if (chunk && chunk->state == Chunk::State::kLoading) {
            changed.wait(lock);
            continue;
        }
        if (chunk) {
            // A failed fetch is this read's failure; the chunk is forgotten for the next read.
            const int rc = chunk->error;
            chunks.remove_if([chunk](const std::unique_ptr<Chunk>& c) { return c.get() == chunk; });
            changed.notify_all();
            return rc;
        }
        if (!gapFilled && sequential && index > nextChunk && index - nextChunk < maxChunks - 1) {
            // A little ahead of the ordered stream: the chunks in between first, in order.
            gapFilled = true;
            for (int64_t gap = nextChunk; gap < index; ++gap) {
                if (peek(gap)) continue;
                auto room = takeRoom(kAnyChunk);
                if (!room) break;
                Chunk* filled = room.get();
                load(lock, std::move(room), gap);
                if (filled->state == Chunk::State::kFailed) break;
            }
            continue;
        }
        auto room = takeRoom(kAnyChunk);
        if (!room) return -ENOMEM;
        // The chunk stays in the list while it loads (nothing reuses or drops a loading chunk),
        // and the lock is held again when load returns.
        Chunk* loaded = room.get();
        load(lock, std::move(room), index);
        if (loaded->state == Chunk::State::kReady) {
            sequential = streak >= 1 || index == 0;
            if (!sequential) aheadTarget = -1;
        }
    }
    const int64_t within = offset - index * chunkSize;
    const int64_t count = std::min<int64_t>(static_cast<int64_t>(size), chunk->length - within);
    if (count > 0) {
        chunk->bytes.copy_to(destination, static_cast<size_t>(count), static_cast<size_t>(within));
    }
    lastRead = index;
    if (sequential && aheadChunks > 0 && index < lastChunk && aheadTarget < index + aheadChunks) {
        aheadTarget = index + aheadChunks;
        if (!worker.joinable()) worker = std::thread([this] { workerLoop(); });
    }
    changed.notify_all();
    return static_cast<int>(std::max<int64_t>(count, 0));
}
