// The chunk window of read handles: bytes against a known file for sequential, out-of-order and
// random reads; the order in which chunks are fetched; read-ahead; failures reported to the read
// that needs the chunk; the memory bounds.

#include "fuse/cache/read_chunk_window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/tests/time_scale.h"
#include "rpc/iobuf.h"

namespace {

using namespace std::chrono_literals;

constexpr int64_t kChunk = 4096;

// A file in memory behind a fetch function that records what it was asked for and fails the
// chunks it is told to.
struct FakeFile {
    explicit FakeFile(size_t size) : bytes(size, '\0') {
        std::mt19937 gen(static_cast<uint32_t>(size));
        for (auto& c : bytes) c = static_cast<char>(gen());
        // The file as a reader's downloaded pieces hold it: blocks whose edges are not those of
        // the chunks (a short first block, as a reply's body whose head came with its header),
        // so that a chunk shares the end of one block and the head of the next.
        for (size_t at = 0; at < size;) {
            const size_t block = std::min<size_t>(at == 0 ? 700 : 3 * kChunk / 2, size - at);
            char* memory = new char[block];
            std::memcpy(memory, bytes.data() + at, block);
            pieces.append_user_data(memory, block, [](void* p) { delete[] static_cast<char*>(p); });
            at += block;
        }
    }

    // Appends the range as blocks shared with the pieces, as the object-store reader does.
    void appendAsBlocks(rpc::IOBuf& into, int64_t start, int64_t length) {
        pieces.append_to(&into, static_cast<size_t>(length) - shortBy, static_cast<size_t>(start));
    }

    ReadChunkWindow::Fetch fetcher() {
        return [this](rpc::IOBuf& into, int64_t start, int64_t length) {
            std::lock_guard<std::mutex> lock(mutex);
            if (busy.exchange(true)) overlapped = true;
            starts.push_back(start);
            int rc = 0;
            if (failing.count(start / kChunk)) {
                rc = -EIO;
            } else if (start < 0 || length < 0 ||
                       static_cast<size_t>(start + length) > bytes.size()) {
                rc = -EINVAL;
            } else {
                appendAsBlocks(into, start, length);
            }
            busy = false;
            return rc;
        };
    }
    std::vector<int64_t> fetched() {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<int64_t> chunks;
        for (int64_t s : starts) chunks.push_back(s / kChunk);
        return chunks;
    }
    void fail(int64_t chunk, bool on) {
        std::lock_guard<std::mutex> lock(mutex);
        if (on) {
            failing.insert(chunk);
        } else {
            failing.erase(chunk);
        }
    }

    std::string bytes;
    rpc::IOBuf pieces;
    size_t shortBy = 0;  // a fetch that reports success with fewer bytes than asked
    std::mutex mutex;
    std::vector<int64_t> starts;
    std::set<int64_t> failing;
    std::atomic<bool> busy{false};
    bool overlapped = false;
};

// Reads [offset, offset + size) as a caller of the handle would: piece after piece, each ending
// at the latest at a chunk end.
std::string readRange(ReadChunkWindow& window, int64_t offset, size_t size, int* error = nullptr) {
    std::string out;
    std::string buf(size, '\0');
    while (out.size() < size) {
        int n =
            window.read(buf.data(), size - out.size(), offset + static_cast<int64_t>(out.size()));
        if (n < 0) {
            if (error) *error = n;
            return out;
        }
        if (n == 0) break;
        out.append(buf.data(), static_cast<size_t>(n));
    }
    return out;
}

// Waits for the window's read-ahead thread, up to 10 s (scaled for loaded machines).
bool eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(kestrun::testing::scaledMs(10000));
    while (!condition() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(2ms);
    }
    return condition();
}

