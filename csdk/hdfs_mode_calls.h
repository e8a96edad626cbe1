#pragma once

// The HDFS call beside each object-store call of the cache-mode mount client: the dispatch builds
// the twin of the operation's call for a namespace (or path) whose backend is an HDFS cluster.
// Each twin takes the same request message and answers in the same form; the method ids the
// client gives the object-store calls are the twins' too.

#include "csdk/cache_mode_calls.h"
#include "modes/hdfs/call/hdfs_calls.h"
#include "modes/hdfs/call/hdfs_check_permission_call.h"

namespace cache_mode_calls {

namespace mh = kestrun::modes::hdfs;

template <typename QorCall>
struct HdfsTwin {
    using type = void;
};
template <>
struct HdfsTwin<OpenCall> {
    using type = mh::clHdfsOpenFileCall4Fuse;
};
template <>
struct HdfsTwin<DeleteCall> {
    using type = mh::clHdfsDeleteFileCall;
};
template <>
struct HdfsTwin<PermissionCall> {
    using type = mh::clHdfsCheckPermissionCall;
};
template <>
struct HdfsTwin<StatusCall> {
    using type = mh::clHdfsGetFileStatusCall;
};
template <>
struct HdfsTwin<ListCall> {
    using type = mh::clHdfsListFileCall;
};
template <>
struct HdfsTwin<MkdirCall> {
    using type = mh::clHdfsWriteDirectoryCall;
};
template <>
struct HdfsTwin<RenameCall> {
    using type = mh::clHdfsRenameFileCall;
};
template <>
struct HdfsTwin<TruncateCall> {
    using type = mh::clHdfsTruncateFileCall;
};

template <typename QorCall>
using HdfsCallOf = typename HdfsTwin<QorCall>::type;

}  // namespace cache_mode_calls
