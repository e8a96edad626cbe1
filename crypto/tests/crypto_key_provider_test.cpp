/*
 * Tests CryptoKeyProvider over a KeyProviderTorrimoBackend that talks to a fake KMS server, whose
 * request journal lets each test count GetSecretValue fetches. Master keys are stored with known
 * material under a fixed version. Policies carrying a wrapped data key, its IV and a cipher suite
 * are then unwrapped and compared with a data key wrapped offline with OpenSSL. Further cases
 * cover caching of fetched keys, malformed policies and material, creating, rolling and listing
 * keys, one fetch per key name across threads, and a provider with no backend.
 */
#include "crypto/crypto_key_provider.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/generated/crypto_policy_proto.h"
#include "common/tests/capture_sink.h"
#include "crypto/tests/crypto_test_util.h"
#include "kms/kms_client.h"
#include "kms/tests/kms_fake_env.h"

using kestrun::crypto_test::fromHex;
using kestrun::protocol::type::CryptoPolicyProto;

namespace {

// The same master key as hex and as the base64 text stored in the fake; both must describe the
// same 32 bytes for the expected unwrap to hold.
const std::string kMasterHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
const std::string kMasterBase64 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
// The data key is 32 bytes (64 hex digits) and the IV 16 bytes; the edek below is that data key
// run through AES-256-CTR under the master key and this IV.
const std::string kDataKeyHex = "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf";
const std::string kIvHex = "00112233445566778899aabbccddeeff";
// printf '<data key bytes>' | openssl enc -aes-256-ctr -nopad -K <master> -iv <iv> | xxd -p
const std::string kEdekHex = "2e031569f5c2e3184255e33be7e4ce2646ce3c41f8443a7dc1b417e9f2e007c4";

// A null version, edek or iv leaves that field of the policy null.
std::shared_ptr<CryptoPolicyProto> policy(int8_t suite, const std::string& name, StringPtr version,
                                          StringPtr edek, StringPtr iv) {
    auto p = std::make_shared<CryptoPolicyProto>();
    p->setCipherSuite(suite);
    p->setKeyIdName(S(name));
    p->setKeyIdVersion(version);
    p->setEdek(edek);
    p->setIv(iv);
    return p;
}

// Counts journaled requests whose Action is GetSecretValue, that is, master key fetches; stores
// and other actions are not counted.
size_t gets(const kestrun::testing::KmsFakeServer& fake) {
    size_t n = 0;
    for (const auto& e : fake.Journal()) {
        if (e.params.count("Action") && e.params.at("Action") == "GetSecretValue") ++n;
    }
    return n;
}

}  // namespace

class CryptoKeyProviderTest : public kmstest::KmsFakeEnv {
  protected:
    void SetUp() override {
        // Set before the base SetUp so the fake pages list responses two entries at a time, which
        // makes five keys take three pages.
        options_.max_page_size = 2;
        KmsFakeEnv::SetUp();
        auto context = std::make_shared<CryptoContext>(staticCredential(), S(fake_->endpoint()));
        backend_ = std::make_shared<KeyProviderTorrimoBackend>(context);
        ASSERT_TRUE(backend_->init());
        // The backend's clock returns now_, which becomes the version id of created and rolled
        // keys; the client's sleeper returns at once, so no test waits on it.
        backend_->setClock([this] { return now_; });
        backend_->getClient()->setSleeper([](std::chrono::milliseconds) {});
        provider_ = std::make_unique<CryptoKeyProvider>(backend_);
    }
    // Stores a master key with known material as version "1000".
    void storeKnownKey(const std::string& name, const std::string& material = kMasterBase64) {
        auto key = std::make_shared<EncryptionKey>(S(name), nullptr, S(material), nullptr, nullptr);
        // now_ is forced to 1000 so the stored version is "1000", then restored so later creations
        // follow the test's own clock.
        int64_t saved = now_;
        now_ = 1000;
        ASSERT_TRUE(backend_->createMasterKey(key)->isOk());
        now_ = saved;
    }

    int64_t now_ = 1797379200;
    std::shared_ptr<KeyProviderTorrimoBackend> backend_;
    std::unique_ptr<CryptoKeyProvider> provider_;
};

