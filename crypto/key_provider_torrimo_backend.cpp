/*
 * Implements the master-key backend over a key-management client. Each operation builds one
 * service request, sends it through the client, and turns the service status into a KestrunStatus
 * with fromKms. init must run before any operation, because it makes the client from the context's
 * credential and endpoint; create calls it and returns null if it fails. New versions are the
 * current clock value in seconds, written as decimal text. getMasterKey checks fetched material
 * for name, version, length and exact Base64 form before it returns the raw bytes, and working
 * buffers that hold key bytes are wiped with OPENSSL_cleanse.
 */
#include <openssl/crypto.h>

#include <ctime>

#include "common/kestrun_log_message.h"
#include "crypto/key_provider_backend.h"
#include "crypto/openssl_cipher.h"
#include "kms/kms_client.h"
#include "kms/kms_utils2.h"

namespace {

// A failed service status keeps its code. A missing message becomes empty text, and KestrunStatus
// cuts the message to 199 characters.
KestrunStatusPtr fromKms(const KmsStatusPtr& status) {
    if (status->OK()) {
        return KestrunStatus::ok();
    }
    const auto& message = status->getMessage();
    return KestrunStatus::error(status->getCode(), message ? *message : std::string());
}

}  // namespace

std::shared_ptr<KeyProviderBackend> KeyProviderBackend::create(const CryptoContextPtr& context) {
    auto backend = std::make_shared<KeyProviderTorrimoBackend>(context);
    // The warning and the null result apply only when init reports false.
    if (!backend->init()) {
        KLOG(WARNING) << "Failed to init Storage Backend.";
        return nullptr;
    }
    return backend;
}

KeyProviderTorrimoBackend::KeyProviderTorrimoBackend(const CryptoContextPtr& context)
    : KeyProviderBackend(context) {}

KeyProviderTorrimoBackend::~KeyProviderTorrimoBackend() {
    client_.reset();
    credential_.reset();
}

bool KeyProviderTorrimoBackend::init() {
    credential_ = context_->getDezevCredential();
    StringPtr endpoint = context_->getKmsEndpoint();
    // An absent endpoint is passed as empty text. The client is built even then, and init reports
    // success without contacting the service.
    client_ = std::make_shared<KmsClient>(endpoint ? *endpoint : std::string(), credential_, 5,
                                          30000, 3000);
    return true;
}

std::string KeyProviderTorrimoBackend::newVersion() const {
    // An injected clock takes precedence over time(); for example, a clock that returns 42 yields
    // the version text "42".
    int64_t now = clock_ ? clock_() : static_cast<int64_t>(::time(nullptr));
    return std::to_string(now);
}

KestrunStatusPtr KeyProviderTorrimoBackend::createMasterKey(const EncryptionKeyPtr& key) {
    auto request = std::make_shared<KmsCreateSecretRequest>();
    auto response = std::make_shared<KmsCreateSecretResponse>();
    std::string version = newVersion();
    // An absent name or absent material goes to the service as empty text. The material is sent
    // exactly as the key holds it, with no encoding done here.
    request->setSecretName(key->getKeyIdName() ? *key->getKeyIdName() : std::string());
    request->setSecretData(key->getMaterial() ? *key->getMaterial() : std::string());
    request->setVersionId(version);
    request->setDescription(kDescription);
    KestrunStatusPtr status = fromKms(client_->createSecret(request, response));
    // Only a successful create writes the version back into the caller's key; on failure the key
    // keeps the version it came with.
    if (status->isOk()) {
        key->setKeyIdVersion(S(version));
    }
    return status;
}

KestrunStatusPtr KeyProviderTorrimoBackend::rollingMasterKey(const StringPtr& name,
                                                             EncryptionKeySummaryPtr& summary) {
    // The encode calls below take 32 bytes, which must equal KEY_LENGTH_256.
    unsigned char raw[OpensslCipher::KEY_LENGTH_256];
    // A failed draw reuses the invalid-key code, and nothing is sent to the service.
    if (OpensslCipher::randBytes(raw, OpensslCipher::KEY_LENGTH_256) != 0) {
        return KestrunStatus::error(kInvalidKeyCode, "Failed to draw random key material");
    }
    // The string is sized to the encoder's upper bound and then cut to the length the encoder
    // reports, so no filler zeros follow the Base64 text.
    std::string material(static_cast<size_t>(KmsUtils2::base64_encode_max_length(32)), '\0');
    material.resize(static_cast<size_t>(KmsUtils2::base64_encode(raw, 32, material.data())));
    // raw is wiped as soon as it has been encoded; only the Base64 text goes into the request.
    OPENSSL_cleanse(raw, sizeof(raw));
    auto request = std::make_shared<KmsPutSecretRequest>();
    request->setSecretName(name ? *name : std::string());
    request->setSecretData(material);
    // The new version is stamped here from the clock rather than taken from the caller.
    request->setVersionId(newVersion());
    OPENSSL_cleanse(material.data(), material.size());
    KestrunStatusPtr status =
        fromKms(client_->putSecret(request, std::make_shared<KmsPutSecretResponse>()));
    // The caller reads the summary back: it names the rolled key.
    if (status->isOk() && summary && name) {
        summary->setKeyIdName(S(*name));
    }
    return status;
}

