// The HDFS-mode metadata sync and atomic cache: both run in the namespace's cache connector and end
// before `execute` returns; what the connector is handed and what the caller reads back.

#include <gtest/gtest.h>

#include <flatbuffers/flatbuffers.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/cache_connector.h"
#include "client/cache_connector_plugin.h"
#include "common/generated/clt_atomic_cache_request_proto.h"
#include "common/generated/nss_check_permission_request_proto.h"
#include "common/generated/nss_filelet_sync_request_proto.h"
#include "modes/hdfs/call/hdfs_admin_calls.h"
#include "modes/hdfs/call/tests/hdfs_call_rig.h"
#include "testing/fake_cache_connector/fake_cache_connector.h"

namespace kestrun::testing {
namespace hdfs_admin_sync_test {

using kestrun::modes::qor::kNssBlockSyncFilelet;
using kestrun::modes::qor::kNssCacheCheckPermission;

// Runs `Call` over the rig's root; the call must have ended before `execute` returned, exactly
// once, and within the bound a hung connector or check would overrun.
template <typename Call>
std::shared_ptr<Call> runNow(HdfsRig& h, const std::shared_ptr<RecordingRequest>& request) {
    auto call = std::make_shared<Call>(h.root, request);
    const auto start = std::chrono::steady_clock::now();
    call->execute();
    EXPECT_EQ(request->outcomes.load(), 1) << "the call did not end inside execute";
    EXPECT_FALSE(call->_waiter.wait_for(1)) << "the call's waiter was not woken";
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    return call;
}

// An NssFileletSyncRequest whose field 2 holds `flag` as a raw byte (absent when unset) and whose
// field 3 holds `progressable` (absent when unset). The header in field 0 names `ns`.
std::shared_ptr<RecordingRequest> syncRequest(HdfsRig& h, const std::string& path,
                                              std::optional<uint8_t> flag,
                                              std::optional<uint8_t> progressable = std::nullopt,
                                              const std::string& ns = "ns1") {
    auto header = h.rig.header(ns);
    const StringPtr headerData = header->encode();
    flatbuffers::FlatBufferBuilder fbb;
    auto headerOffset = fbb.CreateString(*headerData);
    auto pathOffset = fbb.CreateString(path);
    const auto start = fbb.StartTable();
    fbb.AddOffset(4, headerOffset);
    fbb.AddOffset(6, pathOffset);
    if (flag) fbb.AddElement<uint8_t>(8, *flag);
    if (progressable) fbb.AddElement<uint8_t>(10, *progressable);
    fbb.Finish(flatbuffers::Offset<flatbuffers::Table>(fbb.EndTable(start)));
    auto request = std::make_shared<RecordingRequest>();
    request->_request = S(std::string(reinterpret_cast<const char*>(fbb.GetBufferPointer()),
                                      fbb.GetSize()));
    request->_requestHeader = header;
    return request;
}

std::shared_ptr<RecordingRequest> garbage(HdfsRig& h) {
    auto request = std::make_shared<RecordingRequest>();
    request->_request = S("this is no flatbuffer");
    request->_requestHeader = h.rig.header();
    return request;
}

// A connector that keeps the base's answers to every management operation, as the local block
// cache does.
class LocalLikeCacheConnector : public CacheConnector {
  public:
    int init(std::shared_ptr<CacheConnectorOptions>) override { return 0; }
    void updateNodes(StringPtrListPtr) override {}
    std::shared_ptr<BlockletLocationFetcher> createBlockletLocationFetcher(
        std::shared_ptr<ReadCacheContext>) override {
        return nullptr;
    }
};

class LocalLikeCachePlugin : public CacheConnectorPlugin {
  public:
    std::shared_ptr<CacheConnector> factory(StringPtr,
                                            std::shared_ptr<CacheConnectorOptions>) override {
        return std::make_shared<LocalLikeCacheConnector>();
    }
};

struct SyncRig {
    explicit SyncRig(const std::string& cacheType = "fake", bool metaCache = false)
        : h({.withService = true, .metaCache = metaCache, .cacheType = cacheType}) {
        h.rig.nss->always(kNssCacheCheckPermission, FakeOutcome::reply(""));
        fake = FakeCacheConnector::of(*h.rig.manager->getDefaultNamespaceConnector());
    }
    HdfsRig h;
    std::shared_ptr<FakeCacheConnector> fake;
};

TEST(HdfsAdminSyncTest, FlagByteTableAndNeverForwarded) {
    SyncRig s;
    ASSERT_TRUE(s.fake);
    struct Case {
        std::optional<uint8_t> flag;
        std::optional<uint8_t> progressable;
        bool handed;
    };
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, false}, {0, std::nullopt, false}, {1, std::nullopt, true},
        {7, std::nullopt, true},             {1, 0, true},             {0, 0, false},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        s.fake->clear();
        auto call = runNow<clHdfsMetaSyncCall>(
            s.h, syncRequest(s.h, "vnf://ns1/s", cases[i].flag, cases[i].progressable));
        ASSERT_EQ(CallRig::code(call), 0) << CallRig::message(call);
        EXPECT_FALSE(CallRig::data(call)) << "a sync answers with no data";
        auto synced = s.fake->received(FakeCacheOp::MetaSync);
        ASSERT_EQ(synced.size(), 1u);
        EXPECT_EQ(synced[0].path, "vnf://ns1/s");
        EXPECT_EQ(synced[0].flag, cases[i].handed);
        EXPECT_EQ(synced[0].headerUser, "tester");
        EXPECT_EQ(synced[0].headerNs, "ns1");
    }
    // Not progressable or progressable, nothing goes to the service under 2019.
    EXPECT_EQ(s.h.rig.nss->count(kNssBlockSyncFilelet), 0u);
    auto asked = pt::nssCheckPermissionRequestProto::fromData(
        S(s.h.rig.nss->received(kNssCacheCheckPermission).back().body));
    ASSERT_TRUE(asked);
    EXPECT_EQ(*asked->getPath(), "vnf://ns1/s");
    EXPECT_EQ(asked->getParentAccess(), 1);
    EXPECT_EQ(asked->getAccess(), 2);
    EXPECT_EQ(*asked->getOperation(), "hdfsSyncFileRequest");
    EXPECT_FALSE(asked->getAttrFlag2());

