// The "dist" plug-in: the connector it makes (initialised, not started, no node list yet) and its
// log line, the registry handing it out under "dist" once installed, and the connector's location
// fetcher for one read. Then the connector's two modes: node lists reaching the slicelet ring
// first, slicelet reads without a ring, and the caching runs it hands on.

#include "cache-provider/dist/dist_cache_connector_plugin.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "cache-provider/dist/dist_cache_connector.h"
#include "cache-provider/dist/distributed_blocklet_location_fetcher.h"
#include "cache-provider/dist/nss_rpc_client.h"
#include "cache-provider/dist/tests/dist_test_support.h"
#include "client/blocklet_cache_io.h"
#include "client/client_call_base.h"
#include "client/kestrun_client.h"
#include "client/memory_buffer_manager.h"
#include "cache-provider/dist/call/cache_ns_calls.h"
#include "cache-provider/dist/slicelet_cache_connector.h"
#include "common/generated/clt_atomic_cache_request_proto.h"
#include "common/generated/nss_atomic_cache_request_proto.h"
#include "common/consistent_hash.h"
#include "common/inode_info.h"
#include "common/str_util.h"
#include "testing/fake_services/fake_cache_namespace.h"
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


std::vector<std::string> namesOf(const StringPtrListPtr& list) {
    std::vector<std::string> out;
    for (const auto& n : *list) out.push_back(n ? *n : "<null>");
    return out;
}

std::set<std::string> ringOf(const std::shared_ptr<DistCacheConnector>& connector) {
    auto ring = connector->getSliceletConnector()->getReader()->ring();
    return ring ? ring->nodeSet : std::set<std::string>{};
}

TEST(DistCacheConnectorTest, NodeListsReachTheSliceletRingFirst) {
    FakeNamespaceService nss;
    DistCacheConnectorSettings settings;
    settings.nodesLockTryMs = 50;
    settings.nodesLockRetries = 1;
    auto connector = makeConnector(nss.address(), "", settings);
    ASSERT_TRUE(connector->getBlockletConnector());
    ASSERT_TRUE(connector->getSliceletConnector());

    // No list yet: a slicelet read cannot be served (the caller reads the backend).
    auto inode = std::make_shared<InodeInfo>();
    inode->fileName = S("/small");
    inode->size = 10;
    char buffer[10];
    EXPECT_EQ(connector->sliceletRead(inode, 0, 10, buffer), -1);
    EXPECT_TRUE(ringOf(connector).empty());

    // The very list object is installed, sorted in place by the slicelet ring.
    auto first = std::make_shared<StringPtrList>(StringPtrList{S("b:1"), S("a:1")});
    connector->updateNodes(first);
    EXPECT_EQ(connector->getNodes(), first);
    EXPECT_EQ(namesOf(first), (std::vector<std::string>{"a:1", "b:1"}));
    EXPECT_EQ(ringOf(connector), (std::set<std::string>{"a:1", "b:1"}));

    // The connector's own lock held elsewhere: the ring takes the new list, getNodes keeps the
    // old one.
    std::promise<void> held;
    std::promise<void> release;
    std::thread holder([&] {
        TimedWriteTryLockGuard guard(connector->getNodesLock());
        EXPECT_TRUE(guard.isLocked());
        held.set_value();
        release.get_future().wait();
    });
    held.get_future().wait();
    connector->updateNodes(std::make_shared<StringPtrList>(StringPtrList{S("c:1")}));
    EXPECT_EQ(ringOf(connector), (std::set<std::string>{"c:1"}));
    release.set_value();
    holder.join();
    EXPECT_EQ(connector->getNodes(), first);
}

TEST(DistCacheConnectorTest, CachingRunsGoToTheirExecutors) {
    namespace pt = kestrun::protocol::type;
    FakeNamespaceService nss;
    FakeCacheNamespace model;
    model.install(nss);
    DistCacheConnectorSettings settings;
    std::mutex m;
    std::vector<std::chrono::milliseconds> sleeps;
    settings.executorSettings.sleep = [&](std::chrono::milliseconds d) {
        std::lock_guard<std::mutex> lock(m);
        sleeps.push_back(d);
    };
    settings.executorSettings.progressOut = [](const std::string&) {};
    settings.sliceletSettings.sleep = settings.executorSettings.sleep;
    settings.sliceletSettings.progressOut = [](const std::string&) {};
    auto connector = makeConnector(nss.address(), "", settings);

    // An atomic cache without data: the task is opened and completed, nothing else.
    auto request = std::make_shared<pt::CltAtomicCacheRequestProto>();
    request->setRequestHeaderData(ClientCallBase::make_request_header_data(S("alice"), S("ns1")));
    request->setPath(S("/data"));
    request->setDataCache(false);
    auto result = connector->atomicCache(request);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->code, 0) << StrUtil::orNull(result->message);
    std::vector<int32_t> phases;
    for (const auto& call : nss.received(kNssAtomicCache)) {
        auto r = pt::NssAtomicCacheRequestProto::fromData(S(call.body));
        ASSERT_TRUE(r);
        phases.push_back(r->getOperation());
    }
    EXPECT_EQ(phases, (std::vector<int32_t>{0, 2}));

    // No node list: both caching runs wait for one (injected waits) and then fail.
    auto file = std::make_shared<pt::FileletStatusProto>();
    auto files = std::make_shared<CacheFileListPtr::element_type>(1, file);
    auto header = ClientCallBase::make_request_header(S("alice"), S("ns1"));
    EXPECT_EQ(connector->cache(files, header, false, 1), -1);
    EXPECT_EQ(connector->sliceletCache(files, header), -1);
    std::lock_guard<std::mutex> lock(m);
    EXPECT_GE(sleeps.size(), 10u);
}

}  // namespace dist_cache_connector_plugin_test
}  // namespace kestrun::testing::dist
