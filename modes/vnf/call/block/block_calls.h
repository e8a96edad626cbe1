#pragma once

// The block-mode namespace calls. Each sends the encoded request its request object holds,
// unchanged, to the namespace service under the fixed method id of its class, and hands the
// outcome to the request: the reply body as received (plain calls), or the inner message that
// the reply table carries in its first field (decoding calls). `clBlockReleaseBufferGroupCall`
// goes to the storage service instead.
//
// Every call is one instance of `clBlockCall`; the aliases below name them for the mount client
// and the Java binding. Each has two constructor forms: from a request (the connector is chosen
// from its header), and from a namespace name and a namespace-service address (the connector the
// namespace manager holds for them, none otherwise; the builder then sets the request).
//
// Completion: exactly once, through processReply or processError, then the waiter is set. A call
// that cannot be sent ends inside `execute` with 23005. A decoding call whose reply body is
// absent, empty or does not verify ends with 23007; a reply without its first field gives code 0
// and no data. `execute` never waits; the RPC layer keeps the call alive while it is in flight.

#include <cstdint>
#include <memory>
#include <utility>

#include "client/client_call_base.h"

namespace kestrun::modes::vnf {

// Namespace-service method ids of the block-mode calls, and the storage-service one.
enum BlockMethod : int32_t {
    kNssBlockCreateFilelet = 2003,
    kNssBlockDeleteFilelet = 2005,
    kNssBlockRenameFilelet = 2006,
    kNssBlockStatusFilelet = 2007,
    kNssBlockListFilelet = 2008,
    kNssBlockFinalizeFilelet = 2010,
    kNssBlockGetXattr = 2012,
    kNssBlockSetXattr = 2013,
    kNssBlockListXattrs = 2014,
    kNssBlockRemoveXattr = 2015,
    kNssBlockGetBlockLocations = 2016,
    kNssBlockOpenFilelet = 2017,
    kNssBlockUncacheFilelet = 2020,
    kNssBlockSetStoragePolicy = 2021,
    kNssBlockGetStoragePolicy = 2022,
    kNssBlockSetPermission = 2023,
    kNssBlockSetOwner = 2024,
    kNssBlockGetContentSummary = 2025,
    kNssBlockCheckPermission = 2026,
    kNssBlockFsckBlocklet = 2027,
    kNssBlockFsckFilelet = 2028,
    kNssBlockCacheFilelet = 2029,
    kNssBlockArchiveFilelet = 2030,
    kNssBlockUnarchiveFilelet = 2031,
    kNssBlockTransitionLeadership = 2032,
    kNssBlockCheckProgress = 2033,
    kNssBlockSetCompression = 2034,
    kNssBlockGetCompression = 2035,
    kNssBlockSetCryptoPolicy = 2037,
    kNssBlockGetCryptoPolicy = 2038,
    kNssBlockClose2 = 2039,
    kStsReleaseBufferGroup = 2001,
};

// How a decoding call takes the inner message out of its reply: `payload` decodes `body`, returns
// false when it does not decode (absent, empty or unverifiable), and otherwise sets `out` to a
// copy of the first field (null when absent). `successText` is the verbose record of a success,
// or null.
struct BlockReplyUnwrap {
    bool (*payload)(const StringPtr& body, StringPtr* out);
    const char* successText;
};

extern const BlockReplyUnwrap kStatusReplyUnwrap;
extern const BlockReplyUnwrap kListReplyUnwrap;
extern const BlockReplyUnwrap kSummaryReplyUnwrap;
extern const BlockReplyUnwrap kGetXattrReplyUnwrap;
extern const BlockReplyUnwrap kListXattrsReplyUnwrap;
extern const BlockReplyUnwrap kBlockLocationsReplyUnwrap;
extern const BlockReplyUnwrap kOpenReplyUnwrap;
extern const BlockReplyUnwrap kCheckProgressReplyUnwrap;
extern const BlockReplyUnwrap kCreateReplyUnwrap;

inline constexpr int32_t kBadReplyCode = 23007;
inline constexpr const char* kBadReplyText = "Flatbuffer argument empty or corrupted";

// What every block-mode call shares: the standard execute and the one reply step.
class BlockCallBase : public ClientCallBase {
  public:
    BlockCallBase(std::shared_ptr<LibclientMain> main, std::shared_ptr<ClientRequestBase> request,
                  int32_t method, const BlockReplyUnwrap* unwrap = nullptr);
    BlockCallBase(std::shared_ptr<LibclientMain> main, const StringPtr& nsName,
                  const StringPtr& nsAddress, int32_t method,
                  const BlockReplyUnwrap* unwrap = nullptr);

    void execute() override;
    // Plain: the body as received. Decoding: the inner message, or 23007 for a body that does not
    // decode.
    void processReply(StringPtr reply) override;

  protected:
    // Sees a decoding call's payload before the request gets it.
    virtual void keepPayload(const StringPtr& /*payload*/) {}

