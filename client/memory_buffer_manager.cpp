/*
 * Keeps a byte count of granted buffer memory against a fixed capacity and hands each grant out as
 * a reference-counted buffer reference. An allocate call takes a token under mutex_, waiting on
 * cond_ when usage is at or above the capacity, then builds the reference around a shared pointer
 * to the manager. When the reference is destroyed it calls returnBuffer, which subtracts the bytes
 * and wakes one waiter. The manager must be owned by a shared pointer before any allocation,
 * because each reference is built from shared_from_this.
 */
#include "client/memory_buffer_manager.h"

#include <algorithm>

#include "client/blocklet_buffer.h"
#include "common/kestrun_log_message.h"

BufferRef::BufferRef(std::shared_ptr<MemoryBufferManager> m, int32_t s)
    : size(s), manager(std::move(m)) {
    KVLOG(99) << "Allocate buffer ref with size = " << size;
}

// The reference holds the manager, so the manager outlives every outstanding grant; the bytes
// given back are the size stored here, which for a shrinking allocation is the granted size, not
// the size asked for.
BufferRef::~BufferRef() {
    KVLOG(99) << "Release buffer ref with size = " << size;
    manager->returnBuffer(size);
    manager.reset();
}

MallocBufferRef::MallocBufferRef(std::shared_ptr<MemoryBufferManager> m, int32_t s)
    : BufferRef(std::move(m), s), buffer(std::make_shared<MallocBlockletBuffer>(0, s)) {
    buffer->bufferKind = BlockletBuffer::kKindStaging;
}

// The heap buffer is dropped in the derived destructor, so the memory goes before the base
// destructor gives the quota back.
MallocBufferRef::~MallocBufferRef() { buffer.reset(); }

MemoryBufferManager::MemoryBufferManager(int64_t capacity, float watermark)
    : capacity_(capacity), watermark_(watermark) {
    if (capacity < kMinCapacity) {
        KLOG(WARNING) << "Configured memory buffer capacity " << capacity
                      << " is too small, will set as minimal value 64MB";
        capacity_ = kMinCapacity;
    }
    // Written as a negated comparison so that NaN, which fails every comparison, also takes the
    // default.
    if (!(watermark > 0)) {
        KLOG(WARNING) << "Configured memory buffer watermark " << watermark
                      << " is not positive, will set as default 0.3";
        watermark_ = kDefaultWatermark;
    } else if (watermark > 1) {
        KLOG(WARNING) << "Configured memory buffer watermark " << watermark
                      << " is larger than 1, will set as maximum value 1";
        watermark_ = 1;
    }
    // Example: a capacity of 64 MiB (67108864) and a watermark of 0.5 give a low watermark of
    // 33554432 and a high watermark halfway from there to the capacity, 50331648.
    lowWatermark_ = static_cast<int64_t>(static_cast<float>(capacity_) * watermark_);
    highWatermark_ = (lowWatermark_ + capacity_) / 2;
    KLOG(INFO) << "Memory buffer capacity " << capacity_ << ", low watermark " << lowWatermark_
               << ", high watermark " << highWatermark_;
}

bool MemoryBufferManager::waitForRoom(std::unique_lock<std::mutex>& lock,
                                      std::chrono::steady_clock::time_point start,
                                      int32_t timeoutSeconds) {
    const auto timeout = std::chrono::seconds(timeoutSeconds);
    // The deadline is renewed each round, so a wake-up that still finds the capacity full starts a
    // fresh wait; the check against start ends the loop once the total passes the time-out, which
    // keeps the worst case below twice the time-out.
    for (;;) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        cond_.wait_until(lock, deadline);
        // A wait that ran to its deadline counts as a time-out even if bytes came back at that
        // moment.
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        if (usedSize_.load() < capacity_) {
            return true;
        }
        if (std::chrono::steady_clock::now() - start >= timeout) {
            return false;
        }
    }
}

