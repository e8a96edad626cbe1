#pragma once

// FakeReadSide: the read side of the fake cache connector, for the tests of the blocklet readers.
// It holds the bytes of one file and answers, from them, the slicelet reads and the reads of
// blocklets it reports as cached; it reports the blocklets of `cached` as cached to the location
// fetcher, and takes the blocklets a cache-on-read writer hands over. Each kind of request is
// journalled and answered with its code (0 unless set); a cache-on-read write may run a hook
// first (for example to block the flush thread). Thread-safe.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "client/blocklet_cache_io.h"
#include "client/cache_connector.h"

namespace kestrun::testing {

struct FakeReadRequest {
    int64_t index = 0;
    int64_t offset = 0;
    int64_t length = 0;
    std::string blockletId;
};

class FakeReadSide : public std::enable_shared_from_this<FakeReadSide> {
  public:
    void setContent(std::string bytes);
    void setCached(std::set<int64_t> blocklets);
    void setSliceletCode(int code);
    void setCachedReadCode(int code);
    void setWriteCode(int code);
    void setWriteHook(std::function<void()> hook);

    std::vector<FakeReadRequest> sliceletReads() const;
    std::vector<FakeReadRequest> cachedReads() const;
    std::vector<FakeReadRequest> writes() const;

    int sliceletRead(int64_t offset, int64_t length, char* buffer);
    std::shared_ptr<BlockletLocationFetcher> fetcher(int64_t fileSize);
    std::shared_ptr<BlockletCacheReader> reader();
    std::shared_ptr<OnReadCacheWriter> writer();

    // For the fakes made here.
    bool isCached(int64_t index) const;
    int cachedRead(int64_t index, const StringPtr& id, int64_t offset, int64_t length,
                   char* buffer);
    int32_t write(const std::shared_ptr<CacheWriteRequest>& request);

  private:
    int copyOut(int64_t offset, int64_t length, char* buffer) const;

    mutable std::mutex mutex;
    std::string content;
    std::set<int64_t> cached;
    int sliceletCode = 0;
    int cachedReadCode = 0;
    int writeCode = 0;
    std::function<void()> writeHook;
    std::vector<FakeReadRequest> slicelets;
    std::vector<FakeReadRequest> cachedReadList;
    std::vector<FakeReadRequest> writeList;
};

}  // namespace kestrun::testing
