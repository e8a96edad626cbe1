// The generic service calls against the fake services: namespace information, lock and unlock
// with the rename guard lock, local replica flush, blacklist, summary report and destroy cache;
// each with its success and failure paths.

#include <gtest/gtest.h>

#include "client/client_guard_lock.h"
#include "client/destroy_cache_calls.h"
#include "client/kestrun_client.h"
#include "client/lock_calls.h"
#include "client/namespace_connector.h"
#include "client/namespace_info_call.h"
#include "client/service_admin_calls.h"
#include "client/tests/call_test_support.h"
#include "client/tests/live_runtime_support.h"
#include "common/generated/configuration_info_proto.h"
#include "common/generated/namespace_info_proto.h"
#include "common/generated/nss_lock_request_proto.h"
#include "common/generated/nss_report_summary_reply_proto.h"
#include "common/generated/nss_report_summary_request_proto.h"
#include "common/generated/nss_unlock_request_proto.h"
#include "common/generated/request_header_proto.h"
#include "common/generated/sts_add_blacklist_path_request_proto.h"
#include "common/generated/sts_flush_local_replica_request_proto.h"
#include "common/kestrun_time.h"
#include "common/str_util.h"
#include "lodo/store/atomic_rename_lodo_client.h"
#include "testing/lodo_service/lodo_service.h"

namespace kestrun::testing {
namespace {

namespace pt = kestrun::protocol::type;

constexpr int32_t kRefused = 23002;

// Blocks up to ten seconds for a call started with execute(); a false result from wait_for counts
// as completion, so the assertion fails only when the waiter is still pending. Being a helper, a
// failed assertion here returns from the helper, not from the calling test.
void awaitCall(const std::shared_ptr<ClientCallBase>& call) {
    ASSERT_FALSE(call->_waiter.wait_for(std::chrono::seconds(10))) << "call did not complete";
}

// Reads the error code left on the call's client request; the tests treat 0 as success.
int32_t codeOf(const std::shared_ptr<ClientCallBase>& call) {
    return call->getClientRequest()->_errorCode;
}

// Returns the error text of the call's request, or an empty string when none was set, so that
// comparisons never dereference a null pointer.
std::string textOf(const std::shared_ptr<ClientCallBase>& call) {
    const auto& m = call->getClientRequest()->_errorMsg;
    return m ? *m : std::string();
}

// A runtime whose "ns1" is served by a connector wired to the fakes.
struct Wired {
    // Builds a connector for the given namespace-service and storage-service addresses, makes it
    // the default and registers it under ns1. Tests pass an empty address to leave that side
    // without a service and exercise the not-initialized paths.
    Wired(const std::string& nsAddress, const std::string& stsAddress) {
        connector = rt.connector(nsAddress, stsAddress);
        rt.manager->setDefaultNamespaceConnector(connector);
        rt.manager->registerNamespace(S("ns1"), connector);
    }
    // Declared before connector, so it is destroyed after it, because members are destroyed in
    // reverse order.
    TestRuntime rt;
    std::shared_ptr<NamespaceConnector> connector;
};

// ---- namespace information -------------------------------------------------------------------

pt::NamespaceInfoProtoPtr decodeInfo(const StringPtr& data) {
    // Missing data gives null instead of being handed to fromData, so the callers' ASSERT_TRUE
    // catches an absent answer.
    return data ? pt::NamespaceInfoProto::fromData(data) : nullptr;
}

// Uses a live runtime whose namespace address points at a fake serving a table with ns1 and ns2.
TEST(NamespaceInfoCallTest, AnswersFromTheConnectedServices) {
    FakeNamespaceService nss;
    nss.setView(tableView(9, {{"ns1", "qor://b1/"}, {"ns2", "qor://b2/"}}));
    LiveRuntime rt;
    rt.options->set(&LibclientSettings::namespaceRpcAddress, S(nss.address()));
    rt.build();
    // The answers are returned directly by getNamespaceInfo and getNamespaceInfoList, so this test
    // does not await anything.
    clGetNamespaceInfoCall call(rt.main, 5ms);

    // Without an address, the lookup goes through the default connector. The entry's AttrLong9
    // must equal the manager's handle for that connector.
    auto one = decodeInfo(call.getNamespaceInfo(S("ns1"), nullptr));
    ASSERT_TRUE(one);
    EXPECT_EQ(*one->getUri(), "qor://b1/");
    EXPECT_EQ(one->getAttrLong9(),
              rt.manager->handleOf(rt.manager->getDefaultNamespaceConnector().get()));
    // With the address, the same answer through that service's index.
    auto byAddress = decodeInfo(call.getNamespaceInfo(S("ns2"), S(nss.address())));
    ASSERT_TRUE(byAddress);
    EXPECT_EQ(*byAddress->getUri(), "qor://b2/");

    // An unknown name still yields an encoded entry: it has no name and the lookup error in
    // AttrText7. The message ends with <null> because the address passed here is null.
    auto missing = decodeInfo(call.getNamespaceInfo(S("nope"), nullptr));
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->getName(), nullptr);
    EXPECT_NE(missing->getAttrText7()->find("Namespace nope does not exist in <null>"),
              std::string::npos);

