// The live namespace runtime against the fake services: connectors, their timers (connect,
// heartbeat cadence, reconnect, stop), heartbeat contents and metrics, the namespace tables two
// services announce, connector handles, and the storage-service path.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "client/client_support.h"
#include "client/client_timer_service.h"
#include "client/heartbeat_calls.h"
#include "client/kestrun_client.h"
#include "client/libclient_main.h"
#include "client/libclient_options.h"
#include "client/namespace_connector.h"
#include "client/namespace_manager.h"
#include "client/tests/call_test_support.h"
#include "client/tests/live_runtime_support.h"
#include "client/vornel_metrics_reporter.h"
#include "common/generated/clt_heartbeat_request_proto.h"
#include "common/generated/configuration_info_proto.h"
#include "common/generated/eventlet_proto.h"
#include "common/generated/namespace_info_proto.h"
#include "common/generated/request_header_proto.h"
#include "common/generated/sts_heartbeat_request_proto.h"
#include "common/kestrun_configuration.h"
#include "rpc/var/adder.h"
#include "testing/fake_services/fake_services.h"

namespace kestrun::testing {
namespace {

namespace pt = kestrun::protocol::type;
using namespace std::chrono_literals;

// Method code the fake storage service records heartbeats under, used like kNssHeartbeat.
constexpr int32_t kStsHeartbeat = 1002;
constexpr int32_t kRefusedByService = 23002;  // not retried by the RPC client

// addressKey sorts the comma-separated addresses and drops the space after each comma, so both
// orders of one list give one key. A single address comes back as is, leading space included.
TEST(NamespaceManagerTest, AddressKeysAndConfiguredConnectors) {
    EXPECT_EQ(NamespaceManager::addressKey("h2:6101, h1:6101"), "h1:6101,h2:6101");
    EXPECT_EQ(NamespaceManager::addressKey("h1:6101,h2:6101"), "h1:6101,h2:6101");
    EXPECT_EQ(NamespaceManager::addressKey(" h1:6101"), " h1:6101");

    // The local address is configured out of order, yet its connector still reports the sorted
    // key.
    LiveRuntime rt;
    rt.options->set(&LibclientSettings::namespaceRpcAddress, S("127.0.0.1:7002, 127.0.0.1:7001"));
    auto externals = std::make_shared<StringPtrList>();
    externals->push_back(S("127.0.0.1:7003"));
    // Equal to the local address once sorted: replaces the local entry, not the default.
    externals->push_back(S("127.0.0.1:7001,127.0.0.1:7002"));
    rt.options->set(&LibclientSettings::externalNamespaceRpcAddresses, externals);
    rt.build();
    auto local = rt.manager->getDefaultNamespaceConnector();
    ASSERT_TRUE(local);
    EXPECT_FALSE(local->isExternal());
    EXPECT_EQ(*local->getNsRpcAddress(), "127.0.0.1:7001,127.0.0.1:7002");
    // connectors() is keyed by address key and holds two entries: 7003, and the external whose key
    // equals the local one. That external took the local connector's slot, so the default
    // connector is reached only through getDefaultNamespaceConnector.
    auto all = rt.manager->connectors();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_TRUE(all.at("127.0.0.1:7001,127.0.0.1:7002")->isExternal());
    EXPECT_NE(all.at("127.0.0.1:7001,127.0.0.1:7002"), local);
    // Nothing is started or connected before a start.
    EXPECT_FALSE(local->isStarted());
    EXPECT_FALSE(rt.manager->isConnected());
    EXPECT_TRUE(rt.manager->getNamespaces()->empty());
    // startConnector of a known address hands it back unstarted.
    EXPECT_EQ(rt.manager->startConnector(S("127.0.0.1:7003")), all.at("127.0.0.1:7003"));
    EXPECT_FALSE(all.at("127.0.0.1:7003")->isStarted());
}

// With no addresses configured there is no default connector, and the manager reports not
// connected. A name-only lookup finds nothing.
TEST(NamespaceManagerTest, NoConnectorsIsNotConnected) {
    LiveRuntime rt;
    rt.build();
    EXPECT_FALSE(rt.manager->getDefaultNamespaceConnector());
    EXPECT_FALSE(rt.manager->isConnected());
    EXPECT_EQ(rt.manager->getNamespaceConnector(S("cache_ns"), nullptr), nullptr);
}

// The storage address pairs each configured host with the port, joined by commas. Only the local
// connector gets an address and a storage client.
TEST(NamespaceConnectorTest, StorageAddressAndClientsFollowTheOptions) {
    LiveRuntime rt;
    rt.options->set(&LibclientSettings::storageRpcHost, S("127.0.0.1,127.0.0.2"));
    rt.options->set(&LibclientSettings::storageRpcPort, 6101);
    auto local = std::make_shared<NamespaceConnector>(rt.main, S(""), false);
    auto external = std::make_shared<NamespaceConnector>(rt.main, S(""), true);
    EXPECT_EQ(*local->getStsRpcAddress(), "127.0.0.1:6101,127.0.0.2:6101");
    EXPECT_TRUE(local->getStorageRpcClient());
    EXPECT_FALSE(external->getStorageRpcClient());
    EXPECT_TRUE(external->getStsRpcAddress()->empty());

    // The options are read when a connector is built, so a new connector built with port 0 gets no
    // storage client.
    rt.options->set(&LibclientSettings::storageRpcPort, 0);
    EXPECT_FALSE(std::make_shared<NamespaceConnector>(rt.main, S(""))->getStorageRpcClient());

    // Clients asked for by address are kept per address: the same address gives back the same
    // client, and another address gives a different one.
    auto a = local->getStorageRpcClient(S("127.0.0.1:1"));
    EXPECT_EQ(local->getStorageRpcClient(S("127.0.0.1:1")), a);
    EXPECT_NE(local->getStorageRpcClient(S("127.0.0.1:2")), a);

    // equals compares addresses, so two connectors without one are equal whether or not they are
    // external.
    EXPECT_TRUE(local->equals(*external));  // neither has an address
    auto withAddress = std::make_shared<NamespaceConnector>(rt.main, S("127.0.0.1:9"), true);
    EXPECT_FALSE(withAddress->equals(*local));
    EXPECT_FALSE(local->isConnected());  // no timer before init
}

// A connector built with no addresses has neither RPC client. Each heartbeat call therefore ends
// with an error and a message naming the missing client, instead of sending.
TEST(HeartbeatCallsTest, RequestsAndMissingClients) {
    TestRuntime rt;
    auto bare = rt.connector("", "");
    auto nsCall = std::make_shared<clHeartbeat2NssCall>(rt.main, bare, S("{\"m\":1}"));
    nsCall->execute();
    ASSERT_FALSE(nsCall->_waiter.wait_for(0ms));
    EXPECT_EQ(nsCall->getClientRequest()->_errorCode, 23005);
    EXPECT_EQ(*nsCall->getClientRequest()->_errorMsg,
              "Namespace RPC client is not initialized for this namespace");
    auto stsCall = std::make_shared<clHeartbeat2StsCall>(rt.main, bare, nullptr);
    stsCall->execute();
    ASSERT_FALSE(stsCall->_waiter.wait_for(0ms));
    EXPECT_EQ(*stsCall->getClientRequest()->_errorMsg,
              "Storage RPC client is not initialized for this namespace");

    // Each request is built afresh; the latest is the one a completion lands in.
    auto call = std::make_shared<clHeartbeat2StsCall>(rt.main, bare, nullptr);
    StringPtr first = call->getRequest();
    auto firstRequest = call->getClientRequest();
    // The client id is read when the request is built, so the second build carries 77.
    rt.main->getClient()->setClientId(77);
    StringPtr second = call->getRequest();
    EXPECT_NE(call->getClientRequest(), firstRequest);
    auto decoded = pt::StsHeartbeatRequestProto::fromData(second);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->getClientId(), 77);
    // With no table applied, the request's version is -1 and no metrics or extra bytes are
    // attached.
    EXPECT_EQ(decoded->getVersion(), -1);
    EXPECT_EQ(decoded->getMetrics(), nullptr);
    EXPECT_EQ(decoded->getAttrBytes3(), nullptr);
    // The reply lands in the latest client request, and the error that follows is ignored. The
    // first request never receives data.
    call->processReply(S("reply"));
    call->processError(1, S("late"));  // a second completion is dropped
    EXPECT_EQ(call->getClientRequest()->_errorCode, 0);
    EXPECT_EQ(*call->getClientRequest()->_data, "reply");
    EXPECT_EQ(firstRequest->_data, nullptr);
}

// tableView gives a version, name-to-URI entries and node addresses. After a single connect the
// timer keeps heartbeating. The table's version, names and nodes become visible through the
// connector, the manager and the timer service.
TEST(NamespaceTimerTest, ConnectsAppliesTheTableAndHeartbeatsEveryFifthIdleTick) {
    FakeNamespaceService nss;
    nss.setView(tableView(7, {{"ns1", "qor://b1/"}, {"cache_ns", "qor://x/"}}, {"10.0.0.1:9"}));
    LiveRuntime rt;
    rt.build();
    auto connector = rt.manager->startConnector(S(nss.address()));
    ASSERT_TRUE(eventually([&] { return connector->isConnected(); }));
    ASSERT_TRUE(eventually([&] { return nss.count(kNssHeartbeat) >= 3; }));
    EXPECT_EQ(nss.count(kNssConnect), 1u);
    EXPECT_TRUE(rt.manager->isConnected());

    // The table reached the connector and the indexes; "cache_ns" is never registered.
    EXPECT_EQ(connector->getConfiguration()->getVersion(), 7);
    EXPECT_EQ(rt.manager->getNamespaceConnector(S("ns1"), nullptr), connector);
    // Looking up by name plus the service's address finds the same connector as the name-only
    // lookup.
    EXPECT_EQ(rt.manager->getNamespaceConnector(S("ns1"), S(nss.address())), connector);
    EXPECT_EQ(rt.manager->getNamespaceConnector(S("cache_ns"), nullptr), nullptr);
    auto info = rt.manager->getNamespaceInfo(S("ns1"), nullptr);
    ASSERT_TRUE(info);
    // Each connector has a nonzero handle. It is stored in attrLong9 of the namespace info, in
    // both the object and the serialized data, so callers can route by it.
    const int64_t handle = rt.manager->handleOf(connector.get());
    EXPECT_NE(handle, 0);
    EXPECT_EQ(info->getAttrLong9(), handle);
    auto data =
        pt::NamespaceInfoProto::fromData(rt.manager->getNamespaceInfoData(S("ns1"), nullptr));
    ASSERT_TRUE(data);
    EXPECT_EQ(data->getAttrLong9(), handle);
    auto nodes = connector->getTimerService()->getCurrentNodes();
    ASSERT_TRUE(nodes);
    ASSERT_EQ(nodes->size(), 1u);
    EXPECT_EQ(*nodes->at(0), "10.0.0.1:9");

    // Heartbeats: super-user header, the table version, the constant 1, no metrics (no reporter).
    auto sent = nss.received(kNssHeartbeat);
    auto request = pt::CltHeartbeatRequestProto::fromData(S(sent.back().body));
    ASSERT_TRUE(request);
    EXPECT_EQ(request->getVersion(), 7);
    EXPECT_EQ(request->getAttrInt2(), 1);
    EXPECT_EQ(request->getMetrics(), nullptr);
    EXPECT_EQ(request->getAttrBytes3(), nullptr);
    EXPECT_EQ(*request->getRequestHeader()->getUser(), "hadoop");
    EXPECT_EQ(*request->getRequestHeader()->getNsName(), "empty_ns");

    // Idle heartbeats go out on every 5th tick of 20 ms: over 1 s, about 10, never one per tick.
    nss.clearReceived();
    std::this_thread::sleep_for(1000ms);
    const size_t beats = nss.count(kNssHeartbeat);
    // The wide bounds absorb scheduling jitter. The upper bound still rules out one heartbeat per
    // 20 ms tick, which would be near 50.
    EXPECT_GE(beats, 2u);
    EXPECT_LE(beats, 12u);
    // A connected timer does not connect again.
    EXPECT_EQ(nss.count(kNssConnect), 0u);
}

// Idle ticks here never send a heartbeat, but a reported support event makes the following tick
// send one.
TEST(NamespaceTimerTest, SupportMessagesMakeTheNextTickHeartbeat) {
    FakeNamespaceService nss;
    nss.setView(tableView(1, {{"ns1", "qor://b1/"}}));
    LiveRuntime rt;
    auto support = std::make_shared<ClientSupport>(rt.main);
    rt.main->setSupportService(support);
    TimerSettings slowIdle = fastTimer();
    slowIdle.idleTicksPerHeartbeat = 1000000;  // idle ticks never send
    rt.build(slowIdle);
    auto connector = rt.manager->startConnector(S(nss.address()));
    ASSERT_TRUE(eventually([&] { return connector->isConnected(); }));
    // 200 ms after connecting, the idle setting has kept every tick from sending.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(nss.count(kNssHeartbeat), 0u);
    support->reportEvent(std::make_shared<pt::EventletProto>());
    EXPECT_TRUE(eventually([&] { return nss.count(kNssHeartbeat) == 1; }, 3000ms));
}

// Connect trace: the first tick makes three refused attempts and the next tick's fourth attempt
// succeeds. The refused first heartbeat then sends the timer back to connecting, where the fifth
// connect succeeds. After that, heartbeats flow and no sixth connect happens.
TEST(NamespaceTimerTest, FailedConnectsAreRetriedAndAFailedHeartbeatReconnects) {
    FakeNamespaceService nss;
    nss.setView(tableView(3, {{"ns1", "qor://b1/"}}));
    // One tick spends its three attempts; the next tick connects.
    nss.script(kNssConnect,
               {FakeOutcome::failure(kRefusedByService), FakeOutcome::failure(kRefusedByService),
                FakeOutcome::failure(kRefusedByService)});
    // The first heartbeat fails: the timer falls back to connecting.
    nss.script(kNssHeartbeat, {FakeOutcome::failure(kRefusedByService)});
    LiveRuntime rt;
    rt.build();
    auto connector = rt.manager->startConnector(S(nss.address()));
    ASSERT_TRUE(eventually([&] { return nss.count(kNssConnect) >= 5; }));
    EXPECT_TRUE(eventually([&] { return connector->isConnected(); }));
    EXPECT_TRUE(eventually([&] { return nss.count(kNssHeartbeat) >= 2; }));
    EXPECT_EQ(nss.count(kNssConnect), 5u);
}

// An empty connect reply counts as a failed attempt, so one tick uses all three. The long
// disconnected interval keeps a second tick from starting, which leaves the count at 3.
TEST(NamespaceTimerTest, EmptyConnectRepliesUseUpAttempts) {
    FakeNamespaceService nss;
    nss.always(kNssConnect, FakeOutcome::reply(""));
    LiveRuntime rt;
    TimerSettings slow = fastTimer();
    slow.disconnectedIntervalMs = 100000;
    rt.build(slow);
    auto connector = rt.manager->startConnector(S(nss.address()));
    ASSERT_TRUE(eventually([&] { return nss.count(kNssConnect) >= 3; }));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(nss.count(kNssConnect), 3u);
    EXPECT_FALSE(connector->isConnected());
}

// The reporter collects the change in each rpc::var::Adder and sends it with heartbeat metrics.
// The change is marked as sent only when a heartbeat completes.
TEST(NamespaceTimerTest, MetricsAreCommittedOnlyAfterACompletedHeartbeat) {
    rpc::var::Adder<int64_t> counter("vornelfsx_node_probe_bytes");
    FakeNamespaceService nss;
    nss.setView(tableView(1, {{"ns1", "qor://b1/"}}));
    nss.script(kNssHeartbeat, {FakeOutcome::failure(kRefusedByService)});
    LiveRuntime rt;
    auto reporter = std::make_shared<VornelMetricsReporter>(true);
    rt.main->setMetricsReporter(reporter);
    rt.build();
    counter << 5;
    auto connector = rt.manager->startConnector(S(nss.address()));
    ASSERT_TRUE(eventually([&] { return nss.count(kNssHeartbeat) >= 3; }));
    auto beats = nss.received(kNssHeartbeat);
    auto metricsOf = [&](size_t i) {
        auto request = pt::CltHeartbeatRequestProto::fromData(S(beats[i].body));
        return request && request->getMetrics() ? *request->getMetrics() : std::string("<none>");
    };
    // The failed heartbeat's increment is sent again; after a success it is not.
    EXPECT_NE(metricsOf(0).find("\"vornelfsx_node_probe_bytes\":5"), std::string::npos)
        << metricsOf(0);
    EXPECT_NE(metricsOf(1).find("\"vornelfsx_node_probe_bytes\":5"), std::string::npos)
        << metricsOf(1);
    EXPECT_EQ(metricsOf(2).find("vornelfsx_node_probe_bytes"), std::string::npos) << metricsOf(2);
}

// The heartbeat reply is delayed 2500 ms under a 20 s wait. stop must end that wait rather than
// sit out the call, and it clears the timer service and the namespace client.
TEST(NamespaceTimerTest, StopEndsAPendingHeartbeatAtOnce) {
    FakeNamespaceService nss;
    nss.setView(tableView(1, {{"ns1", "qor://b1/"}}));
    FakeOutcome slow = FakeOutcome::reply("");
    slow.delayMs = 2500;
    nss.always(kNssHeartbeat, slow);
    LiveRuntime rt;
    TimerSettings t = fastTimer();
    t.idleTicksPerHeartbeat = 1;
    t.callWaitMs = 20000;
    rt.build(t);
    auto connector = rt.manager->startConnector(S(nss.address()));
    ASSERT_TRUE(eventually([&] { return nss.count(kNssHeartbeat) == 1; }));
    auto timer = connector->getTimerService();
    const auto start = std::chrono::steady_clock::now();
    connector->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
    EXPECT_FALSE(connector->getTimerService());
    EXPECT_FALSE(connector->getNamespaceRpcClient());
    timer->stop();  // a second stop returns at once
    // A stopped connector is not started again.
    connector->start();
    EXPECT_FALSE(connector->getTimerService());
    EXPECT_FALSE(connector->isConnected());
}

// Stopping the manager likewise ends a connect still waiting on a 2500 ms reply.
TEST(NamespaceTimerTest, StopEndsAPendingConnect) {
    FakeNamespaceService nss;
    FakeOutcome slow = FakeOutcome::reply("");
    slow.delayMs = 2500;
    nss.always(kNssConnect, slow);
    LiveRuntime rt;
    rt.build();
    auto connector = rt.manager->startConnector(S(nss.address()));
    ASSERT_TRUE(eventually([&] { return nss.count(kNssConnect) == 1; }));
    const auto start = std::chrono::steady_clock::now();
    rt.manager->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
}

// When two services both announce ns1, the name-only entry becomes a placeholder: its attrFlag6 is
// false and its attrText7 explains the clash. Looking up ns1 then needs the service address or the
// connector handle. A name only one service announces still resolves by name alone.
TEST(NamespaceTimerTest, TwoServicesAnnouncingOneNameNeedTheAddress) {
    FakeNamespaceService a, b;
    a.setView(tableView(1, {{"ns1", "qor://a/"}, {"onlyA", "qor://a2/"}}));
    b.setView(tableView(1, {{"ns1", "qor://b/"}}));
    LiveRuntime rt;
    rt.build();
    auto ca = rt.manager->startConnector(S(a.address()));
    ASSERT_TRUE(eventually([&] { return ca->isConnected(); }));
    auto cb = rt.manager->startConnector(S(b.address()));
    ASSERT_TRUE(eventually([&] { return cb->isConnected(); }));
    // Waits until b's table has been merged and the placeholder has replaced the first ns1 entry.
    ASSERT_TRUE(eventually([&] {
        auto info = rt.manager->getNamespaceInfo(S("ns1"), nullptr);
        return info && !info->getAttrFlag6();
    }));
    EXPECT_EQ(rt.manager->getNamespaceConnector(S("ns1"), nullptr), nullptr);
    auto placeholder = rt.manager->getNamespaceInfo(S("ns1"), nullptr);
    ASSERT_TRUE(placeholder->getAttrText7());
    EXPECT_NE(placeholder->getAttrText7()->find("multiple namespace services"), std::string::npos);
    EXPECT_EQ(rt.manager->getNamespaceConnector(S("ns1"), S(a.address())), ca);
    EXPECT_EQ(rt.manager->getNamespaceConnector(S("ns1"), S(b.address())), cb);
    EXPECT_EQ(rt.manager->getNamespaceConnector(S("onlyA"), nullptr), ca);
    EXPECT_EQ(*rt.manager->getNamespaceInfo(S("ns1"), S(b.address()))->getUri(), "qor://b/");

    // Handles: each connector's own; an unknown one falls back to the name.
    const int64_t ha = rt.manager->handleOf(ca.get());
    const int64_t hb = rt.manager->handleOf(cb.get());
    EXPECT_NE(ha, hb);
    EXPECT_EQ(rt.manager->getNamespaceConnectorPtr(S("ns1"), hb), cb.get());
    EXPECT_EQ(rt.manager->getNamespaceConnectorPtr(S("ns1"), ha), ca.get());
    // An unknown handle falls back to a name-only lookup, which works for onlyA but finds nothing
    // for the ambiguous ns1.
    EXPECT_EQ(rt.manager->getNamespaceConnectorPtr(S("onlyA"), 424242), ca.get());
    EXPECT_EQ(rt.manager->getNamespaceConnectorPtr(S("ns1"), 424242), nullptr);
    EXPECT_EQ(*rt.manager->getNamespaceInfo(S("ns1"), hb)->getUri(), "qor://b/");

    // A call whose header carries b's handle goes to b.
    auto header = ClientCallBase::make_request_header(kSuperUser, S("ns1"));
    header->setConnectorPtr(hb);
    // Probe does nothing on execute; it only asks ClientCallBase which connector its header routes
    // to.
    struct Probe : ClientCallBase {
        using ClientCallBase::ClientCallBase;
        void execute() override {}
    } probe(rt.main, header);
    EXPECT_EQ(probe.getNamespaceConnector(), cb.get());

    // Once b drops ns1, the next update of a makes the name unambiguous again; b's old entry
    // stays reachable by address.
    b.setView(tableView(2, {{"other", "qor://o/"}}));
    // Waits for b's new table to land first, so that a's update is the one that resolves the name.
    ASSERT_TRUE(eventually([&] { return cb->getConfiguration()->getVersion() == 2; }));
    a.setView(tableView(2, {{"ns1", "qor://a/"}}));
    ASSERT_TRUE(
        eventually([&] { return rt.manager->getNamespaceConnector(S("ns1"), nullptr) == ca; }));
    EXPECT_EQ(rt.manager->getNamespaceConnector(S("ns1"), S(b.address())), cb);
}

// With storage connect enabled, the local connector connects to the storage service once and then
// heartbeats only there. The storage reply sets the client id and start time. Its table (version
// 5) and its nodes replace those from the namespace service, whose table is version 4.
TEST(NamespaceTimerTest, StorageServiceConnectAndHeartbeats) {
    FakeNamespaceService nss;
    FakeStorageService sts;
    nss.setView(tableView(4, {{"ns1", "qor://b1/"}}));
    FakeClusterView stsView = tableView(5, {{"ns1", "qor://b1/"}}, {"10.0.0.7:9", "10.0.0.8:9"});
    stsView.clientId = 41;
    stsView.startTime = 123456;
    sts.setView(stsView);
    LiveRuntime rt;
    rt.options->set(&LibclientSettings::namespaceRpcAddress, S(nss.address()));
    rt.options->set(&LibclientSettings::storageRpcHost, S("127.0.0.1"));
    rt.options->set(&LibclientSettings::storageRpcPort, sts.port());
    rt.options->set(&LibclientSettings::storageConnectEnable, true);
    rt.build();
    // startConnectors starts the configured connectors; here that is the default local one.
    rt.manager->startConnectors();
    auto local = rt.manager->getDefaultNamespaceConnector();
    ASSERT_TRUE(eventually([&] { return sts.count(kStsHeartbeat) >= 2; }));
    EXPECT_EQ(sts.count(kStsConnect), 1u);
    EXPECT_EQ(nss.count(kNssHeartbeat), 0u);  // both connected: heartbeats go to storage only
    auto client = rt.main->getClient();
    EXPECT_EQ(client->getClientId(), 41);
    EXPECT_EQ(client->getStsStartTime(), 123456);
    auto request =
        pt::StsHeartbeatRequestProto::fromData(S(sts.received(kStsHeartbeat).back().body));
    ASSERT_TRUE(request);
    EXPECT_EQ(request->getClientId(), 41);
    EXPECT_EQ(local->getConfiguration()->getVersion(), 5);  // the storage reply's table
    EXPECT_EQ(request->getVersion(), 5);
    auto nodes = local->getTimerService()->getCurrentNodes();
    ASSERT_TRUE(nodes);
    ASSERT_EQ(nodes->size(), 2u);
    EXPECT_EQ(*nodes->at(1), "10.0.0.8:9");
}

}  // namespace
}  // namespace kestrun::testing
