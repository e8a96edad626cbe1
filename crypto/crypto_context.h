#pragma once

// The settings of the crypto layer: the key-management endpoint, the credential that signs its
// requests, and the options they came from. Complete when constructed; read from any thread.

#include <memory>

#include "common/dezev_credential_info.h"
#include "common/string_ptr.h"

class KestrunOptions;
namespace kestrun::protocol::type {
class DezevCredentialProto;
}

class CryptoContext {
  public:
    // The credential from crypto.provider.kms.accessKeyId/accessKeySecret (static when both
    // are set, else the credential manager's default provider); the endpoint from
    // crypto.provider.endpoint, else the credential manager's key-management endpoint.
    explicit CryptoContext(const std::shared_ptr<KestrunOptions>& options);
    CryptoContext(const std::shared_ptr<kestrun::protocol::type::DezevCredentialProto>& credential,
                  const StringPtr& endpoint);
    // From a credential and an endpoint made elsewhere; an empty endpoint asks the credential
    // manager.
    CryptoContext(const DezevCredentialInfoPtr& credential, const StringPtr& endpoint);
    virtual ~CryptoContext();

    std::shared_ptr<KestrunOptions> getOptions() const { return options_; }
    StringPtr getKmsEndpoint() const { return kmsEndpoint_; }
    DezevCredentialInfoPtr getDezevCredential() const { return dezevCredential_; }

  private:
    DezevCredentialInfoPtr dezevCredential_;
    StringPtr kmsEndpoint_;
    std::shared_ptr<KestrunOptions> options_;
};

using CryptoContextPtr = std::shared_ptr<CryptoContext>;
