// The table-service client against the local table service: signing, reply checks, the retry
// loop with its pauses, batch retries of failed rows, and the connection pool around calls.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/kestrun_log_message.h"
#include "common/tests/capture_sink.h"
#include "lodo/coreimpl/lodo_client.h"
#include "lodo/coreimpl/lodo_exception.h"
#include "lodo/http/http_client.h"
#include "lodo/http/http_connection.h"
#include "lodo/protocol/cellvane.pb.h"
#include "testing/lodo_service/lodo_service.h"

namespace torrimo::cellvane {
namespace {

using kestrun::testing::LodoServiceServer;

// Default key id, secret and table name shared by the fixture, MakeClient and the request helpers.
constexpr char kKeyId[] = "AKID-test";
constexpr char kSecret[] = "s3cr3t/key+value";
constexpr char kTable[] = "locks";

// Runs a command through popen and returns its standard output without trailing newlines or
// carriage returns. If popen fails it returns an empty string, so a comparison against it fails
// instead of crashing.
std::string Shell(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    pclose(pipe);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// A single binary key column. Its name matches the schema that Create declares.
PrimaryKey Key(const std::string& k) {
    PrimaryKey key;
    key.AddPrimaryKeyColumn("PK_FILE_IDENTIFIER", PrimaryKeyValue(Blob(k)));
    return key;
}

std::shared_ptr<PutRowRequest> Put(const std::string& k, const std::string& v,
                                   const Condition& condition = Condition(IGNORE)) {
    RowPutChange change(kTable, Key(k));
    change.AddColumn("VALUE", ColumnValue(Blob(v)));
    change.SetCondition(condition);
    return std::make_shared<PutRowRequest>(change);
}

// Reads at most one version of the row's columns.
std::shared_ptr<GetRowRequest> Get(const std::string& k) {
    SingleRowQueryCriteria criteria(kTable, Key(k));
    criteria.SetMaxVersions(1);
    return std::make_shared<GetRowRequest>(criteria);
}

// Declares one binary primary-key column named like the one Key fills, with zero reserved read and
// write throughput.
std::shared_ptr<CreateTableRequest> Create(const std::string& name) {
    TableMeta meta(name);
    meta.AddPrimaryKeySchema("PK_FILE_IDENTIFIER", PKT_BINARY);
    return std::make_shared<CreateTableRequest>(meta, ReservedThroughput(0, 0), TableOptions());
}

// Each test starts its own local table service and registers the default credential, so journals
// and tables never carry over between tests.
class LodoClientTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(server_.Start(&error)) << error;
        server_.AddCredential(kKeyId, kSecret);
    }

    // Replaces config.Sleep so that each pause is recorded in sleeps_ instead of waited out. This
    // lets tests compare the exact backoff schedule without delay.
    std::unique_ptr<LODOClient> MakeClient(ClientConfiguration config = {},
                                           const Credential& cred = {kKeyId, kSecret, ""}) {
        config.Sleep = [this](int64_t ms) { sleeps_.push_back(ms); };
        return std::make_unique<LODOClient>(server_.endpoint(), "inst", cred, config);
    }

    // Filters the service journal by action, so a test can count the attempts that actually
    // reached the service.
    std::vector<LodoServiceServer::JournalEntry> Calls(const std::string& action) {
        std::vector<LodoServiceServer::JournalEntry> out;
        for (auto& e : server_.Journal()) {
            if (e.action == action) out.push_back(e);
        }
        return out;
    }

