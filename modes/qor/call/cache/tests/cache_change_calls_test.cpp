// Rename, truncate and directory creation against the local Qor store and the fake namespace
// service: both roads of rename, a store failure in the middle of a rename, the atomic settings,
// the table-service endpoint rule, and the paths of truncate and mkdir.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/generated/atomic_rename_info_proto.h"
#include "common/generated/clt_mkdir_request_proto.h"
#include "common/generated/clt_rename_request_proto.h"
#include "common/generated/clt_truncate_request_proto.h"
#include "common/generated/filelet_status_proto.h"
#include "common/generated/lodo_info_proto.h"
#include "common/generated/nss_check_permission_request_proto.h"
#include "common/generated/nss_filelet_create_request_proto.h"
#include "common/generated/nss_filelet_rename_request_proto.h"
#include "modes/qor/call/cache/cache_tree_calls.h"
#include "modes/qor/call/cache/tests/cache_call_rig.h"

namespace kestrun::testing {
namespace {

// The method id under which the fake namespace service records lock requests; AtomicSettings
// counts the calls received under this id to tell whether a rename asked the service for a lock.
constexpr int32_t kLockMethod = 4100;

std::shared_ptr<RecordingRequest> renameRequest(
    CallRig& rig, const std::string& src, const std::string& dst,
    const std::shared_ptr<pt::AtomicRenameInfoProto>& atomic = nullptr) {
    auto message = std::make_shared<pt::CltRenameRequestProto>();
    message->setSrcPath(S("vnf://ns1/" + src));
    message->setDstPath(S("vnf://ns1/" + dst));
    message->setAttrLong3(67108864);
    if (atomic) message->setAtomicRenameInfoData(atomic->encode());
    return CallRig::request(message, rig.header());
}

// The type is cast straight to the protocol enum, so tests can also send values outside the
// accepted set, such as 3 or 7, and watch them being refused.
std::shared_ptr<pt::AtomicRenameInfoProto> atomicInfo(int type, bool atomic = true) {
    auto info = std::make_shared<pt::AtomicRenameInfoProto>();
    info->setAtomicRename(atomic);
    info->setAtomicRenameType(static_cast<pt::AtomicRenameType>(type));
    return info;
}

// Gathers the source and destination of each rename the fake service received, in the order
// received. A body that does not decode fails the test but is skipped, so the loop still collects
// the rest.
std::vector<std::pair<std::string, std::string>> sentRenames(CallRig& rig) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& call : rig.nss->received(kNssCacheRename)) {
        auto sent = pt::NssFileletRenameRequestProto::fromData(S(call.body));
        EXPECT_TRUE(sent);
        if (sent) out.emplace_back(*sent->getSrcPath(), *sent->getDstPath());
    }
    return out;
}

// Without the metadata cache, the rename moves the object in the store alone. The service receives
// permission checks for both ends but no rename call.
TEST(CacheRenameTest, ObjectStoreRoad) {
    CallRig rig({.withService = true});
    rig.nss->always(kNssCacheCheckPermission, FakeOutcome::reply(""));
    rig.put("a/x", "data");
    auto call = rig.run<clCacheRenameObjectCall>(renameRequest(rig, "a/x", "a/y"), kNssCacheRename);
    ASSERT_EQ(CallRig::code(call), 0) << CallRig::message(call);
    EXPECT_EQ(rig.get("a/y"), "data");
    EXPECT_EQ(rig.get("a/x"), "<missing>");
    // metaCache is off in this rig, so the rename must not reach the service; a nonzero count here
    // would mean the service road was taken.
    EXPECT_EQ(rig.nss->count(kNssCacheRename), 0u);
    // Both ends are checked, source first, for write and execute.
    auto checks = rig.nss->received(kNssCacheCheckPermission);
    ASSERT_EQ(checks.size(), 2u);
    auto first = pt::nssCheckPermissionRequestProto::fromData(S(checks[0].body));
    auto second = pt::nssCheckPermissionRequestProto::fromData(S(checks[1].body));
    EXPECT_EQ(*first->getPath(), "vnf://ns1/a/x");
    EXPECT_EQ(*second->getPath(), "vnf://ns1/a/y");
    EXPECT_EQ(first->getParentAccess(), 3);
    EXPECT_EQ(*first->getOperation(), "cacheRenameFileletRequest");

    // A refused source ends the call before the destination is checked.
    rig.nss->clearReceived();
    // The scripted denial answers the source check. Because the count that follows is one, the
    // destination was never checked and a/y keeps its data.
    rig.nss->script(kNssCacheCheckPermission, {FakeOutcome::failure(25016, "denied")});
    auto refused =
        rig.run<clCacheRenameObjectCall>(renameRequest(rig, "a/y", "a/z"), kNssCacheRename);
    EXPECT_EQ(CallRig::code(refused), 25016);
    EXPECT_EQ(rig.nss->count(kNssCacheCheckPermission), 1u);
    EXPECT_EQ(rig.get("a/y"), "data");

    // An unmapped source fails before any check.
    rig.nss->clearReceived();
    // Built by hand because renameRequest always prefixes ns1; "nowhere" is not in the rig's
    // namespace table, so the source cannot be mapped.
    auto message = std::make_shared<pt::CltRenameRequestProto>();
    message->setSrcPath(S("vnf://nowhere/a/y"));
    message->setDstPath(S("vnf://ns1/a/z"));
    auto unmapped =
        rig.run<clCacheRenameObjectCall>(CallRig::request(message, rig.header()), kNssCacheRename);
    EXPECT_EQ(CallRig::code(unmapped), 23000);
    EXPECT_EQ(rig.nss->count(kNssCacheCheckPermission), 0u);
}

