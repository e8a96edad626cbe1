/*
 * Runs KmsClient against the fake key-management server from KmsFakeEnv and checks what reaches
 * the server's journal and what comes back in the status. Retry pauses go to an injected sleeper,
 * so tests assert the exact sequence of pauses without waiting for them. The cases cover normal
 * create, put, get and list calls, faults that are retried and faults that are not, unreachable or
 * malformed endpoints, the transport pool, secrets in log lines, renewal of provider credentials,
 * stale timestamps and TLS failures. The tests that change process-wide state (verbosity, the
 * request clock, TLS options, the auth singleton) put it back before they finish.
 */
#include "kms/kms_client.h"

#include <gtest/gtest.h>

#include <ctime>
#include <thread>

#include "common/kestrun_log_message.h"
#include "common/tests/capture_sink.h"
#include "kms/tests/kms_fake_env.h"
#include "qor/torrimo_dezev_auth.h"
#include "testing/qor_store/credential_services.h"

using kmstest::KmsFakeEnv;

namespace {

// Empty key id and description are still sent as parameters, because the create setters add a
// parameter for any value.
std::shared_ptr<KmsCreateSecretRequest> createRequest(const std::string& name,
                                                      const std::string& version,
                                                      const std::string& data) {
    auto r = std::make_shared<KmsCreateSecretRequest>();
    r->setSecretName(name);
    r->setVersionId(version);
    r->setSecretData(data);
    r->setEncryptionKeyId("");
    r->setDescription("");
    return r;
}

// With the default empty version, no VersionId is sent, so the fake returns the secret's latest
// version.
std::shared_ptr<KmsGetSecretRequest> getRequest(const std::string& name,
                                                const std::string& version = "") {
    auto r = std::make_shared<KmsGetSecretRequest>();
    r->setSecretName(name);
    r->setVersionId(version);
    return r;
}

}  // namespace

class KmsClientTest : public KmsFakeEnv {
  protected:
    std::unique_ptr<KmsClient> client(const DezevCredentialInfoPtr& credential,
                                      const std::string& endpoint = "", int32_t timeoutMs = 5000) {
        // With 5 as the third argument, a request that fails every time is sent five times, as the
        // fault cases below expect.
        auto c = std::make_unique<KmsClient>(endpoint.empty() ? fake_->endpoint() : endpoint,
                                             credential, 5, timeoutMs, 2000);
        // The sleeper records each requested pause instead of sleeping; pauses_.taken() lists the
        // recorded pauses in order.
        c->setSleeper(pauses_.sleeper());
        return c;
    }
    Pauses pauses_;
};

