/*
 * Implements the stream downloads of a remote cache node's blocklets. ClientDownloadCall (method
 * 5) keeps a single slot: preRead starts a download without waiting, and getBuffer either takes
 * the matching prefetch or downloads the asked range, then waits. status_, outstanding_, the slot
 * and buffer_ are shared under mutex_ between the caller and the completions, which notify
 * waiter_. ClientRandomDownloadCall (method 7) fetches one fixed range per getBuffer and waits for
 * it. clGetSliceletCall (method 8) only keeps the raw reply bytes and notifies its waiter.
 */
#include "cache-provider/dist/call/transfer_download_calls.h"

#include <cstring>
#include <stdexcept>

#include "cache-provider/dist/call/cache_ns_calls.h"
#include "cache-provider/dist/dist_cache_connector.h"
#include "client/blocklet_cache_io.h"
#include "client/memory_buffer_manager.h"
#include "common/generated/request_header_proto.h"
#include "common/generated/sts_download_blocklet_request_proto.h"
#include "common/kestrun_log_message.h"
#include "common/kestrun_time.h"
#include "common/kestrun_util.h"

namespace pt = kestrun::protocol::type;

namespace {

// partition is -1 unless parseBlockletLocation sets it. A null context comes back when there is no
// stream client or no parsed address, and the calls still pass that null context to the client.
TransferContextPtr transferContextOf(const std::shared_ptr<DistCacheConnector>& connector,
                                     const StringPtr& location, int32_t& partition) {
    StringPtr address;
    partition = -1;
    if (location) KestrunUtil::parseBlockletLocation(location, address, partition);
    if (!connector || !connector->getStreamClient() || !address) return nullptr;
    return connector->getStreamClient()->initContext(address);
}

// Encodes one range request, carrying the partition type and the thumbnail-check flag along with
// the context's request header.
StringPtr downloadRequest(const std::shared_ptr<ReadCacheContext>& context,
                          const StringPtr& blockletId, int64_t offset, int64_t length,
                          int32_t partition, bool flag) {
    pt::StsDownloadBlockletRequestProto request;
    request.setRequestHeaderData(cacheHeaderBytes(context ? context->requestHeader : nullptr));
    if (blockletId) request.setBlockletId(blockletId);
    request.setOffset(offset);
    request.setLength(length);
    request.setPartitionType(partition);
    request.setCheckThumbnail(flag);
    return request.encode();
}

const char* idText(const StringPtr& id) { return id ? id->c_str() : "<null>"; }

}  // namespace

ClientDownloadCall::ClientDownloadCall(std::shared_ptr<DistCacheConnector> connector,
                                       const StringPtr& location,
                                       std::shared_ptr<ReadCacheContext> context,
                                       TransferWaits waits)
    : CacheCallBase(std::move(connector)), context_(std::move(context)), waits_(waits) {
    _requestId = thread_safe_rand_uint64();
    _method = 5;
    transfer_ = transferContextOf(_connector, location, partition_);
}

// Locked because completions write status_ from the client's side.
int ClientDownloadCall::status() {
    std::lock_guard<std::mutex> guard(mutex_);
    return status_;
}

StringPtr ClientDownloadCall::prepareDownloadRequest() {
    return downloadRequest(context_, slotId_, slotOffset_, slotLength_, partition_,
                           context_ && context_->flag);
}

// Ends a download that never reached the node, so a waiter is notified at once instead of waiting
// out its timeout.
void ClientDownloadCall::finish(int status) {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        status_ = status;
        outstanding_ = false;
    }
    waiter_.notify();
}

// The slot is recorded before anything can fail, so every completion and log record refers to the
// range asked here.
void ClientDownloadCall::doDownload(int index, const StringPtr& blockletId, int64_t offset,
                                    int64_t length) {
    {
        // Completions of this call read the slot in their log records.
        std::lock_guard<std::mutex> guard(mutex_);
        slotIndex_ = index;
        slotId_ = blockletId;
        slotOffset_ = offset;
        slotLength_ = length;
    }
    // The quota follows the largest range asked.
    if (!quota_ || quota_->size < length) {
        auto manager = _connector ? _connector->getBufferManager() : nullptr;
        quota_.reset();
        if (manager && length >= 0 && length <= INT32_MAX) {
            quota_ = manager->allocateBufferToken(static_cast<int32_t>(length),
                                                  waits_.quotaSeconds);
        }
        if (!quota_) {
            KLOG(WARNING) << "Failed to allocate buffer for remote read";
            finish(-1);
            return;
        }
    }
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // This reset happens before the send, so a reply that arrives while download() is still
        // running is not overwritten afterwards.
        phase_ = 1;
        status_ = -1;
        outstanding_ = true;
    }
    try {
        if (!_connector || !_connector->getStreamClient()) {
            throw std::runtime_error("Failed to initialize channel");
        }
        _connector->getStreamClient()->download(shared_from_this(), prepareDownloadRequest(),
                                                transfer_);
    } catch (const std::runtime_error&) {
        KLOG(ERROR) << "Failed to transmit due to RPC failure";
        finish(-1);
    } catch (...) {
        KLOG(ERROR) << "Failed to transmit due to unknown exception";
        finish(-1);
    }
}

