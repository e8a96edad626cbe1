// The HTTP client's attempts, waits and key refresh, the transport's failure codes, the client
// factory's cache keys and the credential manager against a scripted credential service.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/dezev_credential_info.h"
#include "common/kestrun_log_message.h"
#include "common/kestrun_url.h"
#include "common/tests/capture_sink.h"
#include "rpc/channel_options.h"
#include "rpc/selective_channel.h"
#include "s3/aws_auth.h"
#include "s3/call/s3_client_factory.h"
#include "s3/call/s3_request_options.h"
#include "s3/common/aws_meta_client.h"
#include "s3/common/s3_brpc_http_client.h"
#include "s3/common/s3_http_client.h"
#include "s3/model/base/s3_object_operations.h"
#include "s3/tests/scripted_s3_server.h"

namespace {

using s3test::Reply;
using s3test::ScriptedS3Server;

// Three strings make a credential with the given key id and token and the fixed secret "SECRET".
// The log test searches for that secret.
std::shared_ptr<DezevCredentialInfo> tokenCredential(const std::string& id = "AKID",
                                                     const std::string& token = "") {
    return std::make_shared<DezevCredentialInfo>(S(id), S("SECRET"), S(token));
}

// Records the waits of a client instead of sleeping.
struct Waits {
    std::mutex mu;
    std::vector<int64_t> ms;
    std::function<void(int64_t)> fn() {
        return [this](int64_t m) {
            std::lock_guard<std::mutex> lock(mu);
            ms.push_back(m);
        };
    }
};

std::shared_ptr<S3GetObjectRequest> getRequest(const std::string& endpoint,
                                               const std::string& key = "k") {
    auto r = std::make_shared<S3GetObjectRequest>("GET");
    r->setEndpoint(S(endpoint));
    r->setSecondLevelDomain(true);
    r->setBucket(S("b"));
    r->setObject(S(key));
    return r;
}

// A failed reply with an S3 XML error body. The error code is also put into the request-id header,
// so a kept header can be seen in the response.
Reply error(int status, const std::string& code) {
    return {status,
            {{"x-amz-request-id", "RID-" + code}},
            "<Error><Code>" + code + "</Code><Message>m</Message></Error>"};
}

TEST(S3HttpClient, AttemptsAndWaitsByFailureText) {
    struct Case {
        const char* name;
        int retries;
        Reply reply;
        size_t attempts;
        std::vector<int64_t> waits;
    };
    const Case cases[] = {
        {"success", 3, {200, {}, "ok"}, 1, {}},
        // No pause follows the last attempt.
        {"server error", 3, error(503, "SlowDown"), 3, {500, 1000}},
        {"not found stops", 3, error(404, "NoSuchKey"), 1, {}},
        // Stores differ in case ("404 NOT FOUND"); the words match whatever their case.
        {"an error name in another case stops", 3, error(400, "NOSUCHKEY"), 1, {}},
        {"forbidden stops a token credential", 3, error(403, "AccessDenied"), 1, {}},
        {"bad signature stops a token credential", 3, error(400, "SignatureDoesNotMatch"), 1, {}},
        {"expired token is retried", 2, error(400, "SecurityTokenExpired"), 2, {500}},
        {"no attempt count still makes one attempt", 0, error(503, "SlowDown"), 1, {}},
        {"a range outside the object stops", 3, error(416, "InvalidRange"), 1, {}},
    };
    for (const Case& c : cases) {
        ScriptedS3Server server;
        server.setDefault(c.reply);
        S3HttpClient client(S(server.address()), tokenCredential(), c.retries, 5000, 1000, 30000);
        Waits waits;
        client.setSleepForTest(waits.fn());
        auto response = std::make_shared<S3GetObjectResponse>();
        client.sendS3Request(getRequest(server.address()), response);
        EXPECT_EQ(server.requests().size(), c.attempts) << c.name;
        EXPECT_EQ(waits.ms, c.waits) << c.name;
        // A 200 reply gives code 0. Any other reply gives its HTTP status as the code.
        EXPECT_EQ(response->getStatus()->code, c.reply.status == 200 ? 0 : c.reply.status)
            << c.name;
        if (c.reply.status != 200) {
            EXPECT_NE(response->getStatus()->message->find(" ERROR_CODE : 1010"), std::string::npos)
                << c.name;
            // The failed reply's headers are kept; its body is not handed out.
            EXPECT_NE(*response->getRequestId(), "") << c.name;
            EXPECT_EQ(response->getRespBody(), nullptr) << c.name;
        } else {
            EXPECT_EQ(response->getRespBodyText(), "ok");
        }
        // The attempts ran one after another, so a single transport client was used and returned
        // to the idle pool.
        EXPECT_EQ(client.idleClientCount(), 1u) << c.name;
    }
}

TEST(S3HttpClient, TransportFailureCodes) {
    EXPECT_EQ(S3BrpcHttpClient::parseHttpRetCode("HTTP/1.1 404 Not Found: x"), 404);
    // Takes the first "HTTP/1.1 " followed by a number, so 403 wins over the later 500.
    // "HTTP/1.0", a missing number or text with no status line all give 25201.
    EXPECT_EQ(S3BrpcHttpClient::parseHttpRetCode("a HTTP/1.1 403 F HTTP/1.1 500 E"), 403);
    EXPECT_EQ(S3BrpcHttpClient::parseHttpRetCode("HTTP/1.0 404 Not Found"), 25201);
    EXPECT_EQ(S3BrpcHttpClient::parseHttpRetCode("HTTP/1.1"), 25201);
    EXPECT_EQ(S3BrpcHttpClient::parseHttpRetCode("HTTP/1.1 abc"), 25201);
    EXPECT_EQ(S3BrpcHttpClient::parseHttpRetCode("Connection refused"), 25201);

    // Nothing listens on the port: the call fails without an HTTP status.
    uint16_t closedPort = 0;
    {
        ScriptedS3Server gone;
        closedPort = gone.port();
    }
    const std::string address = "127.0.0.1:" + std::to_string(closedPort);
    S3HttpClient client(S(address), tokenCredential(), 1, 2000, 500, 30000);
    client.setSleepForTest([](int64_t) {});
    auto response = std::make_shared<S3GetObjectResponse>();
    client.sendS3Request(getRequest(address), response);
    // A connection failure gets the same 25201 as unparsable failure text, and no request id.
    EXPECT_EQ(response->getStatus()->code, 25201);
    EXPECT_EQ(*response->getRequestId(), "");

    // A path-style endpoint without any server fails; it is never taken for a success.
    gS3BrpcChannelPool.setSleepForTest([](int64_t) {});
    auto nowhere = getRequest(" , ");
    auto lost = std::make_shared<S3GetObjectResponse>();
    client.sendS3Request(nowhere, lost);
    EXPECT_NE(lost->getStatus()->code, 0);
    gS3BrpcChannelPool.setSleepForTest(nullptr);
}

TEST(S3BrpcChannelPool, BuildsReusesAndGivesUp) {
    Waits sleeps;
    gS3BrpcChannelPool.setSleepForTest(sleeps.fn());
    rpc::ChannelOptions options;
    options.protocol = "http";
    EXPECT_EQ(gS3BrpcChannelPool.getChannel(" , ", options, 100), nullptr);
    // A channel that cannot be built is retried with five pauses of 3000 ms before the pool
    // returns null.
    EXPECT_EQ(sleeps.ms, std::vector<int64_t>(5, 3000));

    ScriptedS3Server server;
    const int64_t idle = gS3BrpcChannelPool.idleTimeoutSeconds();
    gS3BrpcChannelPool.setIdleTimeoutSeconds(30);
    // With a 30-second idle limit, a call at 1030 reuses the channel made at 1000, and a call at
    // 1061 gets a new one. The old limit is put back afterwards.
    auto first = gS3BrpcChannelPool.getChannel(server.address(), options, 1000);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(gS3BrpcChannelPool.getChannel(server.address(), options, 1030), first);
    EXPECT_NE(gS3BrpcChannelPool.getChannel(server.address(), options, 1061), first);
    gS3BrpcChannelPool.setIdleTimeoutSeconds(idle);
    gS3BrpcChannelPool.setSleepForTest(nullptr);

    // One sub-channel per listed host; the scheme of the first piece is given to the others.
    auto two = S3BrpcChannelPool::createSelectChannel(
        "http://" + server.address() + ", " + server.address(), &options);
    ASSERT_NE(two, nullptr);
    EXPECT_EQ(two->channel_count(), 2u);
}

TEST(S3HttpClient, RefusedRequestsAreNeverSent) {
    ScriptedS3Server server;
    S3HttpClient client(S(server.address()), tokenCredential(), 3, 5000, 1000, 30000);
    Waits waits;
    client.setSleepForTest(waits.fn());

    auto copy = std::make_shared<S3CopyObjectRequest>("PUT");
    copy->setEndpoint(S(server.address()));
    copy->setSecondLevelDomain(true);
    copy->setBucket(S("b"));
    copy->setDstObject(S("d"));
    copy->setSrcBucket(S("b"));
    copy->setSrcObject(S(std::string(1100, 'x')));
    copy->prepareRequest();
    auto response = std::make_shared<S3CopyObjectResponse>();
    client.sendS3Request(copy, response);
    // A copy source of 1100 characters is refused with 23000. A query value of 1025 characters is
    // refused the same way. Neither refusal reaches the server or causes a wait.
    EXPECT_EQ(response->getStatus()->code, 23000);

    auto longQuery = getRequest(server.address());
    longQuery->setQueryParas("versionId", S(std::string(1025, 'v')));
    auto second = std::make_shared<S3GetObjectResponse>();
    client.sendS3Request(longQuery, second);
    EXPECT_EQ(second->getStatus()->code, 23000);

    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(waits.ms.empty());
}

TEST(S3HttpClient, IdleTransportClientsAreCappedAtTen) {
    ScriptedS3Server server;
    server.setDefault({200, {}, "", 300});
    S3HttpClient client(S(server.address()), tokenCredential(), 1, 5000, 1000, 30000);
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    // Twelve concurrent requests can hold twelve transport clients at once. Once all have
    // finished, only ten are kept idle.
    for (int i = 0; i < 12; ++i) {
        threads.emplace_back([&] {
            auto response = std::make_shared<S3GetObjectResponse>();
            client.sendS3Request(getRequest(server.address()), response);
            if (response->getStatus()->code == 0) ++ok;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 12);
    EXPECT_EQ(client.idleClientCount(), 10u);
}

TEST(S3HttpClient, SecretsAndBodiesStayOutOfTheLog) {
    ScriptedS3Server server;
    server.setDefault({200, {{"x-amz-request-id", "R"}}, "OBJECT-BODY-BYTES"});
    const int previous = FLAGS_v;
    // Verbose logging is raised so that requests and their headers are logged. It is restored
    // before the captured lines are checked.
    FLAGS_v = 3;
    kestrun::testing::ScopedCaptureLogger capture;
    // Both auth types send the token header, and neither may write the token, the secret, the body
    // or a signature into the log.
    for (int authType : {0, 2}) {
        S3HttpClient client(S(server.address()), tokenCredential("AKID", "TOKEN-SECRET-VALUE"), 1,
                            5000, 1000, 30000, authType);
        auto request = getRequest(server.address());
        request->setLocation(S("us-east-1"));
        auto response = std::make_shared<S3GetObjectResponse>();
        client.sendS3Request(request, response);
        ASSERT_EQ(response->getRespBodyText(), "OBJECT-BODY-BYTES");
        EXPECT_EQ(server.requests().back().header("X-Amz-Security-Token"), "TOKEN-SECRET-VALUE");
    }
    FLAGS_v = previous;
    bool sawHeaders = false;
    for (const std::string& line : capture.lines()) {
        EXPECT_EQ(line.find("TOKEN-SECRET-VALUE"), std::string::npos) << line;
        // "SECRET" is the credential's secret key. The token value contains it too, so this check
        // covers both.
        EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
        EXPECT_EQ(line.find("OBJECT-BODY-BYTES"), std::string::npos) << line;
        EXPECT_EQ(line.find("Signature="), std::string::npos) << line;
        // Header lines have to appear, so an empty log cannot pass the checks above.
        sawHeaders = sawHeaders || line.find("Request header Authorization") != std::string::npos;
    }
    EXPECT_TRUE(sawHeaders);
}

TEST(S3RequestOptions, DefaultsAndCacheKeys) {
    S3RequestOptions defaults(S("e"), tokenCredential());
    EXPECT_EQ(defaults.getRetryCount(), 1);
    EXPECT_EQ(defaults.getTimeout(), 30000);
    EXPECT_EQ(defaults.getConnectionTimeout(), 5000);
    EXPECT_EQ(defaults.getIdleTimeout(), 30000);
    EXPECT_EQ(defaults.getAuthType(), 0);
    EXPECT_EQ(defaults.getLocation(), nullptr);
    EXPECT_FALSE(defaults.getSecondLevelDomain());
    EXPECT_FALSE(defaults.getEnableHttps());
    EXPECT_TRUE(defaults.getTlsOptions().verifyPeer);
    defaults.setLocation(S("eu-west-1"));
    defaults.setSecondLevelDomain(true);
    defaults.setEnableHttps(true);
    S3GetObjectRequest request("GET");
    // applyTo copies the endpoint, location, domain style and https flag into the request.
    defaults.applyTo(request);
    EXPECT_EQ(*request.getEndpoint(), "e");
    EXPECT_EQ(*request.getLocation(), "eu-west-1");
    EXPECT_TRUE(request.getSecondLevelDomain());
    EXPECT_TRUE(request.enableHttps());
    // The extra arguments set the retry count, while the idle timeout keeps its default of 30000.
    S3RequestOptions three(S("e"), tokenCredential(), 3, 10000, 2000);
    EXPECT_EQ(three.getRetryCount(), 3);
    EXPECT_EQ(three.getIdleTimeout(), 30000);

    auto key = [](const std::string& id, const std::string& secret, const std::string& token) {
        return *S3RequestOptions::cacheKeyOf(DezevCredentialInfo(S(id), S(secret), S(token)));
    };
    // Parts are kept apart: moving characters between key id, secret and token gives new keys.
    EXPECT_NE(key("ab", "c", ""), key("a", "bc", ""));
    EXPECT_NE(key("a", "b", "c"), key("a", "bc", ""));
    EXPECT_EQ(key("a", "b", ""), key("a", "b", ""));
    const std::string provider =
        *S3RequestOptions::cacheKeyOf(DezevCredentialInfo(S("ab"), S("JSON")));
    // A credential made from an id and a provider name gets a different key from a token
    // credential with the same id.
    EXPECT_NE(provider, key("ab", "", ""));
    EXPECT_EQ(*S3RequestOptions::cacheKeyOf(DezevCredentialInfo(S(""), S("JSON"))), "provider:0:");
}

TEST(S3ClientFactory, OneClientPerCredential) {
    auto factory = S3ClientFactory::getInstance();
    ASSERT_EQ(factory, S3ClientFactory::getInstance());
    auto first = std::make_shared<S3RequestOptions>(S("e1"), tokenCredential("FACTORY"));
    first->setRetryCount(1);
    auto second = std::make_shared<S3RequestOptions>(S("e2"), tokenCredential("FACTORY"));
    second->setRetryCount(5);
    auto a = factory->getHttpClient(first);
    auto b = factory->getHttpClient(second);
    // Clients are cached by credential, not by endpoint. The second options get the first client,
    // which keeps its retry count of 1 instead of 5.
    EXPECT_EQ(a, b);
    EXPECT_EQ(b->retryCount(), 1);
    second->setCredential(tokenCredential("OTHER"));
    // The options keep the key computed from their first credential, so changing the credential
    // later does not change which client is returned.
    EXPECT_EQ(factory->getHttpClient(second), a);  // the key was fixed at construction
    auto other = std::make_shared<S3RequestOptions>(S("e1"), tokenCredential("OTHER"));
    EXPECT_NE(factory->getHttpClient(other), a);
    auto ca = std::make_shared<S3RequestOptions>(S("e1"), tokenCredential("FACTORY"));
    ca->setTlsOptions({true, "/etc/ssl/custom-ca.pem"});
    // Different TLS options need a separate client even with the same credential.
    EXPECT_NE(factory->getHttpClient(ca), a);
}

// A provider credential gets its keys from the credential service, and fresh ones after the
// store rejected the old.
TEST(S3ProviderCredential, KeysFromTheCredentialServiceAndRefresh) {
    ScriptedS3Server sts;
    ScriptedS3Server store;
    AWSAuth::getInstance()->clearCacheForTest();
    Waits authWaits;
    AWSAuth::getInstance()->setSleepForTest(authWaits.fn());
    AWSMetaClient::instance()->setSleepForTest([](int64_t) {});
    const std::string url = "http://" + sts.address() + "/role/keys";
    auto credential = std::make_shared<DezevCredentialInfo>(S(url), S("JSON"));

    // The servers answer queued replies in order. The store first rejects the keys ID1/T1 as
    // expired, and the client fetches ID2/T2 before its second attempt. That first refresh needs
    // no auth pause.
    sts.push({200, {}, R"({"AccessKeyId":"ID1","AccessKeySecret":"S1","SecurityToken":"T1"})"});
    sts.push({200, {}, R"({"AccessKeyId":"ID2","AccessKeySecret":"S2","SecurityToken":"T2"})"});
    store.push(error(400, "SecurityTokenExpired"));
    store.push({200, {}, "fresh"});

    S3HttpClient client(S(store.address()), credential, 2, 5000, 1000, 30000);
    Waits waits;
    client.setSleepForTest(waits.fn());
    auto response = std::make_shared<S3GetObjectResponse>();
    client.sendS3Request(getRequest(store.address()), response);
    EXPECT_EQ(response->getStatus()->code, 0);
    EXPECT_EQ(response->getRespBodyText(), "fresh");

    auto seen = store.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].header("Authorization").rfind("AWS ID1:", 0), 0u);
    EXPECT_EQ(seen[0].header("X-Amz-Security-Token"), "T1");
    EXPECT_EQ(seen[1].header("Authorization").rfind("AWS ID2:", 0), 0u);
    EXPECT_EQ(seen[1].header("X-Amz-Security-Token"), "T2");
    ASSERT_EQ(sts.requests().size(), 2u);
    EXPECT_EQ(sts.requests()[0].target, "/role/keys");
    EXPECT_EQ(*credential->loadToken()->accessKeyId, "ID2");
    EXPECT_TRUE(authWaits.ms.empty());

    // A second credential of the same URL takes the cached keys without a fetch.
    auto sibling = std::make_shared<DezevCredentialInfo>(S(url), S("PLAIN"));
    // A second credential with the same URL takes the cached T2 without fetching.
    AWSAuth::getInstance()->initAuth(sibling, 0);
    EXPECT_EQ(*sibling->loadToken()->securityToken, "T2");
    EXPECT_EQ(sts.requests().size(), 2u);

    // Keys other than the cached ones were renewed by someone else: no fetch.
    AWSAuth::getInstance()->updateAuth("OLD", "OLD", "OLD", sibling, 0, true);
    EXPECT_EQ(sts.requests().size(), 2u);

    // A service that keeps answering the rejected keys: six fetches, growing pauses.
    sts.setDefault(
        {200, {}, R"({"AccessKeyId":"ID2","AccessKeySecret":"S2","SecurityToken":"T2"})"});
    // The rejected keys match the cache, but the service keeps returning them. That gives six
    // fetches (from 2 to 8 requests), with five pauses of 1000·n² ms for n = 1 to 5: 1000, 4000,
    // 9000, 16000, 25000.
    AWSAuth::getInstance()->updateAuth("ID2", "S2", "T2", sibling, 0, true);
    EXPECT_EQ(sts.requests().size(), 8u);
    EXPECT_EQ(authWaits.ms, (std::vector<int64_t>{1000, 4000, 9000, 16000, 25000}));

    AWSAuth::getInstance()->setSleepForTest(nullptr);
    AWSMetaClient::instance()->setSleepForTest(nullptr);
    AWSAuth::getInstance()->clearCacheForTest();
}

TEST(S3ProviderCredential, CredentialServiceReplies) {
    ScriptedS3Server sts;
    AWSMetaClient::instance()->setSleepForTest([](int64_t) {});
    std::string url = "http://" + sts.address() + "/k";
    struct Case {
        Reply reply;
        bool result;
        std::string id;
    };
    // Field names are matched by exact case. Replies that are lowercase, empty or have trailing
    // text still return true, but leave the id unchanged ("keep"). Only the HTTP failure returns
    // false.
    const Case cases[] = {
        {{200, {}, R"({"AccessKeyId":"A","AccessKeySecret":"B","SecurityToken":"C","X":1})"},
         true,
         "A"},
        {{200, {}, R"({"accesskeyid":"A","AccessKeySecret":"B","SecurityToken":"C"})"},
         true,
         "keep"},
        {{200, {}, ""}, true, "keep"},
        {{200, {}, R"({"AccessKeyId":"A"} trailing)"}, true, "keep"},
        {{500, {}, "oops"}, false, "keep"},
    };
    for (const Case& c : cases) {
        sts.clear();
        sts.setDefault(c.reply);
        std::string id = "keep", secret, token;
        EXPECT_EQ(AWSMetaClient::instance()->getTokenFromUrl(id, secret, token, url), c.result);
        EXPECT_EQ(id, c.id) << c.reply.body;
    }
    // The list is cleared before each case, so these three requests all belong to the 500 case.
    EXPECT_EQ(sts.requests().size(), 3u);  // the failing service was asked three times
    AWSMetaClient::instance()->setSleepForTest(nullptr);
}

TEST(S3ProviderCredential, TokenCredentialsAndHelpers) {
    auto auth = AWSAuth::getInstance();
    const int before = auth->getS3AuthType();
    auto token = tokenCredential();
    // A token credential is not changed by initAuth or updateAuth, and neither is the auth type.
    auth->initAuth(token, 2);
    EXPECT_EQ(auth->getS3AuthType(), before);
    auth->updateAuth("a", "b", "c", token, 2, true);
    EXPECT_EQ(*token->loadToken()->accessKeyId, "AKID");

    // Without a secret no credential is made. With one, the result is a token credential with an
    // empty token.
    EXPECT_EQ(auth->getS3Credential(S("id"), S(""), nullptr), nullptr);
    auto made = auth->getS3Credential(S("id"), S("secret"), nullptr);
    ASSERT_NE(made, nullptr);
    EXPECT_TRUE(made->isTokenCredential);
    EXPECT_EQ(*made->loadToken()->securityToken, "");

    KestrunUrl withKeys("s3://AK:SK@bucket/path");
    // Keys written into the URL give a new credential. A URL without keys returns the fallback
    // credential itself.
    auto fromUrl = auth->getS3UrlCredential(withKeys, token);
    EXPECT_NE(fromUrl, token);
    EXPECT_EQ(*fromUrl->loadToken()->accessKeyId, "AK");
    KestrunUrl bare("s3://bucket/path");
    EXPECT_EQ(auth->getS3UrlCredential(bare, token), token);

    // An upper-case provider name gets "_ROLE" appended, while a lower-case one gives an empty
    // default.
    auth->setDefaultProvider(S("NOX"));
    EXPECT_EQ(auth->getDefaultProvider(), "NOX_ROLE");
    auth->setDefaultProvider(S("nox"));
    EXPECT_EQ(auth->getDefaultProvider(), "");
    EXPECT_EQ(*auth->S3Endpoint(), "");
}

}  // namespace
