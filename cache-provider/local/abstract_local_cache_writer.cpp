/*
 * Writes blocklet pieces into a local container file that is laid out in fixed-size slots, and
 * keeps one register entry per blocklet for the storage manager. initContainerWriter gets a write
 * directory, opens a new container named after the blocklet and the current time, and starts an
 * empty register list. pieceFits checks a piece against the slot layout; writeContainer stores it
 * at offset_ and keeps the first bytes of each slot as a thumbnail. prepareRegisterInfo adds the
 * current blocklet to the list, and registerContainer submits the list and deletes the container
 * if registration fails.
 */
#include "cache-provider/local/abstract_local_cache_writer.h"

#include <unistd.h>

#include <cerrno>

#include <sstream>

#include "cache-provider/local/local_storage_manager.h"
#include "client/blocklet_buffer.h"
#include "client/blocklet_writer.h"
#include "common/generated/blocklet_register_info_proto.h"
#include "common/generated/blocklet_register_infos_proto.h"
#include "common/inode_info.h"
#include "common/kestrun_log_message.h"
#include "common/kestrun_time.h"
#include "common/kestrun_util.h"

using kestrun::protocol::type::BlockletRegisterInfoProto;
using kestrun::protocol::type::BlockletRegisterInfoProtoPtr;
using kestrun::protocol::type::BlockletRegisterInfosProto;
using kestrun::protocol::type::LocalReplicaPolicy;

namespace {
const char* textOr(const StringPtr& text) { return text ? text->c_str() : "<null>"; }

// Two null pointers do not count as equal, so a null id never matches the slot's blocklet.
bool sameText(const StringPtr& a, const StringPtr& b) { return a && b && *a == *b; }

// The data directory of a container: <data dir>/<tmp dir>/<container file>.
StringPtr dataDirOf(const StringPtr& containerPath) {
    // Removes the last two path parts and trims the trailing slashes each time. "/data/tmp/b_1"
    // gives "/data", and "/a/b" gives "/". A path with fewer than two slashes gives null.
    std::string path = *containerPath;
    for (int i = 0; i < 2; ++i) {
        const size_t slash = path.find_last_of('/');
        if (slash == std::string::npos) {
            return nullptr;
        }
        path.resize(slash);
        while (path.size() > 1 && path.back() == '/') {
            path.pop_back();
        }
    }
    return std::make_shared<std::string>(path.empty() ? "/" : path);
}
}  // namespace

std::string printInode(const std::shared_ptr<InodeInfo>& inode) {
    if (!inode) {
        return "<null>";
    }
    std::ostringstream out;
    inode->print(out);
    return out.str();
}

AbstractLocalCacheWriter::AbstractLocalCacheWriter(
    std::shared_ptr<LocalStorageManager> storageManager, std::shared_ptr<WriteCacheContext> context)
    : storageManager_(std::move(storageManager)), context_(std::move(context)) {}

AbstractLocalCacheWriter::~AbstractLocalCacheWriter() = default;

// The new list is tied to the container just opened and always uses the LOCAL_TRANSIENT policy.
void AbstractLocalCacheWriter::newRegisterInfos() {
    registerInfos_ = std::make_shared<BlockletRegisterInfosProto>();
    registerInfos_->setPath(containerPath_);
    registerInfos_->setReplicaPolicy(LocalReplicaPolicy::LOCAL_TRANSIENT);
}

// Builds the path as dir + '/' + blocklet id + '_' + current millis, e.g. "/d/tmp" and "b7" at 123
// ms give "/d/tmp/b7_123". The path is stored before openNew, so a failed open can still blacklist
// its data directory.
int AbstractLocalCacheWriter::initContainerWriter(bool blacklistOnFailure) {
    StringPtr dir = storageManager_ ? storageManager_->getWriteDir(blockletId_) : nullptr;
    if (!dir || dir->empty()) {
        KLOG(WARNING) << "Failed to get write dir for " << printInode(inodeInfo_);
        containerPath_.reset();
        return -1;
    }
    KVLOG(99) << "Get write dir " << *dir << " from storage service for " << printInode(inodeInfo_);
    containerWriter_ = std::make_shared<BlockletWriter>();
    std::string path = *dir;
    if (path.back() != '/') {
        path.push_back('/');
    }
    path += textOr(blockletId_);
    path += '_';
    path += std::to_string(KestrunTime::currentTimeMillis());
    containerPath_ = std::make_shared<std::string>(path);
    if (containerWriter_->openNew(containerPath_) != 0) {
        KLOG(WARNING) << "Failed to open local container file " << path;
        if (blacklistOnFailure) {
            addBlacklistPath();
        }
        containerWriter_.reset();
        return -1;
    }
    newRegisterInfos();
    KVLOG(99) << "Start to write local container file " << path;
    // A new container always starts writing at slot 0.
    offset_ = 0;
    return 0;
}