// With the metadata cache on, each rename goes to the namespace service first. A success or a
// 25002 reply still lets the store move the object; 25016 and 23005 end the call with that code
// and leave the source in place.
TEST(CacheRenameTest, NamespaceServiceRoad) {
    CallRig rig({.withService = true, .metaCache = true});
    rig.nss->always(kNssCacheCheckPermission, FakeOutcome::reply(""));
    struct Case {
        const char* name;
        FakeOutcome answer;
        int32_t code;
        bool moved;
    };
    const std::vector<Case> cases = {
        {"renamed", FakeOutcome::reply(""), 0, true},
        {"unknown at the service", FakeOutcome::failure(25002, "File Not Found"), 0, true},
        {"refused", FakeOutcome::failure(25016, "Has no permission"), 25016, false},
        {"not connected", FakeOutcome::failure(23005, "not initialized"), 23005, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // src is written again at the top of each case, because a case that moved it leaves no src
        // behind for the next one.
        rig.put("src", "v");
        rig.nss->clearReceived();
        rig.nss->script(kNssCacheRename, {c.answer});
        auto call =
            rig.run<clCacheRenameObjectCall>(renameRequest(rig, "src", "dst"), kNssCacheRename);
        EXPECT_EQ(CallRig::code(call), c.code) << CallRig::message(call);
        // moved decides both checks at once: dst holds "v" and src does not, or the other way
        // round.
        EXPECT_EQ(rig.get("dst") == "v", c.moved);
        EXPECT_EQ(rig.get("src") == "v", !c.moved);
        const auto sent = sentRenames(rig);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].first, "vnf://ns1/src");
        EXPECT_EQ(sent[0].second, "vnf://ns1/dst");
        // The forwarded body also carries the caller's request header, checked here through its
        // user name.
        auto body = pt::NssFileletRenameRequestProto::fromData(
            S(rig.nss->received(kNssCacheRename).front().body));
        EXPECT_EQ(*body->getRequestHeader()->getUser(), "tester");
        // Removing dst after a move stops the next case from finding a leftover object and passing
        // its dst check for the wrong reason.
        if (c.moved) rig.store->store().Delete("bkt", "prefix/dst");
    }
}

// Three objects under tree are renamed to moved while every PUT under prefix/moved/b fails with
// 500. The call must fail, the service must receive the rename and then its reversal, and no
// object may be lost.
TEST(CacheRenameTest, StoreFailureInTheMiddleTurnsTheServiceBack) {
    CallRig rig({.withService = true, .metaCache = true});
    rig.nss->always(kNssCacheCheckPermission, FakeOutcome::reply(""));
    rig.nss->always(kNssCacheRename, FakeOutcome::reply(""));
    rig.put("tree/a", "1");
    rig.put("tree/b", "2");
    rig.put("tree/c", "3");
    // The second object's copy fails.
    FaultRule fault;
    fault.method = "PUT";
    fault.key_prefix = "prefix/moved/b";
    fault.status = 500;
    fault.error_code = "InternalError";
    // A high count keeps the fault active over repeated attempts on that key, so b's copy cannot
    // succeed.
    fault.times = 100;
    rig.store->controls().Inject(fault);

    auto call =
        rig.run<clCacheRenameObjectCall>(renameRequest(rig, "tree", "moved"), kNssCacheRename);
    EXPECT_NE(CallRig::code(call), 0);
    // Counts journal entries the store marked as injected. If the rename never reached b's copy,
    // the checks below could pass without the failure having happened.
    size_t injected = 0;
    for (const auto& e : rig.store->controls().Journal()) injected += e.injected ? 1 : 0;
    EXPECT_GT(injected, 0u) << "the store failure was never reached";
    // The namespace service saw the rename and then its reversal.
    const auto sent = sentRenames(rig);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0],
              std::make_pair(std::string("vnf://ns1/tree"), std::string("vnf://ns1/moved")));
    EXPECT_EQ(sent[1],
              std::make_pair(std::string("vnf://ns1/moved"), std::string("vnf://ns1/tree")));
    // No object is lost: each is under its old or its new name.
    for (const std::string key : {"a", "b", "c"}) {
        SCOPED_TRACE(key);
        EXPECT_TRUE(rig.exists("tree/" + key) || rig.exists("moved/" + key));
    }
    // b's copy never succeeded, so b must still be found under its old name.
    EXPECT_TRUE(rig.exists("tree/b"));
}

