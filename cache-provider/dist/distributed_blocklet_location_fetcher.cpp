/*
 * Keeps one file's table of blocklet locations and fills it one window at a time, on demand. A
 * reader's getBlockletLocation or getPreReadBlockletLocations takes the window's lock. An empty
 * entry then triggers updatePreReadBlocklets, which either asks the namespace service
 * (prepareBlockletsFromNss, then prepareShortCircuitRead for blocklets stored on this host) or
 * publishes empty backend entries (mockQorLocations). Entries are built privately and published by
 * atomic exchange, and every slot pushed out is collected and given back in one batched release
 * call. renewIfStale swaps in a fresh entry by compare-and-exchange, and release sets a flag that
 * later lookups check, then empties every window under its lock.
 */
#include "cache-provider/dist/distributed_blocklet_location_fetcher.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <stdexcept>

#include "cache-provider/dist/call/cache_ns_calls.h"
#include "cache-provider/dist/call/cache_sts_calls.h"
#include "cache-provider/dist/dist_cache_connector.h"
#include "client/blocklet_cache_io.h"
#include "client/kestrun_client.h"
#include "client/reading_slot.h"
#include "client/resolved_path_info.h"
#include "common/generated/read_blocklet_lock_proto.h"
#include "common/generated/request_header_proto.h"
#include "common/generated/short_circuit_read_blocklet_reply_proto.h"
#include "common/generated/short_circuit_read_blocklet_request_proto.h"
#include "common/generated/simple_blocklet_info_proto.h"
#include "common/inode_info.h"
#include "common/kestrun_log_message.h"
#include "common/kestrun_time.h"
#include "common/kestrun_util.h"
#include "common/str_util.h"

namespace pt = kestrun::protocol::type;

namespace {

// Used only for the log line below: type 1 prints as ZSTD, every other value as NONE.
const char* compressionName(int32_t type) { return type == 1 ? "ZSTD" : "NONE"; }

bool sameAddress(const StringPtr& a, const StringPtr& b) {
    // Two null addresses count as equal; a null against a non-null one does not.
    if (!a || !b) return !a && !b;
    return *a == *b;
}

// True when the call completed within `wait` (the waiter reports a time-out as true).
bool completedWithin(CacheCallBase& call, std::chrono::milliseconds wait) {
    return !call._waiter.wait_for(wait);
}

// The decimal index behind the last "-" of a blocklet id; -1 when there is none.
int64_t blockletIndexOf(const StringPtr& blockletId) {
    if (!blockletId) return -1;
    const auto dash = blockletId->rfind('-');
    // Examples: "f-12" gives 12; "f-" (nothing after the dash) and "f12" (no dash) give -1.
    if (dash == std::string::npos || dash + 1 >= blockletId->size()) return -1;
    int32_t index = -1;
    const char* first = blockletId->data() + dash + 1;
    const char* last = blockletId->data() + blockletId->size();
    auto [ptr, ec] = std::from_chars(first, last, index);
    // Trailing non-digits ("f-1x") and a value past int32 range both give -1, so a malformed reply
    // id falls into the caller's not-asked-for branch.
    if (ec != std::errc() || ptr != last || index < 0) return -1;
    return index;
}

}  // namespace

// Everything is derived from the context once. A null context or inode gives a zero-size file with
// no blocklets, so every lookup then fails the range check.
DistributedBlockletLocationFetcher::DistributedBlockletLocationFetcher(
    std::shared_ptr<DistCacheConnector> connector, std::shared_ptr<ReadCacheContext> context,
    DistributedBlockletLocationFetcherSettings settings)
    : connector_(std::move(connector)),
      context_(std::move(context)),
      settings_(std::move(settings)) {
    inode_ = context_ ? context_->inode : nullptr;
    blobId_ = inode_ ? inode_->fileId : nullptr;
    if (context_ && context_->requestHeader) nsName_ = context_->requestHeader->getNsName();
    fileSize_ = inode_ ? inode_->size : 0;
    needThumbnail_ = context_ && context_->dataVerify;
    KVLOG(99) << "Initialize blocklet cache: blobId " << (blobId_ ? *blobId_ : "<null>")
              << ", nsName " << (nsName_ ? *nsName_ : "<null>") << ", fileSize " << fileSize_;
    // Rounds up: a file of 8388609 bytes has (8388609 + 8388607) / 8388608 = 2 blocklets; a size
    // of zero or less gives 0.
    blockletCount_ = fileSize_ <= 0 ? 0 : (fileSize_ + kBlockletSize - 1) / kBlockletSize;
    if (context_ && context_->client) {
        // Compared with each location's address to pick out the blocklet copy this host can read
        // by short circuit.
        localTransferAddress_ = context_->client->getStorageTransferAddress();
    }
    // A null element means not yet prepared, or emptied by release. The vector is never resized
    // again, which lets entry and replace index it without a lock.
    locations_.resize(static_cast<size_t>(blockletCount_));
}

