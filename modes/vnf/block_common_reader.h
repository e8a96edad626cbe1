#pragma once

// BlockCommonReader: the blocklet reader of one open block-mode file. Blocklets come from the
// namespace's block cache when the cache holds them and otherwise from their objects in the
// object store, through the prefetch reader (BlockQorReader), which downloads a window ahead of a
// sequential reader. Blocklets read from the object store may be copied into the cache
// (cache-on-read).
//
// At `init` the reader decides once per file whether the cache is used (the data-cache switch of
// the namespace, the file being finalized, its storage policy; AR and COLD_ARCHIVE files are
// refused while the cache is on), takes a buffer quota of the read context's buffer size (the
// manager may grant less under memory pressure; the granted size is written back into the read
// context and readahead and cache-on-read are then off), and sets up the prefetch reader with
// "client.read.qor.readahead.buffer.size" and "client.read.qor.readahead.buffer.count".
//
// `read` serves sequential pieces: the offset within its blocklet a multiple of the buffer size B
// and the length min(B, file length - offset); a zero-length piece at the end of the file is
// answered at once. A read that does not continue the last one starts a new window. `randomRead`
// serves any range inside the file. Failures (codes through the call):
//   23000 "Input offset is not modulo of buffer size <B>" / "Input length does not equal to buffer
//         size <B>" / "Request length exceeds file length"
//   23005 "Storage policy is NO backend, failed to get QOR reader"
//   otherwise the object store's or the cache's code and message.
//
// Threading: one caller thread at a time; the reader takes no lock of its own. Downloads run on
// the backend service's download pool and cache-on-read on the prefetch reader's flush worker.

#include <cstdint>
#include <memory>

#include "modes/vnf/block_abstract_reader.h"

class BlockQorReader;
class LibVnfMain;

class BlockCommonReader : public BlockAbstractReader {
  public:
    explicit BlockCommonReader(std::shared_ptr<LibVnfMain> vnfMain);
    ~BlockCommonReader() override;

    int init(std::shared_ptr<LibclientReadContext> context,
             std::shared_ptr<HandleCtx> handle) override;
    void randomRead(std::shared_ptr<BlockletReaderReadCall> call) override;
    void read(std::shared_ptr<BlockletReaderReadCall> call) override;
    void close() override;

    // What `init` decided, for tests and logs.
    bool usesCache() const;
    bool qorOnly() const;
    bool cacheOnRead() const;
    int32_t bufferSize() const;
    std::shared_ptr<BlockQorReader> getQorReader() const;
    // How long `init` and the downloads wait for buffer quota (30 seconds); set before `init`.
    void setQuotaWaitSeconds(int32_t seconds);

    class Impl;

  private:
    std::shared_ptr<Impl> impl;
};
