// Merging batch replies across retries of the failed rows, and reading the merged reply.
#include <gtest/gtest.h>

#include "lodo/coreimpl/lodo_protocol_builder.h"
#include "lodo_test_util.h"

namespace torrimo::cellvane {
namespace {

using test::ClientError;
using MessagePtr = LODOProtocolBuilder::MessagePtr;

// One table of a test request or reply. The row strings go into row_change unchanged, so a test
// can tell which original row a resend carries by comparing these bytes.
struct Table {
    std::string name;
    std::vector<std::string> rows;  // row_change bytes, or keys of a batch read
};

// Builds one request table per Table, in the given order, and keeps row order within each table.
// Every row gets the same operation type and an IGNORE existence condition. The tests rely on this
// order because they match reply rows to request rows by position.
std::shared_ptr<pb::BatchWriteRowRequest> WriteRequest(const std::vector<Table>& tables,
                                                       pb::OperationType type = pb::PUT) {
    auto request = std::make_shared<pb::BatchWriteRowRequest>();
    for (const auto& t : tables) {
        auto* table = request->add_tables();
        table->set_table_name(t.name);
        for (const auto& r : t.rows) {
            auto* row = table->add_rows();
            row->set_type(type);
            row->set_row_change(r);
            row->mutable_condition()->set_row_existence(pb::IGNORE);
        }
    }
    return request;
}

// Each row is "" for success or the error code of a failed row.
struct ReplyTable {
    std::string name;
    std::vector<std::string> rows;
};

// Works for both BatchWriteRowResponse and BatchGetRowResponse because it only uses the table,
// row, is_ok and error fields they share. A failed row's message is "msg " plus its code, for
// example "msg E2" for "E2", so tests can check that the message is carried over.
template <typename Reply>
std::shared_ptr<Reply> MakeReply(const std::vector<ReplyTable>& tables) {
    auto reply = std::make_shared<Reply>();
    for (const auto& t : tables) {
        auto* table = reply->add_tables();
        table->set_table_name(t.name);
        for (const auto& code : t.rows) {
            auto* row = table->add_rows();
            row->set_is_ok(code.empty());
            if (!code.empty()) {
                row->mutable_error()->set_code(code);
                row->mutable_error()->set_message("msg " + code);
            }
        }
    }
    return reply;
}

// The per-call state the request loop keeps between attempts.
struct Call {
    // After the first merge, first holds the caller's original request and merged holds the reply
    // that later answers are written into. request becomes the resend holding only the rows that
    // failed. response is the latest reply.
    MessagePtr first, merged, request, response;
    std::vector<Error> errors;

