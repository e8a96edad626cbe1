#pragma once

// S3 request options from an operation context: the context's credential, path-style and https
// flags, and its retry count and time-outs where they are above 0 (else the given defaults).

#include <memory>

#include "backend/qor_op_context.h"

class S3RequestOptions;

struct S3OptionDefaults {
    int32_t retryCount = QorOpContext::kDefaultRetryCount;
    int32_t timeout = static_cast<int32_t>(QorOpContext::kDefaultTimeout);
    int32_t connectionTimeout = static_cast<int32_t>(QorOpContext::kDefaultConnectionTimeout);
    int32_t idleTimeout = static_cast<int32_t>(QorOpContext::kDefaultIdleTimeout);
};

std::shared_ptr<S3RequestOptions> makeS3RequestOptions(const QorOpContextPtr& context,
                                                       const StringPtr& endpoint,
                                                       const S3OptionDefaults& defaults);
