#pragma once

// RemoteReplicaReader: reads cached blocklets of one stream from the cache nodes holding their
// replicas, over a download stream (ClientDownloadCall) to one node. The stream stays open across
// reads and blocklets while the next blocklet also has a replica on that node; after each read
// the stream pre-reads the next range (into the next blocklet near a blocklet's end). When the
// open stream cannot serve, every replica is tried once in a rotation (TransferTry) that starts
// at a time-derived place. A node that does not answer within the download's wait bound (5 s)
// is passed over for the next replica.
//
// One stream's thread at a time; no lock. A read outside the window fails with -1.

#include <cstdint>
#include <memory>
#include <string>

#include "cache-provider/dist/call/transfer_download_calls.h"
#include "client/cache_connector.h"

class DistCacheConnector;
class InodeInfo;
class ReadCacheContext;
class TransferTry;

class RemoteReplicaReader {
  public:
    RemoteReplicaReader(std::shared_ptr<DistCacheConnector> connector,
                        std::shared_ptr<ReadCacheContext> context, TransferWaits waits = {});

    // 0 when `length` bytes of blocklet `index` at `offset` reached `buffer`; -1 otherwise.
    int read(int32_t index, const StringPtr& blockletId, int64_t offset, int64_t length,
             char* buffer);
    void close();
    void updateLocationInfo(const BlockletLocationListPtr& locations, int64_t firstIndex);

    // The host of the open stream; null when none (tests).
    const StringPtr& currentHost() const { return host_; }

  private:
    int tryAllReplicas(int32_t index, int64_t offset, int64_t length, char* buffer);
    int readBuffer(int32_t index, int64_t offset, int64_t length, char* buffer);
    void closeStream();

    std::shared_ptr<DistCacheConnector> connector_;
    std::shared_ptr<ReadCacheContext> context_;
    std::shared_ptr<InodeInfo> inode_;
    StringPtr fileId_;
    int64_t readSize_ = 0;
    TransferWaits waits_;
    std::shared_ptr<ClientDownloadCall> stream_;
    StringPtr host_;
    std::shared_ptr<TransferTry> rotation_;
    std::string prefix_;
    BlockletLocationListPtr locations_;
    int64_t firstIndex_ = -1;
};

// The window's location of blocklet `index`; null outside the window or without a location.
BlockletLocationInfoPtr windowLocation(const BlockletLocationListPtr& locations,
                                       int64_t firstIndex, int64_t index);