// within is offset_'s position inside its slot. The checks run in order: missing data, overflow
// past the slot end, a different blocklet in mid-slot, and then the same blocklet again at a slot
// start unless repeatAllowed. A zero-length piece needs no buffer.
bool AbstractLocalCacheWriter::pieceFits(const CacheWriteRequest& request,
                                         bool repeatAllowed) const {
    const int64_t within = offset_ % kSlotSize;
    const char* reason = nullptr;
    if (request.length < 0 || (request.length > 0 && (!request.buffer || !request.buffer->data))) {
        reason = "has no data";
    } else if (request.length > kSlotSize - within) {
        reason = "passes the end of its slot";
    } else if (within != 0 && !sameText(request.blockletId, slotBlockletId_)) {
        reason = "starts a new blocklet inside a slot";
    } else if (within == 0 && !repeatAllowed && sameText(request.blockletId, slotBlockletId_)) {
        reason = "continues a blocklet past its slot";
    }
    if (reason != nullptr) {
        KLOG(WARNING) << "Piece of " << request.length << " bytes of blocklet "
                      << textOr(request.blockletId) << " at container offset " << offset_ << " "
                      << reason << ", in " << textOr(containerPath_);
        return false;
    }
    return true;
}

// containerWriter_ must be open. blockletId_ is set even when the write fails, and offset_ is not
// moved here. A piece at a slot start keeps up to kThumbnailLength bytes as the thumbnail and
// marks that slot's blocklet.
int AbstractLocalCacheWriter::writeContainer(const std::shared_ptr<CacheWriteRequest>& request) {
    blockletId_ = request->blockletId;
    const auto length = static_cast<uint64_t>(request->length);
    const uint8_t* data = request->buffer ? request->buffer->data : nullptr;
    if (length > 0 && containerWriter_->write(data, offset_, length) != 0) {
        KLOG(WARNING) << "Failed to write local path " << textOr(containerPath_);
        addBlacklistPath();
        failWriter();
        return -1;
    }
    if (offset_ % kSlotSize == 0) {
        const size_t n = std::min<size_t>(length, kThumbnailLength);
        thumbnail_ = std::make_shared<std::string>(reinterpret_cast<const char*>(data), n);
        slotBlockletId_ = request->blockletId;
    }
    return 0;
}

void AbstractLocalCacheWriter::prepareRegisterInfo() {
    if (!blockletId_) {
        return;
    }
    // The size is the filled part of the current slot, and 0 means a full slot. With a slot of S
    // bytes, offset_ = 2S + 10 gives 10.
    int64_t length = offset_ % kSlotSize;
    if (length == 0) {
        length = kSlotSize;
    }
    KVLOG(99) << "Prepare register info for " << *blockletId_ << ", length " << length;
    auto record = std::make_shared<BlockletRegisterInfoProto>();
    record->setBlockletId(blockletId_);
    record->setThumbnail(thumbnail_ ? thumbnail_ : std::make_shared<std::string>());
    record->setSize(length);
    auto list = registerInfos_->getInfos();
    // The list is copied and replaced rather than changed in place.
    auto updated = list ? std::make_shared<std::vector<BlockletRegisterInfoProtoPtr>>(*list)
                        : std::make_shared<std::vector<BlockletRegisterInfoProtoPtr>>();
    updated->push_back(record);
    registerInfos_->setInfos(updated);
    // Clearing the id makes a second call a no-op until the next write.
    blockletId_.reset();
    thumbnail_.reset();
}

int AbstractLocalCacheWriter::registerContainer() {
    KVLOG(99) << "Start to register local replicas to storage service";
    // A missing storage manager counts as a failure, while any rc of 0 or more is success.
    const int64_t rc = storageManager_
                           ? storageManager_->registerBlocklets(
                                 std::make_shared<std::string>(kLocalNamespace), registerInfos_)
                           : -1;
    if (rc >= 0) {
        return 0;
    }
    KLOG(WARNING) << "Failed to register blocklets for " << textOr(containerPath_);
    // A file that is already gone (ENOENT) is not logged as a removal failure.
    if (containerPath_ && ::unlink(containerPath_->c_str()) != 0 && errno != ENOENT) {
        KLOG(WARNING) << "Failed to remove unregistered container " << *containerPath_;
    }
    return kRegisterFailed;
}

void AbstractLocalCacheWriter::addBlacklistPath() {
    if (!containerPath_ || !storageManager_) {
        return;
    }
    if (auto dir = dataDirOf(containerPath_)) {
        storageManager_->addBlacklistPath(dir);
    }
}

// Marks the writer failed, then closes the container and deletes it.
void AbstractLocalCacheWriter::failWriter() {
    failed_ = true;
    if (containerWriter_) {
        containerWriter_->closeDelete();
        containerWriter_.reset();
    }
}