    // The list holds every namespace of the served table in table order, so index 1 is ns2.
    auto list = pt::ConfigurationInfoProto::fromData(call.getNamespaceInfoList());
    ASSERT_TRUE(list && list->getNamespaces());
    ASSERT_EQ(list->getNamespaces()->size(), 2u);
    EXPECT_EQ(*list->getNamespaces()->at(1)->getName(), "ns2");
}

// The fake fails every request it records under 1003, so the runtime never obtains a table.
TEST(NamespaceInfoCallTest, TimeOutsAreErrorEntries) {
    FakeNamespaceService nss;
    nss.always(1003, FakeOutcome::failure(kRefused));
    LiveRuntime rt;
    rt.options->set(&LibclientSettings::namespaceRpcAddress, S(nss.address()));
    // A zero-second info timeout makes the lookup give up at once instead of waiting for a table.
    rt.options->set(&LibclientSettings::nsinfoTimeoutSecond, 0);
    rt.build();
    clGetNamespaceInfoCall call(rt.main, 5ms);

    // When an address is given, the timeout message names that address. When the address is empty,
    // the message mentions the configuration file instead, so only its prefix is checked.
    auto one = decodeInfo(call.getNamespaceInfo(S("ns1"), S(nss.address())));
    ASSERT_TRUE(one && one->getAttrText7());
    EXPECT_EQ(*one->getAttrText7(), "Timeout to get namespace infos from " + nss.address());
    auto all = decodeInfo(call.getNamespaceInfo(S("ns1"), S("")));
    ASSERT_TRUE(all && all->getAttrText7());
    EXPECT_EQ(all->getAttrText7()->rfind("Timeout to get namespace infos from with conf file ", 0),
              0u);

    // Even after a timeout, the list holds exactly one entry: an unnamed entry that carries the
    // error text.
    auto list = pt::ConfigurationInfoProto::fromData(call.getNamespaceInfoList());
    ASSERT_TRUE(list && list->getNamespaces());
    ASSERT_EQ(list->getNamespaces()->size(), 1u);
    EXPECT_EQ(list->getNamespaces()->at(0)->getName(), nullptr);
    EXPECT_TRUE(list->getNamespaces()->at(0)->getAttrText7());
}

TEST(NamespaceInfoCallTest, NoKnownNamespacesGiveAnEmptyList) {
    FakeNamespaceService nss;  // connect reply without a table
    LiveRuntime rt;
    rt.options->set(&LibclientSettings::namespaceRpcAddress, S(nss.address()));
    rt.build();
    // With no table at all, the list still decodes. Its namespace vector may be null or empty, and
    // both are accepted.
    auto list = pt::ConfigurationInfoProto::fromData(
        clGetNamespaceInfoCall(rt.main, 5ms).getNamespaceInfoList());
    ASSERT_TRUE(list);
    EXPECT_TRUE(!list->getNamespaces() || list->getNamespaces()->empty());
}

TEST(NamespaceInfoCallTest, MissingRuntimePiecesAreErrorEntries) {
    // The call is built with a null main; it reports this as an error entry instead of failing.
    auto entry = decodeInfo(clGetNamespaceInfoCall(nullptr).getNamespaceInfo(S("a"), nullptr));
    ASSERT_TRUE(entry && entry->getAttrText7());
    EXPECT_EQ(*entry->getAttrText7(), "_main == nullptr");
}

// ---- lock, unlock and the rename guard lock -------------------------------------------------

class Context : public RenameLockContext {
  public:
    // Gives fixed answers to the two questions ClientGuardLock asks its context: whether to lock
    // at all, and by which mechanism.
    Context(bool atomic, pt::AtomicRenameType type) : atomic(atomic), type(type) {}
    bool isAtomicRename() const override { return atomic; }
    pt::AtomicRenameType getAtomicRenameType() const override { return type; }

