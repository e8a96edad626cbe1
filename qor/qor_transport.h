#pragma once

// QorTransport: what the retry loop of QorHttpClient needs of a transport: take the keys of a
// credential, send one attempt (signing it with those keys and filling the response), reset.
// A transport serves one request at a time and never retries by itself.

#include <memory>

#include "common/dezev_credential_info.h"

class QorAbstractHttpRequest;
class QorAbstractHttpResponse;

class QorTransport {
  public:
    virtual ~QorTransport() = default;
    // Takes the credential and the key id, secret and token it holds now.
    virtual void updateAuth(const DezevCredentialInfoPtr& credential) = 0;
    virtual void reset() = 0;
    // One attempt: resets the response's status first; a failure sets a non-zero code.
    virtual void sendQorRequest(const std::shared_ptr<QorAbstractHttpRequest>& request,
                                std::shared_ptr<QorAbstractHttpResponse>& response) = 0;

    const StringPtr& accessKeyId() const { return accessKeyId_; }
    const StringPtr& accessKeySecret() const { return accessKeySecret_; }
    const StringPtr& securityToken() const { return securityToken_; }

  protected:
    // Shared by both transports: takes the keys, and checks them before an attempt. False (with
    // the status set on the response) when no usable keys are held.
    void takeKeys(const DezevCredentialInfoPtr& credential);
    bool checkKeys(QorAbstractHttpResponse& response) const;
    // Signs and addresses the request; false (with status 23000) when it must not be sent.
    bool prepare(QorAbstractHttpRequest& request, QorAbstractHttpResponse& response) const;

    StringPtr accessKeyId_ = std::make_shared<std::string>();
    StringPtr accessKeySecret_ = std::make_shared<std::string>();
    StringPtr securityToken_ = std::make_shared<std::string>();
    DezevCredentialInfoPtr credential_;
};

// The HTTP status of a failure text that holds "HTTP/1.1 <code>", else 25201.
int parseHttpRetCode(const std::string& text);
