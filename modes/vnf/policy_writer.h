#pragma once

// PolicyWriter: where the common blocklet writer hands the pieces, flushes and close of a
// block-mode file; the concrete writer follows the file's storage policy (ColdPolicyWriter: the
// object store only). Each operation returns 0 or -1 and completes the call it is given
// (processReply, or processError with a code and message) before it returns. One caller thread
// at a time.

#include <cstdint>
#include <memory>

class ClientCloseBlockletWriterCall;
class ClientFlushBlockletWriterCall;
class ClientWriteBlockletCall;
class LibclientMain;
class LibclientWriteContext;
class LibVnfMain;
class QorReplicaWriter;

class PolicyWriter {
  public:
    // Where a blocklet keeps replicas on the namespace's block cache.
    enum LocalReplicaPolicy : int32_t { NO_LOCAL = 0, LOCAL_TRANSIENT = 1, LOCAL_PERSISTENT = 2 };

    PolicyWriter(std::shared_ptr<LibclientMain> main,
                 std::shared_ptr<LibclientWriteContext> context)
        : libclientMain(std::move(main)), writeContext(std::move(context)) {}
    virtual ~PolicyWriter() = default;

    virtual int init() = 0;
    virtual int write(const std::shared_ptr<ClientWriteBlockletCall>& call) = 0;
    virtual int close(const std::shared_ptr<ClientCloseBlockletWriterCall>& call) = 0;
    virtual void cleanUp() = 0;
    virtual int flush(const std::shared_ptr<ClientFlushBlockletWriterCall>& call);

    int32_t localReplicaPolicy = LOCAL_TRANSIENT;
    std::shared_ptr<LibclientMain> libclientMain;
    std::shared_ptr<LibclientWriteContext> writeContext;
};

// The cold storage policies (and every file when the namespace's block cache is off): no local
// replica, every operation passed to an object-store replica writer.
class ColdPolicyWriter : public PolicyWriter {
  public:
    ColdPolicyWriter(std::shared_ptr<LibVnfMain> vnfMain,
                     std::shared_ptr<LibclientWriteContext> context);
    ~ColdPolicyWriter() override;

    int init() override;
    int write(const std::shared_ptr<ClientWriteBlockletCall>& call) override;
    int close(const std::shared_ptr<ClientCloseBlockletWriterCall>& call) override;
    void cleanUp() override;
    int flush(const std::shared_ptr<ClientFlushBlockletWriterCall>& call) override;

    std::shared_ptr<LibVnfMain> vnfMain;
    std::shared_ptr<QorReplicaWriter> replicaWriter;
};
