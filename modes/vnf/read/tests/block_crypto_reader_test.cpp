// The decrypting block-mode reader: files whose blocklets the test encrypted with the crypto
// streams (AES-256-CTR and SM4-CTR, stored raw or as zstd frames), the data key unwrapped through
// the key-management fake; the sequential stream across seeks, random reads, failed inner reads,
// and the policies and set-ups it refuses.

#include <cstring>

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
#include "modes/vnf/block_crypto_reader.h"
#include "modes/vnf/read/tests/block_read_fixture.h"

namespace kestrun::testing {
namespace {

using kestrun::crypto_test::fromHex;

// Known vectors made with openssl outside the project: a master key, a data key wrapped under it
// (AES-256-CTR with the IV) and that IV.
const std::string kBlockMasterBase64 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
const std::string kBlockDataKeyHex =
    "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf";
const std::string kBlockIvHex = "00112233445566778899aabbccddeeff";
const std::string kBlockEdekHex =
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

std::unique_ptr<BlockKms> gBlockKms;

std::string blockKmsConfig() { return "[kestrun]\ncrypto.provider.type = kms\n"; }

std::shared_ptr<pt::CryptoPolicyProto> blockPolicy(int suite, const std::string& key = "mk",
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
std::string blockEncrypt(const std::string& plain, int suite) {
    const std::string key = fromHex(kBlockDataKeyHex).substr(0, suite == 1 ? 16 : 32);
    CryptoOutputStream stream(CryptoCodec::forSuite(static_cast<uint8_t>(suite)));
    EXPECT_EQ(stream.init(0, S(key), S(fromHex(kBlockIvHex))), 0);
    std::string out = plain;
    if (!out.empty()) {
        EXPECT_EQ(stream.encrypt(reinterpret_cast<uint8_t*>(out.data()), out.size(), -1), 0);
    }
    return out;
}

// Counts what the decorator asks of its inner reader.
class CountingBlockReader : public BlockAbstractReader {
  public:
    explicit CountingBlockReader(std::shared_ptr<BlockAbstractReader> inner)
        : inner(std::move(inner)) {}
    int init(std::shared_ptr<LibclientReadContext> c, std::shared_ptr<HandleCtx> h) override {
        ++inits;
        return inner->init(std::move(c), std::move(h));
    }
    void randomRead(std::shared_ptr<BlockletReaderReadCall> call) override {
        inner->randomRead(std::move(call));
    }
    void read(std::shared_ptr<BlockletReaderReadCall> call) override {
        inner->read(std::move(call));
    }
    void close() override {
        ++closes;
        inner->close();
    }
    std::shared_ptr<BlockAbstractReader> inner;
    int inits = 0;
    int closes = 0;
};

class BlockCryptoReaderTest : public BlockReadTest {
  protected:
    BlockCryptoReaderTest() : BlockReadTest(blockKmsConfig()) {}
    static void SetUpTestSuite() { gBlockKms = std::make_unique<BlockKms>(); }
    static void TearDownTestSuite() { gBlockKms.reset(); }

    struct Opened {
        std::shared_ptr<CountingBlockReader> inner;
        std::shared_ptr<BlockCryptoReader> reader;
        std::shared_ptr<HandleCtx> handle = std::make_shared<HandleCtx>();
        int rc = -2;
    };
    Opened open(const std::shared_ptr<InodeInfo>& info) {
        Opened o;
        o.inner =
            std::make_shared<CountingBlockReader>(std::make_shared<BlockCommonReader>(rig.root));
        o.reader = std::make_shared<BlockCryptoReader>(rig.root, o.inner);
        o.rc = o.reader->init(context(info), o.handle);
        return o;
    }
};

TEST_F(BlockCryptoReaderTest, WholeFilesDecrypt) {
    struct Case {
        int suite;  // -1: the policy names none
        int64_t size;
        int32_t compression;
    };
    std::vector<Case> cases;
    for (int suite : {0, 1}) {
        for (int64_t size :
             {int64_t{1}, kBlockletSize - 1, kBlockletSize + 1, 2 * kBlockletSize + 777}) {
            for (int32_t compression : {kBlockCompressionNone, kBlockCompressionZstd}) {
                cases.push_back({suite, size, compression});
            }
        }
    }
    cases.push_back({-1, 3 * 1048576 + 5, kBlockCompressionNone});
    int id = 300;
    for (const auto& c : cases) {
        SCOPED_TRACE("suite " + std::to_string(c.suite) + ", size " + std::to_string(c.size) +
                     ", " + blockCompressionName(c.compression));
        const std::string name = std::to_string(++id);
        const std::string plain = blockSourceBytes(c.size, static_cast<uint32_t>(id));
        storeBlocklets("data/", name, blockEncrypt(plain, c.suite < 0 ? 0 : c.suite),
                       c.compression);
        auto info = inode(name, c.size, c.compression);
        info->cryptoPolicy = blockPolicy(c.suite);
        auto o = open(info);
        ASSERT_EQ(o.rc, 0) << (o.handle->message ? *o.handle->message : "");
        readSequentially(*o.reader, plain, kDefaultReadBufferSize);
        readRandomly(*o.reader, plain);
        o.reader->close();
        EXPECT_EQ(o.inner->closes, 1);
    }
}

TEST_F(BlockCryptoReaderTest, SequentialStreamAcrossSeeksAndFailures) {
    const int64_t size = 5 * 1048576;
    const std::string plain = blockSourceBytes(size, 9);
    storeBlocklets("data/", "400", blockEncrypt(plain, 1), kBlockCompressionNone);
    auto info = inode("400", size);
    info->cryptoPolicy = blockPolicy(1);
    auto o = open(info);
    ASSERT_EQ(o.rc, 0);
    const int64_t mib = 1048576;
    struct Step {
        const char* name;
        bool random;
        int64_t offset;
        int64_t length;
        int32_t code;
        int64_t nextPosition;  // after the step
    };
    const std::vector<Step> steps = {
        {"first read at a non-zero offset", false, 2 * mib, mib, 0, 3 * mib},
        {"continuation", false, 3 * mib, mib, 0, 4 * mib},
        {"random read in between, unaligned", true, 17, 3 * mib + 5, 0, 4 * mib},
        {"continuation after the random read", false, 4 * mib, mib, 0, 5 * mib},
        {"backwards", false, 0, mib, 0, mib},
        {"failed inner read", false, mib, 4096, 23000, mib},
        {"same offset after the failure", false, mib, mib, 0, 2 * mib},
    };
    std::string out;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        auto r = call(*o.reader, s.random, s.offset, s.length, out);
        EXPECT_EQ(r.outcomes, 1);
        EXPECT_EQ(r.code, s.code) << r.message;
        if (s.code == 0) {
            EXPECT_TRUE(std::memcmp(out.data(), plain.data() + s.offset, s.length) == 0);
        } else {
            // Nothing was read or decrypted.
            EXPECT_EQ(out, std::string(static_cast<size_t>(s.length), '\0'));
        }
        EXPECT_EQ(o.reader->nextPosition(), s.nextPosition);
    }

    // A random read whose own buffer cannot be had fails its call; nothing is read.
    auto request = BlockRig::raw("", rig.header());
    auto huge = std::make_shared<BlockletReaderReadCall>(rig.main, request);
    char untouched[8] = {};
    huge->offset = 0;
    huge->length = int64_t{1} << 60;
    huge->destination = untouched;
    rig.store->controls().ClearJournal();
    o.reader->randomRead(huge);
    EXPECT_FALSE(huge->_waiter.wait_for(10));
    EXPECT_EQ(request->outcomes, 1);
    EXPECT_EQ(*request->_errorMsg, "Failed to allocate memory buffer");
    EXPECT_EQ(gets("data/400-"), 0u);
}

TEST_F(BlockCryptoReaderTest, InitRefusesPoliciesItCannotUse) {
    struct Case {
        const char* name;
        std::shared_ptr<pt::CryptoPolicyProto> policy;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"no policy", nullptr, "File has no crypto policy"},
        {"cipher suite 2", blockPolicy(2), "Invalid cipher suite"},
        {"no IV", blockPolicy(0, "mk", false), "Crypto policy has no IV"},
        {"unknown master key", blockPolicy(0, "nosuchkey"), "Failed to get encrypted key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto info = inode("1", 10);
        info->cryptoPolicy = c.policy;
        auto o = open(info);
        EXPECT_EQ(o.rc, -1);
        EXPECT_EQ(o.handle->code, -1);
        EXPECT_EQ(*o.handle->message, c.message);
        EXPECT_EQ(o.inner->inits, 0);
    }
}

class BlockCryptoReaderNoKeysTest : public BlockReadTest {};

TEST_F(BlockCryptoReaderNoKeysTest, InitRefusesWithoutKeyService) {
    auto info = inode("1", 10);
    info->cryptoPolicy = blockPolicy(0);
    auto inner =
        std::make_shared<CountingBlockReader>(std::make_shared<BlockCommonReader>(rig.root));
    BlockCryptoReader reader(rig.root, inner);
    auto handle = std::make_shared<HandleCtx>();
    EXPECT_EQ(reader.init(context(info), handle), -1);
    EXPECT_EQ(*handle->message, "No crypto key service");
    EXPECT_EQ(inner->inits, 0);
}

}  // namespace
}  // namespace kestrun::testing
