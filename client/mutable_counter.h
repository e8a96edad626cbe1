#pragma once

// MutableCounter: a named signed 64-bit counter. Every change is one atomic read-modify-write,
// so any thread may count without a lock; getAndReset is one atomic exchange, so an increment
// racing with it lands either in the value returned or in the next one, never lost.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

class MutableCounter {
  public:
    explicit MutableCounter(std::string name)
        : name_(std::make_shared<const std::string>(std::move(name))) {}
    MutableCounter(const MutableCounter&) = delete;
    MutableCounter& operator=(const MutableCounter&) = delete;

    void incr() { value_.fetch_add(1); }
    void incr(int64_t n) { value_.fetch_add(n); }
    int64_t get() const { return value_.load(); }
    int64_t getAndReset() { return value_.exchange(0); }
    const std::string& name() const { return *name_; }

  private:
    std::shared_ptr<const std::string> name_;
    std::atomic<int64_t> value_{0};
};
