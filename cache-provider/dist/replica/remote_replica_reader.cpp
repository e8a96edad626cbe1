/*
 * Reads blocklet ranges of one file from remote cache nodes over a single download stream and
 * keeps read-ahead going across blocklet borders. read() finds the blocklet's location in the
 * window set by updateLocationInfo and builds a TransferTry over its hosts. It reuses the open
 * stream when that stream's host holds the blocklet; otherwise tryAllReplicas opens a stream to
 * each host in turn. Each successful readBuffer triggers readAhead, which pre-reads one of three
 * things: the next range of the same blocklet, the next blocklet's start on the same stream, or
 * that start on a new node through crossToNode. stream_ and host_ are set together and cleared
 * together by closeStream.
 */
#include "cache-provider/dist/replica/remote_replica_reader.h"

#include "cache-provider/dist/dist_cache_connector.h"
#include "cache-provider/dist/replica/local_replica_reader.h"
#include "cache-provider/dist/replica/replica_paths.h"
#include "client/blocklet_cache_io.h"
#include "common/inode_info.h"
#include "common/kestrun_log_message.h"
#include "common/kestrun_time.h"
#include "common/kestrun_util.h"
#include "common/transfer_try.h"

namespace {
// Turns a blocklet index and an offset into a file position for read-ahead: blocklet i starts at i
// * 8388608.
constexpr int64_t kRemoteReaderBlockletSize = 8388608;
}  // namespace

// Locations cover a window of consecutive blocklets starting at firstIndex. With firstIndex 10,
// index 12 picks element 2, while index 9 or any index past the list's end gives null.
BlockletLocationInfoPtr windowLocation(const BlockletLocationListPtr& locations,
                                       int64_t firstIndex, int64_t index) {
    if (!locations || firstIndex < 0 || index < firstIndex) return nullptr;
    const int64_t k = index - firstIndex;
    if (k >= static_cast<int64_t>(locations->size())) return nullptr;
    return (*locations)[static_cast<size_t>(k)];
}

RemoteReplicaReader::RemoteReplicaReader(std::shared_ptr<DistCacheConnector> connector,
                                         std::shared_ptr<ReadCacheContext> context,
                                         TransferWaits waits)
    : connector_(std::move(connector)), context_(std::move(context)), waits_(waits) {
    // The inode and the read size come from the context; without a context, readSize_ stays 0 and
    // readAhead never pre-reads.
    if (context_) {
        inode_ = context_->inode;
        readSize_ = context_->bufferSize;
    }
    if (inode_) {
        fileId_ = inode_->fileId;
        // Out-of-range values are only logged here; this class leaves the value as it is.
        if (inode_->storagePolicy < 1 || inode_->storagePolicy > 7) {
            KLOG(WARNING) << "Storage policy is not a valid value " << inode_->storagePolicy
                          << ", will use default policy WARM";
        }
    }
}

void RemoteReplicaReader::updateLocationInfo(const BlockletLocationListPtr& locations,
                                             int64_t firstIndex) {
    // Replaces the window used by read() and readAhead(); an index outside it fails the read.
    locations_ = locations;
    firstIndex_ = firstIndex;
}

// Ends the stream and forgets its host, so the next read cannot take the reuse path.
void RemoteReplicaReader::closeStream() {
    if (stream_) {
        stream_->close();
        stream_.reset();
    }
    host_.reset();
}

void RemoteReplicaReader::close() { closeStream(); }

int RemoteReplicaReader::read(int32_t index, const StringPtr& blockletId, int64_t offset,
                              int64_t length, char* buffer) {
    // prefix_ tags every log line of this read with the blocklet, offset and length.
    prefix_ = "[Blocklet " + std::string(dist_replica::orNull(blockletId)) + " off " +
              std::to_string(offset) + " len " + std::to_string(length) + "] ";
    KestrunTime watch;
    auto location = windowLocation(locations_, firstIndex_, index);
    // rotation_ is rebuilt on each read so that tryAllReplicas walks this blocklet's hosts. A
    // missing location gives an empty list, and the read fails just below.
    rotation_ = std::make_shared<TransferTry>(
        location && location->locations ? location->locations
                                        : std::make_shared<StringPtrList>());
    if (rotation_->getReplica() == 0) {
        KLOG(WARNING) << prefix_ << "Failed to find any replica, duration " << watch.elapsed2();
        return -1;
    }
    // The open stream is reused only when its host is one of this blocklet's replicas; otherwise
    // tryAllReplicas closes it.
    if (stream_ && rotation_->contains(host_)) {
        const StringPtr host = host_;  // the read-ahead may move the stream on
        if (readBuffer(index, offset, length, buffer) == 0) {
            countDistRead(connector_, false, length, watch.elapsedMicro());
            KVLOG(99) << prefix_ << "Successfully read remote blocklet from currently opened host "
                      << *host << ", duration = " << watch.elapsed2();
            return 0;
        }
        KLOG(WARNING) << prefix_ << "Failed to read remote blocklet from currently opened host "
                      << *host_ << ", duration = " << watch.elapsed2();
        // Restarts the timer for the final log line, which then covers only the rotation.
        watch.reset();
    } else if (stream_) {
        KVLOG(99) << prefix_ << "Currently opened host " << *host_
                  << " is not in the list of the hosts of this blocklet";
    } else {
        KVLOG(99) << prefix_ << "Remote stream has not been initialized, try to read from remote hosts";
    }
    if (tryAllReplicas(index, offset, length, buffer) == 0) return 0;
    KLOG(INFO) << prefix_ << "No blocklet read from remote stream, duration = " << watch.elapsed2();
    return -1;
}

