/*
 * Writes blocklets received for local caching into one container file at a time, inside a
 * directory given by the storage service. Each blocklet starts at a kSlotSize boundary and stays
 * within its slot. After a container is written, prepareRegisterInfo collects its blocklets into a
 * register call that registerContainer sends. blockletReportToNss later waits for those calls and
 * turns the partition infos they return into location reports for the namespace service. A
 * container that fails to register is deleted, and its blocklets may still be reported as backed
 * without a location. The file-scope helpers build temporary file names, partition reports and the
 * report call, and detect unchanged replicas.
 */
#include "cache-provider/dist/replica/abstract_local_replica_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "cache-provider/dist/cache_call_base.h"
#include "cache-provider/dist/call/cache_sts_calls.h"
#include "cache-provider/dist/dist_cache_connector.h"
#include "cache-provider/dist/replica/replica_paths.h"
#include "client/blocklet_buffer.h"
#include "client/blocklet_cache_io.h"
#include "client/blocklet_writer.h"
#include "common/file_util.h"
#include "common/generated/add_blocklet_info_list_proto.h"
#include "common/generated/add_blocklet_info_proto.h"
#include "common/generated/blocklet_partition_info_proto.h"
#include "common/generated/blocklet_partition_infos_proto.h"
#include "common/generated/blocklet_register_info_proto.h"
#include "common/generated/nss_add_blocklet_request_proto.h"
#include "common/generated/request_header_proto.h"
#include "common/inode_info.h"
#include "common/kestrun_log_message.h"
#include "common/kestrun_time.h"
#include "common/kestrun_util.h"

namespace pt = kestrun::protocol::type;

// The blocklet id is used as a file name only if it has no "/", ".." or NUL; otherwise callers use
// the name "blocklet", so "a/b" gives "blocklet_" followed by the millisecond time.
bool blockletIdFitsFileName(const StringPtr& id) {
    return id && !id->empty() && id->find('/') == std::string::npos &&
           id->find("..") == std::string::npos && id->find('\0') == std::string::npos;
}

namespace {
bool sameText(const StringPtr& a, const StringPtr& b) {
    return (!a && !b) || (a && b && *a == *b);
}
}  // namespace

int openInTempDirs(const StringPtrListPtr& dirs, const StringPtr& blockletId,
                   std::shared_ptr<BlockletWriter>& writer, StringPtr& path) {
    const size_t k = dirs ? dirs->size() : 0;
    if (k == 0) return -1;
    // The first directory tried depends on the clock, which spreads files over the directories:
    // with 3 directories and a time of 1001 ms, the order is 2, 0, 1.
    const size_t start = static_cast<size_t>(KestrunTime::currentTimeMillis()) % k;
    const std::string name = blockletIdFitsFileName(blockletId) ? *blockletId : "blocklet";
    for (size_t i = 0; i < k; ++i) {
        const auto& dir = (*dirs)[(start + i) % k];
        // Null or empty directory entries are skipped.
        if (!dir || dir->empty()) continue;
        writer = std::make_shared<BlockletWriter>();
        path = std::make_shared<std::string>(*KestrunUtil::maybeAddTrailingSlash(dir) + name + "_" +
                                             std::to_string(KestrunTime::currentTimeMillis()));
        // Returns at the first directory where the file opens; writer and path then describe that
        // file.
        if (writer->openNew(path) == 0) return 0;
    }
    // If all directories failed, there is no writer, while path still names the last attempt.
    writer.reset();
    return -1;
}

void appendPartitionReports(std::vector<pt::AddBlockletInfoProtoPtr>& reports,
                            const StringPtr& address, const pt::BlockletPartitionInfosProtoPtr& infos,
                            bool flag) {
    // One report per partition info, all sharing `address` and the backed flag.
    if (!infos || !infos->getInfos()) return;
    for (const auto& p : *infos->getInfos()) {
        if (!p) continue;
        auto r = std::make_shared<pt::AddBlockletInfoProto>();
        r->setBlockletId(p->getBlockletId());
        const auto& tag = p->getPartitionTag();
        // With a partition tag the location combines the address and the tag; without one it is
        // the bare address.
        r->setLocation(tag && !tag->empty() ? KestrunUtil::generateBlockletLocation(address, tag)
                                            : address);
        r->setSize(p->getSize());
        r->setBacked(flag);
        reports.push_back(r);
    }
}