// Does not wait: the time logged covers only issuing the download.
void ClientDownloadCall::preRead(int index, const StringPtr& blockletId, int64_t offset,
                                 int64_t length) {
    KestrunTime start;
    doDownload(index, blockletId, offset, length);
    KVLOG(99) << "Pre-read blocklet " << idText(blockletId) << ", offset " << offset
              << ", length " << length << ", time taken = " << start.elapsedMicro() << "us";
}

// A hit needs the same index and offset as the slot; the length and blocklet id are not compared.
// A prefetch that failed, or is still outstanding after the wait, is not retried: the final check
// returns -1. Example: after preRead(2, id, 0, 4 MiB), a getBuffer(2, id, 0, 8 MiB) is a hit, but
// it holds fewer bytes than asked and so downloads again.
int ClientDownloadCall::getBuffer(int index, const StringPtr& blockletId, int64_t offset,
                                  int64_t length, char* destination) {
    if (length < 0 || (length > 0 && !destination)) return -1;
    const bool hit = slotIndex_ != -1 && index == slotIndex_ && offset == slotOffset_;
    bool fresh = false;
    if (hit) {
        KVLOG(99) << "Hit prefetch buffer for blocklet " << idText(blockletId) << ", offset "
                  << offset;
        waiter_.wait_for(waits_.reply);
    } else if (slotIndex_ != -1) {
        KVLOG(99) << "Prefetch data [blocklet " << slotIndex_ << ", offset " << slotOffset_
                  << "] does not match [blocklet " << index << ", offset " << offset
                  << "], will try to read the request data";
        // An unanswered download would answer the next one's wait: give up instead.
        waiter_.wait_for(waits_.reply);
        bool stillOut;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            stillOut = outstanding_;
        }
        if (stillOut) {
            KLOG(WARNING) << "Failed to receive data from remote for blocklet "
                          << idText(blockletId) << ", offset " << offset;
            return -1;
        }
    }
    auto received = [this] {
        std::lock_guard<std::mutex> guard(mutex_);
        return status_ == 0 && !outstanding_ ? static_cast<int64_t>(buffer_.size()) : -1;
    };
    if (hit) {
        const int64_t got = received();
        if (got >= 0 && got < length) {
            // A short pre-read: fetch the asked range.
            KVLOG(99) << "Prefetch of blocklet " << idText(blockletId) << " holds " << got
                      << " of " << length << " bytes, will read the request data";
            fresh = true;
        }
    } else {
        // With no slot (slotIndex_ == -1), or after a mismatch that has ended, the asked range is
        // always downloaded.
        fresh = true;
    }
    if (fresh) {
        doDownload(index, blockletId, offset, length);
        waiter_.wait_for(waits_.reply);
    }
    std::lock_guard<std::mutex> guard(mutex_);
    // Success needs a finished download with status 0 and at least `length` bytes; only the first
    // `length` bytes are copied.
    if (status_ != 0 || outstanding_ || static_cast<int64_t>(buffer_.size()) < length) {
        KLOG(WARNING) << "Failed to receive data from remote for blocklet " << idText(blockletId)
                      << ", offset " << offset;
        return -1;
    }
    if (length > 0) buffer_.copy_to(destination, static_cast<size_t>(length));
    // Clearing the slot keeps the consumed buffer from counting as a prefetch hit on the next
    // getBuffer.
    slotIndex_ = -1;
    return 0;
}

// Phase 2 makes processError log a close failure and leave outstanding_ alone. A client failure
// sets status -1 and returns without waiting; otherwise the call waits up to waits_.close for the
// close reply.
void ClientDownloadCall::close() {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        phase_ = 2;
    }
    try {
        if (!_connector || !_connector->getStreamClient()) {
            throw std::runtime_error("Failed to initialize channel");
        }
        _connector->getStreamClient()->closeDownload(shared_from_this(), transfer_);
    } catch (const std::runtime_error&) {
        KLOG(ERROR) << "Failed to transmit due to RPC failure";
        std::lock_guard<std::mutex> guard(mutex_);
        status_ = -1;
        return;
    } catch (...) {
        KLOG(ERROR) << "Failed to transmit due to unknown exception";
        std::lock_guard<std::mutex> guard(mutex_);
        status_ = -1;
        return;
    }
    waiter_.wait_for(waits_.close);
}

