#pragma once

// S3 request options from an operation context: the context's credential, path-style and https
// flags, and its retry count and time-outs where they are above 0 (else the given defaults).

#include <memory>

#include "backend/qor_op_context.h"
#include "s3/model/s3_abstract_http_response.h"
#include "s3/model/s3_records.h"

class S3RequestOptions;
class S3GetObjectRequest;

struct S3OptionDefaults {
    int32_t retryCount = QorOpContext::kDefaultRetryCount;
    int32_t timeout = static_cast<int32_t>(QorOpContext::kDefaultTimeout);
    int32_t connectionTimeout = static_cast<int32_t>(QorOpContext::kDefaultConnectionTimeout);
    int32_t idleTimeout = static_cast<int32_t>(QorOpContext::kDefaultIdleTimeout);
};

std::shared_ptr<S3RequestOptions> makeS3RequestOptions(const QorOpContextPtr& context,
                                                       const StringPtr& endpoint,
                                                       const S3OptionDefaults& defaults);

// The byte range of a ranged GET: bytes first to last inclusive, or from `first` to the end of
// the object when `last` is below `first` (a length of 0 or less).
void setS3ReadRange(S3GetObjectRequest& request, int64_t first, int64_t last);
// Whether a ranged read from `first` failed only because it starts exactly at the object's end
// (416, which S3 answers for every range of an empty object): such a read gives 0 bytes, as a
// file's does. The end is 0 when a range starting at 0 was refused, else it is the size the
// reply names ("Content-Range: bytes */SIZE", or the error's ActualObjectSize); a read that
// starts past the end, or at an end the reply does not name, stays a failure.
bool s3ReadAtEnd(const S3Status& status, const S3AbstractHttpResponse& reply, int64_t first);