TEST_F(KmsClientTest, SecretsActionsAgainstTheFake) {
    auto kms = client(staticCredential());
    auto created = std::make_shared<KmsCreateSecretResponse>();
    auto status = kms->createSecret(createRequest("key-a", "100", "bWF0ZXJpYWw="), created);
    ASSERT_TRUE(status->OK()) << *status->getMessage();
    EXPECT_EQ(created->getSecretName(), "key-a");
    auto journal = fake_->Journal();
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal[0].method, "POST");
    // A POST still carries its parameters in the query string, so the body stays empty.
    EXPECT_EQ(journal[0].body, "");
    EXPECT_EQ(journal[0].headers["user-agent"], "Pyx VornelKMS 3.7.3");
    EXPECT_EQ(journal[0].params["SecretData"], "bWF0ZXJpYWw=");

    auto put = std::make_shared<KmsPutSecretRequest>();
    put->setSecretName("key-a");
    put->setVersionId("200");
    put->setSecretData("bmV3");
    ASSERT_TRUE(kms->putSecret(put, std::make_shared<KmsPutSecretResponse>())->OK());

    struct Get {
        std::string version;
        std::string data;
        std::string versionSeen;
    } gets[] = {{"", "bmV3", "200"}, {"100", "bWF0ZXJpYWw=", "100"}};
    for (const auto& g : gets) {
        auto got = std::make_shared<KmsGetSecretResponse>();
        ASSERT_TRUE(kms->getSecret(getRequest("key-a", g.version), got)->OK());
        EXPECT_EQ(got->getSecretData(), g.data);
        EXPECT_EQ(got->getVersionId(), g.versionSeen);
        EXPECT_EQ(fake_->Journal().back().method, "GET");
    }

    // A repeated version is refused and the stored one is kept.
    auto again = std::make_shared<KmsPutSecretRequest>();
    again->setSecretName("key-a");
    again->setVersionId("200");
    again->setSecretData("b3ZlcndyaXR0ZW4=");
    // Reusing version "200" fails, and the journal check below shows the stored data was not
    // replaced.
    EXPECT_FALSE(kms->putSecret(again, std::make_shared<KmsPutSecretResponse>())->OK());
    ASSERT_EQ(fake_->Versions("key-a").size(), 2u);
    EXPECT_EQ(fake_->Versions("key-a")[1].second, "bmV3");

    for (const char* name : {"key-b", "key-c"}) {
        ASSERT_TRUE(kms->createSecret(createRequest(name, "1", "eA=="),
                                      std::make_shared<KmsCreateSecretResponse>())
                        ->OK());
    }
    auto list = std::make_shared<KmsListSecretsRequest>();
    // There are three secrets and pages hold two, so page 2 holds only the one left over.
    list->setPageNumber(2);
    list->setPageSize(2);
    auto listed = std::make_shared<KmsListSecretsResponse>();
    ASSERT_TRUE(kms->listSecrets(list, listed)->OK());
    EXPECT_EQ(listed->getTotalCount(), 3u);
    ASSERT_EQ(listed->getSecretList().size(), 1u);
    EXPECT_EQ(listed->getSecretList()[0].getSecretName(), "key-c");
    EXPECT_FALSE(listed->getSecretList()[0].getCreateTime().empty());
    // Four pauses mean the refused repeat was sent five times; every other call succeeded at its
    // first send.
    EXPECT_TRUE(pauses_.taken().size() == 4u);  // only the refused repeat was retried
}

TEST_F(KmsClientTest, FaultsRetriedOrNotWithTheInjectedSleep) {
    ASSERT_TRUE(client(staticCredential())
                    ->createSecret(createRequest("k", "1", "eA=="),
                                   std::make_shared<KmsCreateSecretResponse>())
                    ->OK());
    // code is the expected status code, sends is the number of requests journalled, and pauses is
    // the expected list of recorded waits, which grow by 500 per attempt.
    struct Case {
        const char* name;
        std::function<void(kestrun::testing::KmsFakeServer&)> arm;
        DezevCredentialInfoPtr credential;
        std::string secret;  // name asked for
        int32_t code;
        size_t sends;
        std::vector<int64_t> pauses;
        int32_t timeoutMs = 5000;
    } cases[] = {
        {"500 then 503 then success",
         [](auto& f) { f.FailNext(2, 500, "<Error><Code>InternalError</Code></Error>"); },
         staticCredential(),
         "k",
         0,
         3,
         {500, 1000}},
        {"503 every time",
         [](auto& f) { f.FailNext(5, 503, "busy"); },
         staticCredential(),
         "k",
         503,
         5,
         {500, 1000, 1500, 2000}},
        {"missing secret: 404 NoSuchKey once",
         [](auto&) {},
         staticCredential(),
         "nope",
         404,
         1,
         {}},
        {"static key with a wrong secret: 403 once",
         [](auto&) {},
         staticCredential(kKeyId, "wrong"),
         "k",
         403,
         1,
         {}},
        {"unknown key id: 403 once",
         [](auto&) {},
         staticCredential("nobody", "x"),
         "k",
         403,
         1,
         {}},
        {"404 in HTTP/1.0 stops the loop",
         [](auto& f) { f.Http10Next(1, 404, "gone"); },
         staticCredential(),
         "k",
         404,
         1,
         {}},
        {"2xx that is not XML",
         [](auto& f) { f.FailNext(1, 200, "plain text"); },
         staticCredential(),
         "k",
         0,
         1,
         {}},
        {"time-out, then success",
         [](auto& f) { f.DelayNext(1, std::chrono::milliseconds(800)); },
         staticCredential(),
         "k",
         0,
         2,
         {500},
         300},
    };
    // Each case gets a cleared journal, its own pause recorder and a new client, so counts from
    // earlier cases do not leak into it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake_->ClearJournal();
        Pauses pauses;
        // The fault is armed before the call, so it hits the first sends of this case.
        c.arm(*fake_);
        KmsClient kms(fake_->endpoint(), c.credential, 5, c.timeoutMs, 2000);
        kms.setSleeper(pauses.sleeper());
        auto got = std::make_shared<KmsGetSecretResponse>();
        auto status = kms.getSecret(getRequest(c.secret), got);
        EXPECT_EQ(status->getCode(), c.code) << (status->getMessage() ? *status->getMessage() : "");
        EXPECT_EQ(pauses.taken(), c.pauses);
        // The delayed request is journalled only after its reply; wait for it.
        for (int i = 0; i < 100 && fake_->Journal().size() < c.sends; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(fake_->Journal().size(), c.sends);
        // A 2xx reply whose body is not XML still gives status 0, but parseXml finds no root
        // element and the secret stays empty.
        if (c.code == 0 && std::string(c.name) != "2xx that is not XML") {
            EXPECT_EQ(got->getSecretData(), "eA==");
        } else {
            EXPECT_EQ(got->getSecretData(), "");
        }
    }
}

