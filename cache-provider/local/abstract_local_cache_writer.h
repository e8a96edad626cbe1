#pragma once

// The common base of the local cache's container writers (CacheWriterOnRead, CacheWriterOnWrite):
// a write directory from the local storage manager and a new container file in it, pieces of
// blocklet data at the container offset with each blocklet's first bytes kept as its thumbnail,
// one register record per finished blocklet, the registration of a finished container, and the
// blacklisting of a data directory whose container failed.
//
// A container holds blocklets in 8 MiB slots, each blocklet from a slot's first byte. A piece
// that would break that (a new blocklet inside a slot, a piece past its slot's end) fails the
// writer. Container files are made anew (never through a link or over an existing file), 0600;
// a container that will not be registered — its writer failed, or the manager refused it — is
// deleted.
//
// Not thread-safe: one owner drives a writer, one call at a time.

#include <cstdint>
#include <memory>

#include "client/blocklet_cache_io.h"
#include "client/replica_writer.h"
#include "common/generated/protos_fwd.h"

class BlockletWriter;
class InodeInfo;
class LocalStorageManager;

class AbstractLocalCacheWriter : public ReplicaWriter {
  public:
    static constexpr int64_t kSlotSize = 8388608;
    static constexpr int64_t kContainerSize = 134217728;
    static constexpr size_t kThumbnailLength = 100;
    static constexpr int32_t kRegisterFailed = 24010;
    static constexpr const char* kLocalNamespace = "_default_local_ns";

    AbstractLocalCacheWriter(std::shared_ptr<LocalStorageManager> storageManager,
                             std::shared_ptr<WriteCacheContext> context);
    ~AbstractLocalCacheWriter() override;

    void cleanUp() override {}

    bool failed() const { return failed_; }
    const StringPtr& containerPath() const { return containerPath_; }
    int64_t offset() const { return offset_; }
    const kestrun::protocol::type::BlockletRegisterInfosProtoPtr& registerInfos() const {
        return registerInfos_;
    }

  protected:
    // The container file: <write dir>/<first blocklet id>_<milliseconds>.
    // A failed open blacklists the data directory unless `blacklistOnFailure` is false.
    int initContainerWriter(bool blacklistOnFailure = true);
    // Writes the piece at the current offset (which it does not move).
    int writeContainer(const std::shared_ptr<CacheWriteRequest>& request);
    // False (after a warning) when the piece does not fit the slot layout: a new blocklet not at
    // a slot's start, a piece past its slot's end, or (unless `repeatAllowed`) a slot-starting
    // piece of the blocklet that filled the slot before it.
    bool pieceFits(const CacheWriteRequest& request, bool repeatAllowed) const;
    void prepareRegisterInfo();
    // 0, or kRegisterFailed (the container is then deleted).
    int registerContainer();
    // Blacklists the data directory holding the container (its grandparent directory).
    void addBlacklistPath();
    // Marks the writer failed and deletes the open container, which will never be registered.
    void failWriter();
    void newRegisterInfos();

    std::shared_ptr<LocalStorageManager> storageManager_;
    std::shared_ptr<WriteCacheContext> context_;
    std::shared_ptr<InodeInfo> inodeInfo_;
    std::shared_ptr<BlockletWriter> containerWriter_;
    StringPtr blockletId_;
    StringPtr thumbnail_;
    StringPtr containerPath_;
    int64_t offset_ = 0;
    kestrun::protocol::type::BlockletRegisterInfosProtoPtr registerInfos_;
    bool closed_ = true;
    bool failed_ = false;
    StringPtr slotBlockletId_;  // the blocklet of the slot last started
};

// The printed form of a file record, "<null>" when there is none.
std::string printInode(const std::shared_ptr<InodeInfo>& inode);