// Each case renames f to g and expects success. Only atomic type 0 asks the service for a lock;
// missing info, a non-atomic flag with an odd type, and type 2 go without one.
TEST(CacheRenameTest, AtomicSettings) {
    CallRig rig({.withService = true});
    rig.nss->always(kNssCacheCheckPermission, FakeOutcome::reply(""));
    struct Case {
        const char* name;
        std::shared_ptr<pt::AtomicRenameInfoProto> info;
        bool locked;  // a lock asked of the namespace service
    };
    // The odd type 7 comes with the flag off, so the call has to ignore the type entirely rather
    // than reject it.
    auto notAtomicOddType = atomicInfo(7, false);
    const std::vector<Case> cases = {
        {"no atomic info", nullptr, false},
        {"not atomic, odd type, no table info", notAtomicOddType, false},
        {"namespace lock", atomicInfo(0), true},
        {"store guards itself", atomicInfo(2), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rig.put("f", "v");
        rig.nss->clearReceived();
        auto call =
            rig.run<clCacheRenameObjectCall>(renameRequest(rig, "f", "g", c.info), kNssCacheRename);
        ASSERT_EQ(CallRig::code(call), 0) << CallRig::message(call);
        EXPECT_EQ(rig.get("g"), "v");
        EXPECT_EQ(rig.nss->count(kLockMethod) > 0, c.locked);
        // Deleting g clears the target before the next case, which writes f again at the top of
        // the loop.
        rig.store->store().Delete("bkt", "prefix/g");
    }
}

// Builds type-1 atomic info carrying table info. An empty endpoint or table name is left unset;
// ownKeys picks a token credential with the caller's keys or a provider credential; withCredential
// false leaves the credential out.
std::shared_ptr<pt::AtomicRenameInfoProto> tableInfo(const std::string& endpoint,
                                                     const std::string& table, bool ownKeys,
                                                     bool withCredential = true) {
    auto lodo = std::make_shared<pt::LodoInfoProto>();
    if (!endpoint.empty()) lodo->setEndpoint(S(endpoint));
    if (!table.empty()) lodo->setTableName(S(table));
    if (withCredential)
        lodo->setCredentialsData(CallRig::credentialData(ownKeys, ownKeys, !ownKeys));
    auto info = atomicInfo(1);
    info->setLodoInfoData(lodo->encode());
    return info;
}

// Every case is an invalid atomic setting and expects its own code and exact message. No rename
// reaches the service and no PUT or DELETE reaches the store, so each refusal comes before either
// is touched.
TEST(CacheRenameTest, AtomicRefusalsTouchNeitherServiceNorStore) {
    CallRig rig({.withService = true, .metaCache = true});
    rig.nss->always(kNssCacheCheckPermission, FakeOutcome::reply(""));
    rig.put("f", "v");
    struct Case {
        const char* name;
        std::shared_ptr<pt::AtomicRenameInfoProto> info;
        int32_t code;
        std::string message;
    };
    const std::string wrong = "atomic rename failed, the endpoint of LODO is wrong.";
    const std::vector<Case> cases = {
        {"type 3", atomicInfo(3), 25202,
         "atomic rename failed, only NS or LODO atomic rename type is supported."},
        {"table type, no table info", atomicInfo(1), 22001,
         "atomic rename failed, LODO info is missing."},
        {"no endpoint", tableInfo("", "locks", true), 23005,
         "atomic rename failed, the endpoint of LODO is missing."},
        {"upper-case scheme", tableInfo("HTTPS://inst.table.example", "locks", true), 22001, wrong},
        {"no scheme separator", tableInfo("inst.table.example", "locks", true), 22001, wrong},
        {"other scheme", tableInfo("ftp://inst.table.example", "locks", true), 22001, wrong},
        {"blank in the host", tableInfo("https://inst.ta ble.example", "locks", true), 22001,
         wrong},
        {"user info", tableInfo("https://u:p@inst.table.example", "locks", true), 22001, wrong},
        {"no credential", tableInfo("https://inst.table.example", "locks", true, false), 22001,
         "atomic rename failed, the credential of LODO is missing."},
        {"process credential to an unconfigured host",
         tableInfo("https://inst.table.example", "locks", false), 22001,
         "atomic rename failed, the endpoint of LODO is not a configured host."},
        {"no table name", tableInfo("https://inst.table.example/path", "", true), 23005,
         "atomic rename failed, the table name of LODO is missing."},
    };
    // The baseline is taken after the setup put of f, so only requests made by the calls in the
    // loop count against it.
    const size_t before = rig.storeRequests("PUT") + rig.storeRequests("DELETE");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto call =
            rig.run<clCacheRenameObjectCall>(renameRequest(rig, "f", "g", c.info), kNssCacheRename);
        EXPECT_EQ(CallRig::code(call), c.code);
        EXPECT_EQ(CallRig::message(call), c.message);
    }
    EXPECT_EQ(rig.nss->count(kNssCacheRename), 0u);
    // Nothing was written or removed in the store.
    EXPECT_EQ(rig.storeRequests("PUT") + rig.storeRequests("DELETE"), before);
    EXPECT_EQ(rig.get("f"), "v");
    EXPECT_EQ(rig.get("g"), "<missing>");
}