TEST_F(KmsClientTest, UnreachableOrUnusableEndpoints) {
    // A port nobody listens on: 25201 on every attempt.
    uint16_t closed;
    {
        // The port comes from a fake that is started and then stopped, so nothing is listening on
        // it during the call.
        kestrun::testing::KmsFakeServer other;
        std::string error;
        ASSERT_TRUE(other.Start(&error));
        closed = other.port();
        other.Stop();
    }
    kestrun::testing::ScopedCaptureLogger capture("%v", spdlog::level::warn);
    auto kms = client(staticCredential(), "127.0.0.1:" + std::to_string(closed));
    auto status = kms->getSecret(getRequest("k"), std::make_shared<KmsGetSecretResponse>());
    EXPECT_EQ(status->getCode(), 25201);
    EXPECT_EQ(pauses_.taken(), (std::vector<int64_t>{500, 1000, 1500, 2000}));
    int tasks = 0;
    for (const auto& line : capture.lines()) {
        if (line.find("Failed do task") != std::string::npos) {
            // The retry count in each failure line runs 0, 1, 2, 3, 4, one line per attempt.
            EXPECT_NE(line.find(" from bucket $bucket after " + std::to_string(tasks) + " retries"),
                      std::string::npos)
                << line;
            ++tasks;
        }
    }
    EXPECT_EQ(tasks, 5);

    // An endpoint that is not host[:port] is refused before signing, with no retry.
    for (const char* endpoint : {"https://127.0.0.1", "127.0.0.1/x", "a b"}) {
        Pauses pauses;
        KmsClient bad(endpoint, staticCredential(), 5, 1000, 1000);
        bad.setSleeper(pauses.sleeper());
        auto s = bad.getSecret(getRequest("k"), std::make_shared<KmsGetSecretResponse>());
        EXPECT_EQ(s->getCode(), -1);
        // The refusal message names the endpoint, and the empty pause list shows the request was
        // not retried.
        EXPECT_EQ(*s->getMessage(), std::string("Failed to connect KMS service: ") + endpoint);
        EXPECT_TRUE(pauses.taken().empty());
    }
}

