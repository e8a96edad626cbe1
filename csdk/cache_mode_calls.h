#pragma once

// The object-store call behind each operation of the cache-mode mount client, with the method ids
// the client gives them. An operation whose call is `void` has no call in this build: the client
// reports that no call could be made.

#include <cstdint>

#include "modes/qor/call/cache/cache_call_common.h"
#include "modes/qor/call/cache/cache_calls.h"
#include "modes/qor/call/cache/cache_check_permission_call.h"
#include "modes/qor/call/cache/cache_tree_calls.h"

namespace cache_mode_calls {

namespace mq = kestrun::modes::qor;

using OpenCall = mq::clCacheOpenObjectCall4Fuse;
using DeleteCall = mq::clCacheDeleteObjectCall;
using PermissionCall = mq::clCacheCheckPermissionCall;
using StatusCall = void;
using ListCall = mq::clCacheListObjectCall;
using MkdirCall = mq::clCacheWriteDirectoryCall;
using RenameCall = mq::clCacheRenameObjectCall;
using TruncateCall = mq::clCacheTruncateObjectCall;

// Without a status call, statuses come from the open call, which answers the same record.
inline constexpr bool kStatusByOpen = true;

inline constexpr int32_t kRenameMethod = 3003;
inline constexpr int32_t kDeleteMethod = mq::kNssCacheDelete;
inline constexpr int32_t kOpenMethod = mq::kNssCacheOpen;
inline constexpr int32_t kTruncateMethod = 3027;
inline constexpr int32_t kPermissionMethod = mq::kNssCacheCheckPermission;

inline constexpr int32_t kFileNotFound = mq::kFileNotFound;

}  // namespace cache_mode_calls
