#pragma once

// Write contexts of block-mode files, handed by the block-mode mount and the Java binding to the
// block-mode SDK writer (HalvexWriterVnfImpl) and down its writer chain.
//
//   BlockModeWriteContext   the file's status, the write buffer size asked for (the writer stores
//                           back what the memory quota granted) and whether the open replaced
//                           an existing file.
//   BlockWriteContext       the context the writer chain takes: adds `directClose`, which ends a
//                           close once the data is stored, without the namespace's finalize.
//
// A context belongs to one open file; its owner and the file's writer use it from one thread at a
// time.

#include <cstdint>
#include <memory>

#include "modes/qor/cache_write_context.h"

class InodeInfo;

class BlockModeWriteContext : public LibclientWriteContext {
  public:
    static constexpr int32_t kDefaultBufferSize = 1048576;

    BlockModeWriteContext() = default;
    BlockModeWriteContext(StringPtr path, RequestHeaderPtr header, std::shared_ptr<InodeInfo> inode)
        : LibclientWriteContext(std::move(path), std::move(header)), inode(std::move(inode)) {}
    ~BlockModeWriteContext() override = default;

    std::shared_ptr<InodeInfo> inode;
    int32_t bufferSize = kDefaultBufferSize;
    bool overwrite = false;
};

class BlockWriteContext : public BlockModeWriteContext {
  public:
    static constexpr int32_t kBlockMode = 1;

    using BlockModeWriteContext::BlockModeWriteContext;
    ~BlockWriteContext() override = default;

    int32_t getNsMode() const override { return kBlockMode; }

    bool directClose = false;
};