    // The reply is stored in response before the call because MergeBatchResponse reads it from
    // there. The tests show that errors is rebuilt from the latest reply only: after a second
    // merge it holds just that reply's failures.
    void Merge(const char* action, MessagePtr reply) {
        response = std::move(reply);
        LODOProtocolBuilder::MergeBatchResponse(action, first, merged, request, response, &errors);
    }
    std::vector<std::string> Codes() const {
        std::vector<std::string> out;
        for (const auto& e : errors) out.push_back(e.GetCode());
        return out;
    }
    // A dynamic_cast to a reference throws std::bad_cast when request holds another message type.
    // For this reason the batch-read test casts the request itself instead of using this helper.
    const pb::BatchWriteRowRequest& Next() const {
        return dynamic_cast<const pb::BatchWriteRowRequest&>(*request);
    }
};

// When every row succeeds, the resend has no tables and no errors are collected. merged is then
// the very reply object, so the pointers compare equal.
TEST(BatchMergeTest, AllRowsSucceedOnTheFirstReply) {
    Call call;
    call.request = WriteRequest({{"T", {"r1", "r2"}}});
    auto reply = MakeReply<pb::BatchWriteRowResponse>({{"T", {"", ""}}});
    call.Merge("BatchWriteRow", reply);
    EXPECT_EQ(call.Next().tables_size(), 0);
    EXPECT_TRUE(call.errors.empty());
    EXPECT_EQ(call.merged, reply);
    EXPECT_EQ(call.response, reply);
}

// Trace: the first reply marks rows 2 and 4 with E2 and E4, so the resend carries r2 and r4. The
// retry answers r2 with success and r4 with E5, so the next resend holds only r4. In the merged
// reply, slots 2 and 4 are overwritten, which gives ok = {true, true, true, false}.
TEST(BatchMergeTest, FailedRowsAreResentAndTheirAnswersTakeTheirPlaces) {
    Call call;
    auto first = WriteRequest({{"T", {"r1", "r2", "r3", "r4"}}});
    first->set_transaction_id("tx");
    first->set_is_atomic(true);
    call.request = first;
    call.Merge("BatchWriteRow",
               MakeReply<pb::BatchWriteRowResponse>({{"T", {"", "E2", "", "E4"}}}));
    EXPECT_EQ(call.first, first);
    ASSERT_EQ(call.Next().tables_size(), 1);
    ASSERT_EQ(call.Next().tables(0).rows_size(), 2);
    EXPECT_EQ(call.Next().tables(0).rows(0).row_change(), "r2");
    EXPECT_EQ(call.Next().tables(0).rows(1).row_change(), "r4");
    EXPECT_EQ(call.Codes(), (std::vector<std::string>{"E2", "E4"}));
    EXPECT_EQ(call.errors[0].GetMessage(), "msg E2");
    // The resend stays in the caller's transaction and keeps its atomicity.
    EXPECT_EQ(call.Next().transaction_id(), "tx");
    EXPECT_TRUE(call.Next().is_atomic());

    call.Merge("BatchWriteRow", MakeReply<pb::BatchWriteRowResponse>({{"T", {"", "E5"}}}));
    ASSERT_EQ(call.Next().tables(0).rows_size(), 1);
    EXPECT_EQ(call.Next().tables(0).rows(0).row_change(), "r4");
    EXPECT_EQ(call.Codes(), (std::vector<std::string>{"E5"}));

    // Reading first together with merged gives one result for each row of the original request
    // (four here), not one per attempt.
    std::shared_ptr<BatchWriteRowResult> result;
    LODOProtocolBuilder::ParseProtobufResult(call.first, call.merged, &result);
    const auto& rows = result->GetPutRowResults("T");
    ASSERT_EQ(rows.size(), 4u);
    std::vector<bool> ok;
    for (const auto& r : rows) ok.push_back(r.IsSuccessful());
    EXPECT_EQ(ok, (std::vector<bool>{true, true, true, false}));
    EXPECT_EQ(rows.back().GetError().GetCode(), "E5");
}

// The retry carries a2 for table A and b1 for table B, but the reply names B first. The expected
// outcome counts b1 as answered. a2 stays in the resend with its earlier error EA.
TEST(BatchMergeTest, RetryReplyNamingTablesOutOfOrderLeavesTheUnmatchedOnesFailed) {
    Call call;
    call.request = WriteRequest({{"A", {"a1", "a2"}}, {"B", {"b1", "b2"}}});
    call.Merge("BatchWriteRow",
               MakeReply<pb::BatchWriteRowResponse>({{"A", {"", "EA"}}, {"B", {"EB", ""}}}));
    call.Merge("BatchWriteRow", MakeReply<pb::BatchWriteRowResponse>({{"B", {""}}, {"A", {""}}}));
    ASSERT_EQ(call.Next().tables_size(), 1);
    EXPECT_EQ(call.Next().tables(0).table_name(), "A");
    EXPECT_EQ(call.Next().tables(0).rows(0).row_change(), "a2");
    EXPECT_EQ(call.Codes(), (std::vector<std::string>{"EA"}));
}

// Every case must fail with the same client error text. Each case starts from a fresh Call and a
// fresh two-row request, so no state from an earlier case is involved.
TEST(BatchMergeTest, RepliesThatDoNotFitTheRequestAreRefused) {
    struct Case {
        const char* fault;
        std::vector<ReplyTable> first;
        std::vector<ReplyTable> retry;  // empty: the first reply is the faulty one
    };
    const Case cases[] = {
        {"first reply with an extra table", {{"T", {""}}, {"U", {""}}}, {}},
        {"first reply with an extra row", {{"T", {"", "", ""}}}, {}},
        {"retry reply with fewer rows than failed rows", {{"T", {"E", "E"}}}, {{"T", {""}}}},
        {"retry reply with more rows than failed rows", {{"T", {"E", ""}}}, {{"T", {"", ""}}}},
        {"retry reply with an extra table", {{"T", {"E", ""}}}, {{"T", {""}}, {"T", {""}}}},
    };
    for (const auto& c : cases) {
        Call call;
        call.request = WriteRequest({{"T", {"r1", "r2"}}});
        auto merge = [&](const std::vector<ReplyTable>& reply) {
            call.Merge("BatchWriteRow", MakeReply<pb::BatchWriteRowResponse>(reply));
        };
        // When no retry is given, the first merge alone must be refused. Otherwise the first merge
        // must succeed and the retry must be refused.
        if (c.retry.empty()) {
            EXPECT_EQ(ClientError([&] { merge(c.first); }),
                      "The batch response does not match the request.")
                << c.fault;
            continue;
        }
        merge(c.first);
        EXPECT_EQ(ClientError([&] { merge(c.retry); }),
                  "The batch response does not match the request.")
            << c.fault;
    }

    // The result reader refuses a reply with rows the first request does not have.
    std::shared_ptr<BatchWriteRowResult> result;
    // A reply with two rows for a one-row request throws. The result pointer is left null, as the
    // later check shows.
    EXPECT_EQ(ClientError([&] {
                  LODOProtocolBuilder::ParseProtobufResult(
                      WriteRequest({{"T", {"r1"}}}),
                      MakeReply<pb::BatchWriteRowResponse>({{"T", {"", ""}}}), &result);
              }),
              "The batch response does not match the request.");
    EXPECT_FALSE(result);
}

// A failed delete appears in the delete results with the server's error code and no capacity unit
// set. The put results stay empty.
TEST(BatchMergeTest, FailedDeleteIsFiledAsADeleteWithItsError) {
    auto request = WriteRequest({{"T", {"d1"}}}, pb::DELETE);
    auto reply = MakeReply<pb::BatchWriteRowResponse>({{"T", {"LODOConditionCheckFail"}}});
    std::shared_ptr<BatchWriteRowResult> result;
    LODOProtocolBuilder::ParseProtobufResult(request, reply, &result);
    ASSERT_EQ(result->GetDeleteRowResults("T").size(), 1u);
    const auto& row = result->GetDeleteRowResults("T").front();
    EXPECT_FALSE(row.IsSuccessful());
    EXPECT_EQ(row.GetError().GetCode(), "LODOConditionCheckFail");
    EXPECT_FALSE(row.GetConsumedCapacity().GetCapacityUnit().HasSetValue());
    EXPECT_TRUE(result->GetTableToPutRowResults().empty());

    // A failed row without an error gives an empty code and message.
    Call call;
    call.request = WriteRequest({{"T", {"r"}}});
    // The failed row here has is_ok false and no error submessage. The merge still records one
    // error, and both its code and its message are empty.
    auto bare = std::make_shared<pb::BatchWriteRowResponse>();
    auto* table = bare->add_tables();
    table->set_table_name("T");
    table->add_rows()->set_is_ok(false);
    call.Merge("BatchWriteRow", bare);
    ASSERT_EQ(call.errors.size(), 1u);
    EXPECT_EQ(call.errors[0].GetCode(), "");
    EXPECT_EQ(call.errors[0].GetMessage(), "");
}

// The resend of a batch read keeps only the failed key (k2). It copies the table's columns, time
// range, max versions, cache_blocks (present even when false) and filter. It does not copy the
// token.
TEST(BatchMergeTest, BatchReadResendCarriesTheTableOptions) {
    Call call;
    auto first = std::make_shared<pb::BatchGetRowRequest>();
    auto* table = first->add_tables();
    table->set_table_name("T");
    for (const char* key : {"k1", "k2", "k3"}) table->add_primary_key(key);
    table->add_columns_to_get("c");
    table->mutable_time_range()->set_specific_time(5);
    table->set_max_versions(2);
    table->set_cache_blocks(false);
    table->set_filter("f");
    table->add_token("tok");
    call.request = first;
    call.Merge("BatchGetRow", MakeReply<pb::BatchGetRowResponse>({{"T", {"", "E", ""}}}));
    const auto& next = dynamic_cast<const pb::BatchGetRowRequest&>(*call.request);
    ASSERT_EQ(next.tables_size(), 1);
    const auto& entry = next.tables(0);
    ASSERT_EQ(entry.primary_key_size(), 1);
    EXPECT_EQ(entry.primary_key(0), "k2");
    EXPECT_EQ(entry.columns_to_get(0), "c");
    EXPECT_EQ(entry.time_range().specific_time(), 5);
    EXPECT_EQ(entry.max_versions(), 2);
    EXPECT_TRUE(entry.has_cache_blocks() && !entry.cache_blocks());
    EXPECT_EQ(entry.filter(), "f");
    EXPECT_EQ(entry.token_size(), 0);

    // After the single resent key succeeds, the merged reply has all three rows, and every one is
    // successful.
    call.Merge("BatchGetRow", MakeReply<pb::BatchGetRowResponse>({{"T", {""}}}));
    std::shared_ptr<BatchGetRowResult> result;
    LODOProtocolBuilder::ParseProtobufResult(call.merged, &result);
    EXPECT_TRUE(result->IsAllSuccessful());
    EXPECT_EQ(result->GetRowResults("T").size(), 3u);
}

// The GetRow action is not a batch action, so the builder changes nothing. The request stays as it
// was, first and merged stay null, and the error set earlier is kept. Call::Merge itself is what
// sets response.
TEST(BatchMergeTest, OtherActionsAreLeftAlone) {
    Call call;
    auto request = WriteRequest({{"T", {"r"}}});
    auto reply = MakeReply<pb::BatchWriteRowResponse>({{"T", {"E"}}});
    call.request = request;
    call.errors.emplace_back("keep", "me");
    call.Merge("GetRow", reply);
    EXPECT_EQ(call.request, request);
    EXPECT_EQ(call.response, reply);
    EXPECT_FALSE(call.first || call.merged);
    EXPECT_EQ(call.errors.size(), 1u);
}

}  // namespace
}  // namespace torrimo::cellvane