TEST(CacheRenameTest, TableEndpointTable) {
    struct Case {
        std::string text;
        std::optional<std::string> host;
        std::string instance;
    };
    const std::vector<Case> cases = {
        {"https://inst.cn-north.table.example", "inst.cn-north.table.example", "inst"},
        {"http://inst.table.example:8080/v1/", "inst.table.example", "inst"},
        {"http://Inst.Table.Example", "inst.table.example", "inst"},
        {"https://localhost:9000", "localhost", "localhost"},
        {"https://inst.table.example?x=1", "inst.table.example", "inst"},
        {"HTTPS://inst.table.example", std::nullopt, ""},
        {"inst.table.example", std::nullopt, ""},
        {"ftp://inst.table.example", std::nullopt, ""},
        {"https://", std::nullopt, ""},
        {"https://.table.example", std::nullopt, ""},
        {"https://inst.table.example:", std::nullopt, ""},
        {"https://inst.table.example:80a", std::nullopt, ""},
        {"https://user@inst.table.example", std::nullopt, ""},
        {"https://inst table.example", std::nullopt, ""},
        {"https://inst.table.example/a b", std::nullopt, ""},
        {"https://inst_x.table.example", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = parseTableEndpoint(c.text);
        // A case with host nullopt expects no result at all, and its instance field is then
        // unused.
        ASSERT_EQ(parsed.has_value(), c.host.has_value());
        if (!parsed) continue;
        EXPECT_EQ(parsed->host, *c.host);
        EXPECT_EQ(parsed->instanceName, c.instance);
    }
}

// Takes a full vnf path rather than a key, so tests can also aim it at an unmapped namespace.
std::shared_ptr<RecordingRequest> truncateRequest(CallRig& rig, const std::string& path,
                                                  int64_t length) {
    auto message = std::make_shared<pt::CltTruncateRequestProto>();
    message->setPath(S(path));
    message->setLength(length);
    return CallRig::request(message, rig.header());
}

// On the store-backed namespace, truncate is answered 28000 "Not suppored" under every cache
// setting. The service receives no truncate call and the object keeps all ten bytes.
TEST(CacheTruncateTest, ObjectStorePathsLeaveTheMetadataAlone) {
    struct Setting {
        const char* name;
        bool metaCache, dataCache;
    };
    for (const auto& s : std::vector<Setting>{
             {"no caches", false, false}, {"metadata cache", true, false}, {"both", true, true}}) {
        SCOPED_TRACE(s.name);
        CallRig rig({.withService = true, .metaCache = s.metaCache, .dataCache = s.dataCache});
        rig.nss->always(kNssCacheCheckPermission, FakeOutcome::reply(""));
        rig.nss->always(kNssCacheTruncate, FakeOutcome::reply(""));
        rig.put("t", "0123456789");
        auto call = rig.run<clCacheTruncateObjectCall>(truncateRequest(rig, "vnf://ns1/t", 3),
                                                       kNssCacheTruncate);
        EXPECT_EQ(CallRig::code(call), 28000);
        EXPECT_EQ(CallRig::message(call), "Not suppored");
        EXPECT_EQ(rig.nss->count(kNssCacheTruncate), 0u);
        EXPECT_EQ(rig.get("t"), "0123456789");
    }
    // A fresh rig after the loop covers the rejections: an unmapped namespace gives 23000, and a
    // request stripped of its header gives 25030.
    CallRig rig({.withService = true, .metaCache = true});
    auto unmapped = rig.run<clCacheTruncateObjectCall>(truncateRequest(rig, "vnf://nowhere/t", 3),
                                                       kNssCacheTruncate);
    EXPECT_EQ(CallRig::code(unmapped), 23000);
    auto noHeader = truncateRequest(rig, "vnf://ns1/t", 3);
    // Without a header, run builds the call over the name "ns1" and attaches the request
    // afterwards.
    noHeader->_requestHeader = nullptr;
    auto refused = rig.run<clCacheTruncateObjectCall>(noHeader, kNssCacheTruncate);
    EXPECT_EQ(CallRig::code(refused), 25030);
}

// Adds an HDFS-backed namespace "h1" to the table the fake service announces.
void addHdfsNamespace(CallRig& rig) {
    // The current view is copied and only its configuration replaced, so the rest of the fake
    // service's state is kept. The new table is version 2, above the rig's version-1 table.
    FakeClusterView view = rig.nss->view();
    view.configuration = FakeNamespaceService::makeConfiguration(
        2, {{"ns1", "qor://bkt/prefix"}, {"h1", "hdfs://127.0.0.1:1/base"}});
    rig.nss->setView(view);
    // The manager picks up the new table on its own timer, so the helper polls for up to ten
    // seconds until h1 is known.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline &&
           !rig.manager->getNamespaceInfo(S("h1"), StringPtr())) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(rig.manager->getNamespaceInfo(S("h1"), StringPtr()));
}

