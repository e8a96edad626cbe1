/*
 * Streams a file's blocklet pieces to one remote cache node and, after the stream closes without
 * error, reports the blocklets the node stored through sendBlockletReport. write hands each piece
 * to a single cacheTransmitCall, but first waits in waitForLastBlocklet for the previous piece's
 * answer, which also moves the node's partition reports into blockletInfos_. A failed piece drops
 * the stream and records failedBlocklet_, so write refuses the rest of that blocklet, and the next
 * blocklet's first piece opens a new stream. close waits for the last piece, closes the stream,
 * gathers its final reports and sends the collected list once.
 */
#include "cache-provider/dist/replica/remote_replica_writer.h"

#include "cache-provider/dist/cache_call_base.h"
#include "cache-provider/dist/call/cache_transmit_call.h"
#include "cache-provider/dist/replica/replica_paths.h"
#include "client/blocklet_cache_io.h"
#include "common/generated/add_blocklet_info_proto.h"
#include "common/inode_info.h"
#include "common/kestrun_log_message.h"

namespace pt = kestrun::protocol::type;

RemoteReplicaWriter::RemoteReplicaWriter(std::shared_ptr<DistCacheConnector> connector,
                                         std::shared_ptr<WriteCacheContext> context,
                                         StringPtr destAddress, ReplicaWriterWaits waits)
    : connector_(std::move(connector)),
      context_(std::move(context)),
      destAddress_(std::move(destAddress)),
      waits_(waits),
      blockletInfos_(std::make_shared<std::vector<pt::AddBlockletInfoProtoPtr>>()) {
    // A null context leaves inode_ null; fileName then logs "<null>" and does not dereference it.
    if (context_) inode_ = context_->inode;
}

RemoteReplicaWriter::~RemoteReplicaWriter() = default;

std::string RemoteReplicaWriter::fileName() const {
    return dist_replica::orNull(inode_ ? inode_->fileName : nullptr);
}

int RemoteReplicaWriter::init() {
    KLOG(INFO) << "Remote replica writer initialized for file " << fileName()
               << ", destination host " << dist_replica::orNull(destAddress_);
    return 0;
}

// True when the call completed within the bound; the completion flag is cleared.
bool RemoteReplicaWriter::waitCall() {
    if (transmitCall_->_waiter.wait_for(waits_.transmit)) {
        return false;
    }
    return true;
}

// Returns 0 when nothing is in flight (no stream, or no piece sent yet) or the last piece was
// answered without error. Otherwise it logs the failure, keeps the blocklet id in failedBlocklet_
// and returns -1.
int RemoteReplicaWriter::waitForLastBlocklet() {
    if (!transmitCall_ || !lastRequest_) return 0;
    const bool completed = waitCall();
    if (!completed || transmitCall_->_errorCode != 0) {
        KLOG(WARNING) << "Failed to write to " << dist_replica::orNull(destAddress_)
                      << " for blocklet " << dist_replica::orNull(lastRequest_->blockletId)
                      << ", offset " << lastRequest_->offset << " of file " << fileName()
                      << ", error "
                      << (completed ? dist_replica::orNull(transmitCall_->_errorMsg)
                                    : "no answer in time");
        failedBlocklet_ = lastRequest_->blockletId;
        // The stream is dropped without its close: a close would make the node register the
        // failed blocklet's pieces received so far. The node drops an idle stream by itself.
        transmitCall_.reset();
        lastRequest_.reset();
        return -1;
    }
    // partitionInfos is reset right after appending so the next append, here or in close, does not
    // take the same reports a second time.
    appendPartitionReports(*blockletInfos_, destAddress_, transmitCall_->partitionInfos, false);
    transmitCall_->partitionInfos.reset();
    return 0;
}

int RemoteReplicaWriter::write(std::shared_ptr<CacheWriteRequest> request) {
    if (!request) return -1;
    // A failure here refuses this piece too, even when it belongs to another blocklet; the next
    // call finds no stream and goes on to the failedBlocklet_ checks.
    if (waitForLastBlocklet() != 0) return -1;
    if (failedBlocklet_) {
        // The rest of a failed blocklet is not sent: the node would store it partly.
        if (request->blockletId && *request->blockletId == *failedBlocklet_) return -1;
        failedBlocklet_.reset();
        // After a failure, the first piece accepted must start its blocklet; a piece at any other
        // offset is refused here.
        if (request->offset != 0) return -1;
    }
    if (!transmitCall_) {
        // The stream is created on the first piece, and again on the first piece after a failure
        // dropped it.
        transmitCall_ = std::make_shared<cacheTransmitCall>(connector_, context_, destAddress_);
    }
    transmitCall_->transmitBlocklet(request);
    // Kept so the next write or close waits for this piece's answer before sending anything else.
    lastRequest_ = request;
    return 0;
}

int RemoteReplicaWriter::close() {
    // No stream means nothing is pending, so a close before any write, or a repeated close,
    // returns 0 without waiting.
    if (!transmitCall_) return 0;
    if (waitForLastBlocklet() != 0) return -1;
    transmitCall_->close();
    const bool completed = waitCall();
    // The call is kept in a local before the members are cleared, so its error code and final
    // reports stay readable after the writer no longer holds a stream.
    auto call = transmitCall_;
    transmitCall_.reset();
    lastRequest_.reset();
    if (!completed || call->_errorCode != 0) {
        KLOG(WARNING) << "Failed to close transmit call to " << dist_replica::orNull(destAddress_)
                      << " for file " << fileName();
        return -1;
    }
    appendPartitionReports(*blockletInfos_, destAddress_, call->partitionInfos, false);
    // Once a report has gone out, later closes still append to blockletInfos_ but send nothing
    // more.
    if (reported_) return 0;
    // With no reports collected nothing is sent, but reported_ is still set.
    if (!blockletInfos_->empty()) {
        auto report = sendBlockletReport(connector_, context_, blockletInfos_, waits_.report);
        if (!report || report->_errorCode != 0) {
            KLOG(WARNING) << "Failed to add blocklet to namespace for file " << fileName();
            return -1;
        }
    }
    reported_ = true;
    return 0;
}