TEST(ReadChunkWindowTest, BytesMatchForEveryReadShape) {
    // A last chunk shorter than the others, and reads that start and end on both sides of
    // chunk boundaries.
    const size_t size = 10 * kChunk + 123;
    FakeFile file(size);
    struct Shape {
        const char* name;
        size_t piece;
    } shapes[] = {{"one byte", 1},
                  {"odd", 1000},
                  {"chunk", kChunk},
                  {"chunk+1", kChunk + 1},
                  {"three chunks", 3 * kChunk},
                  {"whole", size + 50}};
    for (const auto& shape : shapes) {
        ReadChunkWindow window(kChunk, static_cast<int64_t>(size), file.fetcher());
        std::string got;
        for (int64_t at = 0; at < static_cast<int64_t>(size); at += shape.piece) {
            got += readRange(window, at, std::min(shape.piece, size - static_cast<size_t>(at)));
        }
        EXPECT_TRUE(got == file.bytes) << shape.name;
        char c;
        EXPECT_EQ(window.read(&c, 1, static_cast<int64_t>(size)), 0) << shape.name;
        EXPECT_EQ(window.read(&c, 1, static_cast<int64_t>(size) + 9999), 0) << shape.name;
    }

    // Random offsets and lengths, also backwards and across the window's capacity.
    ReadChunkWindow window(kChunk, static_cast<int64_t>(size), file.fetcher(), 4, 2);
    std::mt19937 gen(7);
    for (int i = 0; i < 300; ++i) {
        const int64_t at = gen() % size;
        const size_t len = 1 + gen() % (2 * kChunk);
        const size_t want = std::min<size_t>(len, size - static_cast<size_t>(at));
        ASSERT_TRUE(readRange(window, at, want) == file.bytes.substr(at, want)) << at << "+" << len;
    }
    EXPECT_FALSE(file.overlapped) << "two fetches ran at the same time";
}

TEST(ReadChunkWindowTest, ChunksKeepSharedBytesAfterThePiecesAreDroppedAndShortFetchesFail) {
    // The reader drops a piece once it was read to its end; the chunks that share its blocks
    // still serve late requests for them.
    const size_t size = 6 * kChunk + 10;
    FakeFile file(size);
    ReadChunkWindow window(kChunk, static_cast<int64_t>(size), file.fetcher(), 8, 0);
    for (int64_t chunk = 0; chunk < 6; ++chunk) {
        ASSERT_EQ(readRange(window, chunk * kChunk, 1), file.bytes.substr(chunk * kChunk, 1));
    }
    {
        std::lock_guard<std::mutex> lock(file.mutex);
        file.pieces.clear();
    }
    EXPECT_TRUE(readRange(window, 0, 6 * kChunk) == file.bytes.substr(0, 6 * kChunk));
    EXPECT_EQ(file.fetched().size(), 6u) << "late reads were served from the chunks";

    // A fetch that says it succeeded but handed over fewer bytes is a failed read, not a read of
    // bytes it never had; the chunk is fetched again by the next read.
    FakeFile shortFile(size);
    shortFile.shortBy = 1;
    ReadChunkWindow shortWindow(kChunk, static_cast<int64_t>(size), shortFile.fetcher(), 8, 0);
    int error = 0;
    EXPECT_EQ(readRange(shortWindow, kChunk, 10, &error), "");
    EXPECT_EQ(error, -EIO);
    shortFile.shortBy = 0;
    EXPECT_EQ(readRange(shortWindow, kChunk, 10), shortFile.bytes.substr(kChunk, 10));
}

TEST(ReadChunkWindowTest, OutOfOrderRequestsOfASequentialReaderFetchInFileOrder) {
    // The kernel's requests of a sequential reader, with late and early ones: the reader below
    // must still be asked for chunk after chunk, each once.
    const size_t size = 12 * kChunk;
    FakeFile file(size);
    ReadChunkWindow window(kChunk, static_cast<int64_t>(size), file.fetcher(), 8, 0);
    const int64_t order[] = {0, 1, 3, 2, 4, 7, 5, 6, 8, 9, 11, 10};
    for (int64_t chunk : order) {
        ASSERT_TRUE(readRange(window, chunk * kChunk, kChunk) ==
                    file.bytes.substr(chunk * kChunk, kChunk))
            << chunk;
    }
    std::vector<int64_t> expected(12);
    for (int64_t i = 0; i < 12; ++i) expected[i] = i;
    EXPECT_EQ(file.fetched(), expected);
}

TEST(ReadChunkWindowTest, RandomReaderFetchesOnlyWhatItReads) {
    const size_t size = 100 * kChunk;
    FakeFile file(size);
    ReadChunkWindow window(kChunk, static_cast<int64_t>(size), file.fetcher());
    for (int64_t chunk : {50, 10, 30, 33, 90}) {
        ASSERT_TRUE(readRange(window, chunk * kChunk + 5, 10) ==
                    file.bytes.substr(chunk * kChunk + 5, 10));
    }
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(file.fetched(), (std::vector<int64_t>{50, 10, 30, 33, 90}));
}