// buffer_ is cleared and then swapped with `data`, so the reply's bytes move into this call
// without a copy and `data` is left empty.
void ClientDownloadCall::processBlockletReply(rpc::IOBuf& data) {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        KVLOG(99) << "Successfully download blocklet " << idText(slotId_) << ", offset "
                  << slotOffset_ << ", length " << slotLength_ << ", call id " << _requestId;
        buffer_.clear();
        buffer_.swap(data);
        status_ = 0;
        outstanding_ = false;
    }
    waiter_.notify();
}

// Answers the close: it sets status 0 but does not touch outstanding_ or buffer_.
void ClientDownloadCall::processReply(StringPtr) {
    KVLOG(99) << "Successfully close download stream, call id " << _requestId;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        status_ = 0;
    }
    waiter_.notify();
}

// Outside phase 2 the download is marked ended, so getBuffer's wait on a mismatching prefetch sees
// it finish.
void ClientDownloadCall::processError(int32_t, StringPtr message) {
    const char* text = message ? message->c_str() : "<null>";
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (phase_ == 2) {
            KLOG(WARNING) << "Failed to close download stream, call id " << _requestId
                          << ", error " << text;
        } else {
            KLOG(WARNING) << "Failed to download blocklet " << idText(slotId_) << ", offset "
                          << slotOffset_ << ", length " << slotLength_ << ", call id "
                          << _requestId << ", error " << text;
            outstanding_ = false;
        }
        status_ = -1;
    }
    waiter_.notify();
}

ClientRandomDownloadCall::ClientRandomDownloadCall(std::shared_ptr<DistCacheConnector> connector,
                                                   std::shared_ptr<ReadCacheContext> context,
                                                   StringPtr blockletId, int64_t offset,
                                                   int64_t length, const StringPtr& location,
                                                   bool flag, TransferWaits waits)
    : CacheCallBase(std::move(connector)),
      context_(std::move(context)),
      blockletId_(std::move(blockletId)),
      offset_(offset),
      length_(length),
      flag_(flag),
      waits_(waits) {
    _requestId = thread_safe_rand_uint64();
    _method = 7;
    transfer_ = transferContextOf(_connector, location, partition_);
}

StringPtr ClientRandomDownloadCall::prepareDownloadRequest() {
    return downloadRequest(context_, blockletId_, offset_, length_, partition_, flag_);
}

// buffer_ and status_ are reset before the send, so bytes from an earlier call can never pass the
// check below. Any client exception leaves status -1, which makes this return -1.
int ClientRandomDownloadCall::getBuffer(char* destination) {
    if (length_ < 0 || (length_ > 0 && !destination)) return -1;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        buffer_.clear();
        status_ = -1;
    }
    try {
        if (!_connector || !_connector->getStreamClient()) {
            throw std::runtime_error("Failed to initialize channel");
        }
        _connector->getStreamClient()->randomDownload(shared_from_this(),
                                                      prepareDownloadRequest(), transfer_);
        waiter_.wait_for(waits_.reply);
    } catch (const std::runtime_error&) {
        KLOG(ERROR) << "Failed to transmit due to RPC failure";
    } catch (...) {
        KLOG(ERROR) << "Failed to transmit due to unknown exception";
    }
    std::lock_guard<std::mutex> guard(mutex_);
    // A processReply without data also sets status 0, but the buffer then fails this size check
    // unless length_ is 0.
    if (status_ != 0 || static_cast<int64_t>(buffer_.size()) < length_) {
        KLOG(WARNING) << "Failed to receive data from remote for blocklet " << idText(blockletId_)
                      << ", offset " << offset_;
        return -1;
    }
    if (length_ > 0) buffer_.copy_to(destination, static_cast<size_t>(length_));
    return 0;
}

void ClientRandomDownloadCall::processBlockletReply(rpc::IOBuf& data) {
    KVLOG(99) << "Successfully random download blocklet " << idText(blockletId_) << ", call id "
              << _requestId;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        buffer_.clear();
        buffer_.swap(data);
        status_ = 0;
    }
    waiter_.notify();
}

void ClientRandomDownloadCall::processReply(StringPtr) {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        status_ = 0;
    }
    waiter_.notify();
}

void ClientRandomDownloadCall::processError(int32_t, StringPtr message) {
    KLOG(WARNING) << "Failed to random download blocklet " << idText(blockletId_) << ", call id "
                  << _requestId << ", error " << (message ? message->c_str() : "<null>");
    {
        std::lock_guard<std::mutex> guard(mutex_);
        status_ = -1;
    }
    waiter_.notify();
}

clGetSliceletCall::clGetSliceletCall(std::shared_ptr<DistCacheConnector> connector)
    : CacheCallBase(std::move(connector)) {
    _requestId = thread_safe_rand_uint64();
    _method = 8;
}

// Takes the reply's bytes without copying and leaves `data` empty, then wakes the waiter.
void clGetSliceletCall::processBlockletReply(rpc::IOBuf& data) {
    reply.clear();
    reply.swap(data);
    _waiter.notify();
}
