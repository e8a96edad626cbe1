#pragma once

// RemoteReplicaWriter: one replica of a file's blocklets on another cache node, streamed to the
// node's transfer service through one cacheTransmitCall with at most one piece in flight (a piece
// goes out once the previous one is answered). Each reply names the blocklets the node stored;
// they are reported to the namespace service, located at the node, once a stream has closed well.
//
// After a failed piece the stream is dropped without a close (which would register what the node
// holds of the blocklet), the rest of that blocklet is skipped (refused with -1, not sent) and the
// next blocklet opens a new stream, so the node never stores or confirms a partial blocklet. Every
// wait is bounded (ReplicaWriterWaits::transmit and ::report). One owner thread; no lock.

#include <memory>
#include <vector>

#include "cache-provider/dist/replica/abstract_local_replica_writer.h"

class cacheTransmitCall;

class RemoteReplicaWriter : public ReplicaWriter {
  public:
    RemoteReplicaWriter(std::shared_ptr<DistCacheConnector> connector,
                        std::shared_ptr<WriteCacheContext> context, StringPtr destAddress,
                        ReplicaWriterWaits waits = {});
    ~RemoteReplicaWriter() override;

    int init() override;
    // 0 when the piece was handed to the stream; -1 when the previous piece failed, or the piece
    // belongs to a blocklet that failed.
    int write(std::shared_ptr<CacheWriteRequest> request) override;
    // A second close neither waits nor reports again.
    int close() override;
    void cleanUp() override {}

  private:
    int waitForLastBlocklet();
    bool waitCall();
    std::string fileName() const;

    std::shared_ptr<DistCacheConnector> connector_;
    std::shared_ptr<WriteCacheContext> context_;
    std::shared_ptr<InodeInfo> inode_;
    StringPtr destAddress_;
    ReplicaWriterWaits waits_;
    std::shared_ptr<cacheTransmitCall> transmitCall_;
    std::shared_ptr<CacheWriteRequest> lastRequest_;
    StringPtr failedBlocklet_;
    std::shared_ptr<std::vector<kestrun::protocol::type::AddBlockletInfoProtoPtr>> blockletInfos_;
    bool reported_ = false;
};
