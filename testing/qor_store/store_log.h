// The server's own small log: lines to stderr, filtered by a verbosity level.
#pragma once

#include <atomic>
#include <string_view>

namespace kestrun::testing {

// 0 writes errors only, 1 adds start and stop, 2 adds one line per request.
extern std::atomic<int> g_store_log_level;

void StoreLog(int level, std::string_view text);

}  // namespace kestrun::testing
