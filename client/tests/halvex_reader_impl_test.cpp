// The reader base over a read context that serves a file from memory: blocklet counts, location
// windows, and the random read that takes cached blocklets from the cache reader and the rest from
// the backend (in one request when nothing is cached), with cache-on-read for what the backend
// served.

#include "client/halvex_reader_impl.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "client/libclient_main.h"
#include "client/libclient_read_context.h"
#include "common/inode_info.h"

namespace {

// A file of `size` bytes whose byte i is i * 7 mod 251.
class MemoryReadContext : public LibclientReadContext {
  public:
    // Path "/f", no further context and the default buffer size; initResult lets a test make init
    // fail with a chosen code.
    MemoryReadContext(std::shared_ptr<LibclientMain> main, int64_t size, int initResult = 0)
        : LibclientReadContext(std::move(main), S("/f"), makeInode(size), nullptr, false,
                               kDefaultReadBufferSize),
          initResult(initResult) {}

    static std::shared_ptr<InodeInfo> makeInode(int64_t size) {
        auto inode = std::make_shared<InodeInfo>();
        inode->fileName = S("vnf://ns/f");
        inode->fileId = S("id");
        inode->size = size;
        return inode;
    }
    // Sampled bytes can be checked without storing the file; byteAt(40) is 280 mod 251, 29.
    static char byteAt(int64_t i) { return static_cast<char>((i * 7) % 251); }

    int init() override { return initResult; }
    StringPtr getBlockletId(int32_t index) override { return S("id-" + std::to_string(index)); }
    StringPtr getBlobId() override { return S("id"); }
    int getNsMode() override { return kCacheModeNs; }
    // Records each backend request as offset and length, then fills it from byteAt.
    HandleCtxPtr randomReadBackend(char* out, int64_t offset, int64_t length,
                                   BlockletLocationListPtr) override {
        requests.push_back({offset, length});
        for (int64_t i = 0; i < length; ++i) out[i] = byteAt(offset + i);
        return std::make_shared<HandleCtx>();
    }
    // Per-blocklet reads become file offsets (index * kBlockletSize + offset) through
    // randomReadBackend, so requests counts them too; failIndex makes one blocklet fail with
    // 24001.
    HandleCtxPtr readBackend(char* out, int32_t index, int64_t offset, int64_t length,
                             BlockletLocationInfoPtr) override {
        if (failIndex == index) return std::make_shared<HandleCtx>(24001, "backend refused");
        return randomReadBackend(out, index * kBlockletSize + offset, length, nullptr);
    }