int RemoteReplicaReader::tryAllReplicas(int32_t index, int64_t offset, int64_t length,
                                        char* buffer) {
    KestrunTime watch;
    // Any open stream is closed first, so at most one stream exists while the rotation runs.
    closeStream();
    StringPtr host;
    while (true) {
        // host keeps the address that served the read for the log line, since crossToNode, reached
        // from readBuffer, can replace host_.
        host = host_ = rotation_->nextAddress();
        // When the rotation runs out, no stream and no host are left and the read fails.
        if (!host_) return -1;
        stream_ = std::make_shared<ClientDownloadCall>(connector_, host_, context_, waits_);
        if (readBuffer(index, offset, length, buffer) == 0) break;
        KLOG(WARNING) << prefix_ << "Failed to read remote blocklet from host " << *host_
                      << ", duration = " << watch.elapsed2();
        closeStream();
        watch.reset();
    }
    // The timer restarts after each failed host, so only the successful attempt is timed.
    countDistRead(connector_, false, length, watch.elapsedMicro());
    KVLOG(99) << prefix_ << "Successfully read remote blocklet from host " << *host
              << ", duration = " << watch.elapsed2();
    return 0;
}

int RemoteReplicaReader::readBuffer(int32_t index, int64_t offset, int64_t length, char* buffer) {
    // The blocklet id is derived from the file id and the index, not taken from the caller's
    // blocklet id.
    auto id = KestrunUtil::getBlockletId(fileId_, index);
    if (stream_->getBuffer(index, id, offset, length, buffer) != 0) return -1;
    // Read-ahead starts only after a successful read.
    readAhead(index, offset);
    return 0;
}

void RemoteReplicaReader::readAhead(int32_t index, int64_t offset) {
    // Take readSize_ 1 MiB, a 20 MiB file, index 1 and offset 7 MiB: start is 8 MiB and rest is 5
    // MiB. offset + readSize_ is 8388608, which is past 8388607, so the next-blocklet path is
    // taken. left is 4 MiB, and blocklet 2 is pre-read for min(1, 4) = 1 MiB.
    const int64_t fileSize = inode_ ? inode_->size : 0;
    const int64_t start = static_cast<int64_t>(index) * kRemoteReaderBlockletSize;
    const int64_t rest = fileSize - (start + offset);
    // Nothing is pre-read when there is no read size or when the rest of the file fits in one
    // read.
    if (readSize_ <= 0 || rest <= readSize_) return;  // the rest fits in one read
    // While the following range still starts inside this blocklet, it is pre-read on the same
    // stream. Its length is at most readSize_ and at most the file bytes left after it starts.
    if (offset + readSize_ <= kRemoteReaderBlockletSize - 1) {
        stream_->preRead(index, KestrunUtil::getBlockletId(fileId_, index), offset + readSize_,
                         std::min(readSize_, rest - readSize_));
        return;
    }
    auto next = windowLocation(locations_, firstIndex_, static_cast<int64_t>(index) + 1);
    // The next blocklet is pre-read only when it lies inside the window, is not served by short
    // circuit, and is marked as cached remotely.
    if (!next || next->shortCircuit || !next->cachedRemote) return;
    // left counts file bytes from the next blocklet's start; zero or less means this blocklet is
    // the file's last.
    const int64_t left = fileSize - (start + kRemoteReaderBlockletSize);
    if (left <= 0) return;
    TransferTry replicas(next->locations ? next->locations : std::make_shared<StringPtrList>());
    // When the open node also holds the next blocklet, its first range is pre-read on the same
    // stream.
    if (replicas.contains(host_)) {
        stream_->preRead(index + 1, KestrunUtil::getBlockletId(fileId_, index + 1), 0,
                         std::min(readSize_, left));
        return;
    }
    // Otherwise the stream moves to a node that holds the next blocklet.
    crossToNode(index + 1, next, std::min(readSize_, left));
}

void RemoteReplicaReader::crossToNode(int32_t index, const BlockletLocationInfoPtr& next,
                                      int64_t length) {
    // The first host the new rotation yields is used; with no host, the open stream stays as it
    // is.
    TransferTry replicas(next->locations ? next->locations : std::make_shared<StringPtrList>());
    auto host = replicas.nextAddress();
    if (!host) return;
    // The open stream has nothing in flight (its blocklet was read to the end): end it first,
    // so that one stream's buffer quota is held at a time.
    KVLOG(99) << prefix_ << "Next blocklet " << index << " is not on " << *host_
              << ", pre-read it from " << *host;
    closeStream();
    host_ = host;
    stream_ = std::make_shared<ClientDownloadCall>(connector_, host_, context_, waits_);
    // The next read() finds this stream's host among that blocklet's replicas and reads through
    // it.
    stream_->preRead(index, KestrunUtil::getBlockletId(fileId_, index), 0, length);
}
