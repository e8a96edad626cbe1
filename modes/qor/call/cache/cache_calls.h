#pragma once

// The object-store cache-mode calls. Each is built over the process's LibclientMain and a request
// (or, for the mount front end's calls, a namespace name and address with the request attached
// afterwards), owned by a shared pointer, and run once with `execute` on the caller's thread.
// Every call ends in exactly one processReply or processError; the caller then reads the
// request (code 0 with the reply bytes, or the code and its message).

#include <memory>

#include "client/client_call_base.h"

namespace kestrun::modes::qor {

struct CallModeTraits;

#define KESTRUN_CACHE_CALL(Name)              \
    class Name : public ClientCallBase {      \
      public:                                 \
        using ClientCallBase::ClientCallBase; \
        void execute() override;              \
    }

// Open for read: the file's status as a finished FileletStatus buffer.
KESTRUN_CACHE_CALL(clCacheOpenObjectCall4Fuse);
// The Java binding's open: the same, with a log line for answers of the metadata cache.
KESTRUN_CACHE_CALL(clCacheOpenObjectCall);
// One byte range straight from the store into the request's read buffer.
KESTRUN_CACHE_CALL(clCacheReadObjectCall);
// The status of a new, empty file, built on the client.
KESTRUN_CACHE_CALL(clCacheCreateCall);
// One whole object from the request's write buffer.
KESTRUN_CACHE_CALL(clCachePutObjectCall);
// Multipart upload: start, abort, one part, one copied part, completion and listing.
KESTRUN_CACHE_CALL(clCacheInitUploadCall);
KESTRUN_CACHE_CALL(clCacheAbortUploadCall);
KESTRUN_CACHE_CALL(clCacheUploadPartCall);
KESTRUN_CACHE_CALL(clCacheCopyPartCall);
KESTRUN_CACHE_CALL(clCacheCompleteUploadCall);
KESTRUN_CACHE_CALL(clCacheListMultipartUploadCall);
// Delete of a path (and the namespace service's caches of it).
KESTRUN_CACHE_CALL(clCacheDeleteObjectCall);
// The checksum text the store keeps for an object.
KESTRUN_CACHE_CALL(clCacheGetFileChecksum2Call);
// Stream-cache namespaces: open at the namespace service, create answered on the client.
KESTRUN_CACHE_CALL(clCacheStreamCacheOpenCall);
KESTRUN_CACHE_CALL(clCacheStreamCacheCreateCall);

#undef KESTRUN_CACHE_CALL

// What the content-summary calls of the modes differ in when the backend counts.
struct ContentSummaryMode {
    // Request header and credentials checked first (otherwise taken as they are).
    bool checkHeader = true;
    // The permission is asked on the backend URL (otherwise on the request's own path).
    bool permitOnUrl = true;
    const char* requestLog = "clCacheGetContentSummaryCall req ";
    // Written with the counts after the backend answered; none when null.
    const char* finishLog = nullptr;
    // The parent access the permission asks for.
    int16_t parentAccess = 0;
    // The mode whose permission question and undecodable code apply (null: the object-store
    // mode's).
    const CallModeTraits* traits = nullptr;
};

// Size, file and directory counts below a path: from the metadata cache or counted in the store.
class clCacheGetContentSummaryCall : public ClientCallBase {
  public:
    using ClientCallBase::ClientCallBase;
    void execute() override;
    void processReply(StringPtr reply) override;
    void executeBackendClientMode() { countInBackend(ContentSummaryMode{}); }
    void executeServerMode() { rpcCall2Nss(); }

  protected:
    // Maps the request's path, asks the permission (read and list) and has the backend count.
    void countInBackend(const ContentSummaryMode& mode);
};

// The cache block locations of a file, from the namespace service.
class clCacheGetBlockLocatonsCall : public ClientCallBase {
  public:
    using ClientCallBase::ClientCallBase;
    void execute() override { answer(true); }
    void processReply(StringPtr reply) override;

  protected:
    // Empty answers without the data cache, and with the slice cache for requests of at most
    // 1 MiB; otherwise the namespace service answers. `checked`: the header and the read
    // permission are checked before the service is asked.
    void answer(bool checked);
    const char* successLog = "Get cache block location succeeded";
    // Whether a checked request also asks the read permission (else the header alone is
    // checked and the service judges the rest).
    bool askPermission = true;
    // The mode whose permission question and undecodable code apply (null: the object-store
    // mode's).
    const CallModeTraits* traits = nullptr;
};

}  // namespace kestrun::modes::qor
