#include "backend/s3_request_options_builder.h"

#include "s3/call/s3_request_options.h"
#include "s3/model/base/s3_object_operations.h"

namespace {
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

bool s3ReadBeyondEnd(const S3Status& status) {
    return status.code == 416 ||
           (status.code != 0 && status.message &&
            status.message->find("InvalidRange") != std::string::npos);
}

void setS3ReadRange(S3GetObjectRequest& request, int64_t first, int64_t last) {
    if (last >= first) {
        request.setRange(first, last);
        return;
    }
    request.setHeader("Range",
                      std::make_shared<std::string>("bytes=" + std::to_string(first) + "-"));
}