bool DistributedBlockletLocationFetcher::shortCircuitGranted() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return shortCircuitGranted_;
}

bool DistributedBlockletLocationFetcher::released() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return released_;
}

int64_t DistributedBlockletLocationFetcher::now() const {
    return settings_.nowMillis ? settings_.nowMillis() : KestrunTime::currentTimeMillis();
}

// Precondition: index lies in [0, blockletCount_). There is no bounds check here; the public
// callers check first.
BlockletLocationInfoPtr DistributedBlockletLocationFetcher::entry(int64_t index) const {
    return std::atomic_load(&locations_[static_cast<size_t>(index)]);
}

void DistributedBlockletLocationFetcher::replace(
    int64_t index, BlockletLocationInfoPtr value,
    std::vector<std::shared_ptr<ReadingSlot>>& dropped) {
    // The displaced slot is only collected, not given back, so a caller that replaces many entries
    // sends one release call for all of them.
    auto old = std::atomic_exchange(&locations_[static_cast<size_t>(index)], std::move(value));
    if (old && old->slot) dropped.push_back(old->slot);
}

std::shared_ptr<ExclusiveLock> DistributedBlockletLocationFetcher::windowLock(int64_t window) {
    // Keyed by the window number in decimal; window 2 locks under "2".
    return lockManager_.getLock(std::make_shared<std::string>(std::to_string(window)));
}

void DistributedBlockletLocationFetcher::updatePreReadBlocklets(int64_t window,
                                                                bool preReadFlag) {
    // Window 2 covers blocklets 32..47; with 40 blocklets in the file, end is clamped to 40.
    const int64_t start = window * kWindowSize;
    const int64_t end = std::min(start + kWindowSize, blockletCount_);
    const int nsMode = context_ ? context_->nsMode : 0;
    const bool compressed = inode_ && inode_->compressionType != 0;
    // Outside cache mode (nsMode != 0), an uncompressed read-ahead skips the namespace service and
    // marks the rest of the file as backend. Otherwise the service is asked with the long wait. If
    // that fails, a compressed file keeps null entries so the next lookup asks again, while an
    // uncompressed file falls back to backend entries for the window.
    if (nsMode != 0) {
        if (!compressed && preReadFlag) {
            // Reaches past this window to the file's end and replaces later windows' entries
            // without taking their locks; any slots pushed out there are released.
            mockQorLocations(start, blockletCount_);
            return;
        }
        if (prepareBlockletsFromNss(start, end, settings_.nssWait) == 0) return;
        if (compressed) {
            KLOG(WARNING) << "Failed to get blocklet location info for "
                          << (inode_ ? *inode_ : InodeInfo());
            return;
        }
        mockQorLocations(start, end);
        return;
    }
    // Cache mode (nsMode 0): a read-ahead goes straight to backend entries for the rest of the
    // file. Otherwise a failed or timed-out ask falls back to backend entries for this window,
    // whether the file is compressed or not.
    if (preReadFlag) {
        mockQorLocations(start, blockletCount_);
        return;
    }
    if (prepareBlockletsFromNss(start, end, settings_.nssWaitCacheMode) != 0) {
        mockQorLocations(start, end);
    }
}

