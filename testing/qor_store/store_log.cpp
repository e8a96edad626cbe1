/*
 * Writes one line to stderr, stamped with the UTC time, when its level is at or below the global
 * level. A mutex keeps concurrent lines whole.
 */
#include "testing/qor_store/store_log.h"

#include <cstdio>
#include <mutex>
#include <string>

#include "testing/qor_store/store_util.h"

namespace kestrun::testing {

std::atomic<int> g_store_log_level{0};

void StoreLog(int level, std::string_view text) {
    if (level > g_store_log_level.load(std::memory_order_relaxed)) return;
    static std::mutex mu;
    std::string line = IsoDate(WallClockMs()) + " qor-store: " + std::string(text) + "\n";
    // The line is fully built before the lock is taken, so the lock covers only the write.
    std::lock_guard lock(mu);
    fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace kestrun::testing
