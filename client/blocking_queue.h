#pragma once

// An optionally bounded FIFO queue that blocks takers while it is empty (and pushers while a
// bounded queue is full). close() wakes every waiting taker; a closed queue still hands out what
// it holds and refuses new elements (push returns false). Any thread may use any operation.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

template <typename T>
class BlockingQueue {
  public:
    // 0: no bound.
    explicit BlockingQueue(uint64_t capacity = 0) : capacity(capacity) {}
    BlockingQueue(const BlockingQueue&) = delete;
    BlockingQueue& operator=(const BlockingQueue&) = delete;

    // Appends `value`, waiting while a bounded queue is full. False when the queue is closed.
    bool push(T value) {
        std::unique_lock<std::mutex> lock(mutex);
        notFull.wait(lock, [this] { return isClosed || capacity == 0 || items.size() < capacity; });
        if (isClosed) {
            return false;
        }
        items.push_back(std::move(value));
        lock.unlock();
        notEmpty.notify_one();
        return true;
    }

    // Takes the front element, waiting while the queue is empty and open. False when the queue
    // is closed and empty.
    bool pop(T& out) {
        std::unique_lock<std::mutex> lock(mutex);
        notEmpty.wait(lock, [this] { return !items.empty() || isClosed; });
        return take(lock, out);
    }

    // Takes the front element if there is one; never waits.
    bool tryPop(T& out) {
        std::unique_lock<std::mutex> lock(mutex);
        return take(lock, out);
    }

    uint64_t size() const {
        std::lock_guard<std::mutex> lock(mutex);
        return items.size();
    }

    // Marks the queue closed and wakes every waiter. False when it was closed already.
    bool close() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (isClosed) {
                return false;
            }
            isClosed = true;
        }
        notEmpty.notify_all();
        notFull.notify_all();
        return true;
    }

    bool closed() const {
        std::lock_guard<std::mutex> lock(mutex);
        return isClosed;
    }

  private:
    // Moves the front element out and wakes one pusher; false when there is none.
    bool take(std::unique_lock<std::mutex>& lock, T& out) {
        if (items.empty()) {
            return false;
        }
        out = std::move(items.front());
        items.pop_front();
        lock.unlock();
        notFull.notify_one();
        return true;
    }

    std::deque<T> items;
    mutable std::mutex mutex;
    uint64_t capacity;
    bool isClosed = false;
    std::condition_variable notEmpty;
    std::condition_variable notFull;
};