    // The connector's failure reaches the caller unchanged.
    s.fake->script(FakeCacheOp::MetaSync, {{.code = 25099, .message = "sync failed at the service"}});
    auto failed = runNow<clHdfsMetaSyncCall>(s.h, syncRequest(s.h, "vnf://ns1/s", 1));
    EXPECT_EQ(CallRig::code(failed), 25099);
    EXPECT_EQ(CallRig::message(failed), "sync failed at the service");
}

TEST(HdfsAdminSyncTest, RefusalsEndBeforeTheConnector) {
    SyncRig s;
    ASSERT_TRUE(s.fake);
    s.h.rig.nss->script(kNssCacheCheckPermission,
                        {FakeOutcome::failure(25016, "Permission denied")});
    auto denied = runNow<clHdfsMetaSyncCall>(s.h, syncRequest(s.h, "vnf://ns1/s", 1));
    EXPECT_EQ(CallRig::code(denied), 25016);
    EXPECT_EQ(CallRig::message(denied), "Permission denied");

    // A permission answer that never comes: the question's bound ends the call with 23005; the
    // connector is not asked.
    s.h.rig.nss->always(kNssCacheCheckPermission, FakeOutcome::lost());
    auto unanswered = runNow<clHdfsMetaSyncCall>(s.h, syncRequest(s.h, "vnf://ns1/s", 1));
    EXPECT_EQ(CallRig::code(unanswered), 23005);
    EXPECT_EQ(s.fake->count(FakeCacheOp::MetaSync), 0u);
    s.h.rig.nss->always(kNssCacheCheckPermission, FakeOutcome::reply(""));

    // Undecodable: 23000 before the check is asked.
    const size_t asks = s.h.rig.nss->count(kNssCacheCheckPermission);
    EXPECT_EQ(CallRig::code(runNow<clHdfsMetaSyncCall>(s.h, garbage(s.h))), 23000);
    EXPECT_EQ(s.h.rig.nss->count(kNssCacheCheckPermission), asks);

    // A header in field 0 that does not decode (the request object's own header is fine).
    auto message = std::make_shared<pt::NssFileletSyncRequestProto>();
    message->setPath(S("vnf://ns1/s"));
    message->setRequestHeaderData(S("not a header"));
    auto badHeader = std::make_shared<RecordingRequest>();
    badHeader->_request = message->encode();
    badHeader->_requestHeader = s.h.rig.header();
    auto noHeader = runNow<clHdfsMetaSyncCall>(s.h, badHeader);
    EXPECT_EQ(CallRig::code(noHeader), 25030);
    EXPECT_EQ(s.fake->count(FakeCacheOp::MetaSync), 0u);
}

