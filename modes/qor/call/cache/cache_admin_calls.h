#pragma once

// The object-store cache-mode management calls: the namespace-service forwards for one file
// (archive, unarchive, uncache) and for progress, the metadata diff and sync, the directory
// archive, unarchive and restore, the caching run and the atomic cache.
//
// Each call is built over the object-store library root (or the client runtime itself) and one
// request, owned by a shared pointer, and run once with `execute` on the caller's thread. Every
// call ends exactly once, through processReply or processError; the caller waits on `_waiter` and
// then reads the request: code 0 with the reply bytes (or none), or the code and its message.
//
// The forwards, the metadata diff and the non-progressable sync return from `execute` once the
// request is sent and end on an RPC thread; the others end before `execute` returns.
//
// A request that does not decode ends with 23007 before anything is sent or changed; the
// directory calls alone go on to end with 23000 "Url error for the path" after the header checks.

#include <cstdint>
#include <memory>
#include <utility>

#include "client/client_call_base.h"
#include "common/error_msg.h"
#include "modes/qor/call/cache/cache_call_common.h"
#include "modes/qor/call/cache/cache_tree_calls.h"

class LibQorMain;

namespace kestrun::modes::qor {

// Namespace-service method ids of these calls.
enum CacheAdminMethod : int32_t {
    kNssBlockDiffFilelet = 2018,
    kNssBlockSyncFilelet = 2019,
    kNssCacheCacheFilelet = 3012,
    kNssCacheUncacheFilelet = 3013,
    kNssCacheArchiveFilelet = 3014,
    kNssCacheUnarchiveFilelet = 3015,
    kNssCacheCheckProgress = 3018,
    kNssCacheArchiveDirectory = 3028,
    kNssCacheRestoreDirectory = 3029,
    kNssCacheUnarchiveDirectory = 3030,
};

// The client runtime of a library root (null for a root that has none).
std::shared_ptr<LibclientMain> runtimeOf(const std::shared_ptr<LibQorMain>& root);

// The permission question of a mode's calls (the object-store mode's by default).
using PermissionCheckFn =
    std::shared_ptr<ClientCallBase> (*)(const std::shared_ptr<ClientCallBase>&, const StringPtr&,
                                        bool, int16_t, int16_t, const StringPtr&);

// A forward of a request its creator prepared: the request must decode as the call's table, then
// its bytes go unchanged to the namespace service.
class CacheForwardCall : public CacheNssSendCall {
  public:
    CacheForwardCall(std::shared_ptr<LibclientMain> main,
                     std::shared_ptr<ClientRequestBase> request, int32_t method)
        : CacheNssSendCall(std::move(main), std::move(request), method) {}
    void execute() override;

  protected:
    // True when the request's bytes decode as the call's request table.
    virtual bool decodes(const StringPtr& data) const = 0;
    // The code a request that does not decode ends with.
    int32_t undecodableCode = ErrorCode::kFlatbufferCorrupted;
    // Whether the request header and its credentials are checked before the request is sent.
    bool checkHeader = false;
};

#define KESTRUN_CACHE_FORWARD_CALL(Name, Method)                                                  \
    class Name : public CacheForwardCall {                                                        \
      public:                                                                                     \
        Name(std::shared_ptr<LibclientMain> main, std::shared_ptr<ClientRequestBase> request)     \
            : CacheForwardCall(std::move(main), std::move(request), Method) {}                    \
        Name(const std::shared_ptr<LibQorMain>& root, std::shared_ptr<ClientRequestBase> request) \
            : Name(runtimeOf(root), std::move(request)) {}                                        \
                                                                                                  \
      protected:                                                                                  \
        bool decodes(const StringPtr& data) const override;                                       \
    }

// NssFileletArchiveRequest, NssFileletUnarchiveRequest and NssFileletUncacheRequest: the
// service's reply bytes reach the caller unchanged.
KESTRUN_CACHE_FORWARD_CALL(clCacheArchiveFileletCall, kNssCacheArchiveFilelet);
KESTRUN_CACHE_FORWARD_CALL(clCacheUnarchiveFileletCall, kNssCacheUnarchiveFilelet);
KESTRUN_CACHE_FORWARD_CALL(clCacheUncacheFileletCall, kNssCacheUncacheFilelet);

#undef KESTRUN_CACHE_FORWARD_CALL

// NssCheckProgressRequest: the caller receives the progress text of the reply (none when the
// reply carries no text); a reply that is absent, empty or does not verify ends with 23007.
class clCacheCheckProgressCall : public CacheForwardCall {
  public:
    clCacheCheckProgressCall(std::shared_ptr<LibclientMain> main,
                             std::shared_ptr<ClientRequestBase> request)
        : CacheForwardCall(std::move(main), std::move(request), kNssCacheCheckProgress) {}
    clCacheCheckProgressCall(const std::shared_ptr<LibQorMain>& root,
                             std::shared_ptr<ClientRequestBase> request)
        : clCacheCheckProgressCall(runtimeOf(root), std::move(request)) {}
    void processReply(StringPtr reply) override;

