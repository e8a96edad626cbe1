#pragma once

// One blocklet range that a reader is about to read: the read-ahead unit a blocklet reader hands
// to its object reader.

#include <cstdint>
#include <memory>
#include <vector>

#include "common/string_ptr.h"

struct ReadTask {
    // Compression of the blocklet as stored ("NONE", "ZSTD").
    enum Compression : int32_t { kNone = 0, kZstd = 1 };

    StringPtr blockletId;
    int32_t blockletIndex = 0;
    int64_t startOffset = 0;
    int64_t length = 0;
    int32_t compressionType = kNone;

    static const char* compressionName(int32_t type) { return type == kZstd ? "ZSTD" : "NONE"; }
};
using ReadTaskPtr = std::shared_ptr<ReadTask>;
using ReadTaskList = std::vector<ReadTaskPtr>;
using ReadTaskListPtr = std::shared_ptr<ReadTaskList>;
