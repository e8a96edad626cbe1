// DistBlockletCacheConnector over a connector to the fake namespace service (with its cache
// methods) and a fake cache node: its factories make the distributed products, wired to the
// connector, and `cache` runs a blocklet caching run whose failures reach the caller.

#include "cache-provider/dist/dist_blocklet_cache_connector.h"

#include <gtest/gtest.h>

#include "cache-provider/dist/call/cache_ns_calls.h"
#include "cache-provider/dist/call/cache_sts_calls.h"
#include "cache-provider/dist/distributed_blocklet_location_fetcher.h"
#include "cache-provider/dist/replica/distributed_blocklet_cache_reader.h"
#include "cache-provider/dist/replica/distributed_on_read_cache_writer.h"
#include "cache-provider/dist/replica/distributed_on_write_cache_writer.h"
#include "cache-provider/dist/tests/dist_test_support.h"
#include "client/blocklet_cache_io.h"
#include "client/client_call_base.h"
#include "client/kestrun_client.h"
#include "common/generated/filelet_status_proto.h"
#include "common/generated/inode_status_proto.h"
#include "common/inode_info.h"
#include "testing/cache_node/fake_cache_node.h"
#include "testing/cache_node/tests/cache_test_dir.h"
#include "testing/fake_services/fake_cache_namespace.h"
#include "testing/fake_services/fake_services.h"

namespace kestrun::testing::dist {
namespace dist_blocklet_cache_connector_test {

namespace pt = kestrun::protocol::type;

// Fixture for the blocklet connector tests: a fake namespace service with the cache model
// installed, a one-node fake cache cluster, a connector to both, and the
// DistBlockletCacheConnector under test built with executor settings that replace real waits and
// progress output.
class DistBlockletCacheConnectorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        model.install(nss);
        // The cluster comes before the connector because the connector takes node 0's address as
        // its local storage address.
        cluster = std::make_unique<FakeCacheCluster>(dir.str(), 1);
        connector = makeConnector(nss.address(), cluster->node(0).address());
        header = ClientCallBase::make_request_header(S("alice"), S("ns1"));
        // Each wait only bumps the counter, so the caching test can count the waits (10 with no
        // node list) without really sleeping.
        settings.sleep = [this](std::chrono::milliseconds) { ++sleeps; };
        settings.progressOut = [](const std::string&) {};
        blocklet = std::make_shared<DistBlockletCacheConnector>(
            connector, std::make_shared<CacheConnectorOptions>(), settings);
    }

    // Builds a one-entry file list whose status carries the encoded inode; for example,
    // oneFile("a", 1048576) yields file name "a", file id "id-a" and size 1 MiB.
    CacheFileListPtr oneFile(const std::string& name, int64_t size) {
        auto inode = std::make_shared<pt::InodeStatusProto>();
        inode->setFileName(S(name));
        inode->setFileId(S("id-" + name));
        inode->setSize(size);
        auto status = std::make_shared<pt::FileletStatusProto>();
        status->setInodeData(inode->encode());
        return std::make_shared<std::vector<pt::FileletStatusProtoPtr>>(1, status);
    }

    CacheTestDir dir;
    FakeNamespaceService nss;
    FakeCacheNamespace model;
    std::unique_ptr<FakeCacheCluster> cluster;
    std::shared_ptr<DistCacheConnector> connector;
    pt::RequestHeaderProtoPtr header;
    CacheExecutorSettings settings;
    // Counts every injected sleep since SetUp; it is never reset, so only the first caching run's
    // count is checked.
    int sleeps = 0;
    std::shared_ptr<DistBlockletCacheConnector> blocklet;
};

TEST_F(DistBlockletCacheConnectorTest, FactoriesMakeTheDistributedProducts) {
    auto inode = std::make_shared<InodeInfo>();
    inode->fileId = S("blob-1");
    // Three blocklets long, so blocklet index 1 used below lies inside the file.
    inode->size = 3 * DistributedBlockletLocationFetcher::kBlockletSize;
    auto client = std::make_shared<KestrunClient>();
    client->setStorageTransferAddress(S("10.9.9.9:7000"));
    auto read = std::make_shared<ReadCacheContext>(inode, 0, header, false, 0, client);
    auto write = std::make_shared<WriteCacheContext>();
    write->inode = inode;
    write->requestHeader = header;

    auto reader = blocklet->createBlockletCacheReader(read);
    EXPECT_TRUE(std::dynamic_pointer_cast<DistributedBlockletCacheReader>(reader));
    // Each call makes a new reader, so two calls never return the same object.
    EXPECT_NE(reader, blocklet->createBlockletCacheReader(read));
    EXPECT_TRUE(std::dynamic_pointer_cast<DistributedOnReadCacheWriter>(
        blocklet->createOnReadCacheWriter(write)));
    EXPECT_TRUE(std::dynamic_pointer_cast<DistributedOnWriteCacheWriter>(
        blocklet->createOnWriteCacheWriter(write)));

    // The fetcher asks this connector's namespace service; nothing is cached, so the blocklet
    // is read from the backend.
    auto fetcher = blocklet->createBlockletLocationFetcher(read);
    ASSERT_TRUE(std::dynamic_pointer_cast<DistributedBlockletLocationFetcher>(fetcher));
    // Asks for the second blocklet; the fake service has nothing cached, so the location has no
    // cache and the read goes to the backend.
    auto location = fetcher->getBlockletLocation(1, false);
    ASSERT_TRUE(location);
    EXPECT_FALSE(location->hasCache());
    EXPECT_GE(nss.count(kNssAskBlocklets), 1u);
    fetcher->release();
}

TEST_F(DistBlockletCacheConnectorTest, CacheRunsABlockletCachingRun) {
    // No node list yet: 10 waits, then -1.
    EXPECT_EQ(blocklet->cache(oneFile("a", 1048576), header, false, 1), -1);
    EXPECT_EQ(sleeps, 10);
    EXPECT_EQ(cluster->node(0).count(kStsBatchCacheFilelet), 0u);

    // Installs node 0 as the only cache node, so the next run has somewhere to send its batch.
    connector->updateNodes(
        std::make_shared<StringPtrList>(StringPtrList{S(cluster->node(0).address())}));
    EXPECT_EQ(blocklet->cache(oneFile("a", 1048576), header, true, 1), 0);
    auto journal = cluster->node(0).journal();
    ASSERT_FALSE(journal.empty());
    EXPECT_EQ(journal.front().command, "add");
    // The node's journal records the file name "a", not the file id "id-a".
    EXPECT_EQ(journal.front().ids, std::vector<std::string>{"a"});

    // With the node's batch caching scripted to end in state -1, the run reports -1, so the node's
    // failure reaches the caller.
    FakeBatchCacheScript failing;
    failing.finalState = -1;
    cluster->node(0).setBatchCacheScript(failing);
    EXPECT_EQ(blocklet->cache(oneFile("b", 1048576), header, false, 1), -1);
}

}  // namespace dist_blocklet_cache_connector_test
}  // namespace kestrun::testing::dist
