/*
 * Turns a context and an endpoint into S3 request options, and decides ranges and end-of-object
 * replies for S3 reads. makeS3RequestOptions uses an empty endpoint or the empty credential when
 * either is missing. It then takes each setting from the context when positive, else from the
 * given defaults. s3ReadAtEnd and setS3ReadRange serve both the backend's read flow and the input
 * stream.
 */
#include "backend/s3_request_options_builder.h"

#include "s3/call/s3_request_options.h"
#include "s3/model/base/s3_object_operations.h"

namespace {
// A value of 0 or less picks the fallback. For example, (-1, 5) gives 5 and (7, 5) gives 7.
int32_t positiveOr(int64_t value, int32_t fallback) {
    return value > 0 ? static_cast<int32_t>(value) : fallback;
}
}  // namespace

std::shared_ptr<S3RequestOptions> makeS3RequestOptions(const QorOpContextPtr& context,
                                                       const StringPtr& endpoint,
                                                       const S3OptionDefaults& defaults) {
    DezevCredentialInfoPtr credential = context ? context->getQorCredential() : nullptr;
    if (!credential) credential = emptyCredential();
    auto options = std::make_shared<S3RequestOptions>(
        endpoint ? endpoint : std::make_shared<std::string>(), credential);
    // Without a context, the defaults apply directly, and the second-level-domain and https flags
    // keep the options' initial values.
    if (!context) {
        options->setRetryCount(defaults.retryCount);
        options->setTimeout(defaults.timeout);
        options->setConnectionTimeout(defaults.connectionTimeout);
        options->setIdleTimeout(defaults.idleTimeout);
        return options;
    }
    options->setSecondLevelDomain(context->getUseSLD());
    options->setEnableHttps(context->getEnableHttps());
    options->setRetryCount(positiveOr(context->getRetryCount(), defaults.retryCount));
    options->setTimeout(positiveOr(context->getTimeout(), defaults.timeout));
    options->setConnectionTimeout(
        positiveOr(context->getConnectionTimeout(), defaults.connectionTimeout));
    options->setIdleTimeout(positiveOr(context->getIdleTimeout(), defaults.idleTimeout));
    return options;
}

bool s3ReadAtEnd(const S3Status& status, const S3AbstractHttpResponse& reply, int64_t first) {
    if (status.code != 416) return false;
    // At offset 0, any 416 counts as the end, which covers reading an empty object.
    if (first == 0) return true;
    // The size, from "Content-Range: bytes */SIZE" or the error document's ActualObjectSize.
    std::string size;
    StringPtr range = reply.getHeader("Content-Range");
    // The lower-case header name is tried when the first lookup returns an empty value.
    if (range->empty()) range = reply.getHeader("content-range");
    const std::string prefix = "bytes */";
    if (range->rfind(prefix, 0) == 0) {
        size = range->substr(prefix.size());
    } else if (status.message) {
        const std::string open = "<ActualObjectSize>";
        const size_t at = status.message->find(open);
        // The next '<' after the open tag starts the closing tag, so
        // <ActualObjectSize>1000</ActualObjectSize> yields 1000.
        const size_t end = at == std::string::npos ? std::string::npos
                                                   : status.message->find('<', at + open.size());
        if (end != std::string::npos) {
            size = status.message->substr(at + open.size(), end - at - open.size());
        }
    }
    // A missing or non-numeric size leaves the 416 as a real error. Otherwise the size is compared
    // with first as text, so only an offset equal to the reported size counts as the end.
    if (size.empty() || size.find_first_not_of("0123456789") != std::string::npos) return false;
    return size == std::to_string(first);
}

// When last is below first, the range is left open-ended. For example, a DataFlow read of length 0
// at offset 100 gives last 99 and sends "bytes=100-".
void setS3ReadRange(S3GetObjectRequest& request, int64_t first, int64_t last) {
    if (last >= first) {
        request.setRange(first, last);
        return;
    }
    request.setHeader("Range",
                      std::make_shared<std::string>("bytes=" + std::to_string(first) + "-"));
}
