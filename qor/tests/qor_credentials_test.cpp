// The credential sources and the credential manager against the meta-server, instance-metadata
// and credential-service fakes, and role credentials against the local Qor store.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/dezev_credential_info.h"
#include "common/error_msg.h"
#include "common/generated/dezev_credential_proto.h"
#include "common/generated/dezev_credential_provider_proto.h"
#include "common/tests/capture_sink.h"
#include "qor/qor_http_client.h"
#include "qor/tests/qor_test_env.h"
#include "qor/torrimo_dezev_auth.h"
#include "qor/torrimo_meta_client.h"
#include "testing/qor_store/credential_services.h"
#include "testing/qor_store/qor_store_controls.h"

using namespace qortest;
using kestrun::testing::CredentialService;
using kestrun::testing::InstanceMetadataServer;
using kestrun::testing::MetaServer;

namespace {

// Opens the file in binary mode so "\r\n" and tabs reach the disk unchanged. The temporary stream
// is flushed and closed at the end of the statement, before any read.
void writeFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Fresh process-wide manager state and a meta client pointed at the fakes, pauses recorded.
class CredentialTest : public QorStoreEnv {
  protected:
    // Starts the three fakes, points a meta client at them, and attaches it to the process-wide
    // auth object. A failed ASSERT returns from SetUp early, and the members after it stay unset.
    void SetUp() override {
        QorStoreEnv::SetUp();
        std::string error;
        ASSERT_TRUE(meta_.Start(&error)) << error;
        ASSERT_TRUE(imds_.Start(&error)) << error;
        ASSERT_TRUE(sts_.Start(&error)) << error;
        TorrimoMetaClientSettings s;
        s.metaServerHost = "127.0.0.1";
        s.metaServerPort = meta_.port();
        s.metaServerPorts = 1;
        s.metaDataUrl = imds_.url() + InstanceMetadataServer::kBase;
        s.sleeper = metaSleeps_.sleeper();
        // The only endpoint-table row. The meta-server test gets "qor-vpc.test" from it while the
        // fake reports "CN-Test-1" and "VPC" in upper case.
        s.endpointTable = {{"cn-test-1", "vpc", "qor-vpc.test"}};
        client_ = std::make_shared<TorrimoMetaClient>(s);
        // getInstance hands out a process-wide object, so cached credentials from an earlier test
        // would survive without the reset on the next line.
        auth_ = TorrimoDezevAuth::getInstance();
        auth_->resetForTesting();
        // The client is attached before configure. Both settings' sleepers record pauses instead
        // of sleeping, so the retry loops finish at once.
        auth_->setMetaClient(client_);
        TorrimoDezevAuthSettings a;
        a.sleeper = authSleeps_.sleeper();
        auth_->configure(a);
    }
    // Undoes SetUp on the shared auth object: cached keys, the meta client that points at fakes
    // about to stop, and the recording sleeper are all cleared.
    void TearDown() override {
        auth_->resetForTesting();
        auth_->setMetaClient(nullptr);
        auth_->configure({});
        QorStoreEnv::TearDown();
    }
    // A credential that names a source (endpoint, format JSON) instead of holding keys. Its keys
    // appear only once initAuth or updateAuth has fetched them.
    DezevCredentialInfoPtr provider(const std::string& endpoint) {
        return std::make_shared<DezevCredentialInfo>(S(endpoint), S("JSON"));
    }
    // Dereferences the loaded token's key id. The failure tests rely on it being an empty string
    // rather than null after a failed fetch.
    std::string keyId(const DezevCredentialInfoPtr& c) { return *c->loadToken()->accessKeyId; }