  private:
    bool atomic;
    pt::AtomicRenameType type;
};

// Builds a guard of lock type RENAME_QOR on key /dst/file. As the tests show, the lock attempt
// runs in the constructor and the release in the destructor, so each scope below brackets one lock
// and its unlock.
std::shared_ptr<ClientGuardLock> guard(const std::shared_ptr<LibclientMain>& main,
                                       pt::AtomicRenameType type, bool atomic = true,
                                       const char* ns = "ns1") {
    return std::make_shared<ClientGuardLock>(main, S("RENAME_QOR"), S("/dst/file"), S(ns),
                                             std::make_shared<Context>(atomic, type));
}

// The fake answers both kinds of request: the lock with an empty body and the unlock with ok. The
// call treats both as success.
TEST(LockCallsTest, RequestsCarryWhatTheServiceNeeds) {
    FakeNamespaceService nss;
    nss.always(4100, FakeOutcome::reply(""));
    nss.always(4101, FakeOutcome::reply("ok"));
    Wired w(nss.address(), "");
    auto lock = std::make_shared<clLockCall>(w.rt.main, S("ns1"), S("RENAME_QOR"), S("/k"));
    lock->execute();
    awaitCall(lock);
    EXPECT_EQ(codeOf(lock), 0);
    auto unlock = std::make_shared<clUnlockCall>(w.rt.main, S("ns1"), S("RENAME_QOR"), S("/k"));
    unlock->execute();
    awaitCall(unlock);
    EXPECT_EQ(codeOf(unlock), 0);

    // Decodes the first body the fake recorded as the request the client sent. Owner and header
    // user are both hadoop, although the call was given no user. The unset AttrText4 and AttrInt6
    // stay null and zero.
    auto sentLock = pt::NssLockRequestProto::fromData(S(nss.received(4100).at(0).body));
    ASSERT_TRUE(sentLock);
    EXPECT_EQ(*sentLock->getLockType(), "RENAME_QOR");
    EXPECT_EQ(*sentLock->getLockKey(), "/k");
    EXPECT_EQ(*sentLock->getOwner(), "hadoop");
    EXPECT_EQ(sentLock->getAttrText4(), nullptr);
    EXPECT_EQ(sentLock->getAttrInt6(), 0);
    EXPECT_EQ(*sentLock->getRequestHeader()->getNsName(), "ns1");
    EXPECT_EQ(*sentLock->getRequestHeader()->getUser(), "hadoop");
    auto sentUnlock = pt::NssUnlockRequestProto::fromData(S(nss.received(4101).at(0).body));
    ASSERT_TRUE(sentUnlock);
    EXPECT_EQ(*sentUnlock->getLockKey(), "/k");
}

TEST(ClientGuardLockTest, TypesAndOutcomes) {
    FakeNamespaceService nss;
    // Unlocks succeed throughout; each block below sets the lock outcome before it builds its
    // guard.
    nss.always(4101, FakeOutcome::reply(""));
    Wired w(nss.address(), "");

    {  // NS: locked after the lock call; the release sends one unlock.
        nss.always(4100, FakeOutcome::reply(""));
        auto g = guard(w.rt.main, pt::AtomicRenameType::NS);
        EXPECT_TRUE(g->isLocked());
        EXPECT_EQ(g->getErrorCode(), 0);
        EXPECT_EQ(nss.count(4101), 0u);
    }
    // These counts are checked after the scope closes, so the unlock sent by the destructor is
    // included.
    EXPECT_EQ(nss.count(4100), 1u);
    EXPECT_EQ(nss.count(4101), 1u);

    {  // NS refused by the service: not locked, the service's code, no unlock afterwards.
        // A refused lock keeps the service's code and message. Its destructor sends no unlock,
        // which is why the unlock count stays at one.
        nss.always(4100, FakeOutcome::failure(kRefused, "lock held by another client"));
        auto g = guard(w.rt.main, pt::AtomicRenameType::NS);
        EXPECT_FALSE(g->isLocked());
        EXPECT_EQ(g->getErrorCode(), kRefused);
        EXPECT_EQ(*g->getErrorMessage(), "lock held by another client");
    }
    EXPECT_EQ(nss.count(4101), 1u);

    {  // NS for a namespace without connector.
        // The name nobody has no registered connector, so nothing is sent and the guard reports
        // 23005 with the connector message.
        auto g = guard(w.rt.main, pt::AtomicRenameType::NS, true, "nobody");
        EXPECT_FALSE(g->isLocked());
        EXPECT_EQ(g->getErrorCode(), 23005);
        EXPECT_EQ(*g->getErrorMessage(), "Namespace Connector is not initialized.");
    }

    // Clearing the record lets the final check prove that none of the next three guards contacted
    // the service.
    nss.clearReceived();
    {  // QOR: locked without a call; not atomic: inert.
        // A QOR guard reports locked without sending any request.
        auto q = guard(w.rt.main, pt::AtomicRenameType::QOR);
        EXPECT_TRUE(q->isLocked());
        // A non-atomic guard does nothing and carries no error.
        auto inert = guard(w.rt.main, pt::AtomicRenameType::NS, false);
        EXPECT_FALSE(inert->isLocked());
        EXPECT_EQ(inert->getErrorCode(), 0);
        // Type value 7 is not handled, so the guard reports 23000 with the unsupported-type
        // message.
        auto other = guard(w.rt.main, static_cast<pt::AtomicRenameType>(7));
        EXPECT_FALSE(other->isLocked());
        EXPECT_EQ(other->getErrorCode(), 23000);
        EXPECT_EQ(other->getErrorMessage()->rfind("does not support this atomic rename type: ", 0),
                  0u);
    }
    EXPECT_TRUE(nss.received().empty());
}

TEST(ClientGuardLockTest, NsLocksOfOneKeyExcludeEachOther) {
    // No outcome is configured, so the fake's own lock table decides: a key that is already held
    // is refused with kLockHeld.
    FakeNamespaceService nss;  // its own lock table
    Wired w(nss.address(), "");
    {
        auto first = guard(w.rt.main, pt::AtomicRenameType::NS);
        ASSERT_TRUE(first->isLocked());
        // The second guard asks for the same key while the first still holds it. It is refused,
        // and the message names the key.
        auto second = guard(w.rt.main, pt::AtomicRenameType::NS);
        EXPECT_FALSE(second->isLocked());
        EXPECT_EQ(second->getErrorCode(), FakeNamespaceService::kLockHeld);
        EXPECT_NE(second->getErrorMessage()->find("/dst/file"), std::string::npos);
    }
    // The refused guard sent no unlock; the holder's release frees the key.
    EXPECT_EQ(nss.count(4101), 1u);
    // This temporary is created and destroyed within the statement, so its own unlock follows at
    // once.
    EXPECT_TRUE(guard(w.rt.main, pt::AtomicRenameType::NS)->isLocked());
}

// The LODO type against the local table service.
class LodoContext : public RenameLockContext {
  public:
    // Replaces sleep with a no-op, so any wait the LODO code performs returns immediately.
    LodoContext(std::shared_ptr<torrimo::cellvane::LodoOptions> options, int64_t timeout)
        : options(std::move(options)), timeout(timeout) {
        runtime = std::make_shared<torrimo::cellvane::LodoRuntime>();
        runtime->sleep = [](int64_t) {};
    }
    bool isAtomicRename() const override { return true; }
    pt::AtomicRenameType getAtomicRenameType() const override { return pt::AtomicRenameType::LODO; }
    // The table name, credential, options, timeout and runtime are what the guard uses to reach
    // the table service. Null options make initialization fail, as
    // LodoWithoutTableSettingsCannotLock shows.
    StringPtr getLodoTableName() const override { return S("rename_locks"); }
    std::shared_ptr<torrimo::cellvane::LodoCredentialSource> getLodoCredential() const override {
        // This must match the credential that the fixture registers on the server.
        return std::make_shared<torrimo::cellvane::FixedLodoCredential>(
            torrimo::cellvane::Credential{"AKID-g", "g-secret", "g-token"});
    }
    std::shared_ptr<torrimo::cellvane::LodoOptions> getLodoOption() const override {
        return options;
    }
    int64_t getLockTimeout() const override { return timeout; }
    std::shared_ptr<torrimo::cellvane::LodoRuntime> getLodoRuntime() const override {
        return runtime;
    }

