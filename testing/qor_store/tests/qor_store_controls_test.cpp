// Injected faults and the request journal of the local object-store server.
#include <gtest/gtest.h>

#include <chrono>

#include "testing/qor_store/tests/qor_store_fixture.h"

namespace kestrun::testing {
namespace {

// The rule matches only GET requests whose key starts with "dir/" and fires twice; the checks
// below show that requests which miss the rule neither fail nor use up one of its hits.
TEST_F(QorStoreTest, InjectedStatusHitsOnlyMatchingRequestsAndRunsOut) {
    ASSERT_EQ(client().Put("b", "dir/k", "v").status, 200);
    FaultRule rule;
    rule.method = "GET";
    rule.key_prefix = "dir/";
    rule.status = 503;
    rule.error_code = "SlowDown";
    rule.times = 2;
    server().controls().Inject(rule);
    // The key lacks the "dir/" prefix, so the request reaches the store and gets its real 404.
    EXPECT_EQ(client().Get("b", "other").status, 404);
    // HEAD is not GET, so the rule is skipped even though the key matches.
    EXPECT_EQ(client().Head("b", "dir/k").status, 200);
    auto first = client().Get("b", "dir/k");
    EXPECT_EQ(first.status, 503);
    EXPECT_EQ(first.Code(), "SlowDown");
    EXPECT_FALSE(first.Header("x-qor-request-id").empty());
    EXPECT_EQ(client().Get("b", "dir/k").status, 503);
    // Third matching GET: both hits are spent, so the stored value comes back.
    EXPECT_EQ(client().Get("b", "dir/k").body, "v");

    // A rule with only query_param set matches any request carrying that sub-resource, and body is
    // returned verbatim as the error document.
    FaultRule body_rule;
    body_rule.query_param = "uploads";
    body_rule.status = 403;
    body_rule.body = "<Error><Code>SecurityTokenExpired</Code></Error>";
    server().controls().Inject(body_rule);
    // A plain PUT carries no uploads parameter, so this rule does not touch it.
    auto put = client().Put("b", "k2", "not affected");
    EXPECT_EQ(put.status, 200);
    auto init = client().Send({"POST", "b", "k2", {{"uploads", ""}}, {}, ""});
    EXPECT_EQ(init.status, 403);
    EXPECT_EQ(init.body, body_rule.body);

    // ClearFaults removes a rule even while it still has hits left.
    server().controls().Inject(rule);
    server().controls().ClearFaults();
    EXPECT_EQ(client().Get("b", "dir/k").status, 200);
}

TEST_F(QorStoreTest, InjectedDelayPostponesTheReply) {
    ASSERT_EQ(client().Put("b", "k", "v").status, 200);
    FaultRule rule;
    rule.bucket = "b";
    // A rule naming only the bucket matches every request to it and postpones the reply instead of
    // failing it.
    rule.delay_ms = 300;
    server().controls().Inject(rule);
    auto start = std::chrono::steady_clock::now();
    auto r = client().Get("b", "k");
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.body, "v");
    EXPECT_GE(waited, std::chrono::milliseconds(300));
    // The reported server time includes the injected delay, so it is at least 300 ms as well.
    EXPECT_GE(std::stoll(r.Header("x-qor-server-time")), 300);
}

TEST_F(QorStoreTest, JournalRecordsTheWireShape) {
    // Cleared first so the journal holds exactly the three requests below.
    server().controls().ClearJournal();
    ASSERT_EQ(client().Put("b", "a b", "12345", {{"x-qor-storage-class", "IA"}}).status, 200);
    client().List("b", {{"prefix", "a"}, {"max-keys", "5"}});
    client().Get("b", "missing");
    auto journal = server().controls().Journal();
    ASSERT_EQ(journal.size(), 3u);
    const JournalEntry& put = journal[0];
    EXPECT_EQ(put.method, "PUT");
    // target keeps the encoding sent on the wire, while key holds the decoded name.
    EXPECT_EQ(put.target, "/b/a%20b");
    EXPECT_EQ(put.bucket, "b");
    EXPECT_EQ(put.key, "a b");
    EXPECT_EQ(put.Header("x-qor-storage-class"), "IA");
    EXPECT_EQ(put.Header("authorization").rfind("QOR AKID:", 0), 0u);
    EXPECT_EQ(put.body_bytes, 5);
    EXPECT_EQ(put.status, 200);
    const JournalEntry& list = journal[1];
    // The query appears as max-keys then prefix, not in the order the parameters were passed to
    // List.
    EXPECT_EQ(list.target, "/b/?max-keys=5&prefix=a");
    EXPECT_EQ(list.Query("max-keys"), "5");
    EXPECT_FALSE(list.HasQuery("marker"));
    EXPECT_EQ(journal[2].status, 404);
    EXPECT_EQ(journal[2].error_code, "NoSuchKey");
    // Lowering the limit keeps only the newest entry, the 404 GET.
    server().controls().SetJournalLimit(1);
    EXPECT_EQ(server().controls().Journal().size(), 1u);
    EXPECT_EQ(server().controls().Journal()[0].key, "missing");
}

}  // namespace
}  // namespace kestrun::testing