    MetaServer meta_;
    InstanceMetadataServer imds_;
    CredentialService sts_;
    SleepLog metaSleeps_;
    SleepLog authSleeps_;
    std::shared_ptr<TorrimoMetaClient> client_;
    std::shared_ptr<TorrimoDezevAuth> auth_;
};

TEST_F(CredentialTest, MetaServerAndInstanceMetadata) {
    meta_.SetRegion("CN-Test-1");
    meta_.SetNetworkType("VPC");
    EXPECT_EQ(client_->getQorEndpointFromPyxMeta(), "qor-vpc.test");  // lower-cased look-up
    meta_.SetNetworkType("classical");                                // cached: not asked again
    EXPECT_EQ(client_->getClusterNetworkType(), "VPC");
    EXPECT_EQ(meta_.Requests("/cluster-network-type"), 1);
    // No endpoint-table row is used for this lookup. The KMS host is built from the lower-cased
    // region and the cached "VPC" type.
    EXPECT_EQ(client_->getKmsEndpointFromPyxMeta(), "kms-vpc.cn-test-1.torrimo.com");

    // Role keys: a missing answer is "unknown" for the plain getter, a failure for the keys.
    std::string id = "keep", secret = "keep", token = "keep";
    // The meta fake has no role keys yet. The plain getter reports "unknown", while the key getter
    // fails and leaves its three output strings untouched.
    EXPECT_EQ(client_->getRoleAccessKeyId(), "unknown");
    EXPECT_FALSE(client_->getRoleCredentials(id, secret, token));
    EXPECT_EQ(id + secret + token, "keepkeepkeep");
    meta_.SetRoleCredentials("MID", "msecret", "mtoken");
    EXPECT_TRUE(client_->getRoleCredentials(id, secret, token));
    EXPECT_EQ(id + secret + token, "MIDmsecretmtoken");

    imds_.SetRegionId("cn-x");
    imds_.SetNetworkType("classical");
    // Built from the instance-metadata region "cn-x" and the "classical" network type, not from
    // the meta-server answers set above.
    EXPECT_EQ(client_->getQorEndpointFromNoxMeta(), "qor-cn-x-internal.torrimo.com");
    // The instance's role listing wins over the configured role; without it, the configured one.
    imds_.SetRole("listed", "NID", "nsecret", "ntoken");
    EXPECT_TRUE(client_->getTokenFromNoxService(id, secret, token, S("configured")));
    EXPECT_EQ(id + secret + token, "NIDnsecretntoken");
    // Deleting the role listing makes the instance-metadata lookup come up empty, so the
    // configured role name is returned.
    imds_.Remove(std::string(InstanceMetadataServer::kBase) + InstanceMetadataServer::kRoleItem);
    EXPECT_EQ(*client_->getNOXRoleName(S("configured")), "configured");
}

// Only a JSON object whose three members are all strings is accepted; member order and extra
// members do not matter. A rejected document leaves every output unchanged.
TEST_F(CredentialTest, CredentialDocuments) {
    struct Case {
        const char* name;
        std::string body;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"all members, any order, extras",
         R"({"SecurityToken":"t","x":1,"AccessKeySecret":"s","AccessKeyId":"i"})", true},
        {"no token", R"({"AccessKeyId":"i","AccessKeySecret":"s"})", false},
        {"number member", R"({"AccessKeyId":1,"AccessKeySecret":"s","SecurityToken":"t"})", false},
        {"not json", "AccessKeyId=i", false},
        {"not an object", R"(["i","s","t"])", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the pauses recorded for the previous case, so the count below covers this case
        // alone.
        metaSleeps_.ms.clear();
        sts_.Set("/doc", c.body);
        std::string id = "old", secret = "old", token = "old";
        EXPECT_EQ(client_->getTokenFromUrl(id, secret, token, sts_.url() + "/doc"), c.ok);
        EXPECT_EQ(id + secret + token, c.ok ? "ist" : "oldoldold");
        // A rejected document is retried: ten recorded pauses each time, while an accepted one
        // needs none.
        EXPECT_EQ(metaSleeps_.taken().size(), c.ok ? 0u : 10u);
    }
}

TEST_F(CredentialTest, SecretsFiles) {
    const std::string d = dir_ + "/";
    writeFile(d + "p-AccessKeyId", "  id\n");
    writeFile(d + "p-AccessKeySecret", "sec\r\n");
    writeFile(d + "q-AccessKeyId", "\tid\t");
    writeFile(d + "q-AccessKeySecret", "s");
    writeFile(d + "j.json", R"({"AccessKeyId":"ji","AccessKeySecret":"js"})");
    writeFile(d + "n.json", R"({"AccessKeyId":1,"AccessKeySecret":"js"})");
    writeFile(d + "t.json", R"({"AccessKeyId":"ji","AccessKeySecret":"js","SecurityToken":7})");
    writeFile(d + "bad.json", "{");
    struct Case {
        std::string endpoint;
        bool ok;
        std::string keys;  // id|secret|token after the call (token starts as "T")
    };
    const std::vector<Case> cases = {
        {"secrets://" + d + "p-", true, "id|sec\r|"},
        {"secrets://" + d + "q-", true, "\tid\t|s|"},
        {"secrets://" + d + "j.json", true, "ji|js|T"},
        {"secrets://" + d + "t.json", true, "ji|js|T"},
        {"secrets://" + d + "n.json", false, "I|S|T"},
        {"secrets://" + d + "bad.json", false, "I|S|T"},
        {"secrets://" + d + "none-", false, "I|S|T"},
        {"secrets://", false, "I|S|T"},
        {d + "p-", false, "I|S|T"},
    };
    // Collects the log lines of every case below for the check after the loop.
    kestrun::testing::ScopedCaptureLogger capture;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.endpoint);
        std::string id = "I", secret = "S", token = "T";
        EXPECT_EQ(client_->getTokenFromSecrets(id, secret, token, c.endpoint), c.ok);
        EXPECT_EQ(id + "|" + secret + "|" + token, c.keys);
    }
    for (const auto& line : capture.lines()) {
        // The first "sec" in a line must be where "secrets" starts, or neither occurs. So the
        // secret value "sec" never shows up before the scheme name; "js" against "json" works the
        // same way.
        EXPECT_EQ(line.find("sec"), line.find("secrets")) << line;  // no value is logged
        EXPECT_EQ(line.find("js"), line.find("json")) << line;
    }
}