  private:
    const BlockReplyUnwrap* unwrap_;
};

template <int32_t Method, const BlockReplyUnwrap* Unwrap = nullptr>
class clBlockCall : public BlockCallBase {
  public:
    static constexpr int32_t kMethod = Method;

    clBlockCall(std::shared_ptr<LibclientMain> main, std::shared_ptr<ClientRequestBase> request)
        : BlockCallBase(std::move(main), std::move(request), Method, Unwrap) {}
    clBlockCall(std::shared_ptr<LibclientMain> main, const StringPtr& nsName,
                const StringPtr& nsAddress)
        : BlockCallBase(std::move(main), nsName, nsAddress, Method, Unwrap) {}
};

// Plain calls: the reply body reaches the caller as received.
using clBlockDeleteFileletCall = clBlockCall<kNssBlockDeleteFilelet>;
using clBlockRenameFileletCall = clBlockCall<kNssBlockRenameFilelet>;
using clBlockFinalizeFileletCall = clBlockCall<kNssBlockFinalizeFilelet>;
using clBlockSetXattrCall = clBlockCall<kNssBlockSetXattr>;
using clBlockRemoveXattrCall = clBlockCall<kNssBlockRemoveXattr>;
using clBlockUncacheFileletCall = clBlockCall<kNssBlockUncacheFilelet>;
using clBlockSetStoragePolicyCall = clBlockCall<kNssBlockSetStoragePolicy>;
using clBlockGetStoragePolicyCall = clBlockCall<kNssBlockGetStoragePolicy>;
using clBlockSetPermCall = clBlockCall<kNssBlockSetPermission>;
using clBlockSetOwnerCall = clBlockCall<kNssBlockSetOwner>;
using clBlockCheckPermCall = clBlockCall<kNssBlockCheckPermission>;
using clBlockFsckBlockletCall = clBlockCall<kNssBlockFsckBlocklet>;
using clBlockFsckFileletCall = clBlockCall<kNssBlockFsckFilelet>;
using clBlockCacheFileletCall = clBlockCall<kNssBlockCacheFilelet>;
using clBlockArchiveFileletCall = clBlockCall<kNssBlockArchiveFilelet>;
using clBlockUnarchiveFileletCall = clBlockCall<kNssBlockUnarchiveFilelet>;
using clBlockTransitionLeadershipCall = clBlockCall<kNssBlockTransitionLeadership>;
using clBlockSetCompressionCall = clBlockCall<kNssBlockSetCompression>;
using clBlockGetCompressionCall = clBlockCall<kNssBlockGetCompression>;
using clBlockSetCryptoPolicyCall = clBlockCall<kNssBlockSetCryptoPolicy>;
using clBlockGetCryptoPolicyCall = clBlockCall<kNssBlockGetCryptoPolicy>;

// Decoding calls: the caller gets the first field of the reply table.
using clBlockGetFileletStatusCall = clBlockCall<kNssBlockStatusFilelet, &kStatusReplyUnwrap>;
using clBlockListFileletCall = clBlockCall<kNssBlockListFilelet, &kListReplyUnwrap>;
using clBlockGetContentSummaryCall =
    clBlockCall<kNssBlockGetContentSummary, &kSummaryReplyUnwrap>;
using clBlockGetXattrCall = clBlockCall<kNssBlockGetXattr, &kGetXattrReplyUnwrap>;
using clBlockListXattrsCall = clBlockCall<kNssBlockListXattrs, &kListXattrsReplyUnwrap>;
using clBlockGetBlockLocationsCall =
    clBlockCall<kNssBlockGetBlockLocations, &kBlockLocationsReplyUnwrap>;
using clBlockOpenFileletCall = clBlockCall<kNssBlockOpenFilelet, &kOpenReplyUnwrap>;
using clBlockCheckProgressCall = clBlockCall<kNssBlockCheckProgress, &kCheckProgressReplyUnwrap>;

// The create call also keeps the new file's FileletStatus bytes.
class clBlockCreateFileletCall : public clBlockCall<kNssBlockCreateFilelet, &kCreateReplyUnwrap> {
  public:
    using clBlockCall::clBlockCall;
    StringPtr _fileletStatusData;

  protected:
    void keepPayload(const StringPtr& payload) override { _fileletStatusData = payload; }
};

// The storage-service call; without a connector it ends with 23005 like the namespace calls.
class clBlockReleaseBufferGroupCall : public BlockCallBase {
  public:
    clBlockReleaseBufferGroupCall(std::shared_ptr<LibclientMain> main,
                                  std::shared_ptr<ClientRequestBase> request)
        : BlockCallBase(std::move(main), std::move(request), kStsReleaseBufferGroup) {}
    clBlockReleaseBufferGroupCall(std::shared_ptr<LibclientMain> main, const StringPtr& nsName,
                                  const StringPtr& nsAddress)
        : BlockCallBase(std::move(main), nsName, nsAddress, kStsReleaseBufferGroup) {}
    void execute() override { rpcCall2Sts(); }
};

}  // namespace kestrun::modes::vnf