// Returns 0 once the window's entries are published, and -1 when nothing was published.
int32_t DistributedBlockletLocationFetcher::prepareBlockletsFromNss(
    int64_t start, int64_t end, std::chrono::milliseconds wait) {
    auto call = std::make_shared<cacheAskBlockletsCall>(
        connector_, blobId_, static_cast<int>(start), static_cast<int>(end),
        context_ ? context_->requestHeader : nullptr);
    call->execute();
    // A time-out or error code publishes nothing; the caller then chooses between backend entries
    // and leaving the window empty.
    if (!completedWithin(*call, wait) || call->_errorCode != 0) {
        KLOG(WARNING) << "Returned response error for getting blocklet locations from namespace "
                         "service, start from blocklet "
                      << start;
        return -1;
    }
    const auto infos = call->blockletInfos;
    if (!infos) {
        KLOG(WARNING) << "Returned blocklet location info is null, start from blocklet " << start;
        return -1;
    }
    // One info is required per asked blocklet: for start 32 and end 40, exactly 8. Any other count
    // rejects the whole reply.
    if (static_cast<int64_t>(infos->size()) != end - start) {
        KLOG(WARNING) << "Returned response error for getting blocklet locations from namespace "
                         "service, start from blocklet "
                      << start;
        return -1;
    }
    // Built off-table so that readers never see an entry before its short-circuit slot is
    // attached.
    Entries window(static_cast<size_t>(end - start));
    auto requests =
        std::make_shared<std::vector<pt::ShortCircuitReadBlockletRequestProtoPtr>>();
    for (int64_t i = start; i < end; ++i) {
        const auto& info = (*infos)[static_cast<size_t>(i - start)];
        auto location = std::make_shared<BlockletLocationInfo>();
        window[static_cast<size_t>(i - start)] = location;
        // A null info leaves a default entry, which is read from the backend.
        if (!info) continue;
        const auto blockletId = KestrunUtil::getBlockletId(blobId_, static_cast<int32_t>(i));
        location->compression = static_cast<int32_t>(info->getCompressionType());
        const StringPtr& text = info->getLocations();
        KVLOG(99) << "Received blocklet locations from nss for inode "
                  << (blobId_ ? *blobId_ : "<null>") << ", blocklet " << i << ", locations "
                  << (text ? *text : "<null>") << ", compression "
                  << compressionName(location->compression);
        if (!text || text->empty()) continue;
        // Each ";"-separated part is parsed into an address and a partition type; a part that
        // fails to parse keeps type -1.
        auto parts = StrUtil::splitString(*text, ";");
        for (auto it = parts->begin(); it != parts->end(); ++it) {
            StringPtr address;
            int32_t type = -1;
            try {
                KestrunUtil::parseBlockletLocation(*it, address, type);
            } catch (const std::exception&) {
                type = -1;  // a tag that is no number never allows short circuit
            }
            // Only the first part that names this host's transfer address on a partition type
            // allowing short circuit becomes a request. It is erased so that locations lists only
            // the other holders. Erasing invalidates `it`, which is why the loop breaks at once.
            if (sameAddress(address, localTransferAddress_) &&
                StoragePartitionUtil::supportShortCircuit(type)) {
                auto request = std::make_shared<pt::ShortCircuitReadBlockletRequestProto>();
                request->setBlockletId(blockletId);
                request->setPartitionType(type);
                requests->push_back(request);
                parts->erase(it);
                break;
            }
        }
        // If this host was the only holder, parts is now empty and the entry is not marked remote.
        // It then relies on the slot, and is read from the backend if no slot is granted.
        if (!parts->empty()) {
            location->cachedRemote = true;
            location->nssValue = info->getAttrLong1();
            location->locations = parts;
        }
    }
    // Attaches the granted slots to the private entries before any of them is published.
    prepareShortCircuitRead(requests, start, window);
    std::vector<std::shared_ptr<ReadingSlot>> dropped;
    for (int64_t i = start; i < end; ++i) {
        replace(i, std::move(window[static_cast<size_t>(i - start)]), dropped);
    }
    // Slots held by the entries just replaced are given back in one call.
    releaseSlots(dropped);
    return 0;
}

