#pragma once

// The S3 cache-mode file and upload calls. Each shares its body with the object-store call of
// the same operation and differs in the mode's values (s3ModeTraits): the S3 permission call,
// 23007 for a request that does not decode, and parent access 1 (execute) when reading. Every
// call is built either over the S3 root and a request, or over the process's runtime and a
// request (the S3 binding's form before it sets the method id itself), and ends in exactly one
// outcome.

#include <memory>

#include "client/client_call_base.h"
#include "modes/qor/call/cache/cache_call_common.h"

class LibS3Main;

namespace kestrun::modes::s3 {

// The S3 mode's values for the shared call bodies.
const kestrun::modes::qor::CallModeTraits& s3ModeTraits();

#define KESTRUN_S3_CALL(Name)                                                            \
    class Name : public ClientCallBase {                                                 \
      public:                                                                            \
        Name(const std::shared_ptr<LibS3Main>& root,                                     \
             std::shared_ptr<ClientRequestBase> request);                                \
        Name(std::shared_ptr<LibclientMain> main,                                        \
             std::shared_ptr<ClientRequestBase> request);                                \
        void execute() override;                                                         \
    }

// Open for read (the binding's, and the mount front end's without the metadata-cache log line):
// the file's status; the root form sets method 3004, which the metadata-cache branch forwards.
KESTRUN_S3_CALL(clS3OpenObjectCall);
KESTRUN_S3_CALL(clS3OpenObjectCall4Fuse);
// One byte range straight from the store into the request's read buffer; reports the bytes
// copied.
KESTRUN_S3_CALL(clS3ReadObjectCall);
// One whole object from the request's write buffer; registered (3017) with the metadata cache.
KESTRUN_S3_CALL(clS3PutObjectCall);
// The status of a new, empty file, built on the client.
KESTRUN_S3_CALL(clS3CreateCall);
// Multipart upload: start, abort, one part, one copied part (inclusive range), completion
// (completed in the store first, registered afterwards) and listing (the path is a backend URL,
// taken unmapped).
KESTRUN_S3_CALL(clS3InitUploadCall);
KESTRUN_S3_CALL(clS3AbortUploadCall);
KESTRUN_S3_CALL(clS3UploadPartCall);
KESTRUN_S3_CALL(clS3CopyPartCall);
KESTRUN_S3_CALL(clS3CompleteUploadCall);
KESTRUN_S3_CALL(clS3ListMultipartUploadCall);
// Stream-cache namespaces: open at the namespace service (5000, waited for 5 s), create answered
// on the client.
KESTRUN_S3_CALL(clS3StreamCacheOpenCall);
KESTRUN_S3_CALL(clS3StreamCacheCreateCall);

#undef KESTRUN_S3_CALL

}  // namespace kestrun::modes::s3
