#pragma once

// The process-wide quota for the memory that IO streams hold in buffers. Below the low watermark
// every request is granted whole; up to the high watermark a shrinking request gets at most
// 256 KiB; up to the capacity at most 64 KiB; at or above the capacity a request waits for bytes to
// come back, up to its time-out (just under twice the time-out in the worst case).
//
// A grant is handed out as a buffer reference that gives its bytes back when its last holder lets
// go: BufferTokenRef (only the quota), MallocBufferRef (with a heap blocklet buffer of the granted
// size), IOBufBufferRef (with an empty IO buffer the user fills).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace rpc {
class IOBuf;
}
class MallocBlockletBuffer;
class MemoryBufferManager;

class BufferRef {
  public:
    BufferRef(std::shared_ptr<MemoryBufferManager> manager, int32_t size);
    BufferRef(const BufferRef&) = delete;
    BufferRef& operator=(const BufferRef&) = delete;
    virtual ~BufferRef();

    int32_t size;
    std::shared_ptr<MemoryBufferManager> manager;
};

class BufferTokenRef : public BufferRef {
  public:
    using BufferRef::BufferRef;
    ~BufferTokenRef() override = default;
};

class MallocBufferRef : public BufferRef {
  public:
    MallocBufferRef(std::shared_ptr<MemoryBufferManager> manager, int32_t size);
    ~MallocBufferRef() override;

    std::shared_ptr<MallocBlockletBuffer> buffer;
};

class IOBufBufferRef : public BufferRef {
  public:
    IOBufBufferRef(std::shared_ptr<MemoryBufferManager> manager, int32_t size);
    ~IOBufBufferRef() override;

    std::shared_ptr<rpc::IOBuf> buffer;
};

class MemoryBufferManager : public std::enable_shared_from_this<MemoryBufferManager> {
  public:
    static constexpr int64_t kMinCapacity = 67108864;  // 64 MiB
    static constexpr float kDefaultWatermark = 0.3f;
    static constexpr int32_t kMidBandMaxGrant = 262144;
    static constexpr int32_t kTopBandMaxGrant = 65536;

    // A capacity below 64 MiB is raised to 64 MiB; a watermark not above 0 becomes 0.3 and one
    // above 1 becomes 1; each correction is logged as a warning.
    MemoryBufferManager(int64_t capacity, float watermark);
    MemoryBufferManager(const MemoryBufferManager&) = delete;
    MemoryBufferManager& operator=(const MemoryBufferManager&) = delete;

    // All or nothing: true when usedSize grew by `size`; false after the time-out.
    bool getAllocationToken(int32_t size, int32_t timeoutSeconds);
    // Shrinking: true when `granted` (at most `size`) was added to usedSize; false after the
    // time-out, `granted` untouched.
    bool getAllocationToken(int32_t size, int32_t& granted, int32_t timeoutSeconds);
    // Gives bytes back and wakes one waiter.
    void returnBuffer(int32_t size);

    // Each returns an empty pointer when the quota timed out. The forms with `granted` shrink the
    // grant by usage band and log when they do.
    std::shared_ptr<BufferTokenRef> allocateBufferToken(int32_t size, int32_t timeoutSeconds);
    std::shared_ptr<MallocBufferRef> allocateMallocBuffer(int32_t size, int32_t timeoutSeconds);
    std::shared_ptr<IOBufBufferRef> allocateIOBufBuffer(int32_t size, int32_t timeoutSeconds);
    std::shared_ptr<BufferTokenRef> allocateBufferToken(int32_t size, int32_t& granted,
                                                        int32_t timeoutSeconds);
    std::shared_ptr<MallocBufferRef> allocateMallocBuffer(int32_t size, int32_t& granted,
                                                          int32_t timeoutSeconds);
    std::shared_ptr<IOBufBufferRef> allocateIOBufBuffer(int32_t size, int32_t& granted,
                                                        int32_t timeoutSeconds);

    int64_t getUsedSize() const { return usedSize_.load(); }
    int64_t getCapacity() const { return capacity_; }
    float getWatermark() const { return watermark_; }
    int64_t getLowWatermark() const { return lowWatermark_; }
    int64_t getHighWatermark() const { return highWatermark_; }

  private:
    // With mutex_ held: waits until usage is below the capacity; false on time-out.
    bool waitForRoom(std::unique_lock<std::mutex>& lock,
                     std::chrono::steady_clock::time_point start, int32_t timeoutSeconds);
    // Logs the shrink warning when granted < size.
    static void logShrink(int32_t size, int32_t granted);
    template <typename Ref>
    std::shared_ptr<Ref> allocate(int32_t size, int32_t timeoutSeconds);
    template <typename Ref>
    std::shared_ptr<Ref> allocateShrinking(int32_t size, int32_t& granted, int32_t timeoutSeconds);

    int64_t capacity_;
    int64_t lowWatermark_ = 0;
    int64_t highWatermark_ = 0;
    std::atomic<int64_t> usedSize_{0};
    float watermark_;
    std::mutex mutex_;
    std::condition_variable cond_;
};