    int initResult;
    int32_t failIndex = -1;
    std::vector<std::pair<int64_t, int64_t>> requests;
};

// Records which blocklet indexes the reader takes from the cache, filling them with the same bytes
// the backend would give.
class FakeCacheReader : public BlockletCacheReader {
  public:
    int read(int32_t, const StringPtr&, int64_t, int64_t, char*) override { return -1; }
    int randomRead(int32_t index, const StringPtr&, const BlockletLocationInfoPtr&, int64_t offset,
                   int64_t length, char* buffer) override {
        served.push_back(index);
        for (int64_t i = 0; i < length; ++i) {
            buffer[i] = MemoryReadContext::byteAt(index * kBlockletSize + offset + i);
        }
        return 0;
    }
    void updateLocationInfo(const BlockletLocationListPtr&, int64_t) override {}
    int close() override { return 0; }
    std::vector<int32_t> served;
};

// Records every blocklet index offered to the cache after a read.
class FakeCacheWriter : public OnReadCacheWriter {
  public:
    int32_t write(const std::shared_ptr<CacheWriteRequest>&) override { return 0; }
    int32_t dynamicCache(int32_t index) override {
        cached.push_back(index);
        return 0;
    }
    int close() override { return 0; }
    void cleanUp() override {}
    std::vector<int64_t> cached;
};

// main comes from shared_from_this, which needs owner to already hold the object in a shared_ptr;
// both point at the same LibclientMain.
struct Runtime {
    Runtime()
        : owner(std::make_shared<LibclientMain>(nullptr)),
          main(std::static_pointer_cast<LibclientMain>(owner->shared_from_this())) {}
    std::shared_ptr<LibclientMain> owner;
    std::shared_ptr<LibclientMain> main;
};

// shortCircuit marks a blocklet that these tests expect the reader to take from the cache reader.
BlockletLocationListPtr locations(std::initializer_list<bool> cached) {
    auto list = std::make_shared<BlockletLocationList>();
    for (bool c : cached) {
        auto l = std::make_shared<BlockletLocationInfo>();
        l->shortCircuit = c;
        list->push_back(l);
    }
    return list;
}

// The count is the ceiling of size over kBlockletSize: 0 bytes give 0, one full blocklet 1, one
// byte more 2.
TEST(HalvexReaderImplTest, BindingCountsBlockletsAndInstallsTheDummyFetcher) {
    Runtime rt;
    const std::pair<int64_t, int64_t> sizes[] = {
        {0, 0}, {kBlockletSize, 1}, {kBlockletSize + 1, 2}};
    for (const auto& [size, count] : sizes) {
        HalvexReaderImpl reader(rt.main);
        ASSERT_EQ(reader.init(std::make_shared<MemoryReadContext>(rt.main, size), nullptr), 0);
        EXPECT_EQ(reader.blockletCount, count);
        EXPECT_NE(reader.locationFetcher, nullptr);
    }
    HalvexReaderImpl failing(rt.main);
    auto handle = std::make_shared<HandleCtx>();
    // A failing context init returns its own code, 7, and the handle gets -1 and a fixed message.
    EXPECT_EQ(failing.init(std::make_shared<MemoryReadContext>(rt.main, 10, 7), handle), 7);
    EXPECT_EQ(handle->code, -1);
    EXPECT_EQ(*handle->message, "Read context init failed for path");
}

TEST(HalvexReaderImplTest, PreparedWindowsAnswerOnlyInsideThemselves) {
    Runtime rt;
    HalvexReaderImpl reader(rt.main);
    ASSERT_EQ(reader.init(std::make_shared<MemoryReadContext>(rt.main, 8 * kBlockletSize), nullptr),
              0);
    EXPECT_EQ(reader.getBlockletLocation(5), nullptr);
    // Preparing at blocklet 5 of 8 opens a window of 5 to 7; 4 lies before it and 8 lies past the
    // file's end.
    reader.prepareRead(5, 0, false);
    EXPECT_NE(reader.getBlockletLocation(5), nullptr);
    EXPECT_NE(reader.getBlockletLocation(7), nullptr);
    EXPECT_EQ(reader.getBlockletLocation(4), nullptr);
    EXPECT_EQ(reader.getBlockletLocation(8), nullptr);
}

TEST(HalvexReaderImplTest, RandomReadTakesCachedBlockletsFromTheCacheAndTheRestFromTheBackend) {
    Runtime rt;
    HalvexReaderImpl reader(rt.main);
    auto context = std::make_shared<MemoryReadContext>(rt.main, 3 * kBlockletSize);
    ASSERT_EQ(reader.init(context, nullptr), 0);
    auto cache = std::make_shared<FakeCacheReader>();
    auto writer = std::make_shared<FakeCacheWriter>();
    reader.cacheReader = cache;
    reader.onReadCacheWriter = writer;

    // The range covers the last 100 bytes of blocklet 0, all of blocklet 1 and the first 100 bytes
    // of blocklet 2.
    const int64_t offset = kBlockletSize - 100;
    const int64_t length = kBlockletSize + 200;
    std::string out(static_cast<size_t>(length), '\0');
    auto handle = std::make_shared<HandleCtx>();
    ASSERT_EQ(
        reader.readRandom(locations({false, true, false}), offset, length, out.data(), handle), 0);
    // Bytes are sampled every 4099 positions against byteAt at their file offset.
    for (int64_t i = 0; i < length; i += 4099) {
        ASSERT_EQ(out[static_cast<size_t>(i)], MemoryReadContext::byteAt(offset + i)) << i;
    }
    // Only blocklet 1 comes from the cache; 0 and 2 take one backend request each and both are
    // offered to the cache writer.
    EXPECT_EQ(cache->served, std::vector<int32_t>{1});
    EXPECT_EQ(writer->cached, (std::vector<int64_t>{0, 2}));
    EXPECT_EQ(context->requests.size(), 2u);

    // Nothing cached: one backend request, and every blocklet of the list is offered to the cache.
    context->requests.clear();
    writer->cached.clear();
    // Two hundred bytes from the same offset span blocklets 0 and 1, read in one backend request
    // of exactly that offset and length.
    ASSERT_EQ(reader.readRandom(locations({false, false}), offset, 200, out.data(), handle), 0);
    EXPECT_EQ(context->requests, (std::vector<std::pair<int64_t, int64_t>>{{offset, 200}}));
    EXPECT_EQ(writer->cached, (std::vector<int64_t>{0, 1}));

    // A list shorter than the range: the rest is still read (from the backend), never skipped.
    context->requests.clear();
    // Blocklet 0 comes from the cache; byte 150 lies 50 bytes into blocklet 1, which has no entry
    // and takes one backend request.
    ASSERT_EQ(reader.readRandom(locations({true}), offset, 200, out.data(), handle), 0);
    EXPECT_EQ(out[150], MemoryReadContext::byteAt(offset + 150));
    EXPECT_EQ(context->requests.size(), 1u);

    // A failed backend piece fails the read with its code.
    context->failIndex = 2;
    // The range now ends 110 bytes into blocklet 2, which fails, so the read returns -1 and the
    // handle takes 24001; a zero-length read still returns 0.
    EXPECT_EQ(
        reader.readRandom(locations({true, false, false}), offset, length + 10, out.data(), handle),
        -1);
    EXPECT_EQ(handle->code, 24001);
    EXPECT_EQ(reader.readRandom(locations({true}), 0, 0, out.data(), handle), 0);
}

}  // namespace