TEST_F(KmsClientTest, ElevenFailingCallsLeaveTenPooled) {
    // All eleven calls are answered only once all eleven have arrived, so each needs a transport
    // object of its own.
    fake_->HoldNext(11, std::chrono::seconds(20));
    // A 30000 ms timeout outlasts the 20 s hold, so each call receives the 404 instead of timing
    // out.
    auto kms = client(staticCredential(), "", 30000);
    std::vector<std::thread> threads;
    for (int i = 0; i < 11; ++i) {
        threads.emplace_back([&] {
            auto s =
                kms->getSecret(getRequest("missing"), std::make_shared<KmsGetSecretResponse>());
            EXPECT_EQ(s->getCode(), 404);
        });
    }
    for (auto& t : threads) t.join();
    // Eleven calls were in flight at once, yet the pool is expected to keep only ten transport
    // objects.
    EXPECT_EQ(kms->pooledClients(), 10u);
    // A success releases its transport object instead of pooling it.
    ASSERT_TRUE(kms->createSecret(createRequest("k", "1", "eA=="),
                                  std::make_shared<KmsCreateSecretResponse>())
                    ->OK());
    EXPECT_EQ(kms->pooledClients(), 9u);
}

TEST_F(KmsClientTest, LogsHoldNoSecret) {
    const std::string data = "VG9wU2VjcmV0TWF0ZXJpYWw=";
    const std::string token = "token-of-the-session";
    fake_->AddAccessKey("sts-id", "sts-secret", token);
    // Maximum verbosity, so request URLs and reply bodies are logged. It is reset before the first
    // assertion, so a failure cannot leave it raised.
    FLAGS_v = 100;
    kestrun::testing::ScopedCaptureLogger capture("%v", spdlog::level::trace);
    // The failing replies echo the secret data, so the check below also covers logged reply
    // bodies.
    fake_->FailNext(2, 500, "<Error>SecretData=" + data + "</Error>");
    auto kms = client(staticCredential("sts-id", "sts-secret", token));
    auto status = kms->createSecret(createRequest("k", "1", data),
                                    std::make_shared<KmsCreateSecretResponse>());
    FLAGS_v = 0;
    ASSERT_TRUE(status->OK()) << *status->getMessage();
    // The service still receives the real, unmasked values; only the log lines are masked.
    EXPECT_EQ(fake_->Journal().back().params["SecretData"], data);
    EXPECT_EQ(fake_->Journal().back().params["SecurityToken"], token);
    ASSERT_FALSE(capture.lines().empty());
    bool sawUrl = false;
    for (const auto& line : capture.lines()) {
        EXPECT_EQ(line.find(data), std::string::npos) << line;
        EXPECT_EQ(line.find(token), std::string::npos) << line;
        EXPECT_EQ(line.find("sts-secret"), std::string::npos) << line;
        // A URL line is still logged, with values that are not masked, such as SecretName, left
        // readable.
        sawUrl = sawUrl || line.find("SecretName=k") != std::string::npos;
    }
    EXPECT_TRUE(sawUrl);
}