std::shared_ptr<SimpleCache2NssCall> sendBlockletReport(
    const std::shared_ptr<DistCacheConnector>& connector,
    const std::shared_ptr<WriteCacheContext>& context,
    const std::shared_ptr<std::vector<pt::AddBlockletInfoProtoPtr>>& reports,
    std::chrono::milliseconds bound) {
    pt::AddBlockletInfoListProto list;
    list.setAddBlockletInfos(reports);
    pt::NssAddBlockletRequestProto request;
    if (context && context->requestHeader) {
        // The request header travels encoded inside the request, as does the blocklet list.
        request.setRequestHeaderData(context->requestHeader->encode());
    }
    request.setAddBlockletsData(list.encode());
    auto call = std::make_shared<SimpleCache2NssCall>(
        connector, std::make_shared<std::string>(*request.encode()), 1006);
    const auto& inode = context ? context->inode : nullptr;
    KVLOG(99) << "Start sending add blocklet request to namespace for path "
              << dist_replica::orNull(inode ? inode->fileName : nullptr) << ", total blocklets "
              << reports->size();
    call->execute();
    // Null when no reply came within `bound`, though the call may still complete later.
    if (call->_waiter.wait_for(bound)) return nullptr;
    return call;
}

std::shared_ptr<LocalBlockletReplica> fetchReplica(
    const std::shared_ptr<LocalBlockletReplica>& current,
    std::shared_ptr<LocalBlockletReplica>& lastFetched) {
    // Null current gives null, and so does a replica equal to the last one fetched in length, id,
    // path and offset. The first fetch, with lastFetched null, always returns current.
    if (!current) return nullptr;
    if (lastFetched && lastFetched->length == current->length &&
        sameText(lastFetched->blockletId, current->blockletId) &&
        sameText(lastFetched->path, current->path) && lastFetched->offset == current->offset) {
        KLOG(INFO) << "Local blocklet replica has not changed since last fetch";
        return nullptr;
    }
    // A copy is kept so that a later change to current's fields shows up in the comparison.
    lastFetched = std::make_shared<LocalBlockletReplica>(*current);
    return current;
}

// Containers are read by the storage service, which runs as the same user or in its group.
bool shareContainerWithStorageService(const std::string& path) {
    // O_NOFOLLOW makes the open fail when the path is a symlink, rather than changing the mode of
    // its target.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    // 0640: owner read and write, group read.
    const bool ok = ::fchmod(fd, 0640) == 0;
    ::close(fd);
    return ok;
}

// A null context leaves the inode and temp dirs null and the policy at value 0.
AbstractLocalReplicaWriter::AbstractLocalReplicaWriter(std::shared_ptr<DistCacheConnector> connector,
                                                       std::shared_ptr<WriteCacheContext> context,
                                                       StringPtr nodeAddress,
                                                       ReplicaWriterWaits waits)
    : _connector(std::move(connector)),
      _context(std::move(context)),
      _nodeAddress(std::move(nodeAddress)),
      _localReplicaPolicy(static_cast<pt::LocalReplicaPolicy>(_context ? _context->kind : 0)),
      _blockletInfos(std::make_shared<std::vector<pt::AddBlockletInfoProtoPtr>>()),
      _waits(waits) {
    if (_context) {
        _inodeInfo = _context->inode;
        _tempDirs = _context->tempDataDirs;
    }
    _registerCalls = std::make_shared<std::vector<std::shared_ptr<cacheRegisterBlockletsCall>>>();
}

AbstractLocalReplicaWriter::~AbstractLocalReplicaWriter() = default;

std::string AbstractLocalReplicaWriter::fileText() const {
    if (!_inodeInfo) return "<null>";
    return "file " + std::string(dist_replica::orNull(_inodeInfo->fileName)) + " id " +
           dist_replica::orNull(_inodeInfo->fileId);
}