void DistributedBlockletLocationFetcher::prepareShortCircuitRead(
    const std::shared_ptr<std::vector<pt::ShortCircuitReadBlockletRequestProtoPtr>>& requests,
    int64_t start, Entries& window) {
    KVLOG(99) << "Prepare short-circuit read for " << requests->size() << " blocklets";
    if (requests->empty()) return;
    auto call = std::make_shared<cacheShortCircuitReadCall>(
        connector_, requests, needThumbnail_, context_ ? context_->requestHeader : nullptr);
    call->execute();
    // On time-out or error no slot is attached, and the blocklets keep only their remote
    // locations, or none.
    if (!completedWithin(*call, settings_.shortCircuitWait) || call->_errorCode != 0) {
        KLOG(WARNING) << "Failed to request short circuit read";
        return;
    }
    // With no replies the granted flag stays false, which later lets release skip its call.
    if (!call->blockletReplies || call->blockletReplies->empty()) return;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        // Set before the replies are turned into slots, so from now on a release knows that slots
        // may exist.
        shortCircuitGranted_ = true;
    }
    std::vector<std::shared_ptr<ReadingSlot>> unusable;
    for (const auto& reply : *call->blockletReplies) {
        if (!reply) continue;
        // Decoding logs "Decoding and verifying ReadBlockletLock buffer failed" itself.
        auto lock = reply->getReadLockData() ? reply->getReadLock() : nullptr;
        // Maps the reply to its place in the window: with start 32, an id ending in "-35" gives
        // index 35 and at 3.
        const int64_t index = blockletIndexOf(reply->getBlockletId());
        const int64_t at = index - start;
        if (!lock) {
            KLOG(WARNING) << "Short-circuit reply without a usable lock for blocklet "
                          << (reply->getBlockletId() ? *reply->getBlockletId() : "<null>");
            continue;
        }
        // The slot is made before the range check so that a lock granted for a blocklet outside
        // the window can still be given back.
        auto slot = std::make_shared<ReadingSlot>(lock);
        if (index < 0 || at < 0 || at >= static_cast<int64_t>(window.size())) {
            KLOG(WARNING) << "Short-circuit reply for a blocklet not asked for: "
                          << (reply->getBlockletId() ? *reply->getBlockletId() : "<null>");
            unusable.push_back(slot);  // granted all the same: give it back
            continue;
        }
        auto& location = window[static_cast<size_t>(at)];
        // A second reply for the same blocklet replaces the first slot, and the first slot is
        // given back.
        if (location->slot) unusable.push_back(location->slot);
        location->slot = slot;
        location->shortCircuit = true;
        location->thumbnail = reply->getThumbnail();
    }
    releaseSlots(unusable);
}

// Publishes default entries (no remote copy, no slot), which readers take as the backend store.
void DistributedBlockletLocationFetcher::mockQorLocations(int64_t start, int64_t end) {
    KVLOG(99) << "Mock qor location " << start << " ~ " << end;
    std::vector<std::shared_ptr<ReadingSlot>> dropped;
    for (int64_t i = start; i < end; ++i) {
        replace(i, std::make_shared<BlockletLocationInfo>(), dropped);
    }
    releaseSlots(dropped);
}

void DistributedBlockletLocationFetcher::releaseSlots(
    const std::vector<std::shared_ptr<ReadingSlot>>& slots) {
    if (slots.empty()) return;
    // All the slots go into one release call.
    auto list = std::make_shared<std::vector<std::shared_ptr<ReadingSlot>>>(slots);
    auto call = std::make_shared<cacheReleaseReadLockCall>(
        connector_, list, context_ ? context_->requestHeader : nullptr);
    call->execute();
    // Waits at most releaseWait and ignores the outcome, since the slots are already out of the
    // table.
    completedWithin(*call, settings_.releaseWait);
}

// Precondition: current holds a slot; the caller checks this.
BlockletLocationInfoPtr DistributedBlockletLocationFetcher::renewIfStale(
    int64_t index, BlockletLocationInfoPtr current) {
    const auto& slot = current->slot;
    const int64_t startTime = context_ && context_->client ? context_->client->getStsStartTime() : 0;
    // The difference is cast to unsigned so that a lock time in the future counts as expired: a
    // lock time of 1000 and a now of 900 give -100, which as uint64 exceeds any expiry.
    const bool expired =
        static_cast<uint64_t>(now() - slot->getLockTime()) > ReadingSlot::kExpiryMillis;
    // A slot is also renewed when it reports itself invalid against the storage service's start
    // time.
    if (!expired && slot->isValid(startTime)) return current;

    const auto blockletId = KestrunUtil::getBlockletId(blobId_, static_cast<int32_t>(index));
    auto call = std::make_shared<cacheRenewReadLockCall>(
        connector_, blockletId, slot, context_ ? context_->requestHeader : nullptr);
    call->execute();
    // A copy, because published entries are never changed in place.
    auto renewed = std::make_shared<BlockletLocationInfo>(*current);
    const bool ok = completedWithin(*call, settings_.renewWait) && call->_errorCode == 0 &&
                    call->renewedLock;
    // On failure the entry drops its slot and short circuit but keeps its remote locations; the
    // old slot is not given back here.
    if (!ok) {
        KLOG(WARNING) << "Failed to renew reading lock for blocklet " << *blockletId;
        renewed->shortCircuit = false;
        renewed->slot = nullptr;
    } else {
        KVLOG(99) << "Successfully renewed reading lock for blocklet " << *blockletId;
        renewed->slot = std::make_shared<ReadingSlot>(call->renewedLock);
        renewed->shortCircuit = true;
    }
    // A read-ahead preparation of an earlier window may have replaced the entry meanwhile; the
    // new slot is then given back rather than lost.
    auto expected = current;
    if (!std::atomic_compare_exchange_strong(&locations_[static_cast<size_t>(index)], &expected,
                                             renewed)) {
        if (ok) releaseSlots({renewed->slot});
        // Returns the entry that won, which may carry its own slot or be null.
        return expected;
    }
    return renewed;
}

