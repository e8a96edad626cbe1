#pragma once

// ReadChunkWindow: the chunks of one read handle, fetched through its reader, with a bounded
// sequential read-ahead.
//
// The kernel delivers the reads of one open file on several libfuse threads at once (its own
// read-ahead included), so the requests of a sequential reader arrive a little out of order: the
// head of chunk k+2 may come before the tail of chunk k. The reader under the window keeps its own
// read-ahead only while it is asked for consecutive chunks; any other offset makes it start over
// and drop the pieces it has in flight. The window therefore
// - keeps the last few chunks, so late requests for them are served from memory;
// - once a reader is seen to go forward (two chunks in order, or the file's first chunk), fetches
//   the next `aheadChunks` chunks in file order on a thread of its own, so that the reader sees
//   one ordered stream and a read finds its chunk ready; a request a little ahead of that stream
//   waits for it instead of jumping;
// - fetches a chunk alone, on the caller's thread, for a real jump (a random reader).
//
// Memory: at most `maxChunks` chunks per window, each counted at the chunk size; beyond its first
// chunk a window takes a new chunk only while the process-wide budget (`setMemoryLimit`) allows,
// and otherwise reuses its least recently used chunk. A chunk holds its bytes as a buffer of
// shared blocks: those of the reader's downloaded piece where the reader hands them out (no copy
// into the window), else memory of its own. Blocks are released when the chunk is reused or
// dropped; a chunk that shares blocks at both ends keeps at most two blocks alive beyond its own
// bytes.
//
// Failures: a failed fetch, also one of the read-ahead, is reported to the read that needs that
// chunk, and only to it: the chunk is then forgotten, so a later read fetches it again. After a
// failed read-ahead fetch nothing more is fetched ahead until a read asks for it.
//
// Threading: read may be called from several threads; the fetch function is called by one thread
// at a time (the caller's or the window's own). The destructor waits for a fetch in progress.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace rpc {
class IOBuf;
}

class ReadChunkWindow {
  public:
    // Appends `length` bytes of the file from `start` to the empty buffer `into`; 0 or a negative
    // errno. A fetch that reports success with another count fails the read (EIO).
    using Fetch = std::function<int(rpc::IOBuf& into, int64_t start, int64_t length)>;

    // Eight chunks ahead keep a sequential reader fed while the kernel has its own read-ahead
    // (4 MiB by default) in flight; four left the reads waiting for their chunks.
    static constexpr int kDefaultMaxChunks = 16;
    static constexpr int kDefaultAheadChunks = 8;
    static constexpr int64_t kDefaultMemoryLimit = int64_t{256} << 20;

    ReadChunkWindow(int64_t chunkSize, int64_t fileSize, Fetch fetch,
                    int maxChunks = kDefaultMaxChunks, int aheadChunks = kDefaultAheadChunks);
    ~ReadChunkWindow();
    ReadChunkWindow(const ReadChunkWindow&) = delete;
    ReadChunkWindow& operator=(const ReadChunkWindow&) = delete;

    // Copies up to `size` bytes from `offset`, at most to the end of the chunk that holds
    // `offset`: the count copied, 0 at or past the end of the file, or a negative errno.
    int read(char* destination, size_t size, int64_t offset);

    size_t heldChunks() const;
    // Bytes held by all windows of the process, and the budget they share.
    static int64_t heldBytes();
    static void setMemoryLimit(int64_t bytes);

  private:
    struct Chunk;
    using Lock = std::unique_lock<std::mutex>;

    // The chunk of that index, or null; find also makes it the most recently used.
    Chunk* peek(int64_t index) const;
    Chunk* find(int64_t index);
    // A chunk to fill: a new one within the bounds, else the least recently used one below
    // `reusableBelow` that is not being filled; null when there is none.
    std::unique_ptr<Chunk> takeRoom(int64_t reusableBelow);
    // Puts `chunk` at the front as the one loading `index` and fetches it, in the order of the
    // calls, with the lock released; afterwards it is ready or failed.
    void load(Lock& lock, std::unique_ptr<Chunk> chunk, int64_t index);
    void workerLoop();
    // The first chunk the read-ahead still has to fetch, or -1.
    int64_t nextAhead() const;

    const int64_t chunkSize;
    const int64_t fileSize;
    const int64_t lastChunk;
    const Fetch fetch;
    const int maxChunks;
    const int aheadChunks;

    mutable std::mutex mutex;
    std::condition_variable changed;
    std::list<std::unique_ptr<Chunk>> chunks;  // most recently used first
    // Fetches run one at a time in the order they were asked for: the reader below takes no
    // concurrent calls and keeps its own read-ahead only for consecutive ranges.
    uint64_t nextTicket = 0;
    uint64_t servingTicket = 0;
    int64_t nextChunk = 0;  // the chunk after the last one fetched
    int64_t lastFetched = -1;
    int64_t streak = 0;        // consecutive fetches in file order
    int64_t lastRead = -1;     // the chunk of the latest read
    bool sequential = false;   // the reader goes forward: read ahead
    int64_t aheadTarget = -1;  // read ahead up to this chunk
    bool stopping = false;
    std::thread worker;
};
