#pragma once

// Builds one full container out of blocklets taken from sparse ones: the sources are copied,
// each into its own slot, into a temporary file in the partition's tmp directory, which is
// synced and then moved (never over an existing file) to the new container's path. Used by one
// thread at a time.

#include <cstdint>
#include <memory>
#include <vector>

#include "common/string_ptr.h"

struct LocalSourceFileInfo {
    StringPtr blockletId;
    int64_t containerId = 0;
    StringPtr containerPath;
    int32_t slotIndex = 0;
    int32_t blockletLength = 0;
    int32_t newSlotIndex = 0;
};

class LocalBlockletCompactor {
  public:
    LocalBlockletCompactor(StringPtr tmpDir, int containerType, uint64_t containerId);

    bool isReady() const;
    void addSourceFile(const StringPtr& blockletId, int64_t containerId,
                       const StringPtr& containerPath, int32_t slotIndex, int32_t blockletLength);
    // The temporary file holding every source, or null.
    StringPtr run();
    int32_t compact(const StringPtr& destPath);
    int32_t commit(const StringPtr& finalPath);
    // Punches slot i out of the committed file.
    void deallocate(int32_t slotIndex);

    int containerType;
    uint64_t containerId;
    int32_t slotCount;
    std::vector<std::shared_ptr<LocalSourceFileInfo>> sources;
    int32_t blockletCount = 0;
    uint64_t slots = 0;
    StringPtr tmpDir;
    StringPtr tmpPath;
    StringPtr destPath;
};
