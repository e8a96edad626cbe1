// Keep-alive connections of the HTTP client, pooled per remote endpoint. A call takes an idle
// connection (the most recently returned first) or connects a new one, and gives it back when
// the reply was read whole and the server did not ask to close. Connections idle for longer than
// the idle time-out are closed, by the next use of the pool or by a background sweep.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <sys/types.h>

#include "rpc/http_socket.h"

namespace rpc {

class HttpConnectionPool {
  public:
    using Clock = std::chrono::steady_clock;
    using ClockFn = std::function<Clock::time_point()>;

    HttpConnectionPool();
    ~HttpConnectionPool();
    HttpConnectionPool(const HttpConnectionPool&) = delete;
    HttpConnectionPool& operator=(const HttpConnectionPool&) = delete;

    // The pool of every HTTP channel of the process.
    static HttpConnectionPool& Global();

    // An idle, still usable connection to `endpoint`, or null.
    std::unique_ptr<HttpSocket> TakeIdle(const std::string& endpoint);
    // Keeps `socket` for later calls to `endpoint` (closes it when too many are idle).
    void GiveBack(const std::string& endpoint, std::unique_ptr<HttpSocket> socket);

    // Idle connections are closed after this long without use; 0 or less closes them at once.
    void set_idle_timeout(std::chrono::milliseconds timeout);
    std::chrono::milliseconds idle_timeout() const;
    // Most idle connections kept per endpoint.
    void set_max_idle_per_endpoint(size_t n);

    // Closes every connection idle for longer than the idle time-out.
    void Sweep();
    size_t IdleCount(const std::string& endpoint) const;
    // Closes every idle connection.
    void Clear();
    // Replaces the clock (tests advance a manual clock instead of sleeping); null restores it.
    void SetClockForTesting(ClockFn clock);

  private:
    struct Idle {
        std::unique_ptr<HttpSocket> socket;
        Clock::time_point since;
    };
    Clock::time_point Now() const;
    // Drops expired entries of one list; called under mutex_.
    void DropExpired(std::deque<Idle>* list, Clock::time_point now);
    void SweeperLoop();

    mutable std::mutex mutex_;
    std::map<std::string, std::deque<Idle>> idle_;
    std::chrono::milliseconds idle_timeout_{std::chrono::seconds(10)};
    size_t max_idle_per_endpoint_ = 64;
    ClockFn clock_;
    // On the heap, so that a child made by fork() can give up the copy its parent's sweeper was
    // waiting on (destroying a condition variable with a waiter waits for that waiter).
    std::unique_ptr<std::condition_variable> cv_ = std::make_unique<std::condition_variable>();
    bool stopping_ = false;
    std::thread sweeper_;
    // The process that started the sweeper. A child made by fork() holds a copy of the handle
    // but not the thread: it must neither join it nor count it as running.
    pid_t sweeperPid_ = 0;
    // Caller holds mutex_. Forgets a sweeper handle inherited through fork().
    void ForgetInheritedSweeper();
};

}  // namespace rpc
