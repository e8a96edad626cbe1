#pragma once

// RemoteReplicaReader: reads cached blocklets of one stream from the cache nodes holding their
// replicas, over a download stream (ClientDownloadCall) to one node. After each read the stream
// pre-reads the next range. At a blocklet's last read the next blocklet's first range is
// pre-read too: on the open stream while the next blocklet has a replica on that node, else on
// a new stream to one of its replicas (picked by the rotation below), which replaces the open
// one before the caller reaches the border; a file spread node by node thus keeps its read-ahead.
// One stream is open at a time, so the reader holds at most one read's buffer quota. When the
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
    // Starts the pre-read that follows the read at `offset` of blocklet `index`.
    void readAhead(int32_t index, int64_t offset);
    // Moves the stream to a replica of blocklet `index` (not on the open stream's node) and
    // pre-reads `length` bytes from its start there.
    void crossToNode(int32_t index, const BlockletLocationInfoPtr& next, int64_t length);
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
