#pragma once

// The settings the local storage manager is made from: whether the data cache is on, the data
// directories with their capacities, and the two watermark ratios. Read once, when the manager
// initialises.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cache-provider/local/local_storage_partition_manager.h"
#include "common/string_ptr.h"

struct LocalStorageSettings {
    bool dataCacheEnabled = false;  // "vnf.cache.data-cache.enable"
    // "client.data-cache.local.data-dirs"
    StringPtrListPtr localDataDirs =
        std::make_shared<StringPtrList>(StringPtrList{std::make_shared<std::string>("/tmp")});
    // "client.data-cache.local.data-dirs.capacities", bytes, by position
    std::shared_ptr<std::vector<int64_t>> localDataDirCapacities =
        std::make_shared<std::vector<int64_t>>();
    double watermarkLowRatio = 0.6;   // "client.data-cache.local.watermark.low.ratio"
    double watermarkHighRatio = 0.8;  // "client.data-cache.local.watermark.high.ratio"

    PartitionTuning tuning;
    // Free bytes of the file system holding a directory, or -1 when unknown; statvfs when unset.
    std::function<int64_t(const std::string&)> freeSpace;
};
