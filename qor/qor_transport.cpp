/*
 * Holds the half of the transport work that both transports share. takeKeys copies the keys out of
 * a credential, checkKeys refuses an attempt the held keys cannot sign, and prepare signs the
 * request. Each failure writes a status onto the response and returns false, so a transport sends
 * only after checkKeys and then prepare both pass.
 */
#include "qor/qor_transport.h"

#include <cstdlib>

#include "common/error_msg.h"
#include "common/kestrun_log_message.h"
#include "qor/qor_abstract_http_request.h"
#include "qor/qor_abstract_http_response.h"

// A null credential, or one whose loadToken yields nothing, leaves the earlier keys in place.
// credential_ is replaced every time, so checkKeys then judges the old keys against the new
// credential.
void QorTransport::takeKeys(const DezevCredentialInfoPtr& credential) {
    if (credential) {
        if (auto keys = credential->loadToken()) {
            accessKeyId_ = keys->accessKeyId;
            accessKeySecret_ = keys->accessKeySecret;
            securityToken_ = keys->securityToken;
        }
    }
    credential_ = credential;
}

bool QorTransport::checkKeys(QorAbstractHttpResponse& response) const {
    auto missing = [](const StringPtr& s) { return !s || s->empty(); };
    if (!credential_ ||
        (credential_->isTokenCredential && (missing(accessKeyId_) || missing(accessKeySecret_)))) {
        KLOG(ERROR) << "Failed to get QOR access key from configuration.";
        response.setStatus(
            ErrorCode::kNoCredentials,
            std::make_shared<std::string>("Failed to get QOR access key from configuration.."));
        return false;
    }
    // Keys read from secrets files may come without a token; other providers always give one.
    const bool tokenOptional =
        credential_->provider && credential_->provider->endpoint->rfind("secrets://", 0) == 0;
    if (!credential_->isTokenCredential && (missing(accessKeyId_) || missing(accessKeySecret_) ||
                                            (missing(securityToken_) && !tokenOptional))) {
        auto message = std::make_shared<std::string>(
            "Failed to get QOR access key from credential provider endpoint: " +
            (credential_->provider ? *credential_->provider->endpoint : std::string()));
        KLOG(ERROR) << *message;
        response.setStatus(ErrorCode::kNoCredentials, message);
        return false;
    }
    return true;
}

bool QorTransport::prepare(QorAbstractHttpRequest& request,
                           QorAbstractHttpResponse& response) const {
    // The keys are set before internalPrepareRequest, so the preparation step sees the current
    // ones.
    request.setAuth(accessKeyId_, accessKeySecret_, securityToken_);
    request.internalPrepareRequest();
    if (const auto& why = request.prepareError()) {
        response.setStatus(ErrorCode::kInvalidArguments,
                           std::make_shared<std::string>("Request not sent: " + *why));
        return false;
    }
    return true;
}

int parseHttpRetCode(const std::string& text) {
    const size_t at = text.find("HTTP/1.1");
    // Example: "HTTP/1.1 404 Not Found" has the marker at 0, so the three characters from index 9
    // give 404. A text that ends right after "HTTP/1.1 " has no digits and gives kQorOpError.
    if (at == std::string::npos || at + 9 >= text.size()) return ErrorCode::kQorOpError;
    const std::string digits = text.substr(at + 9, 3);
    char* end = nullptr;
    const long code = std::strtol(digits.c_str(), &end, 10);
    if (end == digits.c_str()) return ErrorCode::kQorOpError;
    return static_cast<int>(code);
}
