/*
 * Resolves master keys through a name-keyed cache in front of the backend, then uses them to wrap
 * and unwrap per-file data keys with AES counter mode whatever suite the policy names; the suite
 * only sets the data-key length. generateEncryptedKey and decryptEncryptedKey both resolve the
 * master key through initCryptoKeyProvider first and return null on any failure. The master-key
 * calls go to the backend and keep the cache in step: createMasterKey fills it, and
 * rollingMasterKey drops the rolled name.
 */
#include "crypto/crypto_key_provider.h"

#include <openssl/crypto.h>

#include "common/generated/crypto_policy_proto.h"
#include "common/kestrun_log_message.h"
#include "crypto/openssl_cipher.h"
#include "kms/kms_messages.h"
#include "kms/kms_utils2.h"

using kestrun::protocol::type::CryptoPolicyProto;

namespace {

std::string hexOrNull(const StringPtr& s) { return s ? *KmsUtils::toHex(s) : "<null>"; }
std::string orNull(const StringPtr& s) { return s ? *s : "<null>"; }

// Data-key length of a suite: 32 for AES, 16 for SM4, 0 for any other.
size_t dataKeyLength(int8_t suite) {
    switch (static_cast<uint8_t>(suite)) {
        case CryptoCipherSuite::AES_CTR_NOPADDING:
            return OpensslCipher::KEY_LENGTH_256;
        case CryptoCipherSuite::SM4_CTR_NOPADDING:
            return OpensslCipher::KEY_LENGTH_128;
        default:
            return 0;
    }
}

}  // namespace

CryptoKeyProvider::CryptoKeyProvider(const CryptoContextPtr& context)
    : backend_(KeyProviderBackend::create(context)),
      codec_(std::make_shared<AesCtrCryptoCodec>()) {}

CryptoKeyProvider::CryptoKeyProvider(std::shared_ptr<KeyProviderBackend> backend)
    : backend_(std::move(backend)), codec_(std::make_shared<AesCtrCryptoCodec>()) {}

KestrunStatusPtr CryptoKeyProvider::noBackend() const {
    return KestrunStatus::error(kNoKeyCode, "No key-management backend");
}

void CryptoKeyProvider::initCryptoKeyProvider(const EncryptionKeyPtr& key) {
    if (!key || !key->getKeyIdName()) {
        return;
    }
    const std::string name = *key->getKeyIdName();
    StringPtr version = key->getKeyIdVersion();
    std::unique_lock<std::mutex> lock(lock_);
    for (;;) {
        auto it = cache_.find(name);
        // A cached key is used when no version was asked for or the asked version equals the
        // cached one; any other version goes to the service.
        if (it != cache_.end() && (!version || *version == *it->second->getKeyIdVersion())) {
            key->setMaterial(it->second->getMaterial());
            key->setKeyIdVersion(it->second->getKeyIdVersion());
            return;
        }
        // With no fetch of this name in flight, this caller becomes the fetcher. Otherwise it
        // waits and looks in the cache again, since the other fetch may have failed or brought
        // another version; then the loop returns here and this caller fetches.
        if (fetching_.count(name) == 0) break;
        // Another caller is fetching this name: use its outcome when it fits.
        fetched_.wait(lock, [&] { return fetching_.count(name) == 0; });
    }
    if (!backend_) {
        return;
    }
    // Marking the name before unlocking makes later callers of the same name wait instead of
    // fetching twice; the backend call runs without the lock so other names are not held up.
    fetching_.insert(name);
    lock.unlock();

    auto fetched = std::make_shared<EncryptionKey>();
    KestrunStatusPtr status =
        backend_->getMasterKey(key->getKeyIdName(), version ? version : S(""), fetched);

    lock.lock();
    // The name is cleared and waiters are woken on success and failure alike; leaving it set would
    // block every later caller of this name.
    fetching_.erase(name);
    if (status->isOk() && fetched->getMaterial()) {
        key->setMaterial(fetched->getMaterial());
        key->setKeyIdVersion(fetched->getKeyIdVersion());
        // The fetched record replaces any cached one under its name, so the cache holds one
        // version per name.
        cache_[*fetched->getKeyIdName()] = fetched;
    }
    fetched_.notify_all();
    lock.unlock();
    if (!status->isOk()) {
        KLOG(WARNING) << "Failed get master key: " << name << ". Because of "
                      << status->getMessage();
    }
}