TEST_F(CryptoKeyProviderTest, UnwrapsAnOpensslEdekAndCachesTheKey) {
    storeKnownKey("mk");
    // The last journal entry is the store request: it carries the fixed description, no
    // EncryptionKeyId, and the version taken from the clock.
    auto stored = fake_->Journal().back();
    EXPECT_EQ(stored.params["Description"],
              "Encryption Key for VornelFS File Encryption.(VornelKMS generated)");
    EXPECT_EQ(stored.params.count("EncryptionKeyId"), 0u);
    EXPECT_EQ(stored.params["VersionId"], "1000");

    // With the same edek and IV, suite 0 gives the full 32-byte data key and suite 1 only its
    // first 16 bytes (32 hex digits).
    struct Case {
        int8_t suite;
        StringPtr version;
        std::string expected;
    } cases[] = {
        {0, S("1000"), kDataKeyHex},
        {1, S("1000"), kDataKeyHex.substr(0, 32)},
        {0, nullptr, kDataKeyHex},  // no version: the cached one
    };
    for (const auto& c : cases) {
        auto key = provider_->decryptEncryptedKey(
            policy(c.suite, "mk", c.version, S(fromHex(kEdekHex)), S(fromHex(kIvHex))));
        ASSERT_TRUE(key);
        EXPECT_EQ(kestrun::crypto_test::toHex(*key), c.expected);
    }
    // Three unwraps cost one fetch; the master key fetched for the first row serves the other two.
    EXPECT_EQ(gets(*fake_), 1u);  // one round trip, then the cache

    // Policies that cannot give a data key.
    struct Bad {
        const char* name;
        std::shared_ptr<CryptoPolicyProto> p;
    } bads[] = {
        {"suite 2", policy(2, "mk", S("1000"), S(fromHex(kEdekHex)), S(fromHex(kIvHex)))},
        {"no edek", policy(0, "mk", S("1000"), nullptr, S(fromHex(kIvHex)))},
        {"short edek",
         policy(0, "mk", S("1000"), S(fromHex(kEdekHex).substr(0, 16)), S(fromHex(kIvHex)))},
        {"no iv", policy(0, "mk", S("1000"), S(fromHex(kEdekHex)), nullptr)},
        {"12-byte iv",
         policy(0, "mk", S("1000"), S(fromHex(kEdekHex)), S(fromHex(kIvHex).substr(0, 12)))},
        {"unknown key", policy(0, "nope", S(""), S(fromHex(kEdekHex)), S(fromHex(kIvHex)))},
        {"unknown version", policy(0, "mk", S("999"), S(fromHex(kEdekHex)), S(fromHex(kIvHex)))},
    };
    for (const auto& b : bads) {
        EXPECT_FALSE(provider_->decryptEncryptedKey(b.p)) << b.name;
    }
    // exists is true only for a name that was stored.
    EXPECT_FALSE(provider_->exists(S("nope")));
    EXPECT_TRUE(provider_->exists(S("mk")));
}

