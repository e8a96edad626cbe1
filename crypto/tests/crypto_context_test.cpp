/*
 * Checks that a CryptoContext built from parsed options returns those same options, the configured
 * KMS endpoint and a static credential made from the configured access key pair. The config file
 * is written under three permission modes. Only the owner-only mode 0600 may pass without a
 * warning that the file is readable by group or others, and no captured log line may contain the
 * secret.
 */
#include "crypto/crypto_context.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "client/libclient_options.h"
#include "common/kestrun_arguments.h"
#include "common/tests/capture_sink.h"
#include "common/tests/temp_dir.h"

namespace {

// Options read from a kestrun.cfg with the given mode in a fresh folder.
std::shared_ptr<LibclientOptions> optionsFrom(const kestrun::testing::TempDir& dir,
                                              const std::string& content, mode_t mode) {
    const std::string file = dir / "kestrun.cfg";
    std::ofstream(file) << content;
    ::chmod(file.c_str(), mode);
    // Options find the config through this environment variable, so it must be set before parse
    // and loadConfig; the test unsets it once every case has run.
    setenv("Q9SDK_CONF_DIR", dir.str().c_str(), 1);
    auto options =
        std::make_shared<LibclientOptions>(std::make_shared<KestrunArguments>(0, nullptr));
    EXPECT_TRUE(options->parse());
    EXPECT_TRUE(options->loadConfig());
    return options;
}

}  // namespace

TEST(CryptoContextTest, SettingsGiveAStaticCredentialAndTheEndpoint) {
    const std::string cfg =
        "[kestrun]\n"
        "crypto.provider.kms.accessKeyId = ctx-id\n"
        "crypto.provider.kms.accessKeySecret = ctx-secret\n"
        "crypto.provider.endpoint = kms.example.test:8443\n";
    struct Case {
        mode_t mode;
        bool warns;
    } cases[] = {{0600, false}, {0640, true}, {0644, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        kestrun::testing::TempDir dir;
        auto options = optionsFrom(dir, cfg, c.mode);
        // Capture begins only after loadConfig, so the permission warning checked below has to
        // come from building the context or reading its credential.
        kestrun::testing::ScopedCaptureLogger capture("%v");
        CryptoContext context(options);
        EXPECT_EQ(context.getOptions(), options);
        EXPECT_EQ(*context.getKmsEndpoint(), "kms.example.test:8443");
        auto credential = context.getDezevCredential();
        ASSERT_TRUE(credential);
        // A second call must return the same credential object, not build a new one.
        EXPECT_EQ(context.getDezevCredential().get(), credential.get());
        EXPECT_TRUE(credential->staticKey());
        auto keys = credential->loadToken();
        EXPECT_EQ(*keys->accessKeyId, "ctx-id");
        EXPECT_EQ(*keys->accessKeySecret, "ctx-secret");
        // A static key pair carries an empty security token, not an absent one.
        EXPECT_EQ(*keys->securityToken, "");
        bool warned = false;
        for (const auto& line : capture.lines()) {
            warned = warned || line.find("readable by group or others") != std::string::npos;
            EXPECT_EQ(line.find("ctx-secret"), std::string::npos);
        }
        EXPECT_EQ(warned, c.warns);
    }
    unsetenv("Q9SDK_CONF_DIR");
}