// On an HDFS namespace the service is asked first: one truncate request without the data cache,
// two with it. 25002 and 25016 end the metadata-only call and 23005 lets it go on; with the data
// cache, 25002 on the second request goes on while 25016 stops it.
TEST(CacheTruncateTest, HdfsPathsGoThroughTheNamespaceServiceSteps) {
    struct Case {
        const char* name;
        bool dataCache;
        std::vector<FakeOutcome> answers;
        size_t sent;   // requests the service received
        int32_t code;  // 0: any code the backend gives, other than the service's
    };
    const std::vector<Case> cases = {
        {"metadata: not found", false, {FakeOutcome::failure(25002, "File Not Found")}, 1, 25002},
        {"metadata: no permission", false, {FakeOutcome::failure(25016, "no")}, 1, 25016},
        {"metadata: not connected goes on", false, {FakeOutcome::failure(23005, "x")}, 1, 0},
        {"data cache: not found goes on",
         true,
         {FakeOutcome::reply(""), FakeOutcome::failure(25002, "File Not Found")},
         2,
         0},
        {"data cache: no permission",
         true,
         {FakeOutcome::reply(""), FakeOutcome::failure(25016, "no")},
         2,
         25016},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CallRig rig({.withService = true, .metaCache = true, .dataCache = c.dataCache});
        addHdfsNamespace(rig);
        rig.nss->script(kNssCacheTruncate, c.answers);
        auto r = truncateRequest(rig, "vnf://h1/f", 3);
        auto call = rig.run<clCacheTruncateObjectCall>(r, kNssCacheTruncate);
        auto sent = rig.nss->received(kNssCacheTruncate);
        ASSERT_EQ(sent.size(), c.sent);
        // Every request the service received must carry the client's encoded request bytes
        // unchanged.
        for (const auto& one : sent) EXPECT_EQ(one.body, *r->_request);
        if (c.code != 0) {
            EXPECT_EQ(CallRig::code(call), c.code);
        } else {
            // The backend was asked; nothing listens at the HDFS address.
            EXPECT_NE(CallRig::code(call), 0);
            EXPECT_NE(CallRig::code(call), 23005);
            EXPECT_NE(CallRig::code(call), 25002);
        }
    }
}

