#pragma once

// The S3 cache-mode cache-management calls: caching a tree (or one file) through the namespace's
// cache connector, the atomic cache, the directory archive, unarchive and restore, the file
// archive, unarchive, uncache and progress forwards, and the metadata diff and sync.
//
// Each is built over the S3 root and a request (the Java binding's form) or over the process's
// runtime and a request, owned by a shared pointer and run once with `execute`; every call ends
// exactly once, and the caller then reads the request. The bodies are the object-store calls'
// (modes/qor/call/cache/cache_admin_calls.h) with the S3 mode's values:
//  - permission questions go through the S3 permission call (execute on the parent where a path
//    is read);
//  - the forwards (archive, unarchive, uncache, progress) and the metadata diff check the request
//    header and its credentials before anything is sent;
//  - the metadata sync always runs through the cache connector;
//  - the directory calls check write access on the parent (3, 0) and then leave the work to the
//    backend router, which serves them for object-store URLs only: on s3, cos and obs URLs they
//    end with its 23000 "Filesystem scheme not supported".

#include <memory>
#include <utility>

#include "client/client_call_base.h"
#include "modes/qor/call/cache/cache_admin_calls.h"

class LibS3Main;

namespace kestrun::modes::s3 {

#define KESTRUN_S3_DERIVED_CALL(Name, Base)                                                       \
    class Name : public kestrun::modes::qor::Base {                                               \
      public:                                                                                     \
        Name(const std::shared_ptr<LibS3Main>& root, std::shared_ptr<ClientRequestBase> request); \
        Name(std::shared_ptr<LibclientMain> main, std::shared_ptr<ClientRequestBase> request);    \
    }

// NssFileletCacheRequest (3012): with `syncCache` the client caches the path batch by batch
// (2,000,000 entries a batch, files above 1 MiB whole and smaller ones by slicelet when the slice
// cache is on, a progress line per batch on standard error); otherwise the service does.
KESTRUN_S3_DERIVED_CALL(clS3CacheFileletCall, clCacheCacheFileletCall);
// CltAtomicCacheRequest through the cache connector; 23000 "Failed to do atomic cache as meta
// cache is not enabled" while the metadata cache is off.
KESTRUN_S3_DERIVED_CALL(clS3AtomicCacheCall, clCacheAtomicCacheCall);
// Forwards of NssFileletArchiveRequest (3014), NssFileletUnarchiveRequest (3015),
// NssFileletUncacheRequest (3013) and NssCheckProgressRequest (3018; the caller receives the
// progress text).
KESTRUN_S3_DERIVED_CALL(clS3ArchiveFileletCall, clCacheArchiveFileletCall);
KESTRUN_S3_DERIVED_CALL(clS3UnarchiveFileletCall, clCacheUnarchiveFileletCall);
KESTRUN_S3_DERIVED_CALL(clS3UncacheFileletCall, clCacheUncacheFileletCall);
KESTRUN_S3_DERIVED_CALL(clS3CheckProgressCall, clCacheCheckProgressCall);
// NssFileletDiffRequest (2018) after an execute-on-parent and read check of its path.
KESTRUN_S3_DERIVED_CALL(clS3MetaDiffCall, clCacheMetaDiffCall);
// NssFileletSyncRequest through the cache connector of the namespace its header names, after an
// execute-on-parent and write check; field 2 is the sync's flag.
KESTRUN_S3_DERIVED_CALL(clS3MetaSyncCall, clCacheMetaSyncCall);

#undef KESTRUN_S3_DERIVED_CALL

// CltArchiveDirRequest, CltUnarchiveDirRequest and CltRestoreDirRequest.
#define KESTRUN_S3_DIR_CALL(Name)                                                                 \
    class Name : public ClientCallBase {                                                          \
      public:                                                                                     \
        Name(const std::shared_ptr<LibS3Main>& root, std::shared_ptr<ClientRequestBase> request); \
        Name(std::shared_ptr<LibclientMain> main, std::shared_ptr<ClientRequestBase> request);    \
        void execute() override;                                                                  \
    }

KESTRUN_S3_DIR_CALL(clS3ArchiveDirCall);
KESTRUN_S3_DIR_CALL(clS3UnarchiveDirCall);
KESTRUN_S3_DIR_CALL(clS3RestoreDirCall);

#undef KESTRUN_S3_DIR_CALL

}  // namespace kestrun::modes::s3
