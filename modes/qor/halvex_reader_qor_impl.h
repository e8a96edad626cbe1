#pragma once

// HalvexReaderQorImpl: the object-store cache-mode backend of the blocklet reader; it serves every
// read of one open file. `read` takes sequential pieces of exactly the granted buffer size (shorter
// only where the file ends) at offsets that are multiples of that size within their 8 MiB
// blocklet; consecutive pieces keep the prepared location window and its read-ahead, any other
// offset starts a new window. `randomRead` takes any range within the file. Small files and the
// heads, tails and index blocks of columnar files come from the slicelet cache when the block cache
// is on; cached blocklets come from the cache reader; the rest from the object store through the
// object reader with read-ahead (CacheQorReader).
//
// Every read ends its call: processReply (the buffer holds the bytes) or processError.
// Threading: one caller at a time per reader.

#include <memory>

#include "backend/handle_ctx.h"
#include "client/halvex_reader_impl.h"
#include "modes/qor/cache_qor_reader.h"

class BlockletReaderReadCall;
class LibQorMain;
class LibclientReadContext;

class HalvexReaderQorImpl : public HalvexReaderImpl {
  public:
    explicit HalvexReaderQorImpl(std::shared_ptr<LibQorMain> root);
    ~HalvexReaderQorImpl() override;

    int init(std::shared_ptr<LibclientReadContext> context, HandleCtxPtr handle) override;
    void randomRead(const std::shared_ptr<BlockletReaderReadCall>& call) override;
    void read(const std::shared_ptr<BlockletReaderReadCall>& call) override;
    // A sequential read from a downloaded piece hands out the piece's blocks; the other paths
    // copy into memory the call's shared buffer owns.
    bool sharesBlocks() const override { return true; }
    void close() override;

    // What a store's reader changes: the read-ahead reader's flavour, and whether the location
    // window announces its blocklets to the read-ahead reader as soon as it is prepared (otherwise
    // only after a cache read failed, and sequential reads until then are direct reads).
    struct Variant {
        CacheQorReader::Flavour reader{};
        bool announceOnPrepare = true;
    };

    class Impl;
    // For tests: the implementation (the object reader, the window, the granted size).
    Impl* implementation() const { return impl.get(); }

  protected:
    HalvexReaderQorImpl(std::shared_ptr<LibclientMain> main, Variant variant);

  private:
    std::shared_ptr<Impl> impl;
};
