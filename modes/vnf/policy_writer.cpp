// The storage-policy writers' base and the cold-policy writer.

#include "modes/vnf/policy_writer.h"

#include "client/libclient_main.h"
#include "common/error_msg.h"
#include "modes/vnf/block_writer_calls.h"
#include "modes/vnf/lib_vnf_main.h"
#include "modes/vnf/qor_replica_writer.h"

// The base flush returns 0 without completing the call; writers that stage data override it.
int PolicyWriter::flush(const std::shared_ptr<ClientFlushBlockletWriterCall>& /*call*/) {
    return 0;
}

// A cold writer keeps no local replica, so it sets NO_LOCAL in place of the base class default
// LOCAL_TRANSIENT.
ColdPolicyWriter::ColdPolicyWriter(std::shared_ptr<LibVnfMain> vnfMain,
                                   std::shared_ptr<LibclientWriteContext> context)
    : PolicyWriter(vnfMain ? vnfMain->getLibclientMain() : nullptr, std::move(context)),
      vnfMain(std::move(vnfMain)) {
    localReplicaPolicy = NO_LOCAL;
}

ColdPolicyWriter::~ColdPolicyWriter() = default;

// Each init makes a new replica writer and returns its result. The writer is kept even when its
// init fails, and it then refuses every call itself.
int ColdPolicyWriter::init() {
    replicaWriter = std::make_shared<QorReplicaWriter>(vnfMain, writeContext);
    return replicaWriter->init();
}

namespace {

// A cold writer used before `init` refuses like a closed replica writer.
template <typename Call>
int refuseWithoutReplicaWriter(const std::shared_ptr<Call>& call) {
    call->processError(ErrorCode::kLocalFileWriteError,
                       std::make_shared<std::string>("Writer has been closed or failed"));
    return -1;
}

}  // namespace

// Every operation is forwarded unchanged, so the cold policy's results are exactly those of the
// replica writer.
int ColdPolicyWriter::write(const std::shared_ptr<ClientWriteBlockletCall>& call) {
    return replicaWriter ? replicaWriter->write(call) : refuseWithoutReplicaWriter(call);
}

int ColdPolicyWriter::flush(const std::shared_ptr<ClientFlushBlockletWriterCall>& call) {
    return replicaWriter ? replicaWriter->flush(call) : refuseWithoutReplicaWriter(call);
}

int ColdPolicyWriter::close(const std::shared_ptr<ClientCloseBlockletWriterCall>& call) {
    return replicaWriter ? replicaWriter->close(call) : refuseWithoutReplicaWriter(call);
}

// Clean-up before init does nothing.
void ColdPolicyWriter::cleanUp() {
    if (replicaWriter) replicaWriter->cleanUp();
}