    LodoServiceServer server_;
    std::vector<int64_t> sleeps_;
};

// The canonical text starts with "/PutRow\nPOST\n\n" followed by the signed headers, beginning
// with x-lodo-accesskeyid. It excludes UserAgent and any leftover x-lodo-signature. With a token,
// the token header comes last: "x-lodo-ststoken:" is 16 characters, plus one character after the
// token, hence the 17. For "sts-token-1" that puts the header 28 characters from the end.
TEST(LodoSignatureTest, MatchesOpensslHmacWithAndWithoutToken) {
    ClientConfiguration config;
    for (const std::string token : {"", "sts-token-1"}) {
        LODOClientImpl client("127.0.0.1:1", "inst", {kKeyId, kSecret, token}, config);
        std::map<std::string, std::string> headers = {
            {"UserAgent", "Pyx VornelFS"},
            {"x-lodo-accesskeyid", kKeyId},
            {"x-lodo-apiversion", "2015-12-31"},
            {"x-lodo-contentmd5", "1B2M2Y8AsgTpgAmY7PhCfg=="},
            {"x-lodo-date", "2026-12-16T23:00:00.000001Z"},
            {"x-lodo-instancename", "inst"},
            {"x-lodo-sdk-traceid", "0c5e1d7a-0000-4000-8000-000000000000"},
            {"x-lodo-signature", "left-from-an-earlier-attempt"}};
        if (!token.empty()) headers["x-lodo-ststoken"] = token;
        const std::string text = LODOClientImpl::CanonicalString("PutRow", "POST", headers);
        EXPECT_EQ(0u, text.rfind("/PutRow\nPOST\n\nx-lodo-accesskeyid:", 0));
        EXPECT_EQ(std::string::npos, text.find("UserAgent"));
        EXPECT_EQ(std::string::npos, text.find("x-lodo-signature"));
        if (!token.empty()) {
            EXPECT_NE(std::string::npos, text.find("x-lodo-sdk-traceid:0c5e"));
            EXPECT_EQ(text.size() - token.size() - 17, text.rfind("x-lodo-ststoken:"));
        }
        std::string signature;
        client.CreateSignature("PutRow", "POST", headers, &signature);
        // The exact canonical text is written to a file so that the openssl command line can
        // compute an independent HMAC-SHA1, which base64 then encodes.
        FILE* f = fopen("lodo_signature_text.tmp", "wb");
        ASSERT_NE(nullptr, f);
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
        const std::string expected = Shell(std::string("openssl dgst -sha1 -hmac '") + kSecret +
                                           "' -binary lodo_signature_text.tmp | base64");
        std::remove("lodo_signature_text.tmp");
        EXPECT_EQ(expected, signature) << "token '" << token << "'";
        // An HMAC-SHA1 digest is 20 bytes. Base64 turns that into seven 4-character groups, 28
        // characters, and the last group holds two bytes, which gives one '=' of padding.
        EXPECT_EQ(28u, signature.size());
        EXPECT_EQ('=', signature.back());
    }
}

// Creates the table, writes one row, checks it in the service's storage and reads it back. A
// missing row comes back as a null row, not an exception. The trace id has 36 characters, the
// length of a UUID in text form.
TEST_F(LodoClientTest, SignedCallsReachTheServiceAndRowsRoundTrip) {
    auto client = MakeClient();
    client->CreateTable(Create(kTable));
    auto put = client->PutRow(Put("a/b", "123"));
    EXPECT_FALSE(put->GetRequestId().empty());
    EXPECT_EQ(36u, put->GetTraceId().size());
    std::string stored;
    ASSERT_TRUE(server_.ReadValue(kTable, "a/b", "VALUE", &stored));
    EXPECT_EQ("123", stored);

    auto row = client->GetRow(Get("a/b"))->GetRow();
    ASSERT_NE(nullptr, row);
    EXPECT_EQ("123", row->GetColumns().front().GetValue().AsBinary().GetValue());
    EXPECT_EQ(nullptr, client->GetRow(Get("absent"))->GetRow());

    // What went over the wire: every signed header, the user agent, no token header.
    const auto calls = Calls("PutRow");
    ASSERT_EQ(1u, calls.size());
    for (const char* h : {"x-lodo-contentmd5", "x-lodo-date", "x-lodo-apiversion",
                          "x-lodo-accesskeyid", "x-lodo-instancename", "x-lodo-sdk-traceid",
                          "x-lodo-signature", "useragent", "user-agent"}) {
        EXPECT_EQ(1u, calls[0].headers.count(h)) << h;
    }
    EXPECT_EQ(0u, calls[0].headers.count("x-lodo-ststoken"));
    EXPECT_EQ("Pyx VornelFS", calls[0].headers.at("user-agent"));
    // A date with six fractional digits and a trailing Z, like the one in the signature test, is
    // 27 characters long.
    EXPECT_EQ(27u, calls[0].headers.at("x-lodo-date").size());
}

// A credential registered with a token only works when that same token is sent. Each bad
// credential gets a 403 with LODOAuthFailed, and table t2 is never created.
TEST_F(LodoClientTest, TokenIsSentAndWrongKeysAreRefused) {
    server_.AddCredential("AKID-sts", "sts-secret", "the-token");
    auto withToken = MakeClient({}, {"AKID-sts", "sts-secret", "the-token"});
    EXPECT_NO_THROW(withToken->CreateTable(Create("t1")));
    EXPECT_EQ("the-token", Calls("CreateTable").back().headers.at("x-lodo-ststoken"));

    struct Case {
        const char* name;
        Credential cred;
    } cases[] = {
        {"wrong secret", {kKeyId, "other-secret", ""}},
        {"unknown key", {"AKID-none", kSecret, ""}},
        {"missing token", {"AKID-sts", "sts-secret", ""}},
        {"wrong token", {"AKID-sts", "sts-secret", "other"}},
    };
    for (const auto& c : cases) {
        auto client = MakeClient({}, c.cred);
        try {
            client->CreateTable(Create("t2"));
            ADD_FAILURE() << c.name;
        } catch (const LODOException& e) {
            EXPECT_EQ(403, e.GetHttpStatus()) << c.name;
            EXPECT_EQ("LODOAuthFailed", e.GetErrorCode()) << c.name;
        }
    }
    EXPECT_FALSE(server_.HasTable("t2"));
}

// Each case uses its own table name (t0, t1, ...) so earlier cases cannot collide with it. For
// GetRow the table is created first and the journal is cleared afterwards, so only the attempts
// under test are counted. Status 0 drops the connection, which surfaces as LODOClientException
// instead of LODOException. Every retry must be preceded by exactly one recorded pause.
TEST_F(LodoClientTest, RetryDecisionsOfThePipeline) {
    struct Case {
        const char* name;
        std::string action;
        int status;  // 0: the connection is dropped
        const char* code;
        int failures;
        size_t expectedAttempts;
        bool succeeds;
    } cases[] = {
        {"busy CreateTable is retried", "CreateTable", 503, "LODOServerBusy", 1, 2, true},
        {"500 on CreateTable is not", "CreateTable", 500, "LODOInternalServerError", 1, 1, false},
        {"500 on GetRow is", "GetRow", 500, "LODOInternalServerError", 2, 3, true},
        {"dropped GetRow is retried", "GetRow", 0, "", 1, 2, true},
        {"dropped CreateTable is not", "CreateTable", 0, "", 1, 1, false},
        {"busy four times gives up", "GetRow", 503, "LODOServerBusy", 4, 4, false},
        {"a condition failure is final", "GetRow", 403, "LODOConditionCheckFail", 1, 1, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        auto client = MakeClient();
        const std::string table = 't' + std::to_string(n++);
        if (c.action == "GetRow") client->CreateTable(Create(table));
        server_.ClearJournal();
        sleeps_.clear();
        if (c.status == 0) {
            server_.DropNext(c.failures, false, c.action);
        } else {
            server_.FailNext(c.failures, c.status, c.code, "injected", c.action);
        }
        bool ok = true;
        try {
            if (c.action == "GetRow") {
                SingleRowQueryCriteria criteria(table, Key("k"));
                criteria.SetMaxVersions(1);
                client->GetRow(std::make_shared<GetRowRequest>(criteria));
            } else {
                client->CreateTable(Create(table));
            }
        } catch (const LODOException& e) {
            ok = false;
            EXPECT_EQ(c.status, e.GetHttpStatus()) << c.name;
            EXPECT_EQ(c.code, e.GetErrorCode()) << c.name;
        } catch (const LODOClientException& e) {
            ok = false;
            EXPECT_EQ(0, c.status) << c.name << ": " << e.what();
        }
        EXPECT_EQ(c.succeeds, ok) << c.name;
        EXPECT_EQ(c.expectedAttempts, Calls(c.action).size()) << c.name;
        EXPECT_EQ(c.expectedAttempts - 1, sleeps_.size()) << c.name;
        // The connection went back to the pool whatever happened.
        auto& pool = *client->impl().GetHttpClient();
        EXPECT_EQ(static_cast<size_t>(pool.ConnectionCount()), pool.IdleCount()) << c.name;
    }
}

// Three busy replies give pauses of 500, 1000 and 2000 ms, and a fourth attempt succeeds. Each
// retry resends the same body, content MD5 and trace id. It gets a new signature and a date no
// earlier than the previous one.
TEST_F(LodoClientTest, PausesDoubleAndRetriesKeepBodyAndTraceButResign) {
    auto client = MakeClient();
    client->CreateTable(Create(kTable));
    server_.ClearJournal();
    server_.FailNext(3, 503, "LODOServerBusy", "busy", "PutRow");
    client->PutRow(Put("k", "v"));
    EXPECT_EQ((std::vector<int64_t>{500, 1000, 2000}), sleeps_);
    const auto calls = Calls("PutRow");
    ASSERT_EQ(4u, calls.size());
    for (size_t i = 1; i < calls.size(); ++i) {
        EXPECT_EQ(calls[0].body, calls[i].body);
        EXPECT_EQ(calls[0].headers.at("x-lodo-contentmd5"),
                  calls[i].headers.at("x-lodo-contentmd5"));
        EXPECT_EQ(calls[0].headers.at("x-lodo-sdk-traceid"),
                  calls[i].headers.at("x-lodo-sdk-traceid"));
        EXPECT_NE(calls[i - 1].headers.at("x-lodo-signature"),
                  calls[i].headers.at("x-lodo-signature"));
        EXPECT_LE(calls[i - 1].headers.at("x-lodo-date"), calls[i].headers.at("x-lodo-date"));
    }
    // The pauses are bounded.
    KestrunRetryStrategy strategy(100, 500);
    // With 100 allowed retries, the pause at attempt 80 is held at kMaxPauseInMs. A 503 with an
    // empty error list is not retried even on the first attempt.
    EXPECT_EQ(KestrunRetryStrategy::kMaxPauseInMs, strategy.GetPauseDelay("GetRow", {}, 503, 80));
    EXPECT_FALSE(strategy.ShouldRetry("GetRow", {}, 503, 1));
}

// Each fault spoils one reply, and each case uses a fresh table name. A reply without a request
// id, or with a content MD5 that differs from the body (even only in letter case), is reported as
// LODOCorruptedResponse, keeping the HTTP 200 status.
TEST_F(LodoClientTest, RepliesThatFailTheChecksAreCorrupted) {
    struct Case {
        const char* name;
        void (LodoServiceServer::*fault)(int);
        const char* message;
    } cases[] = {
        {"no request id", &LodoServiceServer::NoRequestIdNext,
         "No x-lodo-requestid in response header."},
        {"bad digest", &LodoServiceServer::BadDigestNext, "Response content MD5 mismatch."},
        {"case-changed digest", &LodoServiceServer::CaseChangedDigestNext,
         "Response content MD5 mismatch."},
    };
    int n = 0;
    for (const auto& c : cases) {
        auto client = MakeClient();
        (server_.*c.fault)(1);
        try {
            client->CreateTable(Create('c' + std::to_string(n++)));
            ADD_FAILURE() << c.name;
        } catch (const LODOException& e) {
            EXPECT_EQ(200, e.GetHttpStatus()) << c.name;
            EXPECT_EQ("LODOCorruptedResponse", e.GetErrorCode()) << c.name;
            EXPECT_EQ(c.message, e.GetMessage()) << c.name;
        }
    }
}

// The service fails rows 3 and 7 of the first batch reply only. The second call must carry just
// those two rows in a single table, after one 500 ms pause. Merging then reports all ten rows as
// successful, and all ten are stored.
TEST_F(LodoClientTest, BatchResendsOnlyItsBusyRows) {
    auto client = MakeClient();
    client->CreateTable(Create(kTable));
    server_.ClearJournal();
    server_.FailBatchRows(1, {3, 7});
    auto batch = std::make_shared<BatchWriteRowRequest>();
    for (int i = 0; i < 10; ++i) {
        RowPutChange change(kTable, Key('k' + std::to_string(i)));
        change.AddColumn("VALUE", ColumnValue(Blob('v' + std::to_string(i))));
        change.SetCondition(Condition(IGNORE));
        batch->AddRowPutChange(change);
    }
    auto result = client->BatchWriteRow(batch);
    const auto calls = Calls("BatchWriteRow");
    ASSERT_EQ(2u, calls.size());
    // Parses the raw body of the second call to see exactly what was resent.
    com::torrimo::cellvane::protocol::BatchWriteRowRequest second;
    ASSERT_TRUE(second.ParseFromString(calls[1].body));
    ASSERT_EQ(1, second.tables_size());
    EXPECT_EQ(2, second.tables(0).rows_size());
    EXPECT_EQ((std::vector<int64_t>{500}), sleeps_);
    const auto& rows = result->GetPutRowResults(kTable);
    ASSERT_EQ(10u, rows.size());
    for (const auto& r : rows) EXPECT_TRUE(r.IsSuccessful());
    EXPECT_EQ(10u, server_.RowCount(kTable));
}

TEST_F(LodoClientTest, ConstructionRefusesBadSettings) {
    struct Case {
        std::string endpoint;
        Credential cred;
        std::string instance;
        int retries;
        const char* message;
    } cases[] = {
        {"ftp://h", {kKeyId, kSecret, ""}, "i", 3, "Invalid LodoEndpoint."},
        {"", {kKeyId, kSecret, ""}, "i", 3, "Invalid LodoEndpoint."},
        {"h", {"a\nb", kSecret, ""}, "i", 3, "Invalid AccessKeyId."},
        {"h", {kKeyId, "", ""}, "", 3, "Invalid AccessKeySecret."},
        {"h", {kKeyId, kSecret, "t\r"}, "i", 3, ""},  // trimmed away
        {"h", {kKeyId, kSecret, "t\rx"}, "i", 3, "Invalid STS Token."},
        {"h", {kKeyId, kSecret, ""}, "", 3, "Invalid InstanceName."},
        {"h", {kKeyId, kSecret, ""}, "inst\r\nx-evil: 1", 3, "Invalid InstanceName."},
        {"h", {kKeyId, kSecret, ""}, "i", -1, "RetryMaxTimes cannot be less than 0."},
    };
    for (const auto& c : cases) {
        ClientConfiguration config;
        config.RetryMaxTimes = c.retries;
        std::string got;
        try {
            LODOClientImpl client(c.endpoint, c.instance, c.cred, config);
            EXPECT_EQ("http://h:80", client.GetEndpoint());
        } catch (const LODOClientException& e) {
            got = e.GetMessage();
        }
        EXPECT_EQ(c.message, got) << c.endpoint << " " << c.instance;
    }
}

// The single pooled connection is already borrowed, so the call gets no connection. It waits with
// pauses doubling from 2 to 512 ms, nine in all, and then fails without sending anything, so the
// journal stays empty.
TEST_F(LodoClientTest, BusyPoolGivesNoAvailableConnection) {
    ClientConfiguration config;
    config.MaxConnections = 1;
    auto client = MakeClient(config);
    auto held = client->impl().GetHttpClient()->Borrow();
    ASSERT_TRUE(held);
    try {
        client->CreateTable(Create(kTable));
        ADD_FAILURE();
    } catch (const LODOClientException& e) {
        EXPECT_EQ("No available connection.", e.GetMessage());
    }
    EXPECT_EQ((std::vector<int64_t>{2, 4, 8, 16, 32, 64, 128, 256, 512}), sleeps_);
    EXPECT_TRUE(server_.Journal().empty());
}

// The borrowed connection is still held after its client is destroyed, and the test expects a
// nonzero result when it sends a request.
TEST_F(LodoClientTest, ALeaseOutlivesItsClient) {
    auto client = MakeClient();
    auto lease = client->impl().GetHttpClient()->Borrow();
    ASSERT_TRUE(lease);
    client.reset();
    lease.get()->SetURL("http://127.0.0.1:" + std::to_string(server_.port()) + "/CreateTable");
    EXPECT_NE(0, lease.get()->SendRequest());  // the connection is still usable
}

// Verbosity is raised so debug lines are written, and the tracer threshold of 0 profiles every
// call. There are three calls: CreateTable with one attempt, PutRow with two attempts (one busy
// reply), and the refused CreateTable with one attempt. That gives four debug lines and three
// profiling lines. No line may contain any part of the secrets or the token.
TEST_F(LodoClientTest, DebugAndProfilingLinesNeverCarryTheSecretOrToken) {
    server_.AddCredential("AKID-sts", "sts-secret-xyz", "sts-token-xyz");
    kestrun::testing::ScopedCaptureLogger capture("%v");
    const int32_t verbose = FLAGS_v;
    FLAGS_v = 99;
    ClientConfiguration config;
    config.ClientTracerThresholdInMS = 0;  // every call is profiled
    auto client = MakeClient(config, {"AKID-sts", "sts-secret-xyz", "sts-token-xyz"});
    client->CreateTable(Create(kTable));
    server_.FailNext(1, 503, "LODOServerBusy", "busy", "PutRow");
    client->PutRow(Put("k", "v"));
    auto wrong = MakeClient(config, {"AKID-sts", "not-the-secret", "sts-token-xyz"});
    EXPECT_THROW(wrong->CreateTable(Create("x")), LODOException);
    FLAGS_v = verbose;

    size_t debug = 0;
    size_t profiling = 0;
    for (const auto& line : capture.lines()) {
        EXPECT_EQ(std::string::npos, line.find("secret-xyz")) << line;
        EXPECT_EQ(std::string::npos, line.find("not-the-secret")) << line;
        EXPECT_EQ(std::string::npos, line.find("token-xyz")) << line;
        debug += line.rfind("[DEBUG] Request Info ## [Action]: ", 0) == 0;
        profiling += line.rfind("Profiling Info ## [Action]: ", 0) == 0;
    }
    EXPECT_EQ(4u, debug);      // one per attempt
    EXPECT_EQ(3u, profiling);  // one per call
}

}  // namespace
}  // namespace torrimo::cellvane
