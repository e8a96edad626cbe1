#pragma once

// The key-management side of the block-mode crypto tests (read and write paths): the fake
// key-management service with a known master key, the crypto policies of test files, and the
// ciphertext the encrypting writer stores for a plaintext, made with the crypto streams from
// known vectors.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "client/crypto_key_service.h"
#include "common/generated/crypto_policy_proto.h"
#include "crypto/crypto_codec.h"
#include "crypto/crypto_context.h"
#include "crypto/crypto_key_provider.h"
#include "crypto/crypto_stream.h"
#include "crypto/encryption_key.h"
#include "crypto/key_provider_backend.h"
#include "crypto/tests/crypto_test_util.h"
#include "kms/tests/kms_fake_env.h"
#include "modes/vnf/read/tests/block_read_fixture.h"

namespace kestrun::testing {

using kestrun::crypto_test::fromHex;

// Known vectors made with openssl outside the project: a master key, a data key wrapped under it
// (AES-256-CTR with the IV) and that IV.
inline const std::string kBlockMasterBase64 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
inline const std::string kBlockDataKeyHex =
    "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf";
inline const std::string kBlockIvHex = "00112233445566778899aabbccddeeff";
inline const std::string kBlockEdekHex =
    "2e031569f5c2e3184255e33be7e4ce2646ce3c41f8443a7dc1b417e9f2e007c4";

// The key-management fake of the crypto suite (over TLS with a throw-away CA), holding master key
// "mk" version "1000"; the key service of every runtime made while it runs uses it. Started and
// stopped with the suite, so no server thread outlives it (child processes of later tests exit
// without one).
struct BlockKms {
    BlockKms() {
        EXPECT_TRUE(certs.make(dir.str()));
        KmsFakeOptions options;
        options.tls_cert_file = certs.serverCert;
        options.tls_key_file = certs.serverKey;
        fake = std::make_unique<KmsFakeServer>(options);
        std::string error;
        EXPECT_TRUE(fake->Start(&error)) << error;
        fake->AddAccessKey("kms-id", "kms-secret");
        rpc::SetHttpTlsOptions({certs.caCert, true});
        const std::string endpoint = fake->endpoint();
        auto backend = makeBackend(endpoint);
        backend->setClock([] { return int64_t{1000}; });
        auto key = std::make_shared<EncryptionKey>(S("mk"), nullptr, S(kBlockMasterBase64), nullptr,
                                                   nullptr);
        EXPECT_TRUE(backend->createMasterKey(key)->isOk());
        CryptoKeyService::setProviderFactory([endpoint](const std::shared_ptr<LibclientOptions>&) {
            return std::make_shared<CryptoKeyProvider>(makeBackend(endpoint));
        });
    }
    ~BlockKms() {
        CryptoKeyService::setProviderFactory(nullptr);
        rpc::SetHttpTlsOptions({});
        fake->Stop();
    }
    static std::shared_ptr<KeyProviderTorrimoBackend> makeBackend(const std::string& endpoint) {
        auto credential =
            std::make_shared<DezevCredentialInfo>(S("kms-id"), S("kms-secret"), S(""));
        auto backend = std::make_shared<KeyProviderTorrimoBackend>(
            std::make_shared<CryptoContext>(credential, S(endpoint)));
        backend->init();
        return backend;
    }

    TempDir dir;
    qortest::TestCertificates certs;
    std::unique_ptr<KmsFakeServer> fake;
};

inline std::unique_ptr<BlockKms> gBlockKms;

inline std::string blockKmsConfig() { return "[kestrun]\ncrypto.provider.type = kms\n"; }

inline std::shared_ptr<pt::CryptoPolicyProto> blockPolicy(int suite, const std::string& key = "mk",
                                                          bool withIv = true) {
    auto policy = std::make_shared<pt::CryptoPolicyProto>();
    if (suite >= 0) policy->setCipherSuite(static_cast<int8_t>(suite));
    policy->setKeyIdName(S(key));
    policy->setKeyIdVersion(S("1000"));
    policy->setEdek(S(fromHex(kBlockEdekHex)));
    if (withIv) policy->setIv(S(fromHex(kBlockIvHex)));
    return policy;
}

// The file's bytes as the encrypting writer stores them.
inline std::string blockEncrypt(const std::string& plain, int suite) {
    const std::string key = fromHex(kBlockDataKeyHex).substr(0, suite == 1 ? 16 : 32);
    CryptoOutputStream stream(CryptoCodec::forSuite(static_cast<uint8_t>(suite)));
    EXPECT_EQ(stream.init(0, S(key), S(fromHex(kBlockIvHex))), 0);
    std::string out = plain;
    if (!out.empty()) {
        EXPECT_EQ(stream.encrypt(reinterpret_cast<uint8_t*>(out.data()), out.size(), -1), 0);
    }
    return out;
}

}  // namespace kestrun::testing
