// The distributed connector's core: its clients, the node list behind its bounded lock, file ids
// and the metadata sync, against the fake namespace service with its cache methods.

#include "cache-provider/dist/dist_cache_connector.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "backend/handle_ctx.h"
#include "cache-provider/dist/nss_rpc_client.h"
#include "cache-provider/dist/stream_rpc_client.h"
#include "cache-provider/dist/sts_rpc_client.h"
#include "cache-provider/dist/tests/dist_test_support.h"
#include "client/client_call_base.h"
#include "common/inode_info.h"
#include "testing/fake_services/fake_cache_namespace.h"
#include "testing/fake_services/fake_services.h"

namespace kestrun::testing::dist {
namespace dist_connector_core_test {

StringPtr S(const std::string& s) { return std::make_shared<std::string>(s); }

TEST(DistCacheConnectorCoreTest, ClientsAndStorageClientIdentity) {
    FakeNamespaceService nss;
    FakeStorageService local;
    auto connector = makeConnector(nss.address(), local.address());
    ASSERT_TRUE(connector->getNssClient());
    EXPECT_TRUE(connector->getNssClient()->hasStub());
    ASSERT_TRUE(connector->getLocalStsClient());
    ASSERT_TRUE(connector->getStreamClient());
    connector->start();
    connector->stop();

    auto a = connector->getStsRpcClient(S("10.0.0.1:1"));
    EXPECT_EQ(connector->getStsRpcClient(S("10.0.0.1:1")), a);
    auto b = connector->getStsRpcClient(S("10.0.0.2:1"));
    EXPECT_NE(a, b);
    EXPECT_EQ(connector->stsClientCount(), 2u);

    // Without a local storage address there is no local client; start and stop skip it.
    auto noLocal = makeConnector(nss.address(), "");
    EXPECT_FALSE(noLocal->getLocalStsClient());
    noLocal->start();
    noLocal->stop();
}

// The node list: null before any update, then the very list given; a writer holding the lock
// past both tries makes getNodes return null and updateNodes keep the old list.
TEST(DistCacheConnectorCoreTest, NodeListLockTimeOut) {
    DistCacheConnectorSettings s;
    s.nodesLockTryMs = scaledMs(50);
    s.nodesLockRetries = 1;
    auto connector = std::make_shared<DistCacheConnector>(s);
    EXPECT_FALSE(connector->getNodes());
    auto list = std::make_shared<StringPtrList>(StringPtrList{S("n1:1"), S("n2:2")});
    connector->updateNodes(list);
    EXPECT_EQ(connector->getNodes(), list);

    std::promise<void> held;
    std::promise<void> release;
    std::thread holder([&] {
        TimedWriteTryLockGuard guard(connector->getNodesLock());
        EXPECT_TRUE(guard.isLocked());
        held.set_value();
        release.get_future().wait();
    });
    held.get_future().wait();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(connector->getNodes());
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(s.nodesLockTryMs * 2));
    auto other = std::make_shared<StringPtrList>(StringPtrList{S("n3:3")});
    connector->updateNodes(other);
    release.set_value();
    holder.join();
    EXPECT_EQ(connector->getNodes(), list);
}

TEST(DistCacheConnectorCoreTest, GetFileIdAsksEveryTime) {
    FakeNamespaceService nss;
    FakeCacheNamespace model;
    model.install(nss);
    auto connector = makeConnector(nss.address(), "");
    auto header = ClientCallBase::make_request_header(S("alice"), S("ns1"));
    auto inode = std::make_shared<InodeInfo>();
    inode->fileName = S("/a/file");
    inode->fileId = S("stale");
    auto result = connector->getFileId(inode, header);
    EXPECT_EQ(result->code, 0);
    ASSERT_TRUE(inode->fileId);
    EXPECT_NE(*inode->fileId, "stale");
    const std::string first = *inode->fileId;
    result = connector->getFileId(inode, header);
    EXPECT_EQ(*inode->fileId, first);
    EXPECT_EQ(nss.count(3019), 2u);

    // A failing service leaves the id alone and reports the failure.
    nss.always(3019, FakeOutcome::failure(25002, "no such file"));
    result = connector->getFileId(inode, header);
    EXPECT_EQ(result->code, 25002);
    EXPECT_EQ(*result->message, "no such file");
    EXPECT_EQ(*inode->fileId, first);
}

TEST(DistCacheConnectorCoreTest, MetaSyncPollsWithTheInjectedSleep) {
    FakeNamespaceService nss;
    FakeCacheNamespace model;
    model.install(nss);
    model.setMetaSyncScript(2, 3, 4);
    std::vector<std::chrono::milliseconds> sleeps;
    std::string out;
    DistCacheConnectorSettings s;
    s.sleep = [&](std::chrono::milliseconds d) { sleeps.push_back(d); };
    s.progressOut = [&](const std::string& line) { out += line; };
    auto connector = makeConnector(nss.address(), "", s);
    auto header = ClientCallBase::make_request_header(S("alice"), S("ns1"));

    auto result = connector->metaSync(S("/dir"), true, header);
    EXPECT_EQ(result->code, 0);
    EXPECT_EQ(sleeps, (std::vector<std::chrono::milliseconds>(2, std::chrono::milliseconds(2000))));
    EXPECT_NE(out.find("processing...\tsynced dir 3\tsynced file 4"), std::string::npos) << out;
    EXPECT_EQ(out.substr(out.size() - 6), "done!\n");

    // A progress query that fails after a round ends the sync with its code and text.
    auto handler = nss.handler(3023);
    int calls = 0;
    nss.setHandler(3023, [&](const ReceivedCall& call) {
        return ++calls == 3 ? FakeOutcome::failure(25002, "sync lost") : handler(call);
    });
    sleeps.clear();
    result = connector->metaSync(S("/dir"), false, header);
    EXPECT_EQ(result->code, 25002);
    EXPECT_EQ(*result->message, "sync lost");
    EXPECT_EQ(sleeps.size(), 1u);
}

}  // namespace dist_connector_core_test
}  // namespace kestrun::testing::dist
