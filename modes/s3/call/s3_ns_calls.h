#pragma once

// The S3 cache-mode namespace calls: status, listing (direct, filelet and iterated), directory
// creation, delete, rename, truncate, content summary, block locations and the two checksums.
//
// Each is built over the S3 root and a request (the Java binding's form) or over the process's
// runtime and a request, owned by a shared pointer and run once with `execute`; every call ends
// in exactly one processReply or processError, and the caller then reads the request. The bodies
// are the object-store calls' (modes/qor/call/cache/) with the S3 mode's values (s3ModeTraits):
// the S3 permission call, 23007 for a request that does not decode, and execute access on the
// parent when a path is read (status, listing, checksums, summary).
//
// Where the S3 calls differ from the object-store ones in more than these values:
//  - delete: with the metadata cache on, the namespace service's verdict replaces the client's
//    permission check, and any failure there (no answer included) keeps the store untouched;
//    the data-cache delete (5 s) stops the call only on a refusal (25016);
//  - rename: any failure of the namespace service stops the call; an atomic rename (namespace
//    service or table-service lock) holds its lock around the store rename, and a lock that is
//    not taken ends the call with the lock's code, the service's rename turned back;
//  - content summary: the permission is asked on the caller's path, never on the backend URL;
//  - block locations: the header is checked, the namespace service judges the rest.

#include <memory>
#include <utility>

#include "client/client_call_base.h"
#include "modes/qor/call/cache/cache_calls.h"
#include "modes/qor/call/cache/cache_tree_calls.h"

class LibS3Main;

namespace kestrun::modes::s3 {

#define KESTRUN_S3_NS_CALL(Name)                                                                  \
    class Name : public ClientCallBase {                                                          \
      public:                                                                                     \
        Name(const std::shared_ptr<LibS3Main>& root, std::shared_ptr<ClientRequestBase> request); \
        Name(std::shared_ptr<LibclientMain> main, std::shared_ptr<ClientRequestBase> request);    \
        void execute() override;                                                                  \
    }

// The status of one path (CltStatusRequest): a finished FileletStatus. From the store, the
// store's request id is left in the request's backendRequestId.
KESTRUN_S3_NS_CALL(clS3GetObjectStatusCall);
// One directory (CltListRequest) as a finished FileletStatusList, the directory's own marker
// left out; from the store, every page of it.
KESTRUN_S3_NS_CALL(clS3ListObjectCall);
// A new directory (CltMkdirRequest): in the store, then registered (3017) with the metadata
// cache. No reply bytes.
KESTRUN_S3_NS_CALL(clS3WriteDirectoryCall);
// Delete (CltDeleteRequest, method 3002). No reply bytes.
KESTRUN_S3_NS_CALL(clS3DeleteObjectCall);
// Rename (CltRenameRequest, method 3003). No reply bytes.
KESTRUN_S3_NS_CALL(clS3RenameObjectCall);
// Truncate (CltTruncateRequest, method 3027): only HDFS URLs truncate; others end with 28000
// before anything is sent.
KESTRUN_S3_NS_CALL(clS3TruncateObjectCall);
// The store's checksums of an object: its ETag (CltGetFileChecksumReply) and its CRC-32
// metadata header (CltGetFileChecksum2Reply), after a read check.
KESTRUN_S3_NS_CALL(clS3GetFileChecksumCall);
KESTRUN_S3_NS_CALL(clS3GetFileChecksum2Call);

#undef KESTRUN_S3_NS_CALL

// The namespace service's listings, for the calls that walk a tree: one directory in one reply
// (3010; the request's FileletStatusList bytes), and the iterated listing (3025 opens it and
// gives `taskId` and `pathSummary`, 3026 gives each batch's `fileStatuses` and `finished`).
#define KESTRUN_S3_LISTING_CALL(Name, Base)                                                       \
    class Name : public kestrun::modes::qor::Base {                                               \
      public:                                                                                     \
        Name(const std::shared_ptr<LibS3Main>& root, std::shared_ptr<ClientRequestBase> request); \
        Name(std::shared_ptr<LibclientMain> main, std::shared_ptr<ClientRequestBase> request)     \
            : Base(std::move(main), std::move(request)) {}                                        \
    }

KESTRUN_S3_LISTING_CALL(clS3ListFileletCall, clCacheListFileletCall);
KESTRUN_S3_LISTING_CALL(clS3InitIterateListCall, clCacheInitIterateListCall);
KESTRUN_S3_LISTING_CALL(clS3IterateListCall, clCacheIterateListCall);

#undef KESTRUN_S3_LISTING_CALL

// Size, file and directory counts below a path (NssFileletSummaryRequest, method 3007): the
// namespace service's first summary with the metadata cache on (an empty list completes with no
// data), else counted in the store after a read-and-list check on the caller's path. A finished
// FileletSummary.
class clS3GetContentSummaryCall : public kestrun::modes::qor::clCacheGetContentSummaryCall {
  public:
    clS3GetContentSummaryCall(const std::shared_ptr<LibS3Main>& root,
                              std::shared_ptr<ClientRequestBase> request);
    clS3GetContentSummaryCall(std::shared_ptr<LibclientMain> main,
                              std::shared_ptr<ClientRequestBase> request);
    void execute() override;
};

// The cache block locations of a file (NssGetCacheBlockLocationsRequest, method 3011): no data
// without the data cache, or with the slice cache for requests of at most 1 MiB; otherwise the
// service's locations bytes.
class clS3GetBlockLocatonsCall : public kestrun::modes::qor::clCacheGetBlockLocatonsCall {
  public:
    clS3GetBlockLocatonsCall(const std::shared_ptr<LibS3Main>& root,
                             std::shared_ptr<ClientRequestBase> request);
    clS3GetBlockLocatonsCall(std::shared_ptr<LibclientMain> main,
                             std::shared_ptr<ClientRequestBase> request);
};

}  // namespace kestrun::modes::s3
