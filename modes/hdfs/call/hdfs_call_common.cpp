// The HDFS-mode calls' helpers, their permission call and the calls' construction.

#include "modes/hdfs/call/hdfs_call_common.h"

#include <stdexcept>
#include <utility>

#include "client/libclient_main.h"
#include "modes/hdfs/call/hdfs_calls.h"
#include "modes/hdfs/call/hdfs_check_permission_call.h"
#include "modes/hdfs/lib_hdfs_main.h"

namespace kestrun::modes::hdfs {

namespace mq = kestrun::modes::qor;

// The runtime is read once. A null root, and a root whose getLibclientMain gives null, are both
// refused with the same exception, which every HDFS call's constructor lets through before its
// base is built.
std::shared_ptr<LibclientMain> runtimeOf(const std::shared_ptr<LibHdfsMain>& root) {
    auto main = root ? root->getLibclientMain() : nullptr;
    if (!main) throw std::invalid_argument("The HDFS-mode root has not run");
    return main;
}

std::shared_ptr<ClientCallBase> clHdfsCallCommon::checkPermission(
    const std::shared_ptr<ClientCallBase>& call, const StringPtr& path, bool flag,
    int16_t parentAccess, int16_t access, const StringPtr& operation) {
    // The factory lets the shared checkPermissionWith build an HDFS permission call for the
    // namespace it resolves. Only the call type and the "Hdfs" label differ from the object-store
    // route.
    mq::PermissionCallFactory factory =
        [](const std::shared_ptr<LibclientMain>& main, std::shared_ptr<ClientRequestBase> request,
           const StringPtr& nsName) -> std::shared_ptr<ClientCallBase> {
        return std::make_shared<clHdfsCheckPermissionCall>(main, std::move(request), nsName);
    };
    // The answer is carried in the returned call's request. Callers read its _errorCode through
    // codeOf, where 0 means allowed.
    return mq::clCacheCallCommon::checkPermissionWith(factory, "Hdfs", call, path, flag,
                                                      parentAccess, access, operation);
}

std::shared_ptr<ClientCallBase> clHdfsCallCommon::getNssStatus(
    const std::shared_ptr<ClientCallBase>& call) {
    // No HDFS-specific step: the call's request bytes are handed on as they are.
    return mq::clCacheCallCommon::getNssStatus(call);
}

std::shared_ptr<ClientCallBase> clHdfsCallCommon::nssFinalizeFile(
    const std::shared_ptr<ClientCallBase>& call, const std::string& path, InodeInfo& info) {
    // The HDFS and object-store calls register finished entries the same way.
    return mq::clCacheCallCommon::nssFinalizeFilelet(call, path, info);
}

// This is the form the permission factory uses; the namespace name comes from the question, not
// from a root.
clHdfsCheckPermissionCall::clHdfsCheckPermissionCall(std::shared_ptr<LibclientMain> main,
                                                     std::shared_ptr<ClientRequestBase> request,
                                                     StringPtr nsName)
    : clCacheCheckPermissionCall(std::move(main), std::move(request), std::move(nsName)) {}

// An empty StringPtr is passed as the namespace name for the request form.
clHdfsCheckPermissionCall::clHdfsCheckPermissionCall(const std::shared_ptr<LibHdfsMain>& root,
                                                     std::shared_ptr<ClientRequestBase> request)
    : clCacheCheckPermissionCall(runtimeOf(root), std::move(request), StringPtr()) {}

clHdfsCheckPermissionCall::clHdfsCheckPermissionCall(const std::shared_ptr<LibHdfsMain>& root,
                                                     const StringPtr& nsName,
                                                     const StringPtr& nsAddress)
    // The mount's namespace is the one asked about, as the attached request's header names it.
    : clCacheCheckPermissionCall(runtimeOf(root), nsName, nsAddress) {}

// A Method of 0 leaves the base's method id untouched. Create, directory creation and status set
// none here, while open, delete, rename and truncate each take their namespace-service method id.
#define KESTRUN_HDFS_CALL_CONSTRUCTORS(Name, Method)                                           \
    Name::Name(const std::shared_ptr<LibHdfsMain>& root, std::shared_ptr<ClientRequestBase> r) \
        : ClientCallBase(runtimeOf(root), std::move(r)) {                                      \
        if (Method != 0) setMethodId(Method);                                                  \
    }                                                                                          \
    Name::Name(const std::shared_ptr<LibHdfsMain>& root, const StringPtr& nsName,              \
               const StringPtr& nsAddress)                                                     \
        : ClientCallBase(runtimeOf(root), nsName, nsAddress) {                                 \
        if (Method != 0) setMethodId(Method);                                                  \
    }

// Both open forms share kNssCacheOpen and differ only in their execute.
KESTRUN_HDFS_CALL_CONSTRUCTORS(clHdfsOpenFileCall4Fuse, mq::kNssCacheOpen)
KESTRUN_HDFS_CALL_CONSTRUCTORS(clHdfsOpenFileCall, mq::kNssCacheOpen)
KESTRUN_HDFS_CALL_CONSTRUCTORS(clHdfsCreateCall, 0)
KESTRUN_HDFS_CALL_CONSTRUCTORS(clHdfsDeleteFileCall, mq::kNssCacheDelete)
KESTRUN_HDFS_CALL_CONSTRUCTORS(clHdfsWriteDirectoryCall, 0)
KESTRUN_HDFS_CALL_CONSTRUCTORS(clHdfsRenameFileCall, mq::kNssCacheRename)
KESTRUN_HDFS_CALL_CONSTRUCTORS(clHdfsTruncateFileCall, mq::kNssCacheTruncate)
KESTRUN_HDFS_CALL_CONSTRUCTORS(clHdfsGetFileStatusCall, 0)

#undef KESTRUN_HDFS_CALL_CONSTRUCTORS

clHdfsListFileCall::clHdfsListFileCall(const std::shared_ptr<LibHdfsMain>& root,
                                       std::shared_ptr<ClientRequestBase> request)
    : ClientCallBase(runtimeOf(root), std::move(request)), root(root) {}

// Unlike the other calls, listing keeps the root itself as well, for the cluster listing done by
// listHdfsStatus.
clHdfsListFileCall::clHdfsListFileCall(const std::shared_ptr<LibHdfsMain>& root,
                                       const StringPtr& nsName, const StringPtr& nsAddress)
    : ClientCallBase(runtimeOf(root), nsName, nsAddress), root(root) {}

}  // namespace kestrun::modes::hdfs