TEST(HdfsAdminSyncTest, NamespaceByHeaderName) {
    SyncRig s;
    ASSERT_TRUE(s.fake);
    // "cache_ns" is the default connector; the path is not a namespace path, so no check is due.
    auto cacheNs = runNow<clHdfsMetaSyncCall>(
        s.h, syncRequest(s.h, "/user/tester/d", 1, std::nullopt, "cache_ns"));
    ASSERT_EQ(CallRig::code(cacheNs), 0) << CallRig::message(cacheNs);
    auto synced = s.fake->received(FakeCacheOp::MetaSync);
    ASSERT_EQ(synced.size(), 1u);
    EXPECT_EQ(synced[0].path, "/user/tester/d");
    EXPECT_EQ(synced[0].headerNs, "cache_ns");

    // "empty_ns" is looked up by its name like any other and no namespace has it: 23005.
    auto emptyNs = runNow<clHdfsMetaSyncCall>(
        s.h, syncRequest(s.h, "/user/tester/d", 1, std::nullopt, "empty_ns"));
    EXPECT_EQ(CallRig::code(emptyNs), 23005);
    EXPECT_EQ(s.fake->count(FakeCacheOp::MetaSync), 1u);
}

TEST(HdfsAdminSyncTest, LocalOrMissingCacheConnector) {
    {
        // The namespace has no cache connector at all.
        SyncRig s("");
        EXPECT_FALSE(s.fake);
        auto call = runNow<clHdfsMetaSyncCall>(s.h, syncRequest(s.h, "vnf://ns1/s", 1));
        EXPECT_EQ(CallRig::code(call), 23005);
        EXPECT_EQ(s.h.rig.nss->count(kNssBlockSyncFilelet), 0u);
    }
    // A connector without sync of its own refuses, with the local cache's text.
    CacheConnectorPluginRegistry::instance().add("hdfs-local-like",
                                                 std::make_shared<LocalLikeCachePlugin>());
    SyncRig s("hdfs-local-like");
    auto call = runNow<clHdfsMetaSyncCall>(s.h, syncRequest(s.h, "vnf://ns1/s", 1));
    EXPECT_EQ(CallRig::code(call), -1);
    EXPECT_EQ(CallRig::message(call), "metaSync is not support for local cache");
}

std::shared_ptr<RecordingRequest> atomicRequest(HdfsRig& h) {
    auto message = std::make_shared<pt::CltAtomicCacheRequestProto>();
    message->setPath(S("vnf://ns1/tree"));
    return h.request(message);
}

TEST(HdfsAdminAtomicCacheTest, OptionConnectorAndRefusals) {
    {
        // Metadata cache off: refused whatever the bytes, the connector is never asked.
        SyncRig s("fake", false);
        ASSERT_TRUE(s.fake);
        for (auto request : {atomicRequest(s.h), garbage(s.h)}) {
            auto call = runNow<clHdfsAtomicCacheCall>(s.h, request);
            EXPECT_EQ(CallRig::code(call), 23000);
            EXPECT_EQ(CallRig::message(call),
                      "Must turn on meta cache to enable atomic cache command");
        }
        EXPECT_EQ(s.fake->count(FakeCacheOp::AtomicCache), 0u);
    }
    SyncRig s("fake", true);
    ASSERT_TRUE(s.fake);
    auto done = runNow<clHdfsAtomicCacheCall>(s.h, atomicRequest(s.h));
    ASSERT_EQ(CallRig::code(done), 0) << CallRig::message(done);
    EXPECT_FALSE(CallRig::data(done));
    auto asked = s.fake->received(FakeCacheOp::AtomicCache);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].path, "vnf://ns1/tree");

    s.fake->script(FakeCacheOp::AtomicCache, {{.code = 25077, .message = "task rolled back"}});
    auto failed = runNow<clHdfsAtomicCacheCall>(s.h, atomicRequest(s.h));
    EXPECT_EQ(CallRig::code(failed), 25077);
    EXPECT_EQ(CallRig::message(failed), "task rolled back");

    // Undecodable with the option on: 23000 before the connector.
    EXPECT_EQ(CallRig::code(runNow<clHdfsAtomicCacheCall>(s.h, garbage(s.h))), 23000);
    EXPECT_EQ(s.fake->count(FakeCacheOp::AtomicCache), 2u);

    // The option is read at every execute.
    s.h.rig.main->getLibclientOptions()->set(&LibclientSettings::metaCacheEnable, false);
    EXPECT_EQ(CallRig::code(runNow<clHdfsAtomicCacheCall>(s.h, atomicRequest(s.h))), 23000);
    EXPECT_EQ(s.fake->count(FakeCacheOp::AtomicCache), 2u);

    SyncRig none("", true);
    EXPECT_EQ(CallRig::code(runNow<clHdfsAtomicCacheCall>(none.h, atomicRequest(none.h))), 23005);
}

}  // namespace hdfs_admin_sync_test
}  // namespace kestrun::testing
