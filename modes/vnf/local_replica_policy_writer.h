#pragma once

// LocalReplicaPolicyWriter: the policy writer of HOT and WARM block-mode files on a namespace with
// a block cache. Every piece goes into the cache through the cache connector's cache-on-write
// writer, which keeps the blocklet's local replica; the writer uploads that replica to the object
// store (BlockQorUploadTaskGroup, as the object-store replica writer does) whenever the file
// reaches an 8 MiB boundary, at flush and at close, then reports the blocklets to the namespace
// service (method 1006). It keeps no staging files of its own: uploads read the cache's replica.
//
// HotPolicyWriter keeps persistent local replicas, WarmPolicyWriter transient ones.
//
// Failure rule: a piece the cache refuses fails that call only; a failed upload, seen by a write,
// fails the writer for good. The close report lists every blocklet of the file's length and
// fails the close, sending nothing, when a blocklet was not stored whole.
//
// Threading: one caller thread at a time; uploads run on the backend service's upload pool.

#include <cstdint>
#include <memory>

#include "common/string_ptr.h"
#include "modes/vnf/blocklet_report.h"
#include "modes/vnf/policy_writer.h"

class BlockQorUploadTaskGroup;
class ClientCallBase;
class InodeInfo;
class LibclientOptions;
class OnWriteCacheWriter;
class QorRequestOptions;

class LocalReplicaPolicyWriter : public PolicyWriter {
  public:
    LocalReplicaPolicyWriter(std::shared_ptr<LibVnfMain> vnfMain,
                             std::shared_ptr<LibclientWriteContext> context);
    ~LocalReplicaPolicyWriter() override;

    int init() override;
    int write(const std::shared_ptr<ClientWriteBlockletCall>& call) override;
    int close(const std::shared_ptr<ClientCloseBlockletWriterCall>& call) override;
    void cleanUp() override;
    int flush(const std::shared_ptr<ClientFlushBlockletWriterCall>& call) override;

    const std::shared_ptr<BlockQorUploadTaskGroup>& getGroup() const { return group; }
    int64_t getWrittenBytes() const { return writtenBytes; }

  private:
    void submitTask();
    // Waits for the uploads and sends the flush or close report; 0, or -1 with `call` failed.
    int waitAndReport(const std::shared_ptr<ClientCallBase>& call, bool closing);
    // The close list: one record per 8 MiB of the written bytes. False, with `call` failed, when
    // a blocklet has no finished upload of its whole length.
    bool closeList(const std::shared_ptr<ClientCallBase>& call,
                   kestrun::modes::vnf::BlockletInfoList& infos);

    std::shared_ptr<OnWriteCacheWriter> cacheWriter;
    std::shared_ptr<LibVnfMain> vnfMain;
    std::shared_ptr<LibclientOptions> options;
    std::shared_ptr<InodeInfo> fileStatus;
    StringPtr nsName;
    int64_t writtenBytes = 0;
    StringPtr storageClass;
    std::shared_ptr<QorRequestOptions> requestOptions;
    StringPtr bucket;
    StringPtr keyPrefix;
    int32_t compressionType = 0;
    int32_t maxPendingTasks = 10;
    std::shared_ptr<BlockQorUploadTaskGroup> group;
    bool closed = true;
    bool failed = false;
};

class HotPolicyWriter : public LocalReplicaPolicyWriter {
  public:
    using LocalReplicaPolicyWriter::LocalReplicaPolicyWriter;
};

class WarmPolicyWriter : public LocalReplicaPolicyWriter {
  public:
    using LocalReplicaPolicyWriter::LocalReplicaPolicyWriter;
};
