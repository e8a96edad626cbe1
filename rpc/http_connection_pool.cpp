#include "rpc/http_connection_pool.h"

#include <algorithm>
#include <vector>

#include <unistd.h>

namespace rpc {

HttpConnectionPool::HttpConnectionPool() = default;

HttpConnectionPool::~HttpConnectionPool() {
    if (sweeper_.joinable() && sweeperPid_ != getpid()) {
        // A child made by fork(): its only thread is this one, and the mutex may have been held
        // by another thread of the parent at the fork, so it is not taken (it would never be
        // given back).
        ForgetInheritedSweeper();
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        ForgetInheritedSweeper();
    }
    cv_->notify_all();
    if (sweeper_.joinable()) sweeper_.join();
}

HttpConnectionPool& HttpConnectionPool::Global() {
    static HttpConnectionPool pool;
    return pool;
}

HttpConnectionPool::Clock::time_point HttpConnectionPool::Now() const {
    return clock_ ? clock_() : Clock::now();
}

void HttpConnectionPool::DropExpired(std::deque<Idle>* list, Clock::time_point now) {
    // The front holds the oldest entries.
    while (!list->empty() && now - list->front().since >= idle_timeout_) list->pop_front();
}

std::unique_ptr<HttpSocket> HttpConnectionPool::TakeIdle(const std::string& endpoint) {
    std::vector<std::unique_ptr<HttpSocket>> dropped;  // closed outside the lock
    std::unique_ptr<HttpSocket> result;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = idle_.find(endpoint);
        if (it == idle_.end()) return nullptr;
        const Clock::time_point now = Now();
        while (!it->second.empty()) {
            Idle& back = it->second.back();
            if (now - back.since >= idle_timeout_) {
                // Everything before it is older still.
                for (Idle& e : it->second) dropped.push_back(std::move(e.socket));
                it->second.clear();
                break;
            }
            std::unique_ptr<HttpSocket> s = std::move(back.socket);
            it->second.pop_back();
            if (!s->IsStale()) {
                result = std::move(s);
                break;
            }
            dropped.push_back(std::move(s));
        }
        if (it->second.empty()) idle_.erase(it);
    }
    return result;
}

void HttpConnectionPool::GiveBack(const std::string& endpoint, std::unique_ptr<HttpSocket> socket) {
    std::unique_ptr<HttpSocket> dropped;
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_ || idle_timeout_.count() <= 0) return;
    std::deque<Idle>& list = idle_[endpoint];
    const Clock::time_point now = Now();
    DropExpired(&list, now);
    list.push_back(Idle{std::move(socket), now});
    if (list.size() > max_idle_per_endpoint_) {
        dropped = std::move(list.front().socket);
        list.pop_front();
    }
    ForgetInheritedSweeper();
    if (!sweeper_.joinable()) {
        sweeper_ = std::thread([this] { SweeperLoop(); });
        sweeperPid_ = getpid();
    }
}

void HttpConnectionPool::ForgetInheritedSweeper() {
    if (!sweeper_.joinable() || sweeperPid_ == getpid()) return;
    // The thread lives only in the parent: the handle is given up without a join (which would
    // wait forever) and without the terminate a joinable handle's destruction would bring.
    new std::thread(std::move(sweeper_));
    (void)cv_.release();
    cv_ = std::make_unique<std::condition_variable>();
}

void HttpConnectionPool::set_idle_timeout(std::chrono::milliseconds timeout) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        idle_timeout_ = timeout;
    }
    cv_->notify_all();
}

std::chrono::milliseconds HttpConnectionPool::idle_timeout() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return idle_timeout_;
}

void HttpConnectionPool::set_max_idle_per_endpoint(size_t n) {
    std::lock_guard<std::mutex> lock(mutex_);
    max_idle_per_endpoint_ = n == 0 ? 1 : n;
}

void HttpConnectionPool::Sweep() {
    std::map<std::string, std::deque<Idle>> expired;
    std::lock_guard<std::mutex> lock(mutex_);
    const Clock::time_point now = Now();
    for (auto it = idle_.begin(); it != idle_.end();) {
        DropExpired(&it->second, now);
        it = it->second.empty() ? idle_.erase(it) : std::next(it);
    }
}

size_t HttpConnectionPool::IdleCount(const std::string& endpoint) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = idle_.find(endpoint);
    return it == idle_.end() ? 0 : it->second.size();
}

void HttpConnectionPool::Clear() {
    std::map<std::string, std::deque<Idle>> all;
    std::lock_guard<std::mutex> lock(mutex_);
    all.swap(idle_);
}

void HttpConnectionPool::SetClockForTesting(ClockFn clock) {
    std::lock_guard<std::mutex> lock(mutex_);
    clock_ = std::move(clock);
}

void HttpConnectionPool::SweeperLoop() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        // Wake often enough that a connection outlives its time-out by a fraction of it at most.
        auto period = std::chrono::milliseconds(1000);
        if (idle_timeout_.count() > 0 && idle_timeout_ / 4 < period) {
            period = std::max(std::chrono::milliseconds(10), idle_timeout_ / 4);
        }
        cv_->wait_for(lock, period);
        if (stopping_) break;
        lock.unlock();
        Sweep();
        lock.lock();
    }
}

}  // namespace rpc
