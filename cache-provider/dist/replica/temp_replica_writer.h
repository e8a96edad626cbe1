#pragma once

// TempReplicaWriter: a temporary copy on this node of the blocklets of a file whose replicas live
// on other nodes, one file per blocklet (0600, created exclusively) in the write context's
// temporary directories. Nothing is registered or reported: the copy only backs the
// LocalBlockletReplica handed out, so data being written can be read back here. cleanUp, or the
// writer's destruction, deletes every file the writer created, once.

#include <memory>
#include <string>
#include <vector>

#include "client/replica_writer.h"

class BlockletWriter;
class DistCacheConnector;
class InodeInfo;
class WriteCacheContext;

class TempReplicaWriter : public ReplicaWriter {
  public:
    static constexpr int64_t kBlockletSize = 8388608;

    TempReplicaWriter(std::shared_ptr<DistCacheConnector> connector,
                      std::shared_ptr<WriteCacheContext> context);
    ~TempReplicaWriter() override;

    int init() override;
    int write(std::shared_ptr<CacheWriteRequest> request) override;
    int close() override;
    void cleanUp() override;
    std::shared_ptr<LocalBlockletReplica> getLocalBlockletReplica() override;

    const std::vector<std::string>& tempFiles() const { return tempFiles_; }

  private:
    std::string fileText() const;

    std::shared_ptr<DistCacheConnector> connector_;
    std::shared_ptr<WriteCacheContext> context_;
    std::shared_ptr<InodeInfo> inode_;
    std::shared_ptr<BlockletWriter> file_;
    StringPtr blockletId_;
    StringPtr path_;
    int64_t offset_ = 0;
    StringPtrListPtr tempDirs_;
    bool closed_ = true;
    bool failed_ = false;
    bool cleaned_ = false;
    std::shared_ptr<LocalBlockletReplica> currentReplica_;
    std::shared_ptr<LocalBlockletReplica> lastFetchedReplica_;
    std::vector<std::string> tempFiles_;
};
