#pragma once

// S3CacheCommonWriter: the writer of one file of the S3 cache mode. It is the object-store mode's
// staged multipart writer with S3's names: written bytes go to local part files of 8 MiB named
// "s3-write-<url hash>-<start ms>-<n>" (0600, created new, in the temporary data directories; a
// missing directory is made 0700; no directory configured fails the first write with 23009); each
// full part is uploaded in the background as part n + 1 of a multipart upload started on the
// first full part; `close` completes the upload, or sends a file below 8 MiB with one put and an
// empty file as an empty object. Storage-class numbers 1 to 4 are sent as "STANDARD",
// "STANDARD_IA", "GLACIER" and "DEEP_ARCHIVE"; any other number sends none.
//
// With the metadata cache on, `close` looks the object up and registers it with the namespace
// service (method 3017) under the write context's request header; a lookup that fails fails the
// close and registers nothing. The close reply carries the store's request id, ETag and version id.
//
// `flushMultipartUpload` uploads the open part file, however short, as the next part and reports
// the upload id and every part so far; writing goes on afterwards. A store refuses to complete an
// upload whose parts other than the last are below its minimum (5 MiB for S3), so after such a
// flush followed by more writes `close` fails at the completion and reports the store's error.
// `directUpload` puts a whole object from one buffer; `flush` is refused with 28000.
//
// Failure: any failed step fails the writer for good (23009 "Writer has already failed" from
// then on) and aborts its multipart upload once, after the part uploads still running have ended.
// `cleanUp` deletes the part files that are left and, when no close completed, the part file
// still open, and aborts the upload the same way.
//
// Threading: the owner calls one operation at a time; part uploads run on the upload pool.

#include <memory>

#include "modes/qor/cache_abstract_writer.h"
#include "modes/qor/cache_common_writer.h"

class LibS3Main;

namespace kestrun::modes::s3 {

using S3CacheAbstractWriter = CacheAbstractWriter;

class S3CacheCommonWriter : public CacheCommonWriter {
  public:
    static constexpr const char* kPartPrefix = "s3-write-";

    explicit S3CacheCommonWriter(const std::shared_ptr<LibS3Main>& root);
};

}  // namespace kestrun::modes::s3