// Keys read from a secrets prefix without a token file sign requests without a token.
TEST_F(CredentialTest, SecretsProviderWithoutToken) {
    writeFile(dir_ + "/s-AccessKeyId", "SID\n");
    writeFile(dir_ + "/s-AccessKeySecret", "ssecret\n");
    // The store accepts SID with an empty token. A request signed with any token would not match
    // this entry.
    server_->credentials().Put({"SID", "ssecret", "", 0});
    auto cred = std::make_shared<DezevCredentialInfo>(S("secrets://" + dir_ + "/s-"), S("PLAIN"));
    QorHttpClient c(S(endpoint_), cred, 1, 2000, 1000, 30000);
    c.setSleeper(authSleeps_.sleeper());
    auto put = request(PUT, "s");
    put->setBody(S("from secrets"));
    auto r = send(c, put);
    ASSERT_EQ(r->getStatus()->code, 0) << r->getStatus()->toString();
    // rfind with position 0 is a prefix test: the signature starts with the key id read from the
    // file.
    EXPECT_EQ(server_->controls().Journal().back().Header("Authorization").rfind("QOR SID:", 0),
              0u);
    EXPECT_FALSE(server_->controls().Journal().back().Header("x-qor-security-token").size());
}

// An empty key id picks the default provider. "pyx" and "" both become PYX, "NOX" becomes
// NOX_ROLE, and a secrets path is kept as given with the PLAIN format. Any case of "PYX" maps to
// the same source.
TEST_F(CredentialTest, DefaultProviderChoices) {
    struct Case {
        std::string provider;
        std::string endpoint;
        std::string format;
    };
    const std::vector<Case> cases = {
        {"PYX", "PYX", "JSON"},
        {"NOX", "NOX_ROLE", "JSON"},
        {"pyx", "PYX", "JSON"},
        {"", "PYX", "JSON"},
        {"secrets:///nowhere/", "secrets:///nowhere/", "PLAIN"},
    };
    auto noKeys = TorrimoDezevAuthSettings();
    noKeys.sleeper = authSleeps_.sleeper();
    // Caps any fetch that choosing a default may start at one attempt, since none of these sources
    // answer.
    noKeys.maxAttempts = 1;
    auth_->configure(noKeys);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.provider);
        auth_->setDefaultProvider(S(c.provider), S("role"));
        auto cred = auth_->getQorCredential(S(""), S("secret"), nullptr);
        EXPECT_FALSE(cred->isTokenCredential);
        EXPECT_EQ(*cred->provider->endpoint, c.endpoint);
        EXPECT_EQ(*cred->provider->format, c.format);
    }
    // With a key id given there is no provider: the keys themselves form a token credential whose
    // security token is empty.
    auto keys = auth_->getQorCredential(S("id"), S("secret"), nullptr);
    EXPECT_TRUE(keys->isTokenCredential);
    EXPECT_EQ(*keys->token->securityToken, "");
}

