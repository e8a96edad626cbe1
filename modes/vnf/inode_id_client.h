#pragma once

// InodeIdClient: hands out entry ids for new block-mode files. It takes a range of ids from the
// namespace service in one call (method 2040) and gives them out one at a time as decimal text,
// so most creates make no extra call.
//
// Threading: any number of threads may ask; one mutex serialises them for the whole request, the
// wait for a batch included, so no two callers get the same id and ids rise within a batch.
// Failure rule: a failed fetch (the call's error, or a reply without a usable start id) leaves
// its code and message in the caller's handle context, produces no id and keeps the counters.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "common/generated/protos_fwd.h"

class HandleCtx;
class LibVnfMain;

namespace kestrun::modes::vnf {

inline constexpr int32_t kNssNextEntryIdBatch = 2040;

class InodeIdClient {
  public:
    // `root` is the root's self handle, which does not keep the root alive.
    explicit InodeIdClient(std::shared_ptr<LibVnfMain> root) : root_(std::move(root)) {}

    void start() {}
    void stop() {}

    // On success `id` is replaced by the next id; on failure `ctx` holds the error and `id` is
    // left as it was. `ctx` is a fresh context (code 0).
    void getNextEntryId(const std::shared_ptr<HandleCtx>& ctx,
                        const std::shared_ptr<kestrun::protocol::type::RequestHeaderProto>& header,
                        std::shared_ptr<std::string>& id);
    // Fetches one batch: its first id and its size. On failure `ctx` holds the error and the
    // outputs are untouched.
    void getNextBatch(const std::shared_ptr<HandleCtx>& ctx,
                      const std::shared_ptr<kestrun::protocol::type::RequestHeaderProto>& header,
                      uint64_t& startId, int32_t& count);

    // Parses a batch's start id: decimal digits only, fitting 64 bits.
    static bool parseStartId(const std::string& text, uint64_t* out);

  private:
    std::shared_ptr<LibVnfMain> root_;
    std::mutex mutex_;
    uint64_t nextId_ = 0;
    uint64_t batchEnd_ = 0;
};

}  // namespace kestrun::modes::vnf