TEST(ReadChunkWindowTest, SequentialReaderIsReadAheadWithinBounds) {
    const size_t size = 40 * kChunk;
    FakeFile file(size);
    ReadChunkWindow window(kChunk, static_cast<int64_t>(size), file.fetcher(), 6, 3);
    ASSERT_TRUE(readRange(window, 0, kChunk) == file.bytes.substr(0, kChunk));
    // The chunks ahead come without being read, no further than the read-ahead reaches.
    EXPECT_TRUE(eventually([&] { return file.fetched().size() == 4; }));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(file.fetched(), (std::vector<int64_t>{0, 1, 2, 3}));
    // Reading on keeps it going, in order, and the window never holds more than its bound.
    for (int64_t chunk = 1; chunk < 40; ++chunk) {
        ASSERT_TRUE(readRange(window, chunk * kChunk, kChunk) ==
                    file.bytes.substr(chunk * kChunk, kChunk));
        EXPECT_LE(window.heldChunks(), 6u);
    }
    auto fetched = file.fetched();
    std::vector<int64_t> expected(40);
    for (int64_t i = 0; i < 40; ++i) expected[i] = i;
    EXPECT_EQ(fetched, expected);
    EXPECT_FALSE(file.overlapped);
}

TEST(ReadChunkWindowTest, FailedFetchIsReportedToTheReadThatNeedsIt) {
    const size_t size = 20 * kChunk;
    FakeFile file(size);
    file.fail(3, true);
    ReadChunkWindow window(kChunk, static_cast<int64_t>(size), file.fetcher(), 8, 4);
    // Chunk 3 fails in the read-ahead, while chunks 0 to 2 are read without error.
    for (int64_t chunk = 0; chunk < 3; ++chunk) {
        int error = 0;
        ASSERT_TRUE(readRange(window, chunk * kChunk, kChunk, &error) ==
                    file.bytes.substr(chunk * kChunk, kChunk));
        EXPECT_EQ(error, 0);
    }
    EXPECT_TRUE(eventually([&] {
        auto f = file.fetched();
        return std::count(f.begin(), f.end(), 3) >= 1;
    }));
    // The read of chunk 3 gets the failure, also a read that begins inside it.
    char buf[100];
    EXPECT_EQ(window.read(buf, sizeof(buf), 3 * kChunk + 17), -EIO);
    // The failure is not kept: once the store answers again, the same read succeeds.
    file.fail(3, false);
    int error = 0;
    EXPECT_TRUE(readRange(window, 3 * kChunk, 2 * kChunk, &error) ==
                file.bytes.substr(3 * kChunk, 2 * kChunk));
    EXPECT_EQ(error, 0);

    // A failure on the caller's own fetch (a random read) is its result too.
    file.fail(15, true);
    ReadChunkWindow random(kChunk, static_cast<int64_t>(size), file.fetcher());
    EXPECT_EQ(random.read(buf, 10, 15 * kChunk), -EIO);
    EXPECT_EQ(random.heldChunks(), 0u);
}

TEST(ReadChunkWindowTest, MemoryBudgetBoundsAllWindows) {
    const size_t size = 64 * kChunk;
    FakeFile file(size);
    const int64_t before = ReadChunkWindow::heldBytes();
    ReadChunkWindow::setMemoryLimit(before + 6 * kChunk);
    {
        std::vector<std::unique_ptr<ReadChunkWindow>> windows;
        for (int i = 0; i < 4; ++i) {
            windows.push_back(std::make_unique<ReadChunkWindow>(kChunk, static_cast<int64_t>(size),
                                                                file.fetcher(), 8, 4));
        }
        for (int64_t chunk = 0; chunk < 64; ++chunk) {
            for (auto& window : windows) {
                ASSERT_TRUE(readRange(*window, chunk * kChunk, kChunk) ==
                            file.bytes.substr(chunk * kChunk, kChunk));
            }
            // A window may always hold one chunk; more only within the budget.
            EXPECT_LE(ReadChunkWindow::heldBytes() - before, 6 * kChunk + 4 * kChunk);
        }
    }
    EXPECT_EQ(ReadChunkWindow::heldBytes(), before);
    ReadChunkWindow::setMemoryLimit(ReadChunkWindow::kDefaultMemoryLimit);
}

TEST(ReadChunkWindowTest, ConcurrentReadersOfOneWindowGetTheirBytes) {
    const size_t size = 64 * kChunk + 7;
    FakeFile file(size);
    ReadChunkWindow window(kChunk, static_cast<int64_t>(size), file.fetcher());
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    // Four threads share the requests of one sequential pass, as libfuse's workers do.
    std::atomic<int64_t> next{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int64_t at; (at = next.fetch_add(1000)) < static_cast<int64_t>(size);) {
                const size_t want = std::min<size_t>(1000, size - static_cast<size_t>(at));
                if (readRange(window, at, want) != file.bytes.substr(at, want)) ++wrong;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_FALSE(file.overlapped);
}

}  // namespace