  protected:
    bool decodes(const StringPtr& data) const override;
};

// The metadata diff of a path (NssFileletDiffRequest): after the caller's permission check the
// request goes unchanged to the namespace service, whose reply reaches the caller unread.
class clCacheMetaDiffCall : public ClientCallBase {
  public:
    clCacheMetaDiffCall(std::shared_ptr<LibclientMain> main,
                        std::shared_ptr<ClientRequestBase> request);
    clCacheMetaDiffCall(const std::shared_ptr<LibQorMain>& root,
                        std::shared_ptr<ClientRequestBase> request)
        : clCacheMetaDiffCall(runtimeOf(root), std::move(request)) {}
    void execute() override;

  protected:
    PermissionCheckFn permissionCheck = &clCacheCallCommon::checkPermission;
    CallAccess access{kActionNone, kActionRead, "fileletDiffRequest"};
    int32_t undecodableCode = ErrorCode::kFlatbufferCorrupted;
    // Whether the request header and its credentials are checked before the permission.
    bool checkHeader = false;
};

// The metadata sync of a path (NssFileletSyncRequest). After the permission check, a progressable
// request (the default) runs the sync through the cache connector of the namespace its header
// names and ends when the sync has ended, with no reply bytes; a request that is not
// progressable goes unchanged to the namespace service. A header that does not decode ends with
// 25030; a progressable request without cache connector ends with 23005.
class clCacheMetaSyncCall : public ClientCallBase {
  public:
    clCacheMetaSyncCall(std::shared_ptr<LibclientMain> main,
                        std::shared_ptr<ClientRequestBase> request);
    clCacheMetaSyncCall(const std::shared_ptr<LibQorMain>& root,
                        std::shared_ptr<ClientRequestBase> request)
        : clCacheMetaSyncCall(runtimeOf(root), std::move(request)) {}
    void execute() override;

  protected:
    PermissionCheckFn permissionCheck = &clCacheCallCommon::checkPermission;
    const char* operation = "cacheSyncFileletRequest";
    // Clear: every request runs through the cache connector, progressable or not.
    bool forwardsUnprogressable = true;
    int32_t undecodableCode = ErrorCode::kFlatbufferCorrupted;
};

// The storage class of every object below a directory, changed in the store (archive and
// unarchive to the request's storage policy; restore starts the restore of archived objects).
// The calls check the request header and credentials, map the path, check the caller's write
// permission, then run the backend. Archive and unarchive record the policy at the namespace
// service when the metadata cache is on. Reply: CltArchiveDirReply, CltUnarchiveDirReply or
// CltRestoreDirReply with the handled and skipped object lists.
#define KESTRUN_CACHE_DIR_CALL(Name)                                                              \
    class Name : public ClientCallBase {                                                          \
      public:                                                                                     \
        using ClientCallBase::ClientCallBase;                                                     \
        Name(const std::shared_ptr<LibQorMain>& root, std::shared_ptr<ClientRequestBase> request) \
            : ClientCallBase(runtimeOf(root), std::move(request)) {}                              \
        void execute() override;                                                                  \
    }

KESTRUN_CACHE_DIR_CALL(clCacheArchiveDirCall);
KESTRUN_CACHE_DIR_CALL(clCacheUnarchiveDirCall);
KESTRUN_CACHE_DIR_CALL(clCacheRestoreDirCall);

#undef KESTRUN_CACHE_DIR_CALL

// Loads one file or a directory tree into the namespace's block cache (NssFileletCacheRequest).
// With `syncCache` set the caching runs in the client (see cache_filelet_run.h) and ends with no
// reply bytes, or -1 "Failed to cache files"; otherwise the request goes unchanged to the
// namespace service under 3012 and its reply reaches the caller.
class clCacheCacheFileletCall : public ClientCallBase {
  public:
    clCacheCacheFileletCall(std::shared_ptr<LibclientMain> main,
                            std::shared_ptr<ClientRequestBase> request);
    clCacheCacheFileletCall(const std::shared_ptr<LibQorMain>& root,
                            std::shared_ptr<ClientRequestBase> request)
        : clCacheCacheFileletCall(runtimeOf(root), std::move(request)) {}
    void execute() override;
};

// Runs the all-or-nothing cache task of a CltAtomicCacheRequest through the namespace's cache
// connector; refused with 23000 while the metadata cache is off. Ends with no reply bytes, or the
// connector's code and message unchanged.
class clCacheAtomicCacheCall : public ClientCallBase {
  public:
    using ClientCallBase::ClientCallBase;
    clCacheAtomicCacheCall(const std::shared_ptr<LibQorMain>& root,
                           std::shared_ptr<ClientRequestBase> request)
        : ClientCallBase(runtimeOf(root), std::move(request)) {}
    void execute() override;

  protected:
    // The refusal's text while the metadata cache is off.
    const char* refusalText = "Must turn on meta cache to enable atomic cache command";
    int32_t undecodableCode = ErrorCode::kFlatbufferCorrupted;
    // A request whose header does not decode ends with 25030 before the connector is asked.
    bool requireHeader = false;
};

}  // namespace kestrun::modes::qor