StringPtr CryptoKeyProvider::decryptEncryptedKey(const CryptoPolicyProtoPtr& policy) {
    if (!policy) {
        return nullptr;
    }
    auto key = std::make_shared<EncryptionKey>(policy->getKeyIdName(), policy->getKeyIdVersion(),
                                               nullptr, nullptr, nullptr);
    initCryptoKeyProvider(key);
    if (!key->getMaterial()) {
        return nullptr;
    }
    // Example: suite 1 gives n = 16, so only the first 16 bytes of the edek are unwrapped; a
    // shorter edek, a missing IV or an unknown suite gives null.
    size_t n = dataKeyLength(policy->getCipherSuite());
    const StringPtr& iv = policy->getIv();
    const StringPtr& edek = policy->getEdek();
    if (n == 0 || !iv || !edek || edek->size() < n) {
        return nullptr;
    }
    KVLOG(99) << "Decrypt encrypted key " << orNull(policy->getKeyIdName()) << ", version "
              << orNull(policy->getKeyIdVersion()) << ", edek " << hexOrNull(edek) << ", iv "
              << hexOrNull(iv);
    auto dataKey = std::make_shared<std::string>(n, '\0');
    std::string input = edek->substr(0, n);
    CryptoBuffer in{reinterpret_cast<uint8_t*>(input.data()), 0, static_cast<int64_t>(n)};
    CryptoBuffer out{reinterpret_cast<uint8_t*>(dataKey->data()), 0, static_cast<int64_t>(n)};
    auto decryptor = codec_->createDecryptor();
    decryptor->init(*key->getMaterial(), *iv);
    // The decryptor must fill all n bytes of the output window; on an error or a short fill, the
    // partly written key is wiped before null is returned.
    if (decryptor->decrypt(&in, &out) != 0 || out.position != static_cast<int64_t>(n)) {
        OPENSSL_cleanse(dataKey->data(), dataKey->size());
        return nullptr;
    }
    return dataKey;
}

CryptoKeyProvider::CryptoPolicyProtoPtr CryptoKeyProvider::generateEncryptedKey(
    const CryptoPolicyProtoPtr& policy) {
    if (!policy) {
        return nullptr;
    }
    // The version is given as empty, not absent, so a cached key is reused only when its version
    // is empty too; otherwise the backend is called with the empty version.
    auto key =
        std::make_shared<EncryptionKey>(policy->getKeyIdName(), S(""), nullptr, nullptr, nullptr);
    initCryptoKeyProvider(key);
    if (!key->getMaterial()) {
        return nullptr;
    }
    size_t n = dataKeyLength(policy->getCipherSuite());
    if (n == 0) {
        return nullptr;
    }
    auto iv = std::make_shared<std::string>(OpensslCipher::IV_LENGTH, '\0');
    auto edek = std::make_shared<std::string>(n, '\0');
    // The random edek bytes are the data key itself; encrypting them in place below leaves only
    // the wrapped form, which decryptEncryptedKey turns back into these bytes.
    if (OpensslCipher::randBytes(reinterpret_cast<uint8_t*>(iv->data()),
                                 OpensslCipher::IV_LENGTH) != 0 ||
        OpensslCipher::randBytes(reinterpret_cast<uint8_t*>(edek->data()),
                                 static_cast<int32_t>(n)) != 0) {
        return nullptr;
    }
    auto encryptor = codec_->createEncryptor();
    encryptor->init(*key->getMaterial(), *iv);
    if (encryptor->encrypt(reinterpret_cast<uint8_t*>(edek->data()), n) != 0) {
        return nullptr;
    }
    auto result = std::make_shared<CryptoPolicyProto>();
    result->setCipherSuite(policy->getCipherSuite());
    result->setKeyIdName(policy->getKeyIdName());
    // The version comes from the resolved master key, so the policy names the version that
    // actually wrapped the data key.
    result->setKeyIdVersion(key->getKeyIdVersion());
    result->setEdek(edek);
    result->setIv(iv);
    KVLOG(99) << "Generate encrypted key " << orNull(result->getKeyIdName()) << ", version "
              << orNull(result->getKeyIdVersion()) << ", edek " << hexOrNull(edek) << ", iv "
              << hexOrNull(iv);
    return result;
}