    std::shared_ptr<torrimo::cellvane::LodoOptions> options;
    int64_t timeout;
    std::shared_ptr<torrimo::cellvane::LodoRuntime> runtime;
};

struct LodoFixture {
    // Starts the local table service, registers the credential that LodoContext returns, and opens
    // a separate store client on the same table. Through that client the tests read and plant rows
    // independently of the guards.
    LodoFixture() {
        std::string error;
        // Failures are only recorded in started and storeReady; each test asserts both before
        // using the fixture.
        started = server.Start(&error);
        server.AddCredential("AKID-g", "g-secret", "g-token");
        options = std::make_shared<torrimo::cellvane::LodoOptions>();
        options->endpoint = S(server.endpoint());
        options->instanceName = S("inst");
        auto context = LodoContext(options, 0);
        store = std::make_shared<torrimo::cellvane::AtomicRenameLodoClient>(
            options, S("rename_locks"), context.getLodoCredential(), *context.runtime);
        storeReady = store->init();
    }
    // Guards here use cache_ns, which has no connector in this runtime; the LODO path still locks
    // without one.
    std::shared_ptr<ClientGuardLock> guardWith(int64_t timeout, const char* key = "/dst/file") {
        return std::make_shared<ClientGuardLock>(rt.main, S("RENAME_QOR"), S(key), S("cache_ns"),
                                                 std::make_shared<LodoContext>(options, timeout));
    }
    // Reads the raw value of the row. When the row is absent, value stays null, and the tests
    // check that case with StrUtil::isEmpty.
    StringPtr row(const char* key) {
        StringPtr value;
        store->get(S(key), value);
        return value;
    }

