// The cache-connector plug-in registry and the crypto key service.

#include <gtest/gtest.h>
#include <stdlib.h>

#include "client/cache_connector_plugin.h"
#include "client/crypto_key_service.h"
#include "client/libclient_main.h"
#include "client/libclient_options.h"
#include "common/tests/capture_sink.h"

namespace kestrun::testing {
namespace {

// Handles the registry only passes on; the tests never look inside.
template <typename T>
std::shared_ptr<T> opaqueHandle() {
    // Every handle of one type T points at this one static marker, so two handles of the same T
    // compare equal, because shared_ptr equality compares the stored pointer.
    static int marker = 0;
    // The aliasing constructor makes the handle own a heap int while it points at the marker, so
    // it is non-null and kept alive but points at no real T and must never be dereferenced.
    return std::shared_ptr<T>(std::make_shared<int>(1),
                              static_cast<T*>(static_cast<void*>(&marker)));
}

// Two loads with different arguments, an empty name list and then a null list with a path, must
// both return 0 and leave exactly the two built-ins, so built-ins are registered once and a second
// load adds nothing.
TEST(PluginRegistryTest, LoadRegistersTheTwoBuiltInsOnce) {
    CacheConnectorPluginRegistry registry;
    EXPECT_EQ(registry.load(std::make_shared<std::vector<StringPtr>>(), nullptr), 0);
    EXPECT_EQ(registry.size(), 2u);
    auto first = std::make_shared<CacheConnectorPlugin>();
    registry.add("local", first);  // the name is taken: dropped
    // If this load re-added the built-ins or took the dropped "local" plug-in, the size would
    // differ from 2 or the dispatch would change.
    EXPECT_EQ(registry.load(nullptr, S("/some/where")), 0);
    EXPECT_EQ(registry.size(), 2u);
}

// The plug-in's factory is overridden so the test can see which name reaches it and get a non-null
// connector back.
TEST(PluginRegistryTest, FactoryReachesThePluginOfTheName) {
    struct MakingPlugin : CacheConnectorPlugin {
        std::shared_ptr<CacheConnector> factory(StringPtr name,
                                                std::shared_ptr<CacheConnectorOptions>) override {
            names.push_back(*name);
            return opaqueHandle<CacheConnector>();
        }
        std::vector<std::string> names;
    };
    auto making = std::make_shared<MakingPlugin>();
    // The built-in maker is a static setting read at load time, so it must be replaced before load
    // and cleared right after; the cleared maker then shows the registry keeps what it got, and
    // later tests see the default again.
    CacheConnectorPluginRegistry::setBuiltinPlugin("local", [making] { return making; });
    CacheConnectorPluginRegistry registry;
    registry.load(nullptr, nullptr);
    CacheConnectorPluginRegistry::setBuiltinPlugin("local", nullptr);

    // The "%v" pattern keeps only the message text, so the counts below match plain substrings.
    ScopedCaptureLogger capture("%v");
    EXPECT_TRUE(registry.factory(S("local"), nullptr));
    EXPECT_EQ(making->names, std::vector<std::string>{"local"});

    // "dist" has no maker installed here: the base plug-in makes nothing.
    EXPECT_FALSE(registry.factory(S("dist"), nullptr));
    // A name with a trailing blank is another name.
    EXPECT_FALSE(registry.factory(S("local "), nullptr));
    // Each line must appear exactly once; the third is built as "for " plus the name "local " plus
    // " size 2", which gives the two blanks in the expected text.
    auto lines = capture.lines();
    // This line comes from the base plug-in's factory, reached for "dist".
    EXPECT_EQ(countContaining(lines, "Should not load with default plugin factory"), 1u);
    EXPECT_EQ(countContaining(lines, "Failed to create cache connector for dist"), 1u);
    EXPECT_EQ(countContaining(lines, "Failed to find connector pluging for local  size 2"), 1u);
}

std::shared_ptr<CryptoKeyProvider> fakeProvider() { return opaqueHandle<CryptoKeyProvider>(); }

class CryptoKeyServiceTest : public ::testing::Test {
  protected:
    // The old value is kept as null when unset, so TearDown can tell an unset variable from an
    // empty one and restore exactly that.
    void SetUp() override {
        const char* old = getenv("CRYPTO_PROVIDER_TYPE");
        saved = old ? std::make_shared<std::string>(old) : nullptr;
        // A fresh LibclientMain per test supplies the options object that the service passes to
        // the provider factory.
        main = std::make_shared<LibclientMain>(nullptr);
    }
    void TearDown() override {
        // The provider factory is static state; clearing it keeps one test's factory from reaching
        // the next.
        CryptoKeyService::setProviderFactory(nullptr);
        if (saved) {
            setenv("CRYPTO_PROVIDER_TYPE", saved->c_str(), 1);
        } else {
            unsetenv("CRYPTO_PROVIDER_TYPE");
        }
    }
    std::shared_ptr<std::string> saved;
    std::shared_ptr<LibclientMain> main;
};

// With the type variable unset, the service must neither build a provider nor call the installed
// factory.
TEST_F(CryptoKeyServiceTest, NoTypeNoProviderAndNoLookup) {
    unsetenv("CRYPTO_PROVIDER_TYPE");
    int made = 0;
    CryptoKeyService::setProviderFactory([&made](const std::shared_ptr<LibclientOptions>&) {
        ++made;
        return fakeProvider();
    });
    CryptoKeyService service(main);
    EXPECT_EQ(service.getCryptoKeyProvider(), nullptr);
    EXPECT_EQ(made, 0);
}

// Any non-empty type value is enough for the service to call the factory, once, with the main's
// options.
TEST_F(CryptoKeyServiceTest, AnyTypeBuildsTheProviderOnceAndStopKeepsIt) {
    setenv("CRYPTO_PROVIDER_TYPE", "whatever it says", 1);
    std::shared_ptr<LibclientOptions> seen;
    auto provider = fakeProvider();
    CryptoKeyService::setProviderFactory(
        [&seen, provider](const std::shared_ptr<LibclientOptions>& options) {
            seen = options;
            return provider;
        });
    CryptoKeyService service(main);
    // The factory has already run when the constructor returns, before the provider is first asked
    // for.
    EXPECT_EQ(seen, main->getLibclientOptions());
    EXPECT_EQ(service.getCryptoKeyProvider(), provider);
    // stop leaves the built provider in place.
    service.stop();
    EXPECT_EQ(service.getCryptoKeyProvider(), provider);
}

// TearDown cleared the factory, so a configured type with no factory gives a null provider and one
// log line naming the type.
TEST_F(CryptoKeyServiceTest, ATypeWithoutProviderCodeIsReportedNotInvented) {
    setenv("CRYPTO_PROVIDER_TYPE", "kms", 1);
    ScopedCaptureLogger capture("%v");
    CryptoKeyService service(main);
    EXPECT_EQ(service.getCryptoKeyProvider(), nullptr);
    EXPECT_EQ(countContaining(capture.lines(), "Crypto provider type kms is configured"), 1u);
}

TEST(LibclientMainStorageTest, BlockStorageOnlyWithAPositivePort) {
    const char* old = getenv("CLIENT_STORAGE_RPC_PORT");
    // The value is copied because setenv may invalidate what getenv returned; after the loop old
    // serves only to tell set from unset.
    const std::string saved = old ? old : "";
    // -1 and 0 must not enable block storage, 9000 must; a new LibclientMain is made for each
    // value because loadConfig reads the variable.
    for (auto [port, expected] : {std::pair{"-1", false}, {"0", false}, {"9000", true}}) {
        SCOPED_TRACE(port);
        setenv("CLIENT_STORAGE_RPC_PORT", port, 1);
        auto main = std::make_shared<LibclientMain>(nullptr);
        EXPECT_FALSE(main->supportHalvexStorage());  // nothing read yet
        // The port only takes effect once loadConfig has read it from the environment.
        ASSERT_TRUE(main->getLibclientOptions()->loadConfig());
        EXPECT_EQ(main->supportHalvexStorage(), expected);
    }
    // Puts back the earlier value, or unsets the variable if it was unset before.
    old ? (void)setenv("CLIENT_STORAGE_RPC_PORT", saved.c_str(), 1)
        : (void)unsetenv("CLIENT_STORAGE_RPC_PORT");
}

}  // namespace
}  // namespace kestrun::testing
