/*
 * Builds the crypto settings in one of three ways: from the options (credential through the
 * credential manager, plus a warning about a readable secret file), from a credential message, or
 * from a ready credential. Every constructor falls back to the credential manager's key-management
 * endpoint when the given endpoint is null or empty. Only the options constructor keeps the
 * options; the other two leave them null.
 */
#include "crypto/crypto_context.h"

#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "common/kestrun_log_message.h"
#include "common/kestrun_options.h"
#include "qor/torrimo_dezev_auth.h"

namespace {

StringPtr managerEndpoint() {
    return std::make_shared<std::string>(TorrimoDezevAuth::getInstance()->KmsEndpoint());
}

// The access key secret may sit in the configuration file: say so when others can read it.
void warnOnReadableSecretFile(const std::shared_ptr<KestrunOptions>& options) {
    StringPtr file = options->getEffectiveConfFile();
    if (!file || file->empty()) return;
    struct stat st;
    // A failed stat, or a file without group or other read bits, ends the check quietly; the file
    // is read only when its mode lets others in.
    if (::stat(file->c_str(), &st) != 0 || (st.st_mode & (S_IRGRP | S_IROTH)) == 0) return;
    std::ifstream in(*file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.find("accessKeySecret") != std::string::npos) {
        KLOG(WARNING) << "The configuration file " << *file
                      << " holds crypto.provider.kms.accessKeySecret and is readable by group "
                         "or others; restrict it to its owner (chmod 600)";
    }
}

}  // namespace

CryptoContext::CryptoContext(const std::shared_ptr<KestrunOptions>& options) : options_(options) {
    StringPtr id = options->getKmsAccessKeyId();
    StringPtr secret = options->getKmsAccessKeySecret();
    if (secret && !secret->empty()) {
        // The file check runs only when a secret was actually configured.
        warnOnReadableSecretFile(options);
    }
    dezevCredential_ = TorrimoDezevAuth::getInstance()->getQorCredential(
        id, secret, std::make_shared<std::string>());
    StringPtr endpoint = options->getCryptoProviderEndpoint();
    // An empty endpoint counts as unset, the same as null.
    kmsEndpoint_ = endpoint && !endpoint->empty() ? endpoint : managerEndpoint();
}

CryptoContext::CryptoContext(
    const std::shared_ptr<kestrun::protocol::type::DezevCredentialProto>& credential,
    const StringPtr& endpoint)
    : dezevCredential_(std::make_shared<DezevCredentialInfo>(credential)),
      kmsEndpoint_(endpoint && !endpoint->empty() ? endpoint : managerEndpoint()) {}

CryptoContext::CryptoContext(const DezevCredentialInfoPtr& credential, const StringPtr& endpoint)
    : dezevCredential_(credential),
      kmsEndpoint_(endpoint && !endpoint->empty() ? endpoint : managerEndpoint()) {}

CryptoContext::~CryptoContext() = default;