// A source that cannot be reached is a failure, never a cached placeholder.
TEST_F(CredentialTest, UnreachableProviderIsAFailure) {
    auto pyx = provider("PYX");
    // The meta fake has no role keys, so this fetch fails and no placeholder key is cached.
    EXPECT_FALSE(auth_->initAuth(pyx));
    EXPECT_EQ(keyId(pyx), "");
    // Five recorded pauses growing as 1000·n² ms for n = 1..5: 1000, 4000, 9000, 16000, 25000.
    EXPECT_EQ(authSleeps_.taken(), (std::vector<int64_t>{1000, 4000, 9000, 16000, 25000}));

    auto url = provider(sts_.url() + "/cred");
    authSleeps_.ms.clear();
    EXPECT_FALSE(auth_->initAuth(url));
    EXPECT_EQ(authSleeps_.taken().size(), 5u);
    // The request then fails without being sent, naming the provider.
    QorHttpClient c(S(endpoint_), url, 1, 1000, 1000, 30000);
    c.setSleeper(authSleeps_.sleeper());
    auto r = send(c, request(GET, "k"));
    EXPECT_EQ(r->getStatus()->code, ErrorCode::kNoCredentials);
    EXPECT_EQ(
        *r->getStatus()->message,
        "Failed to get QOR access key from credential provider endpoint: " + sts_.url() + "/cred");
    // The journal is empty: the client gave up before sending, because the credential had no keys.
    EXPECT_TRUE(server_->controls().Journal().empty());

    // Once the service answers, the next credential gets keys: nothing empty was cached.
    sts_.SetCredentials("/cred", "RID", "rsecret", "rtoken");
    auto later = provider(sts_.url() + "/cred");
    EXPECT_TRUE(auth_->initAuth(later));
    EXPECT_EQ(keyId(later), "RID");
    // Counted after the successful fetch, so an unchanged count below shows that the second
    // credential came from the cache.
    const int fetches = sts_.Requests("/cred");
    auto again = provider(sts_.url() + "/cred");
    EXPECT_TRUE(auth_->initAuth(again));  // from the cache
    EXPECT_EQ(sts_.Requests("/cred"), fetches);
    // Both credentials point to the same cached token object.
    EXPECT_EQ(again->loadToken(), later->loadToken());
}

