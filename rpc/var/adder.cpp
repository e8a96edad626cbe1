/*
 * Gives each thread a fixed stripe index, handed out round-robin on first call.
 */
#include "rpc/var/adder.h"

namespace rpc::var::detail {

size_t ThreadSlot() {
    static std::atomic<size_t> next{0};
    thread_local size_t slot = next.fetch_add(1, std::memory_order_relaxed) % kSlots;
    return slot;
}

}  // namespace rpc::var::detail
