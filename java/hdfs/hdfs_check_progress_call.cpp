/*
 * Builds the no-op progress call over the root's libclient main. When the root is null it passes
 * null to the base instead of dereferencing it.
 */
#include "java/hdfs/hdfs_check_progress_call.h"

#include <utility>

#include "modes/hdfs/lib_hdfs_main.h"

namespace kestrun::modes::hdfs {

clHdfsCheckProgressCall::clHdfsCheckProgressCall(const std::shared_ptr<LibHdfsMain>& root,
                                                 std::shared_ptr<ClientRequestBase> request)
    : ClientCallBase(root ? root->getLibclientMain() : nullptr, std::move(request)) {}

}  // namespace kestrun::modes::hdfs