// A provider-backed credential: a refused token forces a renewal from the credential service and
// the next attempt is signed with the new keys; a static key refused the same way is not retried.
TEST_F(KmsClientTest, RefusedProviderKeysAreRenewed) {
    kestrun::testing::CredentialService sts;
    std::string error;
    ASSERT_TRUE(sts.Start(&error)) << error;
    sts.SetCredentials("/cred", "RID1", "s1", "t1");
    fake_->AddAccessKey("RID1", "s1", "t1");
    auto auth = TorrimoDezevAuth::getInstance();
    // The auth instance is process-wide, so it is reset and given a sleeper that returns at once;
    // the end of the test restores it.
    auth->resetForTesting();
    TorrimoDezevAuthSettings settings;
    settings.sleeper = [](std::chrono::milliseconds) {};
    auth->configure(settings);
    auto credential = std::make_shared<DezevCredentialInfo>(
        std::make_shared<std::string>(sts.url() + "/cred"), std::make_shared<std::string>("JSON"));

    auto kms = client(credential);
    ASSERT_TRUE(kms->createSecret(createRequest("k", "1", "eA=="),
                                  std::make_shared<KmsCreateSecretResponse>())
                    ->OK());
    EXPECT_EQ(fake_->Journal().back().params["AccessKeyId"], "RID1");
    EXPECT_EQ(fake_->Journal().back().params["SecurityToken"], "t1");

    // Expires the old token and rotates both the fake and the credential service to new keys
    // before the next call.
    fake_->ExpireToken("t1");
    fake_->AddAccessKey("RID2", "s2", "t2");
    sts.SetCredentials("/cred", "RID2", "s2", "t2");
    fake_->ClearJournal();
    auto got = std::make_shared<KmsGetSecretResponse>();
    auto status = kms->getSecret(getRequest("k"), got);
    ASSERT_TRUE(status->OK()) << *status->getMessage();
    EXPECT_EQ(got->getSecretData(), "eA==");
    auto journal = fake_->Journal();
    ASSERT_EQ(journal.size(), 2u);
    EXPECT_EQ(journal[0].error_code, "SecurityTokenExpired");
    EXPECT_EQ(journal[1].params["AccessKeyId"], "RID2");
    EXPECT_EQ(journal[1].params["SecurityToken"], "t2");
    // One pause between the refused attempt and the renewed one.
    EXPECT_EQ(pauses_.taken(), (std::vector<int64_t>{500}));

    // The same refusal under a static key ends at once.
    fake_->ClearJournal();
    Pauses pauses;
    KmsClient fixed(fake_->endpoint(), staticCredential("RID1", "s1", "t1"), 5, 5000, 2000);
    fixed.setSleeper(pauses.sleeper());
    EXPECT_EQ(fixed.getSecret(getRequest("k"), std::make_shared<KmsGetSecretResponse>())->getCode(),
              403);
    EXPECT_EQ(fake_->Journal().size(), 1u);
    EXPECT_TRUE(pauses.taken().empty());
    auth->resetForTesting();
    auth->configure({});
    sts.Stop();
}

// What the fake's verifier and the TLS layer refuse, seen from the client.
TEST_F(KmsClientTest, StaleRequestsAndUntrustedPeersFail) {
    ASSERT_TRUE(client(staticCredential())
                    ->createSecret(createRequest("k", "1", "eA=="),
                                   std::make_shared<KmsCreateSecretResponse>())
                    ->OK());
    {  // A Timestamp an hour off: refused by the service on every attempt.
        // The clock runs an hour behind, so every Timestamp is stale. It is restored before the
        // checks, so later requests use the real clock.
        KmsHttpRequest::setClockForTest(
            [] { return static_cast<int64_t>(::time(nullptr)) - 3600; });
        fake_->ClearJournal();
        auto status = client(staticCredential())
                          ->getSecret(getRequest("k"), std::make_shared<KmsGetSecretResponse>());
        KmsHttpRequest::setClockForTest(nullptr);
        EXPECT_EQ(status->getCode(), 400);
        ASSERT_FALSE(fake_->Journal().empty());
        EXPECT_EQ(fake_->Journal()[0].error_code, "InvalidTimeStamp.Expired");
    }
    {  // The system CAs do not vouch for the test certificate: no exchange takes place.
        // Empty TLS options fall back to the system CAs, so the handshake fails and the call ends
        // as 25201 with nothing journalled. The test CA is put back afterwards.
        rpc::SetHttpTlsOptions({});
        fake_->ClearJournal();
        auto status = client(staticCredential())
                          ->getSecret(getRequest("k"), std::make_shared<KmsGetSecretResponse>());
        EXPECT_EQ(status->getCode(), 25201);
        EXPECT_TRUE(fake_->Journal().empty());
        rpc::SetHttpTlsOptions({certs_.caCert, true});
    }
}
