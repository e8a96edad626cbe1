/*
 * Builds the shared fixtures of the local block cache tests on top of LocalStorageManager.
 * LocalCacheRig owns a scratch directory and a manager that is initialized and started over it,
 * and stopped when the rig is destroyed. Inode, read and write contexts are all keyed by a file
 * id, so bytes written through rigWriteContext are found by rigReadContext with the same id.
 * rigFileBytes rebuilds the expected file content from the blocklet ids in 8 MiB steps, which lets
 * reads be compared byte for byte.
 */
#pragma once

// Helpers of the local block cache tests: a storage manager over a scratch directory, read and
// write contexts for a file id, and write requests carrying a blocklet's bytes.

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cache-provider/local/local_storage_manager.h"
#include "cache-provider/local/local_storage_partition_manager.h"
#include "cache-provider/local/local_storage_settings.h"
#include "cache-provider/local/tests/local_test_util.h"
#include "client/blocklet_buffer.h"
#include "client/blocklet_cache_io.h"
#include "common/inode_info.h"

namespace kestrun::testing {

// Every directory gets 64 GiB of capacity. The timer is turned off so the manager starts no
// periodic work, and freeSpace always reports 1 << 40 bytes whatever path it is given.
inline std::shared_ptr<LocalStorageSettings> rigSettings(const std::vector<std::string>& dirs) {
    auto s = std::make_shared<LocalStorageSettings>();
    s->dataCacheEnabled = true;
    s->localDataDirs = std::make_shared<StringPtrList>();
    auto caps = std::make_shared<std::vector<int64_t>>();
    for (const auto& d : dirs) {
        s->localDataDirs->push_back(S(d));
        caps->push_back(int64_t{64} * GiB);
    }
    s->localDataDirCapacities = caps;
    s->tuning.startTimer = false;
    s->freeSpace = [](const std::string&) { return int64_t{1} << 40; };
    return s;
}

// A started manager over one data directory "<scratch>/d".
class LocalCacheRig {
  public:
    // init must come before start. The destructor calls stop on the same manager.
    LocalCacheRig() {
        manager = std::make_shared<LocalStorageManager>(rigSettings({dir / "d"}));
        manager->init();
        manager->start();
    }
    ~LocalCacheRig() { manager->stop(); }

    std::string dataDir() const { return dir / "d"; }

    // dir is declared before manager, so it is constructed first and destroyed last, which keeps
    // the directory in place while the manager is torn down.
    ScratchDir dir;
    std::shared_ptr<LocalStorageManager> manager;
};

inline std::shared_ptr<InodeInfo> rigInode(const std::string& fileId, int64_t size) {
    auto inode = std::make_shared<InodeInfo>();
    inode->fileId = S(fileId);
    inode->fileName = S("/bucket/" + fileId);
    inode->size = size;
    return inode;
}

// The remaining constructor arguments are null, false and 0. nsMode defaults to 0 and verification
// is on unless the caller turns it off.
inline std::shared_ptr<ReadCacheContext> rigReadContext(const std::string& fileId, int64_t size,
                                                        bool dataVerify = true, int nsMode = 0) {
    auto context = std::make_shared<ReadCacheContext>(rigInode(fileId, size), nsMode, nullptr,
                                                      false, 0, nullptr);
    context->dataVerify = dataVerify;
    return context;
}

inline std::shared_ptr<WriteCacheContext> rigWriteContext(const std::string& fileId, int64_t size) {
    auto context = std::make_shared<WriteCacheContext>();
    context->inode = rigInode(fileId, size);
    return context;
}

inline std::shared_ptr<CacheWriteRequest> rigPiece(const std::string& blockletId,
                                                   const std::string& bytes, bool last = true,
                                                   int64_t offset = 0) {
    // The capacity is at least 1, so an empty piece still gets a buffer; the copy is skipped when
    // there are no bytes.
    auto buffer = std::make_shared<MallocBlockletBuffer>(static_cast<int64_t>(bytes.size()),
                                                         std::max<int64_t>(1, bytes.size()));
    if (!bytes.empty()) {
        std::memcpy(buffer->data, bytes.data(), bytes.size());
    }
    auto request = std::make_shared<CacheWriteRequest>();
    request->blockletId = S(blockletId);
    request->length = static_cast<int64_t>(bytes.size());
    request->buffer = buffer;
    request->offset = offset;
    request->lastPiece = last;
    return request;
}

// The bytes of a whole file: blocklet i holds blockletBytes("<file>-i").
inline std::string rigFileBytes(const std::string& fileId, int64_t size) {
    std::string out;
    for (int64_t at = 0, i = 0; at < size; at += 8 * MiB, ++i) {
        out += blockletBytes(fileId + "-" + std::to_string(i),
                             static_cast<size_t>(std::min<int64_t>(8 * MiB, size - at)));
    }
    return out;
}

}  // namespace kestrun::testing