KestrunStatusPtr CryptoKeyProvider::createMasterKey(const EncryptionKeyPtr& key) {
    if (!backend_) {
        return noBackend();
    }
    std::string raw(OpensslCipher::KEY_LENGTH_256, '\0');
    if (OpensslCipher::randBytes(reinterpret_cast<uint8_t*>(raw.data()),
                                 OpensslCipher::KEY_LENGTH_256) != 0) {
        return KestrunStatus::error(kNoKeyCode, "couldn't rand bytes");
    }
    // The backend receives the 32 random bytes as base64 text; the local copy is wiped on both
    // paths below.
    key->setMaterial(S(KmsUtils2::base64_encode(raw)));
    KestrunStatusPtr status = backend_->createMasterKey(key);
    if (!status->isOk()) {
        KLOG(WARNING) << "Failed create master key: "
                      << (key->getKeyIdName() ? *key->getKeyIdName() : std::string());
        OPENSSL_cleanse(raw.data(), raw.size());
        return status;
    }
    if (key->getKeyIdName()) {
        std::lock_guard<std::mutex> lock(lock_);
        cache_[*key->getKeyIdName()] = std::make_shared<EncryptionKey>(
            S(*key->getKeyIdName()), key->getKeyIdVersion(), S(raw), nullptr, nullptr);
    }
    OPENSSL_cleanse(raw.data(), raw.size());
    return status;
}

KestrunStatusPtr CryptoKeyProvider::listMasterKeys(
    std::shared_ptr<std::vector<EncryptionKeySummaryPtr>>& list) {
    return backend_ ? backend_->listMasterKeys(list) : noBackend();
}

KestrunStatusPtr CryptoKeyProvider::rollingMasterKey(const StringPtr& name,
                                                     EncryptionKeySummaryPtr& summary) {
    if (!backend_) {
        return noBackend();
    }
    KestrunStatusPtr status = backend_->rollingMasterKey(name, summary);
    if (status->isOk()) {
        // After a roll the cached entry may be an old version, so it is dropped and the next
        // lookup fetches again.
        unCacheMasterKey(name);
    }
    return status;
}

KestrunStatusPtr CryptoKeyProvider::getMasterKey(const StringPtr& name, const StringPtr& version,
                                                 EncryptionKeyPtr& key) {
    if (!backend_) {
        return noBackend();
    }
    return backend_->getMasterKey(name, version ? version : S(""), key);
}

void CryptoKeyProvider::unCacheMasterKey(const StringPtr& name) {
    if (!name) return;
    std::lock_guard<std::mutex> lock(lock_);
    cache_.erase(*name);
}

bool CryptoKeyProvider::exists(const StringPtr& name) {
    if (!name) return false;
    {
        std::lock_guard<std::mutex> lock(lock_);
        // A cache hit answers without the service; otherwise a fetch of the current key decides,
        // and a successful fetch also fills the cache.
        if (cache_.count(*name)) return true;
    }
    auto key = std::make_shared<EncryptionKey>(name, S(""), nullptr, nullptr, nullptr);
    initCryptoKeyProvider(key);
    return key->getMaterial() != nullptr;
}