int AbstractLocalReplicaWriter::initContainerWriter() {
    auto call = std::make_shared<cacheGetWriteDirCall>(
        _connector, _context ? _context->requestHeader : nullptr);
    call->execute();
    // Bounded by waits.writeDir. On time-out, error or a refused dir, _containerPath is cleared so
    // that addBlacklistPath cannot blacklist an earlier container.
    if (call->_waiter.wait_for(_waits.writeDir)) {
        KLOG(WARNING) << "Timeout for getting write dir for " << fileText();
        _containerPath.reset();
        return -1;
    }
    StringPtr dir = call->_errorCode == 0 ? call->writeDir : nullptr;
    if (!dir) {
        KLOG(WARNING) << "Failed to get write dir for " << fileText();
        _containerPath.reset();
        return -1;
    }
    if (!dist_replica::isTrustedNodePath(dir)) {
        KLOG(WARNING) << "Refused write dir " << *dir << " for " << fileText()
                      << ": not an absolute path without '..'";
        _containerPath.reset();
        return -1;
    }
    KVLOG(99) << "Get write dir " << *dir << " from storage service for " << fileText();
    _containerWriter = std::make_shared<BlockletWriter>();
    // Named after the current blocklet id; before the first piece _blockletId is null, so the name
    // is "blocklet".
    const std::string name = blockletIdFitsFileName(_blockletId) ? *_blockletId : "blocklet";
    _containerPath = std::make_shared<std::string>(
        *KestrunUtil::maybeAddTrailingSlash(dir) + name + "_" +
        std::to_string(KestrunTime::currentTimeMillis()));
    if (_containerWriter->openNew(_containerPath) != 0) {
        KLOG(WARNING) << "Failed to open local container file " << *_containerPath;
        // A path that cannot be opened is reported to the storage service for blacklisting.
        addBlacklistPath();
        return -1;
    }
    _created.push_back(*_containerPath);
    // A mode failure is only logged, and the container is still used.
    if (!shareContainerWithStorageService(*_containerPath)) {
        KLOG(WARNING) << "Failed to set the mode of local container file " << *_containerPath;
    }
    KVLOG(99) << "Start to write local container file " << *_containerPath;
    // Writing restarts at offset 0 of the new container.
    _offset = 0;
    return 0;
}

bool AbstractLocalReplicaWriter::pieceFitsSlot(const std::shared_ptr<CacheWriteRequest>& request) {
    // Position inside the current slot: with _offset = kSlotSize + 10, it is 10.
    const int64_t inSlot = _offset % kSlotSize;
    const bool newBlocklet =
        !_blockletId || !request->blockletId || *_blockletId != *request->blockletId;
    // Refused cases: a new blocklet not at a slot boundary (the 10 above), a negative length, or a
    // piece crossing the slot's end (at position 10, a length up to kSlotSize - 10 fits). A
    // refusal marks the writer failed.
    if ((newBlocklet && inSlot != 0) || request->length < 0 ||
        inSlot + request->length > kSlotSize) {
        KLOG(WARNING) << "Refused piece of blocklet " << dist_replica::orNull(request->blockletId)
                      << " of " << request->length << " bytes at offset " << _offset
                      << " in container: a blocklet starts at a slot boundary and stays in it";
        _failed = true;
        return false;
    }
    return true;
}

int AbstractLocalReplicaWriter::writeContainer(const std::shared_ptr<CacheWriteRequest>& request) {
    // Set before writing, so the current blocklet changes even when the write fails.
    _blockletId = request->blockletId;
    const auto* data = request->buffer ? request->buffer->data : nullptr;
    // Null data is accepted only for an empty piece. Any write failure marks the writer failed and
    // blacklists the container.
    if ((!data && request->length > 0) ||
        _containerWriter->write(data, _offset, static_cast<uint64_t>(request->length)) != 0) {
        KLOG(WARNING) << "Failed to write local path " << dist_replica::orNull(_containerPath);
        _failed = true;
        addBlacklistPath();
        return -1;
    }
    // Only a piece that starts a slot sets the thumbnail, taking its first bytes, up to 100.
    if (_offset % kSlotSize == 0) {
        const size_t n = static_cast<size_t>(std::min<int64_t>(request->length, 100));
        _thumbnail = std::make_shared<std::string>(reinterpret_cast<const char*>(data), n);
    }
    return 0;
}

void AbstractLocalReplicaWriter::prepareRegisterInfo() {
    if (!_blockletId) return;
    // The blocklet's length is the filled part of its slot: _offset = 3 * kSlotSize + 500 gives
    // 500, while an exact boundary such as 2 * kSlotSize gives a full kSlotSize.
    int64_t length = _offset % kSlotSize;
    if (length == 0) length = kSlotSize;
    KVLOG(99) << "Prepare register info for " << *_blockletId << ", length " << length;
    auto info = std::make_shared<pt::BlockletRegisterInfoProto>();
    info->setBlockletId(_blockletId);
    info->setThumbnail(_thumbnail ? _thumbnail : std::make_shared<std::string>());
    info->setSize(length);
    // One register call gathers every blocklet of the container until registerContainer sends it.
    if (!_registerCall) {
        _registerCall = std::make_shared<cacheRegisterBlockletsCall>(
            _connector, _containerPath, _localReplicaPolicy,
            _context ? _context->requestHeader : nullptr);
    }
    _registerCall->addRegisterInfo(info);
}

