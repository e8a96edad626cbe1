// The read side of the fake cache connector.

#include "testing/fake_cache_connector/fake_read_side.h"

#include <cstring>
#include <utility>

#include "client/blocklet_buffer.h"

namespace kestrun::testing {

namespace {

// 8 MiB per blocklet, used both to count a file's blocklets and to turn a blocklet index into a
// content offset.
constexpr int64_t kFakeBlockletSize = 8388608;

class ReadSideLocationFetcher : public BlockletLocationFetcher {
  public:
    // count is the file size divided by the blocklet size, rounded up: 8388609 bytes give 2
    // blocklets, and zero or negative sizes give none.
    ReadSideLocationFetcher(std::shared_ptr<FakeReadSide> side, int64_t fileSize)
        : side(std::move(side)),
          count(fileSize <= 0 ? 0 : (fileSize + kFakeBlockletSize - 1) / kFakeBlockletSize) {}

    // An index outside 0..count-1 gives null; otherwise a fresh location whose shortCircuit
    // reflects the set passed to setCached. The second argument is ignored.
    BlockletLocationInfoPtr getBlockletLocation(int64_t index, bool) override {
        if (index < 0 || index >= count) return nullptr;
        auto info = std::make_shared<BlockletLocationInfo>();
        info->shortCircuit = side->isCached(index);
        return info;
    }
    // Collects at most four locations from start, fewer near the end, and an empty list when start
    // is at or past count.
    BlockletLocationListPtr getPreReadBlockletLocations(int64_t start, bool flag) override {
        auto list = std::make_shared<BlockletLocationList>();
        for (int64_t i = start; i < count && i < start + 4; ++i) {
            list->push_back(getBlockletLocation(i, flag));
        }
        return list;
    }
    void release() override {}

  private:
    std::shared_ptr<FakeReadSide> side;
    int64_t count;
};

// Sequential and random reads both go to cachedRead; the location info is ignored.
class ReadSideCachedReader : public BlockletCacheReader {
  public:
    explicit ReadSideCachedReader(std::shared_ptr<FakeReadSide> side) : side(std::move(side)) {}
    int read(int32_t index, const StringPtr& id, int64_t offset, int64_t length,
             char* buffer) override {
        return side->cachedRead(index, id, offset, length, buffer);
    }
    int randomRead(int32_t index, const StringPtr& id, const BlockletLocationInfoPtr&,
                   int64_t offset, int64_t length, char* buffer) override {
        return side->cachedRead(index, id, offset, length, buffer);
    }
    void updateLocationInfo(const BlockletLocationListPtr&, int64_t) override {}
    int close() override { return 0; }

  private:
    std::shared_ptr<FakeReadSide> side;
};

// Writes are forwarded to the read side, where they are recorded and scripted. dynamicCache, close
// and cleanUp succeed without doing anything.
class ReadSideOnReadWriter : public OnReadCacheWriter {
  public:
    explicit ReadSideOnReadWriter(std::shared_ptr<FakeReadSide> side) : side(std::move(side)) {}
    int32_t write(const std::shared_ptr<CacheWriteRequest>& request) override {
        return side->write(request);
    }
    int32_t dynamicCache(int32_t) override { return 0; }
    int32_t close() override { return 0; }
    void cleanUp() override {}

  private:
    std::shared_ptr<FakeReadSide> side;
};

}  // namespace

// Each setter takes the lock, so a test may change the script while readers run on other threads.
void FakeReadSide::setContent(std::string bytes) {
    std::lock_guard<std::mutex> lock(mutex);
    content = std::move(bytes);
}
void FakeReadSide::setCached(std::set<int64_t> blocklets) {
    std::lock_guard<std::mutex> lock(mutex);
    cached = std::move(blocklets);
}
void FakeReadSide::setSliceletCode(int code) {
    std::lock_guard<std::mutex> lock(mutex);
    sliceletCode = code;
}
void FakeReadSide::setCachedReadCode(int code) {
    std::lock_guard<std::mutex> lock(mutex);
    cachedReadCode = code;
}
void FakeReadSide::setWriteCode(int code) {
    std::lock_guard<std::mutex> lock(mutex);
    writeCode = code;
}
void FakeReadSide::setWriteHook(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(mutex);
    writeHook = std::move(hook);
}

// Returns a copy taken under the lock, so the caller can inspect it while reads continue.
std::vector<FakeReadRequest> FakeReadSide::sliceletReads() const {
    std::lock_guard<std::mutex> lock(mutex);
    return slicelets;
}
std::vector<FakeReadRequest> FakeReadSide::cachedReads() const {
    std::lock_guard<std::mutex> lock(mutex);
    return cachedReadList;
}
std::vector<FakeReadRequest> FakeReadSide::writes() const {
    std::lock_guard<std::mutex> lock(mutex);
    return writeList;
}

bool FakeReadSide::isCached(int64_t index) const {
    std::lock_guard<std::mutex> lock(mutex);
    return cached.count(index) != 0;
}

// Called only with the mutex held. The whole range must lie inside the content: with 10 bytes,
// offset 8 length 2 copies, but length 3 gives -1.
int FakeReadSide::copyOut(int64_t offset, int64_t length, char* buffer) const {
    if (offset < 0 || length < 0 || offset + length > static_cast<int64_t>(content.size())) {
        return -1;
    }
    if (length > 0) std::memcpy(buffer, content.data() + offset, static_cast<size_t>(length));
    return 0;
}

// The read is recorded before the code is checked, so failing reads appear in sliceletReads too.
int FakeReadSide::sliceletRead(int64_t offset, int64_t length, char* buffer) {
    std::lock_guard<std::mutex> lock(mutex);
    slicelets.push_back({0, offset, length, ""});
    if (sliceletCode != 0) return sliceletCode;
    return copyOut(offset, length, buffer);
}

// Content offset is index times blocklet size plus offset: blocklet 1, offset 100 reads from byte
// 8388708.
int FakeReadSide::cachedRead(int64_t index, const StringPtr& id, int64_t offset, int64_t length,
                             char* buffer) {
    std::lock_guard<std::mutex> lock(mutex);
    cachedReadList.push_back({index, offset, length, id ? *id : ""});
    if (cachedReadCode != 0) return cachedReadCode;
    return copyOut(index * kFakeBlockletSize + offset, length, buffer);
}

// The hook is copied under the lock and run without it, so it may block or call setters without
// deadlocking. The write is recorded only after the hook returns, and a null request is recorded
// as zeros.
int32_t FakeReadSide::write(const std::shared_ptr<CacheWriteRequest>& request) {
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> lock(mutex);
        hook = writeHook;
    }
    if (hook) hook();
    std::lock_guard<std::mutex> lock(mutex);
    writeList.push_back({0, request ? request->offset : 0, request ? request->length : 0,
                         request && request->blockletId ? *request->blockletId : ""});
    return writeCode;
}

// shared_from_this requires this side to be owned by a shared_ptr; each fetcher, reader and writer
// keeps it alive.
std::shared_ptr<BlockletLocationFetcher> FakeReadSide::fetcher(int64_t fileSize) {
    return std::make_shared<ReadSideLocationFetcher>(shared_from_this(), fileSize);
}
std::shared_ptr<BlockletCacheReader> FakeReadSide::reader() {
    return std::make_shared<ReadSideCachedReader>(shared_from_this());
}
std::shared_ptr<OnReadCacheWriter> FakeReadSide::writer() {
    return std::make_shared<ReadSideOnReadWriter>(shared_from_this());
}

}  // namespace kestrun::testing