// Role keys rejected by the store are renewed once, however many requests were refused.
TEST_F(CredentialTest, RoleCredentialRenewal) {
    sts_.SetCredentials("/cred", "RID1", "s1", "t1");
    // Registers RID1 with the store so that the first PUT succeeds.
    server_->credentials().Put({"RID1", "s1", "t1", 0});
    auto cred = provider(sts_.url() + "/cred");
    QorHttpClient c(S(endpoint_), cred, 3, 2000, 1000, 30000);
    c.setSleeper(authSleeps_.sleeper());
    auto put = request(PUT, "role");
    put->setBody(S("r"));
    ASSERT_EQ(send(c, put)->getStatus()->code, 0);
    EXPECT_EQ(server_->controls().Journal().back().Header("x-qor-security-token"), "t1");

    // The store now refuses the old token; the service hands out new keys.
    server_->credentials().Expire("RID1");
    server_->credentials().Put({"RID2", "s2", "t2", 0});
    sts_.SetCredentials("/cred", "RID2", "s2", "t2");
    server_->controls().ClearJournal();
    auto r = send(c, request(GET, "role"));
    ASSERT_EQ(r->getStatus()->code, 0) << r->getStatus()->toString();
    const auto journal = server_->controls().Journal();
    ASSERT_EQ(journal.size(), 2u);
    EXPECT_EQ(journal[0].error_code, "SecurityTokenExpired");
    EXPECT_EQ(journal[1].Header("Authorization").rfind("QOR RID2:", 0), 0u);
    EXPECT_EQ(keyId(cred), "RID2");

    // Two threads refused with the same old keys: one renewal.
    sts_.SetCredentials("/cred", "RID3", "s3", "t3");
    const int before = sts_.Requests("/cred");
    auto a = provider(sts_.url() + "/cred");
    auto b = provider(sts_.url() + "/cred");
    // Both threads report the same stale keys with renewal forced. The test expects a single fetch
    // from the service, shared by both credentials.
    std::thread ta([&] { auth_->updateAuth("RID2", "s2", "t2", a, true); });
    std::thread tb([&] { auth_->updateAuth("RID2", "s2", "t2", b, true); });
    ta.join();
    tb.join();
    EXPECT_EQ(sts_.Requests("/cred"), before + 1);
    EXPECT_EQ(keyId(a), "RID3");
    EXPECT_EQ(keyId(b), "RID3");

    // A forced renewal that keeps getting the same keys gives up after six fetches and keeps
    // them; an unforced one accepts them at once.
    authSleeps_.ms.clear();
    // The service keeps returning the keys being replaced. The forced renewal pauses five times,
    // then keeps those keys and still reports success.
    EXPECT_TRUE(auth_->updateAuth("RID3", "s3", "t3", a, true));
    EXPECT_EQ(authSleeps_.taken().size(), 5u);
    EXPECT_EQ(keyId(a), "RID3");
    authSleeps_.ms.clear();
    EXPECT_TRUE(auth_->updateAuth("RID3", "s3", "t3", a, false));
    EXPECT_TRUE(authSleeps_.taken().empty());

    // A credential built from fixed keys has no source to fetch from, so renewing it keeps its own
    // key id.
    auto fixed = std::make_shared<DezevCredentialInfo>(S("id"), S("s"), S(""));
    EXPECT_TRUE(auth_->updateAuth("id", "s", "", fixed, true));
    EXPECT_EQ(keyId(fixed), "id");
}

// Waiters on another caller's fetch are bounded.
TEST_F(CredentialTest, WaitForAnotherFetchIsBounded) {
    // The sleeper blocks until release is set, so the first fetcher stays inside its retry pause
    // and keeps the fetch busy.
    std::atomic<bool> release{false};
    TorrimoDezevAuthSettings slow;
    slow.waitBound = std::chrono::milliseconds(100);
    slow.maxAttempts = 2;
    slow.sleeper = [&](std::chrono::milliseconds) {
        while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    };
    auth_->configure(slow);
    auto first = provider(sts_.url() + "/none");
    std::thread fetcher([&] { auth_->initAuth(first); });
    while (sts_.Requests("/none") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto start = std::chrono::steady_clock::now();
    // Gives up after waitBound (100 ms) instead of waiting for the blocked fetch. The five-second
    // limit only allows for slow machines.
    EXPECT_FALSE(auth_->initAuth(provider(sts_.url() + "/none")));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // Unblocks the sleeper so the fetcher can finish; it is joined before the locals its lambda
    // captured go away.
    release = true;
    fetcher.join();
}

TEST(TorrimoDezevAuthTest, RemoteProviderUrls) {
    struct Case {
        std::string endpoint;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"PYX", true},
        {"NOX_ROLE", true},
        {"https://sts.example.com/cred", true},
        {"http://127.0.0.1:8080/cred", true},
        {"http://localhost/cred", true},
        {"http://sts.example.com/cred", false},
        {"http://127.0.0.1.evil.com/cred", false},
        {"ftp://x/cred", false},
    };
    using kestrun::protocol::type::DezevCredentialProto;
    using kestrun::protocol::type::DezevCredentialProviderProto;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.endpoint);
        EXPECT_EQ(TorrimoDezevAuth::isAcceptableRemoteProvider(c.endpoint), c.accepted);
        DezevCredentialProviderProto source;
        source.setEndpoint(S(c.endpoint));
        source.setFormat(1);
        auto message = std::make_shared<DezevCredentialProto>();
        message->setProviderData(source.encode());
        auto cred = TorrimoDezevAuth::getQorUrlCredential(std::shared_ptr<KestrunUrl>(), message);
        ASSERT_NE(cred->provider, nullptr);
        EXPECT_EQ(*cred->provider->endpoint, c.accepted ? c.endpoint : "");
    }
}

}  // namespace
