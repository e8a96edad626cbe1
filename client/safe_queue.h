#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>

// A queue with its own lock and a finished flag, shared by a pool and its workers.
template <typename T>
struct SafeQueue {
    std::deque<T> items;
    bool finished = false;
    std::mutex mutex;
    std::condition_variable cond;
};