    kestrun::testing::LodoServiceServer server;
    bool started = false;
    bool storeReady = false;
    std::shared_ptr<torrimo::cellvane::LodoOptions> options;
    std::shared_ptr<torrimo::cellvane::AtomicRenameLodoClient> store;
    TestRuntime rt;
};

TEST(ClientGuardLockTest, LodoRowsLockAndRelease) {
    LodoFixture f;
    ASSERT_TRUE(f.started && f.storeReady);
    {
        // Taking the lock writes a row for the key. Its value is kept so the test can show that
        // the refused guard leaves the row untouched.
        auto first = f.guardWith(100000);
        ASSERT_TRUE(first->isLocked())
            << (first->getErrorMessage() ? *first->getErrorMessage() : "");
        ASSERT_TRUE(f.row("/dst/file"));
        const std::string taken = *f.row("/dst/file");
        // A second guard for the key fails while the row is young; the row stays.
        auto second = f.guardWith(100000);
        EXPECT_FALSE(second->isLocked());
        // While the row is younger than the timeout, the second write fails with 26001 and a
        // message naming the key and the table.
        EXPECT_EQ(second->getErrorCode(), 26001);
        EXPECT_EQ(*second->getErrorMessage(), "failed write /dst/file row to table rename_locks");
        ASSERT_TRUE(f.row("/dst/file"));
        EXPECT_EQ(*f.row("/dst/file"), taken);
    }
    // The first guard's release deleted its row; the failed one deleted nothing.
    EXPECT_TRUE(StrUtil::isEmpty(f.row("/dst/file")));
}

TEST(ClientGuardLockTest, LodoLeftBehindRowsAreDeletedButTheFinderStillFails) {
    LodoFixture f;
    ASSERT_TRUE(f.started && f.storeReady);
    // Plants a row whose value is not a number. The guard deletes it as left behind but still
    // reports 26001; only the next guard succeeds.
    ASSERT_EQ(f.store->put(S("/left"), S("not a number")), 0);
    auto finder = f.guardWith(1000, "/left");
    EXPECT_FALSE(finder->isLocked());
    EXPECT_EQ(finder->getErrorCode(), 26001);
    EXPECT_TRUE(StrUtil::isEmpty(f.row("/left")));
    EXPECT_TRUE(f.guardWith(1000, "/left")->isLocked());

    // A row younger than the timeout is kept.
    ASSERT_EQ(f.store->put(S("/young"), S(std::to_string(KestrunTime::currentTimeMillis()))), 0);
    EXPECT_FALSE(f.guardWith(100000, "/young")->isLocked());
    EXPECT_FALSE(StrUtil::isEmpty(f.row("/young")));
}

TEST(ClientGuardLockTest, LodoReleaseLeavesAnotherGuardsRow) {
    LodoFixture f;
    ASSERT_TRUE(f.started && f.storeReady);
    {
        auto mine = f.guardWith(100000, "/k");
        ASSERT_TRUE(mine->isLocked());
        // Another client took the row as left behind and wrote its own.
        ASSERT_EQ(f.store->remove(S("/k")), 0);
        ASSERT_EQ(f.store->forbidOverwritePut(S("/k"), S("999")), 0);
    }
    ASSERT_FALSE(StrUtil::isEmpty(f.row("/k")));
    EXPECT_EQ(*f.row("/k"), "999");
}

TEST(ClientGuardLockTest, LodoWithoutTableSettingsCannotLock) {
    TestRuntime rt;
    // With null options, the guard cannot initialize its LODO client and reports 26000.
    auto g = std::make_shared<ClientGuardLock>(rt.main, S("RENAME_QOR"), S("/k"), S("cache_ns"),
                                               std::make_shared<LodoContext>(nullptr, 1));
    EXPECT_FALSE(g->isLocked());
    EXPECT_EQ(g->getErrorCode(), 26000);
    EXPECT_EQ(*g->getErrorMessage(), "failed init LodoClient.");
}

// ---- storage-service calls ------------------------------------------------------------------

TEST(FlushLocalReplicaCallTest, SendsThePassThroughValuesAsSuperUser) {
    // The fake answers the flush request with done. That body must come back unchanged as the
    // call's data.
    FakeStorageService sts;
    sts.always(2006, FakeOutcome::reply("done"));
    Wired w("", sts.address());
    // makeCall resolves empty_ns, which is not registered, to the default connector, as the
    // pointer check shows. The header user is hadoop, whatever the caller.
    auto call = clFlushLocalReplicaCall::makeCall(w.rt.main, S("empty_ns"), S("a"), S("b"), 17);
    EXPECT_EQ(call->getNamespaceConnector(), w.connector.get());
    call->execute();
    awaitCall(call);
    EXPECT_EQ(codeOf(call), 0);
    EXPECT_EQ(*call->getClientRequest()->_data, "done");
    auto sent = pt::StsFlushLocalReplicaRequestProto::fromData(S(sts.received(2006).at(0).body));
    ASSERT_TRUE(sent);
    EXPECT_EQ(*sent->getAttrText1(), "a");
    EXPECT_EQ(*sent->getAttrText2(), "b");
    EXPECT_EQ(sent->getAttrInt3(), 17);
    EXPECT_EQ(*sent->getRequestHeader()->getUser(), "hadoop");
    EXPECT_EQ(*sent->getRequestHeader()->getNsName(), "empty_ns");

    // A failing reply passes its code and text through unchanged.
    sts.always(2006, FakeOutcome::failure(kRefused, "no such replica"));
    auto failing = clFlushLocalReplicaCall::makeCall(w.rt.main, S("ns1"), S("a"), S("b"), 1);
    failing->execute();
    awaitCall(failing);
    EXPECT_EQ(codeOf(failing), kRefused);
    EXPECT_EQ(textOf(failing), "no such replica");

    // Here the connector has no storage address, so the call completes with 23005 without sending
    // anything.
    Wired noStorage("", "");
    auto unsent = clFlushLocalReplicaCall::makeCall(noStorage.rt.main, S("ns1"), S("a"), S("b"), 1);
    unsent->execute();
    awaitCall(unsent);
    EXPECT_EQ(codeOf(unsent), 23005);
    EXPECT_EQ(textOf(unsent), "Storage RPC client is not initialized for this namespace");
}

TEST(AddBlacklistCallTest, SendsTheGrandparentDirectory) {
    FakeStorageService sts;
    sts.always(2012, FakeOutcome::reply(""));
    Wired w("", sts.address());
    // Each path maps to the directory two levels above the file, stopping at the root. So
    // /a/b/c/file gives /a/b, and both /a/file and /file give /.
    struct Case {
        const char* file;
        const char* sent;
    } cases[] = {{"/a/b/c/file", "/a/b"}, {"/a/file", "/"}, {"/file", "/"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        sts.clearReceived();
        // User alice travels in the header and must reach the service unchanged.
        auto header = ClientCallBase::make_request_header(S("alice"), S("ns1"));
        auto call = std::make_shared<clAddBlacklistCall>(w.rt.main, S(c.file), header);
        call->execute();
        awaitCall(call);
        EXPECT_EQ(codeOf(call), 0);
        auto got = sts.received(2012);
        ASSERT_EQ(got.size(), 1u);
        // The request id the call reports is the same id the fake saw on the wire.
        EXPECT_EQ(got[0].callId, call->getRequestId());
        auto sent = pt::StsAddBlacklistPathRequestProto::fromData(S(got[0].body));
        ASSERT_TRUE(sent);
        EXPECT_EQ(*sent->getPath(), c.sent);
        EXPECT_EQ(*sent->getRequestHeader()->getUser(), "alice");
    }
    // With no storage address, the result is the same 23005 as for the flush call.
    Wired noStorage("", "");
    auto call = std::make_shared<clAddBlacklistCall>(
        noStorage.rt.main, S("/a/b/c"), ClientCallBase::make_request_header(S("u"), S("ns1")));
    call->execute();
    awaitCall(call);
    EXPECT_EQ(codeOf(call), 23005);
}

// ---- summary report -------------------------------------------------------------------------

std::shared_ptr<clReportSummaryCall> summaryCall(const std::shared_ptr<LibclientMain>& main,
                                                 const char* ns = "ns1") {
    // The header carries kSuperUser and the given namespace. Passing nobody on a bare runtime
    // exercises the missing-connector path.
    auto request = std::make_shared<pt::NssReportSummaryRequestProto>();
    request->setRequestHeaderData(ClientCallBase::make_request_header_data(kSuperUser, S(ns)));
    return std::make_shared<clReportSummaryCall>(main, std::make_shared<SimpleRequest>(request));
}

TEST(ReportSummaryCallTest, CompletesTheReplyWithTheClientsValues) {
    FakeNamespaceService nss;
    pt::NssReportSummaryReplyProto served;
    // The service-side namespace address and data mode are expected to be replaced by the client;
    // the other fields must pass through.
    served.setNamespaceAddress(S("service-side"));
    served.setAttrInt1(11);
    served.setAttrLong11(1234567890123);
    served.setAttrText13(S("tail"));
    served.setDataMode(S("whatever"));
    nss.always(1010, FakeOutcome::reply(*served.encode()));
    Wired w(nss.address(), "");
    auto options = w.rt.main->getLibclientOptions();

    // The data mode is CACHE only when the data cache is on and the RAM cache value is nonzero. So
    // false with 3 and true with 0 both give BLOCK, while true with 2 gives CACHE. The namespace
    // address echoes the configured RPC address, even when it is empty.
    struct Case {
        bool dataCache;
        int32_t ramCache;
        const char* address;
        const char* mode;
    } cases[] = {
        {false, 3, "", "BLOCK"},
        {true, 0, "10.0.0.1:1", "BLOCK"},
        {true, 2, "10.0.0.1:1", "CACHE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        // The options change between calls on the same runtime, so each call picks up the values
        // current when it runs.
        options->set(&LibclientSettings::dataCacheEnable, c.dataCache);
        options->set(&LibclientSettings::ramCacheEnable, c.ramCache);
        options->set(&LibclientSettings::namespaceRpcAddress, S(c.address));
        auto call = summaryCall(w.rt.main);
        call->execute();
        awaitCall(call);
        ASSERT_EQ(codeOf(call), 0) << textOf(call);
        auto reply = pt::NssReportSummaryReplyProto::fromData(call->getClientRequest()->_data);
        ASSERT_TRUE(reply);
        EXPECT_EQ(*reply->getNamespaceAddress(), c.address);
        EXPECT_EQ(*reply->getDataMode(), c.mode);
        EXPECT_EQ(reply->getAttrInt1(), 11);
        EXPECT_EQ(reply->getAttrLong11(), 1234567890123);
        EXPECT_EQ(*reply->getAttrText13(), "tail");
    }
    // Exactly one request per case reached the service.
    EXPECT_EQ(nss.received(1010).size(), 3u);
}

TEST(ReportSummaryCallTest, BadRepliesAndMissingConnector) {
    FakeNamespaceService nss;
    Wired w(nss.address(), "");
    // Both an empty body and a body that is not a flatbuffer fail to parse, with 23001.
    for (const char* body : {"", "not a flatbuffer"}) {
        SCOPED_TRACE(body);
        nss.always(1010, FakeOutcome::reply(body));
        auto call = summaryCall(w.rt.main);
        call->execute();
        awaitCall(call);
        EXPECT_EQ(codeOf(call), 23001);
        EXPECT_EQ(textOf(call), "Failed to parse report summary reply");
    }
    // A runtime with no connectors at all yields 23005 before any request is made.
    TestRuntime bare;
    auto call = summaryCall(bare.main, "nobody");
    call->execute();
    awaitCall(call);
    EXPECT_EQ(codeOf(call), 23005);
    EXPECT_EQ(textOf(call), "Namespace Connector is not initialized.");
}

// ---- destroy cache --------------------------------------------------------------------------

struct DestroyFixture {
    using Table = std::vector<std::pair<std::string, std::string>>;
    // Serves one configuration built from the table through two namespace fakes, with the two
    // storage fakes as its nodes. A nonzero mode is set on every namespace before the
    // configuration is encoded.
    explicit DestroyFixture(const Table& table, int mode = 0) {
        auto config = pt::ConfigurationInfoProto::fromData(
            S(FakeNamespaceService::makeConfiguration(1, table)));
        if (mode != 0) {
            for (const auto& info : *config->getNamespaces()) {
                info->setMode(static_cast<pt::NamespaceMode>(mode));
            }
            config->setNamespaces(config->getNamespaces());
        }
        FakeClusterView view;
        view.configuration = *config->encode();
        view.storageNodes = {sts1.address(), sts2.address()};
        nssA.setView(view);
        nssB.setView(view);
        for (auto* f : {&nssA, &nssB}) {
            // Both namespace fakes accept 1011 and both storage fakes accept 1003, so an
            // unmodified run succeeds. Individual tests then override single fakes to produce
            // failures.
            f->always(1011, FakeOutcome::reply(""));
        }
        for (auto* f : {&sts1, &sts2}) {
            f->always(1003, FakeOutcome::reply(""));
        }
        // Two namespace addresses, separated by a comma and a space; the destroy call must reach
        // each of them.
        rt.options->set(&LibclientSettings::namespaceRpcAddress,
                        S(nssA.address() + ", " + nssB.address()));
        rt.options->set(&LibclientSettings::nsinfoTimeoutSecond, 10);
        rt.build();
    }
    // Starts the call without awaiting it. The first destroy test shows the call is already
    // complete when execute() returns, so results are read directly.
    std::shared_ptr<clDestroyCacheCall> run() {
        auto request = std::make_shared<SimpleRequest>();
        request->_requestHeader = ClientCallBase::make_request_header(kSuperUser, S("empty_ns"));
        auto call = std::make_shared<clDestroyCacheCall>(rt.main, request);
        call->execute();
        return call;
    }
    // True once the default connector's timer service lists both storage nodes from the served
    // view. Each step checks for null first.
    bool nodesKnown() {
        auto c = rt.manager->getDefaultNamespaceConnector();
        auto t = c ? c->getTimerService() : nullptr;
        auto n = t ? t->getCurrentNodes() : nullptr;
        return n && n->size() == 2;
    }

    FakeStorageService sts1, sts2;
    FakeNamespaceService nssA, nssB;
    LiveRuntime rt;
};

TEST(DestroyCacheCallTest, EveryAddressAndNodeIsAskedAndAwaited) {
    DestroyFixture f(DestroyFixture::Table{{"ns1", "qor://b/"}});
    auto call = f.run();
    // A zero wait already reports completion.
    ASSERT_FALSE(call->_waiter.wait_for(0ms));
    EXPECT_EQ(codeOf(call), 0) << textOf(call);
    ASSERT_TRUE(f.nodesKnown());
    auto a = f.nssA.received(1011);
    auto b = f.nssB.received(1011);
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(b.size(), 1u);
    // Both namespace services receive the same call id and an empty body, whereas the two storage
    // nodes receive distinct ids.
    EXPECT_EQ(a[0].callId, b[0].callId);
    EXPECT_TRUE(a[0].body.empty());
    EXPECT_EQ(f.sts1.count(1003), 1u);
    EXPECT_EQ(f.sts2.count(1003), 1u);
    EXPECT_NE(f.sts1.received(1003)[0].callId, f.sts2.received(1003)[0].callId);
}

TEST(DestroyCacheCallTest, FailuresOfTheFanOutAreReported) {
    DestroyFixture f(DestroyFixture::Table{{"ns1", "qor://b/"}});
    f.nssB.always(1011, FakeOutcome::failure(kRefused, "busy"));
    f.sts2.always(1003, FakeOutcome::failure(kRefused, "disk gone"));
    auto call = f.run();
    // One namespace target and one storage target fail. The result is 23001, and its text names
    // each failed service with its error but not the namespace address that succeeded.
    EXPECT_EQ(codeOf(call), 23001);
    const std::string text = textOf(call);
    EXPECT_NE(text.find("namespace service " + f.nssB.address()), std::string::npos) << text;
    EXPECT_NE(text.find("busy"), std::string::npos) << text;
    EXPECT_NE(text.find("storage service " + f.sts2.address()), std::string::npos) << text;
    EXPECT_EQ(text.find(f.nssA.address()), std::string::npos) << text;
    // The failed request was attempted once, and the other targets were still asked.
    EXPECT_EQ(f.nssB.count(1011), 1u);
    EXPECT_EQ(f.nssA.count(1011), 1u);
    EXPECT_EQ(f.sts1.count(1003), 1u);
}

TEST(DestroyCacheCallTest, BlockModeNamespacesRefuseAndNothingIsSent) {
    // Mode 1 is set on both namespaces, which the call reports as block mode. It refuses before
    // contacting any target.
    DestroyFixture f(DestroyFixture::Table{{"ns1", "vnf://a/"}, {"ns2", "vnf://b/"}}, 1);
    auto call = f.run();
    EXPECT_EQ(codeOf(call), 23001);
    EXPECT_EQ(textOf(call),
              "There exists VornelFS block mode namespace, destroy cache is not allowed");
    EXPECT_EQ(f.nssA.count(1011) + f.nssB.count(1011), 0u);
    EXPECT_EQ(f.sts1.count(1003) + f.sts2.count(1003), 0u);
}

// Uses the same timeout setup as TimeOutsAreErrorEntries. Without a namespace list, the call fails
// with the timeout text and sends no 1011 request.
TEST(DestroyCacheCallTest, ANamespaceListThatTimedOutRefuses) {
    FakeNamespaceService nss;
    nss.always(1003, FakeOutcome::failure(kRefused));
    nss.always(1011, FakeOutcome::reply(""));
    LiveRuntime rt;
    rt.options->set(&LibclientSettings::namespaceRpcAddress, S(nss.address()));
    rt.options->set(&LibclientSettings::nsinfoTimeoutSecond, 0);
    rt.build();
    auto request = std::make_shared<SimpleRequest>();
    request->_requestHeader = ClientCallBase::make_request_header(kSuperUser, S("empty_ns"));
    auto call = std::make_shared<clDestroyCacheCall>(rt.main, request);
    call->execute();
    EXPECT_EQ(codeOf(call), 23001);
    EXPECT_NE(textOf(call).find("Timeout to get namespace infos"), std::string::npos);
    EXPECT_EQ(nss.count(1011), 0u);
}

}  // namespace
}  // namespace kestrun::testing