KestrunStatusPtr KeyProviderTorrimoBackend::getMasterKey(const StringPtr& name,
                                                         const StringPtr& version,
                                                         EncryptionKeyPtr& key) {
    // An absent name or version becomes empty text. An empty askedVersion skips the version match
    // below, but the reply must still carry a non-empty version.
    const std::string asked = name ? *name : std::string();
    const std::string askedVersion = version ? *version : std::string();
    auto request = std::make_shared<KmsGetSecretRequest>();
    auto response = std::make_shared<KmsGetSecretResponse>();
    request->setSecretName(asked);
    request->setVersionId(askedVersion);
    KestrunStatusPtr status = fromKms(client_->getSecret(request, response));
    if (!status->isOk()) {
        return status;
    }
    // A key is used only when it is the one asked for and its material is whole: a wrong key
    // must never unwrap a data key "successfully".
    if (response->getSecretName() != asked ||
        (!askedVersion.empty() && response->getVersionId() != askedVersion) ||
        response->getVersionId().empty()) {
        // For example, a request for name k1 version 7 that gets a reply naming k1 version 8 fails
        // here with code 23001.
        return KestrunStatus::error(kInvalidKeyCode, "Master key reply does not name the key " +
                                                         asked + " version " + askedVersion);
    }
    const std::string& data = response->getSecretData();
    // One byte more than the Base64 text is always enough room, because decoding never makes the
    // data longer.
    std::string raw(data.size() + 1, '\0');
    int n = KmsUtils2::base64_decode(reinterpret_cast<unsigned char*>(raw.data()), data.c_str(),
                                     static_cast<int>(data.size()), static_cast<int>(raw.size()));
    // Only KEY_LENGTH_128 or KEY_LENGTH_256 bytes pass, and a negative result from a failed decode
    // is rejected too. For example, 44 Base64 characters ending in one '=' decode to 32 bytes.
    if (n != OpensslCipher::KEY_LENGTH_128 && n != OpensslCipher::KEY_LENGTH_256) {
        OPENSSL_cleanse(raw.data(), raw.size());
        return KestrunStatus::error(kInvalidKeyCode, "Invalid material of master key " + asked);
    }
    raw.resize(static_cast<size_t>(n));
    // Re-encoding the decoded bytes must reproduce the stored text exactly, so any second spelling
    // of the same bytes is rejected as well.
    if (KmsUtils2::base64_encode(raw) != data) {  // trailing text after the padding
        OPENSSL_cleanse(raw.data(), raw.size());
        return KestrunStatus::error(kInvalidKeyCode, "Invalid material of master key " + asked);
    }
    // The key gets the reply's name and version. After the checks above these equal what was
    // asked, except that an empty askedVersion takes whatever version the service returned.
    key->setKeyIdName(S(response->getSecretName()));
    key->setKeyIdVersion(S(response->getVersionId()));
    key->setMaterial(S(raw));
    OPENSSL_cleanse(raw.data(), raw.size());
    return status;
}

KestrunStatusPtr KeyProviderTorrimoBackend::listMasterKeys(
    std::shared_ptr<std::vector<EncryptionKeySummaryPtr>>& list) {
    // Pages until every secret the service counts has been seen (or a page brings nothing).
    std::vector<EncryptionKeySummaryPtr> found;
    // Pages are numbered from 1 and hold at most kListPageSize secrets each.
    for (int32_t page = 1;; ++page) {
        auto request = std::make_shared<KmsListSecretsRequest>();
        auto response = std::make_shared<KmsListSecretsResponse>();
        request->setPageNumber(page);
        request->setPageSize(kListPageSize);
        KestrunStatusPtr status = fromKms(client_->listSecrets(request, response));
        if (!status->isOk()) {
            return status;
        }
        for (const auto& s : response->getSecretList()) {
            found.push_back(std::make_shared<EncryptionKeySummary>(
                S(s.getSecretName()), S(s.getCreateTime()), S(s.getUpdateTime())));
        }
        // For example, with 250 secrets, pages 1 and 2 bring 100 each and page 3 brings 50; found
        // then reaches 250, so the loop stops after three requests. An empty page ends the loop
        // even if the count is never reached.
        if (response->getSecretList().empty() || found.size() >= response->getTotalCount()) {
            break;
        }
    }
    // The caller's list is appended to only after every page has succeeded, so a failure on a
    // later page leaves it untouched. Entries it already held are kept, and list must not be null.
    list->insert(list->end(), found.begin(), found.end());
    return KestrunStatus::ok();
}
