// The S3 input stream takes its context's extra headers, retry count, time-out and https flag,
// seen from a scripted S3 peer.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "backend/object_input_streams.h"
#include "backend/s3_backend.h"
#include "backend/s3_request_options_builder.h"
#include "common/tests/time_scale.h"
#include "rpc/iobuf.h"
#include "s3/call/s3_client_factory.h"
#include "s3/call/s3_request_options.h"
#include "s3/common/s3_http_client.h"
#include "s3/tests/scripted_s3_server.h"

namespace {

using s3test::Reply;
using s3test::ScriptedS3Server;

Reply located() {
    Reply r;
    r.body = "<?xml version=\"1.0\"?><LocationConstraint>us-east-1</LocationConstraint>";
    return r;
}

// Each case signs with a key of its own: the S3 client factory keeps one client per key.
QorOpContextPtr contextFor(const ScriptedS3Server& server, const std::string& keyId) {
    auto context = std::make_shared<QorOpContext>(
        std::make_shared<DezevCredentialInfo>(S(keyId), S("secret"), S("")));
    context->setEndpoint(S(server.address()));
    context->setUseSLD(true);
    return context;
}

std::vector<s3test::SeenRequest> objectGets(ScriptedS3Server& server) {
    std::vector<s3test::SeenRequest> out;
    for (const auto& r : server.requests()) {
        if (r.method == "GET" && r.target.find("location") == std::string::npos) out.push_back(r);
    }
    return out;
}

TEST(S3StreamSettingsTest, ExtraHeadersAndRange) {
    ScriptedS3Server server;
    server.push(located());
    Reply data;
    data.status = 206;
    data.body = "cdef";
    server.setDefault(data);
    auto context = contextFor(server, "AKIDHEADERS");
    context->addUserRequestHeader("x-extra-header", S("v1"));
    S3FileInputStream stream(S("s3://hdrbucket/dir/obj"), context);
    IOBufPtr chain;
    auto result = stream.readFully(2L, chain, 4);
    ASSERT_EQ(result->code, 0) << (result->message ? *result->message : "");
    EXPECT_EQ(chain->to_string(), "cdef");
    auto gets = objectGets(server);
    ASSERT_EQ(gets.size(), 1u);
    EXPECT_EQ(gets[0].header("x-extra-header"), "v1");
    EXPECT_EQ(gets[0].header("Range"), "bytes=2-5");

    // The whole object: no range at all (S3 refuses every range of an empty object), never the
    // malformed "bytes=0--1"; from a later position, an open range.
    server.clear();
    ASSERT_EQ(stream.readFully(chain)->code, 0);
    gets = objectGets(server);
    ASSERT_EQ(gets.size(), 1u);
    EXPECT_EQ(gets[0].header("Range"), "<absent>");
    server.clear();
    ASSERT_EQ(stream.readFully(2L, chain, 0)->code, 0);
    gets = objectGets(server);
    ASSERT_EQ(gets.size(), 1u);
    EXPECT_EQ(gets[0].header("Range"), "bytes=2-");
}

TEST(S3StreamSettingsTest, RetryCountOfTheContext) {
    ScriptedS3Server server;
    server.push(located());
    Reply busy;
    busy.status = 503;
    server.setDefault(busy);
    auto context = contextFor(server, "AKIDRETRIES");
    context->setRetryCount(3);
    auto options = makeS3RequestOptions(context, context->getEndpoint(), S3OptionDefaults());
    S3ClientFactory::getInstance()->getHttpClient(options)->setSleepForTest([](int64_t) {});
    S3FileInputStream stream(S("s3://retrybucket/obj"), context);
    IOBufPtr chain;
    EXPECT_EQ(stream.readFully(0L, chain, 4)->code, 503);
    EXPECT_EQ(objectGets(server).size(), 3u);
}

TEST(S3StreamSettingsTest, TimeoutOfTheContext) {
    ScriptedS3Server server;
    server.push(located());
    Reply slow;
    slow.body = "late";
    slow.delayMs = kestrun::testing::scaledMs(2000);
    server.setDefault(slow);
    auto context = contextFor(server, "AKIDTIMEOUT");
    context->setRetryCount(1);
    context->setTimeout(300);
    S3FileInputStream stream(S("s3://slowbucket/obj"), context);
    IOBufPtr chain;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_NE(stream.readFully(0L, chain, 4)->code, 0);
    // Well before the slow replies would have come in.
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              std::chrono::milliseconds(kestrun::testing::scaledMs(1500)));
}

TEST(S3StreamSettingsTest, HttpsOfTheContext) {
    ScriptedS3Server server;
    server.setDefault(located());
    auto context = contextFor(server, "AKIDHTTPS");
    context->setRetryCount(1);
    context->setEnableHttps(true);
    auto options = makeS3RequestOptions(context, context->getEndpoint(), S3OptionDefaults());
    EXPECT_TRUE(options->getEnableHttps());
    S3FileInputStream stream(S("s3://tlsbucket/obj"), context);
    IOBufPtr chain;
    EXPECT_NE(stream.readFully(0L, chain, 4)->code, 0);  // a plain-HTTP peer cannot answer TLS
    EXPECT_TRUE(objectGets(server).empty());
}

TEST(S3StreamSettingsTest, BackendDefaultsFillWhatTheContextLeavesOpen) {
    S3BackendConf conf;
    conf.retryCount = 7;
    conf.timeout = 1111;
    conf.idleTimeout = 2222;
    conf.connectionTimeout = 3333;
    S3Backend backend(conf);
    auto context = std::make_shared<QorOpContext>(emptyCredential());
    context->setRetryCount(0);
    context->setTimeout(0);
    context->setConnectionTimeout(0);
    context->setIdleTimeout(0);
    auto options = backend.getRequestOptions(context);
    EXPECT_EQ(options->getRetryCount(), 7);
    EXPECT_EQ(options->getTimeout(), 1111);
    EXPECT_EQ(options->getIdleTimeout(), 2222);
    EXPECT_EQ(options->getConnectionTimeout(), 3333);
    context->setRetryCount(2);
    context->setTimeout(10);
    EXPECT_EQ(backend.getRequestOptions(context)->getRetryCount(), 2);
    EXPECT_EQ(backend.getRequestOptions(context)->getTimeout(), 10);
}

}  // namespace

namespace {

// Which refused ranges read as "at the end": from 0 (an empty object), or from the size the reply
// names in Content-Range or in the error's ActualObjectSize; never a start past it.
TEST(S3ReadAtEnd, RefusedRangesThatMeanEndOfObject) {
    struct Case {
        const char* name;
        int code;
        const char* contentRange;
        const char* message;
        int64_t first;
        bool atEnd;
    };
    const Case cases[] = {
        {"empty object", 416, "", "InvalidRange", 0, true},
        {"content range names the end", 416, "bytes */20", "", 20, true},
        {"error names the end", 416, "", "<ActualObjectSize>20</ActualObjectSize>", 20, true},
        {"past the end", 416, "bytes */20", "", 21, false},
        {"end not named", 416, "", "InvalidRange", 20, false},
        {"size not a number", 416, "bytes */2x", "", 20, false},
        {"other failure", 403, "", "", 0, false},
        {"success", 0, "", "", 0, false},
    };
    for (const Case& c : cases) {
        S3Status status;
        status.code = c.code;
        status.message = S(c.message);
        S3AbstractHttpResponse reply;
        if (*c.contentRange) reply.setHeader("Content-Range", S(c.contentRange));
        EXPECT_EQ(s3ReadAtEnd(status, reply, c.first), c.atEnd) << c.name;
    }
}

}  // namespace
