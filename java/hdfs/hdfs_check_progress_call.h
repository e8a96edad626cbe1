#pragma once

// clHdfsCheckProgressCall: the check-progress call of the HDFS mode. HDFS namespaces run no
// cache tasks whose progress a client could ask about, so the call has no operation: `execute`
// sends nothing and completes nothing, and a reply handed to it is ignored. Whoever runs it
// answers its request itself (HalvexHdfs.checkProgress completes its future with 28000).

#include <memory>

#include "client/client_call_base.h"

class LibHdfsMain;

namespace kestrun::modes::hdfs {

class clHdfsCheckProgressCall : public ClientCallBase {
  public:
    clHdfsCheckProgressCall(const std::shared_ptr<LibHdfsMain>& root,
                            std::shared_ptr<ClientRequestBase> request);
    void execute() override {}
    void processReply(StringPtr) override {}
};

}  // namespace kestrun::modes::hdfs