// Takes a full vnf path, so the unmapped case can reuse it.
std::shared_ptr<RecordingRequest> mkdirRequest(CallRig& rig, const std::string& path) {
    auto message = std::make_shared<pt::CltMkdirRequestProto>();
    message->setPath(S(path));
    return CallRig::request(message, rig.header());
}

// Mkdir writes a "<dir>/" marker object to the store. With the metadata cache on, it then
// registers the directory through kNssCacheFinalize; a refused registration still leaves the
// marker, and a failed store write skips registration.
TEST(CacheMkdirTest, StoreThenRegistration) {
    {
        SCOPED_TRACE("no metadata cache");
        CallRig rig({.withService = true});
        rig.nss->always(kNssCacheCheckPermission, FakeOutcome::reply(""));
        auto call = rig.run<clCacheWriteDirectoryCall>(mkdirRequest(rig, "vnf://ns1/newdir"));
        ASSERT_EQ(CallRig::code(call), 0) << CallRig::message(call);
        EXPECT_TRUE(rig.exists("newdir/"));
        EXPECT_EQ(rig.nss->count(kNssCacheFinalize), 0u);
        auto check = pt::nssCheckPermissionRequestProto::fromData(
            S(rig.nss->received(kNssCacheCheckPermission).front().body));
        EXPECT_EQ(check->getParentAccess(), 3);
        EXPECT_EQ(*check->getOperation(), "cacheWriteDirectoryRequest");
    }
    // One rig serves the next three cases, so the two scripted finalize answers are used in order:
    // the first by d1, the refusal by d2.
    CallRig rig({.withService = true, .metaCache = true});
    rig.nss->always(kNssCacheCheckPermission, FakeOutcome::reply(""));
    rig.nss->script(kNssCacheFinalize,
                    {FakeOutcome::reply(""), FakeOutcome::failure(25016, "not registered")});
    {
        SCOPED_TRACE("registered as a directory");
        auto call = rig.run<clCacheWriteDirectoryCall>(mkdirRequest(rig, "vnf://ns1/d1"));
        ASSERT_EQ(CallRig::code(call), 0) << CallRig::message(call);
        EXPECT_TRUE(rig.exists("d1/"));
        auto sent = pt::NssFileletCreateRequestProto::fromData(
            S(rig.nss->received(kNssCacheFinalize).front().body));
        ASSERT_TRUE(sent);
        EXPECT_EQ(*sent->getPath(), "vnf://ns1/d1");
        InodeInfo info;
        // The registered status is decoded through InodeInfo so its type, size and mtime can be
        // checked as plain fields.
        ASSERT_TRUE(info.convert(pt::FileletStatusProto::fromData(sent->getStatusData())));
        EXPECT_EQ(info.type, 0);
        EXPECT_EQ(info.size, 0);
        EXPECT_GT(info.mtime, 0);
    }
    {
        SCOPED_TRACE("registration refused");
        auto call = rig.run<clCacheWriteDirectoryCall>(mkdirRequest(rig, "vnf://ns1/d2"));
        // The refusal's code and message reach the caller unchanged, even though the marker object
        // was already written.
        EXPECT_EQ(CallRig::code(call), 25016);
        EXPECT_EQ(CallRig::message(call), "not registered");
        EXPECT_TRUE(rig.exists("d2/"));
    }
    {
        SCOPED_TRACE("store failure");
        FaultRule fault;
        fault.method = "PUT";
        fault.key_prefix = "prefix/d3";
        fault.status = 500;
        fault.error_code = "InternalError";
        fault.times = 100;
        rig.store->controls().Inject(fault);
        rig.nss->clearReceived();
        auto call = rig.run<clCacheWriteDirectoryCall>(mkdirRequest(rig, "vnf://ns1/d3"));
        EXPECT_NE(CallRig::code(call), 0);
        EXPECT_EQ(rig.nss->count(kNssCacheFinalize), 0u);
        // Removing the rule keeps the later writes in this rig free of the injected PUT failure.
        rig.store->controls().ClearFaults();
    }
    {
        SCOPED_TRACE("unmapped path");
        rig.nss->clearReceived();
        // An unmapped path fails with 23000 before any permission check, the same as for rename.
        auto call = rig.run<clCacheWriteDirectoryCall>(mkdirRequest(rig, "vnf://nowhere/d"));
        EXPECT_EQ(CallRig::code(call), 23000);
        EXPECT_EQ(rig.nss->count(kNssCacheCheckPermission), 0u);
    }
}

}  // namespace
}  // namespace kestrun::testing
