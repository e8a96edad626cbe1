// The "dist" plug-in: the connector it makes (initialised, not started, no node list yet) and its
// log line, the registry handing it out under "dist" once installed, and the connector's location
// fetcher for one read.

#include "cache-provider/dist/dist_cache_connector_plugin.h"

#include <gtest/gtest.h>

#include "cache-provider/dist/dist_cache_connector.h"
#include "cache-provider/dist/distributed_blocklet_location_fetcher.h"
#include "cache-provider/dist/nss_rpc_client.h"
#include "cache-provider/dist/tests/dist_test_support.h"
#include "client/blocklet_cache_io.h"
#include "client/client_call_base.h"
#include "client/kestrun_client.h"
#include "client/memory_buffer_manager.h"
#include "common/inode_info.h"
#include "common/tests/capture_sink.h"
#include "testing/fake_services/fake_services.h"

namespace kestrun::testing::dist {
namespace dist_cache_connector_plugin_test {

StringPtr S(const std::string& s) { return std::make_shared<std::string>(s); }

std::shared_ptr<CacheConnectorOptions> optionsFor(const std::string& nss) {
    auto options = std::make_shared<CacheConnectorOptions>();
    options->nsRpcAddress = S(nss);
    options->rpcTimeoutMs = 2000;
    options->bufferManager =
        std::make_shared<MemoryBufferManager>(MemoryBufferManager::kMinCapacity, 0.9f);
    return options;
}

TEST(DistCacheConnectorTest, FactoryMakesAnInitialisedConnectorAndLogsTheName) {
    FakeNamespaceService nss;
    DistCacheConnectorPlugin plugin;
    struct Case {
        StringPtr name;
        std::string logged;
    };
    for (const Case& c : {Case{S("ns1"), "Successfully init dist cache connector for ns1"},
                          Case{nullptr, "Successfully init dist cache connector for <null>"}}) {
        SCOPED_TRACE(c.logged);
        ScopedCaptureLogger capture("%v");
        auto made = plugin.factory(c.name, optionsFor(nss.address()));
        ASSERT_NE(made, nullptr);
        auto connector = std::dynamic_pointer_cast<DistCacheConnector>(made);
        ASSERT_NE(connector, nullptr);
        EXPECT_EQ(countContaining(capture.lines(), c.logged), 1u);
        // Initialised with the options' clients, no node list yet.
        EXPECT_EQ(connector->getNodes(), nullptr);
        ASSERT_TRUE(connector->getNssClient());
        EXPECT_TRUE(connector->getNssClient()->hasStub());
        EXPECT_TRUE(connector->getStreamClient());
        EXPECT_FALSE(connector->getLocalStsClient());
        EXPECT_EQ(connector->getRpcTimeoutMs(), 2000);
        // Each call makes a connector of its own.
        EXPECT_NE(plugin.factory(c.name, optionsFor(nss.address())), made);
    }
    // No options: a connector all the same (its clients fail their calls later).
    EXPECT_NE(plugin.factory(S("ns2"), nullptr), nullptr);
}

TEST(DistCacheConnectorTest, TheRegistryHandsOutDistOnceInstalled) {
    FakeNamespaceService nss;
    {
        // Not installed: the built-in "dist" is the base plug-in, which makes nothing.
        CacheConnectorPluginRegistry::setBuiltinPlugin("dist", nullptr);
        CacheConnectorPluginRegistry registry;
        registry.load(nullptr, nullptr);
        EXPECT_EQ(registry.factory(S("dist"), optionsFor(nss.address())), nullptr);
    }
    DistCacheConnectorPlugin::install();
    CacheConnectorPluginRegistry registry;
    registry.load(nullptr, nullptr);
    ScopedCaptureLogger capture("%v");
    auto made = registry.factory(S("dist"), optionsFor(nss.address()));
    ASSERT_NE(made, nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<DistCacheConnector>(made), nullptr);
    EXPECT_TRUE(hasLine(capture.lines(), "Successfully init dist cache connector for dist"));
    made->start();
    made->stop();
}

TEST(DistCacheConnectorTest, LocationFetcherForOneRead) {
    FakeNamespaceService nss;
    auto connector = makeConnector(nss.address(), "");
    struct Case {
        int64_t size;
        int64_t blocklets;
    };
    for (const Case& c : {Case{0, 0}, Case{8388608, 1}, Case{8388609, 2}, Case{20 * 8388608LL, 20}}) {
        auto inode = std::make_shared<InodeInfo>();
        inode->fileId = S("blob");
        inode->size = c.size;
        auto context = std::make_shared<ReadCacheContext>(
            inode, 0, ClientCallBase::make_request_header(S("alice"), S("ns1")), false, 0,
            std::make_shared<KestrunClient>());
        auto made = connector->createBlockletLocationFetcher(context);
        auto fetcher = std::dynamic_pointer_cast<DistributedBlockletLocationFetcher>(made);
        ASSERT_NE(fetcher, nullptr) << c.size;
        EXPECT_EQ(fetcher->blockletCount(), c.blocklets) << c.size;
    }
    EXPECT_EQ(connector->createBlockletLocationFetcher(nullptr), nullptr);
}

}  // namespace dist_cache_connector_plugin_test
}  // namespace kestrun::testing::dist
