// A block-mode mount of an encrypted directory: the namespace gives new files below it a crypto
// policy under a master key of the local key-management fake (over TLS, its CA trusted by the
// daemon through OpenSSL's SSL_CERT_FILE). Files copied in read back as plaintext through the mount while
// the store holds ciphertext.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "common/dezev_credential_info.h"
#include "common/tests/temp_dir.h"
#include "crypto/crypto_context.h"
#include "crypto/encryption_key.h"
#include "crypto/key_provider_backend.h"
#include "fuse/tests/block_mount_fixture.h"
#include "fuse/tests/mount_fixture.h"
#include "qor/tests/test_tls.h"
#include "rpc/http_tls.h"
#include "testing/kms/kms_fake_server.h"

namespace kestrun::fusetest {
namespace fuse_block_crypto_mount_test {

namespace pt = kestrun::protocol::type;

// A master key (base64) and a data key wrapped under it, made with openssl outside the project.
constexpr const char* kMasterBase64 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
constexpr const char* kEdekHex =
    "2e031569f5c2e3184255e33be7e4ce2646ce3c41f8443a7dc1b417e9f2e007c4";

// Turns each pair of hex digits into one byte. A trailing odd digit is dropped, and a pair that is
// not hex makes std::stoi throw.
std::string unhex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// Runs the command through the shell and gives its exit status, or -1 when it did not exit
// normally (for example when killed by a signal).
int shell(const std::string& command) {
    const int rc = std::system(command.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// The suite shares one set of peers, one key-management fake and one mounted daemon, built in
// SetUpTestSuite and torn down in reverse order; every test reads and writes through that single
// mount.
class FuseBlockCryptoMountTest : public ::testing::Test {
  protected:
    // The order matters: certificates first, then the TLS fake, then the master key stored through
    // it, and only then the peers and the daemon whose configuration points at that fake.
    static void SetUpTestSuite() {
        // Without mount support nothing is built. SetUp then skips each test, and
        // TearDownTestSuite only deletes null pointers.
        if (!mountSkipReason().empty()) return;
        certDir = new kestrun::testing::TempDir();
        certs = new qortest::TestCertificates();
        // A failure is recorded but setup goes on, so the later steps report their own errors too.
        if (!certs->make(certDir->str())) ADD_FAILURE() << "no test certificates";
        kestrun::testing::KmsFakeOptions options;
        options.tls_cert_file = certs->serverCert;
        options.tls_key_file = certs->serverKey;
        kms = new kestrun::testing::KmsFakeServer(options);
        std::string error;
        if (!kms->Start(&error)) ADD_FAILURE() << error;
        kms->AddAccessKey("kms-id", "kms-secret");
        // The master key, stored once through the key-management client of this process.
        rpc::SetHttpTlsOptions({certs->caCert, true});
        // The in-process key client talks to the fake's endpoint with the same access key pair the
        // fake was given just above.
        auto backend = std::make_shared<KeyProviderTorrimoBackend>(std::make_shared<CryptoContext>(
            std::make_shared<DezevCredentialInfo>(S("kms-id"), S("kms-secret"), S("")),
            S(kms->endpoint())));
        backend->init();
        // Pins the backend's clock to 1000; the same value appears as the third field of the
        // crypto template below.
        backend->setClock([] { return int64_t{1000}; });
        auto key = std::make_shared<EncryptionKey>(S("mk"), nullptr, S(kMasterBase64), nullptr,
                                                   nullptr);
        if (!backend->createMasterKey(key)->isOk()) ADD_FAILURE() << "no master key";
        // Clears the TLS options set above, so they apply only to the master-key call.
        rpc::SetHttpTlsOptions({});

        // The second argument is appended to the [kestrun] section, which points the daemon's
        // crypto provider at the same fake and access key.
        peers = new BlockMountPeers("block-crypto-mount",
                                    "crypto.provider.type = kms\ncrypto.provider.endpoint = " +
                                        kms->endpoint() +
                                        "\ncrypto.provider.kms.accessKeyId = kms-id\n"
                                        "crypto.provider.kms.accessKeySecret = kms-secret\n");
        // The template for files under the sealed directory: cold storage like the default, plus a
        // crypto template under "mk" carrying the wrapped data key as raw bytes.
        kestrun::testing::FakeFileTemplate sealed;
        sealed.storagePolicy = pt::StoragePolicy::COLD;
        sealed.crypto = kestrun::testing::FakeCryptoTemplate{0, "mk", "1000", unhex(kEdekHex)};
        // The directory is put straight into the model as a finalized entry; a nonzero result from
        // put means it was not added.
        kestrun::testing::FakeBlockEntry dir;
        dir.uri = "vnf://blk/sealed";
        dir.type = pt::FileletType::Directory;
        dir.state = pt::FsState::Finalized;
        if (peers->model.put(dir) != 0) ADD_FAILURE() << "no directory";
        // Files created below this URI take the sealed template, which the test checks through the
        // entry's cryptoPolicy.
        peers->model.setFileTemplate("vnf://blk/sealed", sealed);
        // The daemon trusts the fake's CA through OpenSSL's SSL_CERT_FILE, which it inherits
        // (the daemon takes the first of repeated variables, so it is replaced here, not added).
        const char* systemCas = std::getenv("SSL_CERT_FILE");
        // The old value is copied before setenv, because the pointer from getenv may not stay
        // valid once the variable changes.
        const std::string saved = systemCas ? systemCas : "";
        setenv("SSL_CERT_FILE", certs->caCert.c_str(), 1);
        // The daemon starts while the variable names the test CA, so it inherits it; the process's
        // own value is put back right after.
        mount = new MountedDaemon("", peers->env());
        if (systemCas) {
            setenv("SSL_CERT_FILE", saved.c_str(), 1);
        } else {
            unsetenv("SSL_CERT_FILE");
        }
    }

    // The daemon goes first, so it stops using the store, the namespace service and the key fake
    // before they go away.
    static void TearDownTestSuite() {
        delete mount;
        mount = nullptr;
        delete peers;
        peers = nullptr;
        // kms is null when setup was skipped.
        if (kms) kms->Stop();
        delete kms;
        kms = nullptr;
        delete certs;
        certs = nullptr;
        delete certDir;
        certDir = nullptr;
    }

    void SetUp() override {
        if (auto why = mountSkipReason(); !why.empty()) GTEST_SKIP() << why;
        ASSERT_TRUE(mount && mount->mounted()) << (mount ? mount->log() : "");
    }

    // The daemon's warnings and errors, for failure messages.
    static std::string daemonLog() {
        // Collects the last 20 warning and error lines from the daemon's log directory into a file
        // under local/ and returns them.
        const std::string out = peers->work + "/local/daemon.log";
        shell("grep -rh -e '^W' -e '^E' '" + mount->point() + ".logdir' | tail -20 > '" + out +
              "' 2>/dev/null");
        std::ifstream in(out);
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }

    static inline kestrun::testing::TempDir* certDir = nullptr;
    static inline qortest::TestCertificates* certs = nullptr;
    static inline kestrun::testing::KmsFakeServer* kms = nullptr;
    static inline BlockMountPeers* peers = nullptr;
    static inline MountedDaemon* mount = nullptr;
};

TEST_F(FuseBlockCryptoMountTest, ReadsGivePlaintextWhileTheStoreHoldsCiphertext) {
    // 9 MiB + 11 bytes spans two 8 MiB blocklets. Only lowercase letters are used, so the letter
    // count below can tell plaintext from ciphertext.
    std::string plain(9 * 1048576 + 11, '\0');
    std::mt19937 random(77);
    for (auto& c : plain) c = static_cast<char>('a' + random() % 26);
    const std::string src = peers->work + "/local/plain";
    std::ofstream(src, std::ios::binary) << plain;
    ASSERT_EQ(shell("cp '" + src + "' '" + mount->path("blk/sealed/f") + "'"), 0)
        << mount->log() << daemonLog();
    std::ifstream in(mount->path("blk/sealed/f"), std::ios::binary);
    const std::string back((std::istreambuf_iterator<char>(in)), {});
    // EXPECT_TRUE on == avoids printing 9 MiB strings when they differ.
    EXPECT_TRUE(back == plain);

    auto e = peers->model.entry("vnf://blk/sealed/f");
    ASSERT_TRUE(e);
    EXPECT_FALSE(e->cryptoPolicy.empty());
    // Nine MiB and 11 bytes split at 8 MiB give a full first blocklet and a second of 1 MiB + 11
    // bytes.
    ASSERT_EQ(peers->blockletObjects("vnf://blk/sealed/f"), 2u);
    kestrun::testing::ObjectMeta meta;
    kestrun::testing::UniqueFd fd;
    ASSERT_TRUE(peers->store->store()
                    .Open("bkt", BlockMountPeers::blockletKey(e->fileId, 0), &meta, &fd)
                    .ok());
    // One byte more than 8 MiB is asked for, so a first blocklet longer than 8 MiB would show up
    // as a size mismatch below.
    std::string stored(8 * 1048576 + 1, '\0');
    const ssize_t got = pread(fd.get(), stored.data(), stored.size(), 0);
    ASSERT_GE(got, 0);
    stored.resize(static_cast<size_t>(got));
    ASSERT_EQ(stored.size(), 8u * 1048576);
    EXPECT_NE(stored, plain.substr(0, stored.size()));
    // Ciphertext of letters is no longer letters.
    size_t letters = 0;
    // Plaintext would count 4096 letters here. Bytes spread evenly over 256 values give about 4096
    // × 26 / 256 ≈ 416, well below the limit of 1024.
    for (char c : stored.substr(0, 4096)) letters += (c >= 'a' && c <= 'z');
    EXPECT_LT(letters, 1024u);
}

}  // namespace fuse_block_crypto_mount_test
}  // namespace kestrun::fusetest