int AbstractLocalReplicaWriter::registerContainer() {
    KVLOG(99) << "Start to register local replicas to storage service";
    // With nothing prepared, nothing is sent and 0 is still returned.
    if (!_registerCall) return 0;
    _registerCall->execute();
    if (!_registerCalls) {
        _registerCalls = std::make_shared<std::vector<std::shared_ptr<cacheRegisterBlockletsCall>>>();
    }
    _registerCalls->push_back(_registerCall);
    // Cleared so that the next container's blocklets start a new call.
    _registerCall.reset();
    return 0;
}

std::shared_ptr<SimpleCache2NssCall> AbstractLocalReplicaWriter::blockletReportToNss(
    bool forceReport) {
    KVLOG(99) << "Start blocklet report to namespace for " << fileText();
    if (_registerCalls) {
        for (const auto& call : *_registerCalls) {
            const char* path = dist_replica::orNull(call->containerPath);
            bool failed = false;
            // Each call is waited for in turn, for up to registerPeriod.
            if (call->_waiter.wait_for(_waits.registerPeriod)) {
                KLOG(WARNING) << "Wait timeout to register container for path " << path;
                failed = true;
            } else if (call->_errorCode != 0 || !call->partitionInfos ||
                       !call->partitionInfos->getInfos()) {
                KLOG(WARNING) << "Failed to get partition infos for path " << path;
                failed = true;
            }
            if (!failed) {
                // Registered: one report per partition, with the backed flag equal to forceReport.
                appendPartitionReports(*_blockletInfos, _nodeAddress, call->partitionInfos,
                                       forceReport);
                continue;
            }
            // Not registered: the container file is deleted. With forceReport its blocklets are
            // still reported as backed, without a location, using the ids and lengths the call
            // carried.
            if (call->containerPath) FileUtil::deleteFile(call->containerPath->c_str());
            if (forceReport && call->blockletIds) {
                for (size_t i = 0; i < call->blockletIds->size(); ++i) {
                    auto r = std::make_shared<pt::AddBlockletInfoProto>();
                    r->setBlockletId((*call->blockletIds)[i]);
                    if (call->blockletLengths && i < call->blockletLengths->size()) {
                        r->setSize((*call->blockletLengths)[i]);
                    }
                    r->setBacked(true);
                    _blockletInfos->push_back(r);
                }
            }
        }
    }
    // Null when there is nothing to report.
    if (_blockletInfos->empty()) {
        KVLOG(99) << "No blocklet to report to namespace for path "
                  << dist_replica::orNull(_inodeInfo ? _inodeInfo->fileName : nullptr);
        return nullptr;
    }
    auto call = sendBlockletReport(_connector, _context, _blockletInfos, _waits.report);
    if (!call) KLOG(WARNING) << "Wait timeout to report blocklets of " << fileText();
    // The register calls waited on are dropped whatever their outcome.
    _registerCalls.reset();
    if (!call) {
        // The sent call may still complete on an RPC thread: hand back a failed one of our own.
        call = std::make_shared<SimpleCache2NssCall>(_connector, nullptr, 1006);
        call->_errorCode = -1;
    }
    return call;
}

void AbstractLocalReplicaWriter::addBlacklistPath() {
    // Without a container path nothing is sent.
    if (!_containerPath) return;
    KVLOG(99) << "Add blacklist for path " << *_containerPath;
    auto call = std::make_shared<cacheAddBlacklistPathCall>(
        _connector, _containerPath, _context ? _context->requestHeader : nullptr);
    // Sent without waiting for the outcome.
    call->execute();
}

void AbstractLocalReplicaWriter::cleanUp() {
    // Closes and deletes the container being written.
    if (_containerWriter) _containerWriter->closeDelete();
    if (_registerCalls) {
        for (const auto& call : *_registerCalls) {
            // Also deletes every container whose register call is still held in the list.
            if (call->containerPath) FileUtil::deleteFile(call->containerPath->c_str());
        }
    }
}
