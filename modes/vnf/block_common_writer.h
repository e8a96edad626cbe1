#pragma once

// BlockCommonWriter: the blocklet writer of one block-mode file being written. It cuts the file
// into blocklets of 8 MiB named "<inode id>-<index>", hands each write to the storage-policy
// writer chosen at `init` (object store only for the cold policies, or for every file when the
// namespace has no block cache), feeds the same bytes to the data checksum writer, and turns a
// flush and a close into the namespace service's flush and finalize.
//
// A write that crosses a blocklet boundary is handed on as two pieces, so no piece ever spans
// two blocklets; the file size (`writtenSize`) advances only by the pieces the policy writer
// took. The finalize is sent only after the checksum files and every blocklet are stored and
// reported.
//
// Threading: no lock and no thread of its own; one caller thread at a time. Every write, flush
// and close completes its call exactly once, on the caller's thread or (flush and finalize
// requests) on the RPC library's.

#include <cstdint>
#include <memory>

#include "modes/vnf/block_abstract_writer.h"

class LibVnfMain;

class BlockCommonWriter : public BlockAbstractWriter {
  public:
    static constexpr int64_t kBlockletSize = 8388608;

    explicit BlockCommonWriter(std::shared_ptr<LibVnfMain> vnfMain);
    ~BlockCommonWriter() override;

    int init(const std::shared_ptr<LibclientWriteContext>& context,
             const std::shared_ptr<HandleCtx>& handle) override;
    void write(const std::shared_ptr<BlockletWriterWriteCall>& call) override;
    void flush(const std::shared_ptr<BlockletWriterFlushCall>& call) override;
    void close(const std::shared_ptr<BlockletWriterFinalizeCall>& call) override;
    void cleanUp() override;

    // Bytes taken so far (the file's size), and at the last successful flush.
    int64_t getWrittenSize() const;
    int64_t getFlushedSize() const;

    class Impl;

  private:
    std::shared_ptr<Impl> impl;
};
