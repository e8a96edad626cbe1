#pragma once

// The HDFS-mode calls of the Java binding beside the file and namespace calls: the directory
// summary, cache block locations, checksum (refused), the iterated listing, the forwards of one
// file, the metadata diff and sync, the caching run and the atomic cache. Each is built
// over the HDFS-mode root and a request, owned by a shared pointer and run once with `execute`;
// the caller waits on the call and reads its request. They share the object-store calls' bodies
// and differ in the parameters given to them: permission questions go through the HDFS
// permission call, and a request that does not decode ends with 23000 before anything is sent.

#include <memory>

#include "client/client_call_base.h"
#include "modes/qor/call/cache/cache_admin_calls.h"
#include "modes/qor/call/cache/cache_calls.h"
#include "modes/qor/call/cache/cache_filelet_run.h"
#include "modes/qor/call/cache/cache_tree_calls.h"

class LibHdfsMain;

namespace kestrun::modes::hdfs {

// Size, file and directory counts below a path (NssFileletSummaryRequest): a finished
// FileletSummary. Namespace paths ("vnf" prefix) go to the namespace service when the metadata
// cache is on; every other path is counted on the cluster after a read and list check on the
// request's path.
class clHdfsGetContentSummaryCall : public kestrun::modes::qor::clCacheGetContentSummaryCall {
  public:
    clHdfsGetContentSummaryCall(const std::shared_ptr<LibHdfsMain>& root,
                                std::shared_ptr<ClientRequestBase> request);
    void execute() override;
    void executeHdfsClientMode();
};

// The cache block locations of a file (NssGetCacheBlockLocationsRequest, method 3011): the
// service's locations bytes, or no data when the data cache is off or the slice cache serves
// requests of at most 1 MiB.
class clHdfsGetBlockLocatonsCall : public kestrun::modes::qor::clCacheGetBlockLocatonsCall {
  public:
    clHdfsGetBlockLocatonsCall(const std::shared_ptr<LibHdfsMain>& root,
                               std::shared_ptr<ClientRequestBase> request);
    void execute() override { answer(false); }
};

// HDFS namespaces keep no checksums: every request ends with -1.
class clHdfsGetFileChecksumCall : public ClientCallBase {
  public:
    clHdfsGetFileChecksumCall(const std::shared_ptr<LibHdfsMain>& root,
                              std::shared_ptr<ClientRequestBase> request);
    void execute() override;
};

// Opens an iterated listing at the namespace service (method 3025); `taskId` and `pathSummary`
// are read after a success.
class clHdfsInitIterateListCall : public kestrun::modes::qor::clCacheInitIterateListCall {
  public:
    clHdfsInitIterateListCall(const std::shared_ptr<LibHdfsMain>& root,
                              std::shared_ptr<ClientRequestBase> request);
};

// The next batch of an iterated listing (method 3026); `fileStatuses` (views into the reply's
// list bytes) and `finished` are read after a success.
class clHdfsIterateListCall : public kestrun::modes::qor::clCacheIterateListCall {
  public:
    clHdfsIterateListCall(const std::shared_ptr<LibHdfsMain>& root,
                          std::shared_ptr<ClientRequestBase> request);
};

// Forwards of NssFileletArchiveRequest (3014), NssFileletUnarchiveRequest (3015) and
// NssFileletUncacheRequest (3013): the service's reply bytes reach the caller unchanged.
#define KESTRUN_HDFS_FORWARD_CALL(Name, Base)                                      \
    class Name : public kestrun::modes::qor::Base {                                \
      public:                                                                      \
        Name(const std::shared_ptr<LibHdfsMain>& root,                             \
             std::shared_ptr<ClientRequestBase> request);                          \
    }

KESTRUN_HDFS_FORWARD_CALL(clHdfsArchiveFileCall, clCacheArchiveFileletCall);
KESTRUN_HDFS_FORWARD_CALL(clHdfsUnarchiveFileCall, clCacheUnarchiveFileletCall);
KESTRUN_HDFS_FORWARD_CALL(clHdfsUncacheFileCall, clCacheUncacheFileletCall);

#undef KESTRUN_HDFS_FORWARD_CALL

// The metadata diff of a path (NssFileletDiffRequest, method 2018) after an execute-on-parent and
// read check of the path.
class clHdfsMetaDiffCall : public kestrun::modes::qor::clCacheMetaDiffCall {
  public:
    clHdfsMetaDiffCall(const std::shared_ptr<LibHdfsMain>& root,
                       std::shared_ptr<ClientRequestBase> request);
};

// The metadata sync of a path (NssFileletSyncRequest) after an execute-on-parent and write check:
// always run by the cache connector of the namespace the message's own header names ("cache_ns":
// the default connector; no other fallback), never sent to the namespace service. Ends when the
// sync has ended: no reply bytes, or the connector's code and message. A header that does not
// decode ends with 25030, a namespace without connector or cache connector with 23005.
class clHdfsMetaSyncCall : public kestrun::modes::qor::clCacheMetaSyncCall {
  public:
    clHdfsMetaSyncCall(const std::shared_ptr<LibHdfsMain>& root,
                       std::shared_ptr<ClientRequestBase> request);
};

// Loads every file below a path into the namespace's data cache (NssFileletCacheRequest). With
// `syncCache` clear the request goes unchanged to the namespace service (3012). With it set the
// client runs the caching itself on the caller's thread, always through the iterated listing
// (files too; no status question), and `execute` returns when the run has ended: no reply bytes,
// or -1 "Failed to cache files". A header that does not decode ends with 25030, a namespace
// without cache connector with 23005.
class clHdfsCacheFileCall : public kestrun::modes::qor::clCacheCacheFileletCall {
  public:
    clHdfsCacheFileCall(const std::shared_ptr<LibHdfsMain>& root,
                        std::shared_ptr<ClientRequestBase> request);
    void execute() override;
};

// The all-or-nothing cache task of a CltAtomicCacheRequest, run by the namespace's cache
// connector; refused with 23000 while `vnf.cache.meta-cache.enable` is off. Ends before `execute`
// returns: no reply bytes, or the connector's code and message unchanged; 23005 without cache
// connector.
class clHdfsAtomicCacheCall : public kestrun::modes::qor::clCacheAtomicCacheCall {
  public:
    clHdfsAtomicCacheCall(const std::shared_ptr<LibHdfsMain>& root,
                          std::shared_ptr<ClientRequestBase> request);
};

}  // namespace kestrun::modes::hdfs
