#pragma once

// The calls that read blocklet data from a cache node's transfer service (StreamRpcClient, one
// attempt each, a random call id per call that every request of the call carries):
//   ClientDownloadCall        a download stream bound to one replica location: one download in
//                             flight at a time (a pre-read of the next range, or the asked one),
//                             closed at the end of reading
//   ClientRandomDownloadCall  one positional read of a range of a blocklet
//   clGetSliceletCall         one range of a small file, request built by the caller
//
// Reads are bounded: a download or pre-read not answered within the wait time-out (5 s) fails
// the read (-1), and a reply shorter than the range asked fails it too; a pre-read shorter than a
// later request of the same index and offset is fetched again for the asked range. Exactly the
// asked bytes are copied to the destination. The IO buffer's quota is taken from the connector's
// memory buffer manager and grows with the largest range asked.
//
// Threads: one owner thread drives a call; completions come on RPC threads and meet the owner
// through the call's waiter. The RPC holds the call until its completion has run.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "cache-provider/dist/cache_call_base.h"
#include "cache-provider/dist/stream_rpc_client.h"
#include "rpc/iobuf.h"

class BufferTokenRef;
class ReadCacheContext;

// Bounds of the download calls' waits; tests shorten them.
struct TransferWaits {
    std::chrono::milliseconds reply{5000};
    std::chrono::milliseconds close{3000};
    int32_t quotaSeconds = 10;
};

class ClientDownloadCall : public CacheCallBase {
  public:
    ClientDownloadCall(std::shared_ptr<DistCacheConnector> connector, const StringPtr& location,
                       std::shared_ptr<ReadCacheContext> context, TransferWaits waits = {});

    // Starts a download of the range and returns without waiting.
    void preRead(int index, const StringPtr& blockletId, int64_t offset, int64_t length);
    // 0 with exactly `length` bytes copied to `destination`, or -1.
    int getBuffer(int index, const StringPtr& blockletId, int64_t offset, int64_t length,
                  char* destination);
    // Ends the stream on the node; waits at most the close bound.
    void close();

    StringPtr prepareDownloadRequest();
    void processBlockletReply(rpc::IOBuf& data) override;
    void processReply(StringPtr reply) override;
    void processError(int32_t code, StringPtr message) override;

    int status();

  private:
    void doDownload(int index, const StringPtr& blockletId, int64_t offset, int64_t length);
    void finish(int status);

    std::shared_ptr<ReadCacheContext> context_;
    TransferContextPtr transfer_;
    int32_t partition_ = -1;
    TransferWaits waits_;
    SyncWaiter<bool> waiter_;
    std::mutex mutex_;  // guards what completions write: buffer_, status_, phase_
    std::shared_ptr<BufferTokenRef> quota_;
    rpc::IOBuf buffer_;
    int status_ = -1;
    int phase_ = 1;
    bool outstanding_ = false;  // a download was sent and has not completed
    // The last download sent.
    int slotIndex_ = -1;
    StringPtr slotId_;
    int64_t slotOffset_ = -1;
    int64_t slotLength_ = -1;
};

class ClientRandomDownloadCall : public CacheCallBase {
  public:
    ClientRandomDownloadCall(std::shared_ptr<DistCacheConnector> connector,
                             std::shared_ptr<ReadCacheContext> context, StringPtr blockletId,
                             int64_t offset, int64_t length, const StringPtr& location, bool flag,
                             TransferWaits waits = {});
    // 0 with exactly `length` bytes copied, or -1.
    int getBuffer(char* destination);

    StringPtr prepareDownloadRequest();
    void processBlockletReply(rpc::IOBuf& data) override;
    void processReply(StringPtr reply) override;
    void processError(int32_t code, StringPtr message) override;

  private:
    std::shared_ptr<ReadCacheContext> context_;
    StringPtr blockletId_;
    int64_t offset_;
    int64_t length_;
    bool flag_;
    TransferContextPtr transfer_;
    int32_t partition_ = -1;
    TransferWaits waits_;
    SyncWaiter<bool> waiter_;
    std::mutex mutex_;
    rpc::IOBuf buffer_;
    int status_ = -1;
};

class clGetSliceletCall : public CacheCallBase {
  public:
    explicit clGetSliceletCall(std::shared_ptr<DistCacheConnector> connector);
    // The reply data goes to `reply`; the base's waiter is woken.
    void processBlockletReply(rpc::IOBuf& data) override;

    rpc::IOBuf reply;
};
