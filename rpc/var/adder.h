// Adder<T>: sums what threads add to it. Threads add to striped slots (one cache line each), so
// concurrent adds rarely touch the same memory; reading the value sums the slots.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <ostream>
#include <string_view>
#include <thread>
#include <type_traits>

#include "rpc/var/variable.h"

namespace rpc::var {

namespace detail {
// The slot of the calling thread, fixed for the thread's life.
size_t ThreadSlot();
constexpr size_t kSlots = 32;
}  // namespace detail

template <typename T>
class Adder : public Variable {
  public:
    Adder() = default;
    explicit Adder(std::string_view name) { expose(name); }
    Adder(std::string_view prefix, std::string_view name) { expose_as(prefix, name); }
    ~Adder() override { hide(); }

    Adder& operator<<(T value) {
        slots_[detail::ThreadSlot()].v.fetch_add(value, std::memory_order_relaxed);
        return *this;
    }

    T get_value() const {
        T sum{};
        for (const Slot& s : slots_) sum += s.v.load(std::memory_order_relaxed);
        return sum;
    }

    // Sets the sum back to zero and returns what it was.
    T reset() {
        T sum{};
        for (Slot& s : slots_) sum += s.v.exchange(T{}, std::memory_order_relaxed);
        return sum;
    }

    void describe(std::ostream& os, bool) const override { os << get_value(); }

  private:
    struct alignas(64) Slot {
        std::atomic<T> v{};
    };
    Slot slots_[detail::kSlots];
};

// Status<T>: a value set as a whole. Strings are described quoted when asked.
template <typename T>
class Status : public Variable {
  public:
    Status() = default;
    explicit Status(const T& value) : value_(value) {}
    ~Status() override { hide(); }
    void set_value(const T& value) {
        std::lock_guard<std::mutex> lock(mu_);
        value_ = value;
    }
    T get_value() const {
        std::lock_guard<std::mutex> lock(mu_);
        return value_;
    }
    void describe(std::ostream& os, bool quote_string) const override {
        std::lock_guard<std::mutex> lock(mu_);
        if constexpr (std::is_convertible_v<T, std::string_view>) {
            if (quote_string) {
                os << '"' << value_ << '"';
                return;
            }
        }
        os << value_;
    }

  private:
    mutable std::mutex mu_;
    T value_{};
};

// PassiveStatus<T>: a value computed by a function whenever it is read.
template <typename T>
class PassiveStatus : public Variable {
  public:
    explicit PassiveStatus(std::function<T()> fn) : fn_(std::move(fn)) {}
    ~PassiveStatus() override { hide(); }
    T get_value() const { return fn_(); }
    void describe(std::ostream& os, bool quote_string) const override {
        if constexpr (std::is_convertible_v<T, std::string_view>) {
            if (quote_string) {
                os << '"' << fn_() << '"';
                return;
            }
        }
        os << fn_();
    }

  private:
    std::function<T()> fn_;
};

}  // namespace rpc::var
