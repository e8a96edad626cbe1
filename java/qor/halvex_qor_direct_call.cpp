/*
 * Carries the outcome of one HalvexQor native. The constructor makes a JavaHalvexResult, and the
 * helpers turn a request header into QorRequestOptions or check single fields. Each failed check
 * reports through fail. Only the first fail or succeed writes into the result; later calls just
 * return it. finish releases the Java object once and returns that same object every time after,
 * or null if the result could never be made.
 */
#include "java/qor/halvex_qor_direct_call.h"

#include <exception>

#include "common/dezev_credential_info.h"
#include "common/generated/dezev_credential_proto.h"
#include "common/kestrun_logging.h"
#include "common/kestrun_util.h"
#include "java/include/java_byte_buffer.h"
#include "java/include/java_string.h"

namespace pt = kestrun::protocol::type;

namespace kestrun::jni {

// A negative value keeps the fallback, and a value above INT32_MAX is capped. For example, -1
// keeps the default, and 5000000000 becomes 2147483647.
int32_t clampTimeout(int64_t value, int32_t fallback) {
    if (value < 0) return fallback;
    if (value > INT32_MAX) return INT32_MAX;
    return static_cast<int32_t>(value);
}

// Endpoint and credentials come straight from the header. The retry count is applied only when it
// is 0 or more; otherwise the options keep their own count.
QorRequestOptionsPtr optionsFromHeader(pt::RequestHeaderProto& header) {
    auto credential = std::make_shared<DezevCredentialInfo>(header.getCredentials());
    auto options = std::make_shared<QorRequestOptions>(header.getQorEndpoint(), credential);
    options->setSecondLevelDomain(header.getUseSLD());
    options->setEnableHttps(header.getEnableHttps());
    if (header.getRetryCount() >= 0) options->setRetryCount(header.getRetryCount());
    options->setTimeout(clampTimeout(header.getTimeout(), options->getTimeout()));
    options->setConnectionTimeout(
        clampTimeout(header.getConnectionTimeout(), options->getConnectionTimeout()));
    return options;
}

// If making the result throws, result_ stays null. Every later fail or succeed then returns null
// without writing anything.
QorDirectCall::QorDirectCall(JNIEnv* env) : env_(env) {
    try {
        result_ = JavaHalvexResult::make(env);
    } catch (const std::exception& e) {
        KLOG(WARNING) << "HalvexQor cannot make its result: " << e.what();
        if (env->ExceptionCheck()) env->ExceptionClear();
    }
}

// The bytes are copied into a new string. A null, non-direct or empty buffer yields null.
StringPtr QorDirectCall::copyRequest(jobject request) {
    if (request == nullptr) return nullptr;
    JavaByteBufferPtr buffer = JavaByteBuffer::make(JniRefPolicy::NOOP, request, env_);
    if (env_->ExceptionCheck()) env_->ExceptionClear();
    if (!buffer || buffer->data() == nullptr || buffer->size() == 0) return nullptr;
    return std::make_shared<std::string>(buffer->data(), buffer->size());
}

// The checks run in order: a missing header or missing credentials both give kNoHeader, with
// different texts. In token mode a token is required (else kBadToken); otherwise a provider is
// required (else kBadProvider).
QorRequestOptionsPtr QorDirectCall::optionsOf(
    const std::shared_ptr<pt::RequestHeaderProto>& header) {
    if (!header) {
        fail(kNoHeader, kNoHeaderText);
        return nullptr;
    }
    auto credential = header->getCredentials();
    if (!credential) {
        fail(kNoHeader, kNoCredentialsText);
        return nullptr;
    }
    if (credential->getUseToken()) {
        if (!credential->getToken()) {
            fail(kBadToken, kBadTokenText);
            return nullptr;
        }
    } else if (!credential->getProvider()) {
        fail(kBadProvider, kBadProviderText);
        return nullptr;
    }
    return optionsFromHeader(*header);
}

bool QorDirectCall::require(const StringPtr& value, const char* field) {
    if (value) return true;
    fail(kBadField, std::string("the request has no ") + field);
    return false;
}

// The converted key is written before the emptiness test, so *key is set even when the call fails.
// The nonEmpty flag controls whether an empty key is refused.
bool QorDirectCall::objectKey(const StringPtr& path, const char* field, bool nonEmpty,
                              StringPtr* key) {
    if (!require(path, field)) return false;
    *key = KestrunUtil::pathToQorPath(path);
    if (nonEmpty && (!*key || (*key)->empty())) {
        fail(kBadField, std::string("the request's ") + field + " names no object");
        return false;
    }
    return true;
}

// Only the first report counts. The message's local reference is deleted once handleError has used
// it.
jobject QorDirectCall::fail(int32_t code, const std::string& text) {
    if (!result_ || handled_) return finish();
    handled_ = true;
    jstring message = JavaString::toJava(std::make_shared<std::string>(text), env_);
    result_->handleError(env_, code, message);
    if (message != nullptr) env_->DeleteLocalRef(message);
    return finish();
}

jobject QorDirectCall::failStatus(const QorStatusPtr& status) {
    if (!status) return fail(kBadField, "no status");
    StringPtr text = status->getErrMsgRequestId();
    // The status code becomes the error code. A null message becomes an empty string.
    return fail(status->code, text ? *text : std::string());
}

// A null reply means a call without a reply, and Java gets a null buffer.
jobject QorDirectCall::succeed(const StringPtr& reply) {
    if (!result_ || handled_) return finish();
    handled_ = true;
    if (!reply) {
        result_->handleResult(env_, nullptr);
        return finish();
    }
    JavaByteBufferPtr buffer = JavaByteBuffer::make(JniRefPolicy::LOCAL, reply, env_);
    if (!buffer || buffer->getJavaObject() == nullptr) {
        if (env_->ExceptionCheck()) env_->ExceptionClear();
        // handled_ is reset so that fail can still record the buffer failure in place of the
        // result.
        handled_ = false;
        return fail(kBadField, "the reply buffer cannot be made");
    }
    result_->handleResult(env_, buffer->getJavaObject());
    return finish();
}

// The failure is logged and any pending Java exception is cleared before it is reported as
// kBadField.
jobject QorDirectCall::failUnexpected(const char* what) {
    KLOG(WARNING) << "HalvexQor native failed: " << what;
    if (env_->ExceptionCheck()) env_->ExceptionClear();
    return fail(kBadField, what);
}

jobject QorDirectCall::finish() {
    // The result is released only once, and the cached object is what every later finish returns.
    if (result_ && returned_ == nullptr) returned_ = result_->release();
    return returned_;
}

}  // namespace kestrun::jni