bool MemoryBufferManager::getAllocationToken(int32_t size, int32_t timeoutSeconds) {
    const auto start = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> lock(mutex_);
    // Only the wait depends on the capacity: once room is seen the whole size is added, so usage
    // may pass the capacity by up to one request.
    if (usedSize_.load() >= capacity_ && !waitForRoom(lock, start, timeoutSeconds)) {
        return false;
    }
    usedSize_.fetch_add(size);
    return true;
}

bool MemoryBufferManager::getAllocationToken(int32_t size, int32_t& granted,
                                             int32_t timeoutSeconds) {
    const auto start = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> lock(mutex_);
    const int64_t used = usedSize_.load();
    int32_t grant;
    // Example with the bands above: at 40 MiB used, which lies between 32 and 48 MiB, a 1 MiB
    // request is granted 262144 bytes; at 60 MiB used it gets 65536.
    if (used < lowWatermark_) {
        grant = size;
    } else if (used < highWatermark_) {
        grant = std::min(size, kMidBandMaxGrant);
    } else if (used < capacity_) {
        grant = std::min(size, kTopBandMaxGrant);
    } else {
        // After a successful wait the grant is capped as in the top band.
        if (!waitForRoom(lock, start, timeoutSeconds)) {
            return false;
        }
        grant = std::min(size, kTopBandMaxGrant);
    }
    granted = grant;
    usedSize_.fetch_add(grant);
    return true;
}

void MemoryBufferManager::returnBuffer(int32_t size) {
    std::lock_guard<std::mutex> guard(mutex_);
    // The subtraction happens under mutex_, so a waiter that has just checked usage and is about
    // to wait cannot miss this notification.
    usedSize_.fetch_sub(size);
    cond_.notify_one();
}

template <typename Ref>
std::shared_ptr<Ref> MemoryBufferManager::allocate(int32_t size, int32_t timeoutSeconds) {
    if (!getAllocationToken(size, timeoutSeconds)) {
        return nullptr;
    }
    // The reference is handed the manager itself, so the manager must already be owned by a shared
    // pointer.
    return std::make_shared<Ref>(shared_from_this(), size);
}

template <typename Ref>
std::shared_ptr<Ref> MemoryBufferManager::allocateShrinking(int32_t size, int32_t& granted,
                                                            int32_t timeoutSeconds) {
    if (!getAllocationToken(size, granted, timeoutSeconds)) {
        return nullptr;
    }
    logShrink(size, granted);
    // The reference records granted, not size, so its destructor gives back exactly what was
    // added.
    return std::make_shared<Ref>(shared_from_this(), granted);
}

void MemoryBufferManager::logShrink(int32_t size, int32_t granted) {
    if (granted < size) {
        KLOG(WARNING) << "Memory usage hit watermark, will auto shrink buffer size from " << size
                      << " to " << granted;
    }
}

std::shared_ptr<BufferTokenRef> MemoryBufferManager::allocateBufferToken(int32_t size,
                                                                         int32_t timeoutSeconds) {
    return allocate<BufferTokenRef>(size, timeoutSeconds);
}

std::shared_ptr<MallocBufferRef> MemoryBufferManager::allocateMallocBuffer(int32_t size,
                                                                           int32_t timeoutSeconds) {
    return allocate<MallocBufferRef>(size, timeoutSeconds);
}

std::shared_ptr<BufferTokenRef> MemoryBufferManager::allocateBufferToken(int32_t size,
                                                                         int32_t& granted,
                                                                         int32_t timeoutSeconds) {
    return allocateShrinking<BufferTokenRef>(size, granted, timeoutSeconds);
}

std::shared_ptr<MallocBufferRef> MemoryBufferManager::allocateMallocBuffer(int32_t size,
                                                                           int32_t& granted,
                                                                           int32_t timeoutSeconds) {
    return allocateShrinking<MallocBufferRef>(size, granted, timeoutSeconds);
}