TEST_F(CryptoKeyProviderTest, FetchedMaterialMustBeAWholeKey) {
    // Each material is stored under its own name, so every case fetches afresh; none is a whole
    // 32-byte key: bad characters, 24 bytes, or a valid key followed by more text.
    struct Case {
        const char* name;
        std::string material;
    } cases[] = {
        {"not base64", "not*base64!"},
        {"24 bytes", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYX"},
        {"trailing text", kMasterBase64 + "AAAA"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        storeKnownKey(c.name, c.material);
        kestrun::testing::ScopedCaptureLogger capture("%v");
        EXPECT_FALSE(provider_->decryptEncryptedKey(
            policy(0, c.name, S("1000"), S(fromHex(kEdekHex)), S(fromHex(kIvHex)))));
        // The last log line must name the key but never echo the material.
        ASSERT_FALSE(capture.lines().empty());
        EXPECT_NE(capture.lines().back().find(std::string("Failed get master key: ") + c.name),
                  std::string::npos);
        EXPECT_EQ(capture.lines().back().find(c.material), std::string::npos);
        // Asked directly with an empty version, the backend reports kInvalidKeyCode and leaves the
        // record without material.
        auto record = std::make_shared<EncryptionKey>();
        EXPECT_EQ(backend_->getMasterKey(S(c.name), S(""), record)->getCode(),
                  KeyProviderTorrimoBackend::kInvalidKeyCode);
        EXPECT_FALSE(record->getMaterial());
    }
}

TEST_F(CryptoKeyProviderTest, CreateRollAndListMasterKeys) {
    // The given version "old" does not survive: creation sets the version from the clock and fills
    // in material of 44 characters, the base64 length of 32 bytes.
    auto key = std::make_shared<EncryptionKey>(S("created"), S("old"), nullptr, S("desc"), S("id"));
    auto status = provider_->createMasterKey(key);
    ASSERT_TRUE(status->isOk()) << status->getMessage();
    EXPECT_EQ(*key->getKeyIdVersion(), std::to_string(now_));
    EXPECT_EQ(key->getMaterial()->size(), 44u);
    // The fake's first stored version of the name holds exactly the material set on the key.
    EXPECT_EQ(fake_->Versions("created")[0].second, *key->getMaterial());

    // A wrapped key made now unwraps from the cache, without a fetch.
    auto wrapped = provider_->generateEncryptedKey(policy(0, "created", nullptr, nullptr, nullptr));
    ASSERT_TRUE(wrapped);
    EXPECT_EQ(*wrapped->getKeyIdVersion(), std::to_string(now_));
    EXPECT_EQ(wrapped->getEdek()->size(), 32u);
    EXPECT_EQ(wrapped->getIv()->size(), 16u);
    size_t before = gets(*fake_);
    auto dataKey = provider_->decryptEncryptedKey(wrapped);
    ASSERT_TRUE(dataKey);
    EXPECT_EQ(dataKey->size(), 32u);
    // No fetch in between: the key created above is already cached.
    EXPECT_EQ(gets(*fake_), before);

    // Roll: a new version, and the cache no longer answers for the name.
    auto summary = std::make_shared<EncryptionKeySummary>();
    // Advancing the clock gives the roll its own version id.
    now_ += 10;
    ASSERT_TRUE(provider_->rollingMasterKey(S("created"), summary)->isOk());
    ASSERT_EQ(fake_->Versions("created").size(), 2u);
    EXPECT_EQ(fake_->Versions("created")[1].first, std::to_string(now_));
    auto current =
        std::make_shared<EncryptionKey>(S("created"), nullptr, nullptr, nullptr, nullptr);
    // A key given by name alone is filled in with its current version, here the rolled one.
    provider_->initCryptoKeyProvider(current);
    EXPECT_EQ(*current->getKeyIdVersion(), std::to_string(now_));
    // The old version still unwraps the policy made under it.
    EXPECT_EQ(*provider_->decryptEncryptedKey(wrapped), *dataKey);

    // A second roll in the same second would overwrite that version: refused, nothing changes.
    EXPECT_FALSE(provider_->rollingMasterKey(S("created"), summary)->isOk());
    // Still two versions: the refused roll stored nothing.
    EXPECT_EQ(fake_->Versions("created").size(), 2u);

    // Four more keys make five in all under the page size of two.
    for (const char* name : {"k1", "k2", "k3", "k4"}) storeKnownKey(name);
    auto list = std::make_shared<std::vector<EncryptionKeySummaryPtr>>();
    // This entry is in the list before the call, which shows that listMasterKeys appends rather
    // than replaces.
    list->push_back(std::make_shared<EncryptionKeySummary>());
    ASSERT_TRUE(provider_->listMasterKeys(list)->isOk());
    ASSERT_EQ(list->size(), 6u);  // the entry already there, then all five over three pages
    EXPECT_EQ(*(*list)[1]->getKeyIdName(), "created");
    // The first listed key is the first created and the last is k4, and listed keys carry a create
    // time.
    EXPECT_EQ(*(*list)[5]->getKeyIdName(), "k4");
    EXPECT_FALSE((*list)[5]->getCreateTime()->empty());
}

TEST_F(CryptoKeyProviderTest, OneFetchPerKeyNameAtATime) {
    storeKnownKey("mk");
    storeKnownKey("other");
    // Clearing the journal limits the final count to this test's fetches; DelayNext makes the fake
    // answer a fetch 300 ms late, so the eight threads overlap on one slow fetch.
    fake_->ClearJournal();
    fake_->DelayNext(1, std::chrono::milliseconds(300));
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    // Eight threads unwrap under mk at once; every one must get the data key, while the fake sees
    // mk fetched only once.
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            auto key = provider_->decryptEncryptedKey(
                policy(0, "mk", S("1000"), S(fromHex(kEdekHex)), S(fromHex(kIvHex))));
            if (key && kestrun::crypto_test::toHex(*key) == kDataKeyHex) ++good;
        });
    }
    // Another name is not held up by the slow fetch.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The 50 ms sleep lets the slow mk fetch begin; exists for another name must finish well
    // within the 300 ms delay, so the wait is held per name, not across all names.
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(provider_->exists(S("other")));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
    for (auto& t : threads) t.join();
    EXPECT_EQ(good.load(), 8);
    EXPECT_EQ(gets(*fake_), 2u);  // mk once, other once
}

TEST(CryptoKeyProviderNoBackendTest, FailsWithoutReachingAnything) {
    // With a null backend every call fails; this test sets up no fake server.
    CryptoKeyProvider provider(std::shared_ptr<KeyProviderBackend>{});
    auto key = std::make_shared<EncryptionKey>(S("k"), nullptr, nullptr, nullptr, nullptr);
    EXPECT_FALSE(provider.createMasterKey(key)->isOk());
    auto list = std::make_shared<std::vector<EncryptionKeySummaryPtr>>();
    EXPECT_FALSE(provider.listMasterKeys(list)->isOk());
    auto summary = std::make_shared<EncryptionKeySummary>();
    EXPECT_FALSE(provider.rollingMasterKey(S("k"), summary)->isOk());
    EXPECT_FALSE(provider.exists(S("k")));
    EXPECT_FALSE(provider.decryptEncryptedKey(
        policy(0, "k", S("1"), S(std::string(32, 'e')), S(std::string(16, 'i')))));
}