BlockletLocationInfoPtr DistributedBlockletLocationFetcher::getBlockletLocation(
    int64_t blockletIndex, bool preReadFlag) {
    // Out of range, which includes every index of a file with no blocklets.
    if (blockletIndex < 0 || blockletIndex >= blockletCount_) return nullptr;
    const int64_t window = blockletIndex / kWindowSize;
    // Held across any namespace and storage calls, so a second reader of this window waits rather
    // than asking again.
    GuardLock guard(windowLock(window));
    // Looked at under the window's lock: a release that emptied this window before is seen here,
    // so no slot is taken after it.
    if (released()) return nullptr;
    auto location = entry(blockletIndex);
    if (!location) {
        updatePreReadBlocklets(window, preReadFlag);
        // Still null when preparation left the window empty, as for a compressed file outside
        // cache mode.
        return entry(blockletIndex);
    }
    // Entries without a slot (remote or backend) need no renewal.
    if (!location->slot) return location;
    return renewIfStale(blockletIndex, std::move(location));
}

BlockletLocationListPtr DistributedBlockletLocationFetcher::getPreReadBlockletLocations(
    int64_t blockletIndex, bool preReadFlag) {
    auto result = std::make_shared<BlockletLocationList>();
    if (blockletIndex < 0 || blockletIndex >= blockletCount_) return result;
    const int64_t window = blockletIndex / kWindowSize;
    GuardLock guard(windowLock(window));
    if (released()) return result;
    KVLOG(99) << "Get pre-read block location from blocklet " << blockletIndex
              << "/ blocklet group " << window;
    // Prepares the window only when the asked entry is missing. Entries that already exist are
    // returned as they are, with their slots not renewed.
    if (!entry(blockletIndex)) updatePreReadBlocklets(window, preReadFlag);
    // Walks past the window into any later prepared entries, such as the rest of the file after a
    // read-ahead marked it backend, and stops at the first unprepared one.
    for (int64_t i = blockletIndex; i < blockletCount_; ++i) {
        auto location = entry(i);
        if (!location) break;
        result->push_back(std::move(location));
        KVLOG(99) << "Fetch blocklet " << i << ", location ok";
    }
    KVLOG(99) << "Successfully fetch " << result->size() << " blocklets for pre-read from "
              << blockletIndex;
    return result;
}

void DistributedBlockletLocationFetcher::release() {
    bool granted = false;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        // Set before any window is emptied, so a lookup that takes a window lock afterwards
        // returns nothing instead of preparing the window again.
        released_ = true;
        granted = shortCircuitGranted_;
    }
    std::vector<std::shared_ptr<ReadingSlot>> slots;
    // Each window's lock keeps a preparation or renewal of that window from racing the release.
    for (int64_t window = 0; window * kWindowSize < blockletCount_; ++window) {
        GuardLock guard(windowLock(window));
        const int64_t end = std::min((window + 1) * kWindowSize, blockletCount_);
        for (int64_t i = window * kWindowSize; i < end; ++i) replace(i, nullptr, slots);
    }
    // Slots are only ever created from granted replies or from renewals of such slots, so without
    // a grant there is nothing to give back.
    if (!granted) return;
    KVLOG(99) << "Release short-circuit read locks for filelet "
              << (blobId_ ? *blobId_ : "<null>");
    auto list = std::make_shared<std::vector<std::shared_ptr<ReadingSlot>>>(std::move(slots));
    auto call = std::make_shared<cacheReleaseReadLockCall>(
        connector_, list, context_ ? context_->requestHeader : nullptr);
    call->execute();
    completedWithin(*call, settings_.releaseWait);
}
