#pragma once

// AbstractLocalReplicaWriter: the base of the replica writers that keep their copy on this node.
// It asks this node's storage service for a write directory (bounded wait), opens a new container
// file there, writes blocklet pieces into 8 MiB slots and remembers each blocklet's first bytes as
// its thumbnail, registers finished containers with the storage service (not waited for), and at
// the end waits for the registrations and reports every blocklet with its location to the
// namespace service in one request. A failing container path is blacklisted.
//
// A write directory from the service is refused unless absolute, free of ".." components and of
// NUL bytes; the container is created with O_CREAT|O_EXCL|O_NOFOLLOW and made 0640 (the storage
// service shares the owner or the group); a blocklet id that holds "/" or ".." never becomes part
// of the file name. cleanUp deletes only container files this writer created.
//
// Driven by one thread at a time (the owning cache writer); calls complete on RPC threads.

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "client/replica_writer.h"
#include "common/generated/message_enums.h"
#include "common/generated/protos_fwd.h"

class BlockletWriter;
class DistCacheConnector;
class InodeInfo;
class SimpleCache2NssCall;
class WriteCacheContext;
class cacheRegisterBlockletsCall;

// Bounds of the writers' waits on the services; tests shorten them.
struct ReplicaWriterWaits {
    std::chrono::milliseconds writeDir{3000};
    // One period of the wait for a container's registration.
    std::chrono::milliseconds registerPeriod{3000};
    // The namespace service's answer to the blocklet report.
    std::chrono::milliseconds report{60000};
    // A transfer service's answer to one transmitted piece or to the stream's close.
    std::chrono::milliseconds transmit{60000};
};

class AbstractLocalReplicaWriter : public ReplicaWriter {
  public:
    static constexpr int64_t kSlotSize = 8388608;

    AbstractLocalReplicaWriter(std::shared_ptr<DistCacheConnector> connector,
                               std::shared_ptr<WriteCacheContext> context, StringPtr nodeAddress,
                               ReplicaWriterWaits waits = {});
    ~AbstractLocalReplicaWriter() override;

    void cleanUp() override;

    // Container paths this writer created, in order (tests and diagnostics).
    const std::vector<std::string>& createdContainers() const { return _created; }

  protected:
    int initContainerWriter();
    int writeContainer(const std::shared_ptr<CacheWriteRequest>& request);
    void prepareRegisterInfo();
    int registerContainer();
    // Null when there was nothing to report; else the finished namespace call.
    std::shared_ptr<SimpleCache2NssCall> blockletReportToNss(bool forceReport);
    void addBlacklistPath();
    // False (with a warning, the writer failed) when the piece does not fit the slot rule: a new
    // blocklet starts at a slot boundary and no piece crosses its slot's end.
    bool pieceFitsSlot(const std::shared_ptr<CacheWriteRequest>& request);
    std::string fileText() const;

    std::shared_ptr<DistCacheConnector> _connector;
    std::shared_ptr<WriteCacheContext> _context;
    std::shared_ptr<InodeInfo> _inodeInfo;
    StringPtr _nodeAddress;
    std::shared_ptr<BlockletWriter> _containerWriter;
    StringPtr _blockletId;
    StringPtr _thumbnail;
    StringPtr _containerPath;
    kestrun::protocol::type::LocalReplicaPolicy _localReplicaPolicy;
    int64_t _offset = 0;
    StringPtrListPtr _tempDirs;
    std::shared_ptr<std::vector<kestrun::protocol::type::AddBlockletInfoProtoPtr>> _blockletInfos;
    std::shared_ptr<std::vector<std::shared_ptr<cacheRegisterBlockletsCall>>> _registerCalls;
    std::shared_ptr<cacheRegisterBlockletsCall> _registerCall;
    bool _closed = true;
    bool _failed = false;
    ReplicaWriterWaits _waits;
    std::vector<std::string> _created;
};

// A blocklet id usable inside a file name: not empty, no "/", no "..", no NUL.
bool blockletIdFitsFileName(const StringPtr& id);

// Opens a new file for `blockletId` in one of `dirs`, trying each once from a time-derived start:
// "<dir>/<id>_<millis>", created with O_CREAT|O_EXCL|O_NOFOLLOW (0600). On success `writer` and
// `path` hold the file; -1 when no directory took it.
int openInTempDirs(const StringPtrListPtr& dirs, const StringPtr& blockletId,
                   std::shared_ptr<BlockletWriter>& writer, StringPtr& path);

// Appends one report record per partition info, located at `address` "#" the partition tag.
void appendPartitionReports(std::vector<kestrun::protocol::type::AddBlockletInfoProtoPtr>& reports,
                            const StringPtr& address,
                            const kestrun::protocol::type::BlockletPartitionInfosProtoPtr& infos,
                            bool flag);

// Sends the blocklet report (namespace method 1006) and waits for it at most `bound`; null when
// the bound passed.
std::shared_ptr<SimpleCache2NssCall> sendBlockletReport(
    const std::shared_ptr<DistCacheConnector>& connector,
    const std::shared_ptr<WriteCacheContext>& context,
    const std::shared_ptr<std::vector<kestrun::protocol::type::AddBlockletInfoProtoPtr>>& reports,
    std::chrono::milliseconds bound);

// Makes a container file 0640 (opened without following a link); false when that failed.
bool shareContainerWithStorageService(const std::string& path);

// The hand-out rule of the writers that keep a readable local replica: `current` when it changed
// since the last hand-out (a snapshot goes to `lastFetched`), else null.
std::shared_ptr<LocalBlockletReplica> fetchReplica(
    const std::shared_ptr<LocalBlockletReplica>& current,
    std::shared_ptr<LocalBlockletReplica>& lastFetched);
