// RowRangeIterator over a scripted client: pages, empty pages, failures, no progress.
#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include "lodo/coreimpl/lodo_client_interface.h"
#include "lodo/coreimpl/row_range_iterator.h"
#include "lodo_test_util.h"

namespace torrimo::cellvane {
namespace {

using test::ClientError;

// Key builds the one-column key "pk" = v. ScriptedClient reads the start key back as the integer
// in column 0.
PrimaryKey Key(int64_t v) {
    PrimaryKey key;
    key.AddPrimaryKeyColumn("pk", v);
    return key;
}

std::shared_ptr<Row> RowOf(int64_t v) {
    auto row = std::make_shared<Row>();
    row->SetPrimaryKey(Key(v));
    return row;
}

// A Page is one scripted GetRange answer: rows with these key values, plus a next start key when
// next >= 0. When fail is set the call throws instead, and rows and next are unused.
struct Page {
    std::vector<int64_t> rows;
    int64_t next = -1;  // -1: no next start key
    bool fail = false;
};

// Answers GetRange from a script and records the start key of every read.
class ScriptedClient : public ILodoClient {
  public:
    ScriptedClient(std::initializer_list<Page> pages) : mPages(pages) {}

    // starts holds the start key of every GetRange call, in call order. Tests compare it to see
    // exactly when the iterator fetches.
    std::vector<int64_t> starts;

    // Each call consumes one page. A call past the end of the script both records a gtest failure
    // and throws. An iterator that reads too far therefore fails the test even if it swallows the
    // exception.
    std::shared_ptr<GetRangeResult> GetRange(
        const std::shared_ptr<GetRangeRequest>& request) override {
        starts.push_back(request->GetRowQueryCriteria()
                             .GetInclusiveStartPrimaryKey()
                             .GetColumn(0)
                             .GetValue()
                             .AsInteger());
        if (mPages.empty()) {
            ADD_FAILURE() << "read past the script";
            throw LODOClientException("script ended");
        }
        Page page = mPages.front();
        mPages.pop_front();
        if (page.fail) {
            // The failure is a LODOException with status 503, not a LODOClientException. Tests can
            // see that server errors pass through the iterator unchanged.
            throw LODOException("LODOServerBusy", "busy", "req", "trace", 503);
        }
        auto result = std::make_shared<GetRangeResult>();
        std::list<std::shared_ptr<Row>> rows;
        for (int64_t v : page.rows) rows.push_back(RowOf(v));
        result->SetRows(rows);
        if (page.next >= 0) result->SetNextStartPrimaryKey(Key(page.next));
        return result;
    }

// Every other operation of the interface throws, so if the iterator calls anything but GetRange
// the test ends with an error.
#define KESTRUN_UNUSED_OP(Result, Name, Request)                             \
    std::shared_ptr<Result> Name(const std::shared_ptr<Request>&) override { \
        throw LODOClientException("not scripted");                           \
    }
    KESTRUN_UNUSED_OP(CreateTableResult, CreateTable, CreateTableRequest)
    KESTRUN_UNUSED_OP(DescribeTableResult, DescribeTable, DescribeTableRequest)
    KESTRUN_UNUSED_OP(ComputeSplitsBySizeResult, ComputeSplitsBySize, ComputeSplitsBySizeRequest)
    KESTRUN_UNUSED_OP(DeleteTableResult, DeleteTable, DeleteTableRequest)
    KESTRUN_UNUSED_OP(UpdateTableResult, UpdateTable, UpdateTableRequest)
    KESTRUN_UNUSED_OP(GetRowResult, GetRow, GetRowRequest)
    KESTRUN_UNUSED_OP(PutRowResult, PutRow, PutRowRequest)
    KESTRUN_UNUSED_OP(UpdateRowResult, UpdateRow, UpdateRowRequest)
    KESTRUN_UNUSED_OP(DeleteRowResult, DeleteRow, DeleteRowRequest)
    KESTRUN_UNUSED_OP(BatchGetRowResult, BatchGetRow, BatchGetRowRequest)
    KESTRUN_UNUSED_OP(BatchWriteRowResult, BatchWriteRow, BatchWriteRowRequest)
    KESTRUN_UNUSED_OP(RowRangeIterator, GetRangeIterator, GetRangeRequest)
    KESTRUN_UNUSED_OP(StartLocalTransactionResult, StartLocalTransaction,
                      StartLocalTransactionRequest)
    KESTRUN_UNUSED_OP(CommitTransactionResult, CommitTransaction, CommitTransactionRequest)
    KESTRUN_UNUSED_OP(AbortTransactionResult, AbortTransaction, AbortTransactionRequest)
#undef KESTRUN_UNUSED_OP
    std::shared_ptr<ListTableResult> ListTable() override {
        throw LODOClientException("not scripted");
    }

  private:
    std::deque<Page> mPages;
};

// Request asks for a forward read of [0, 100) with limit 2. The page sizes come from the script,
// not from the limit.
GetRangeRequest Request() {
    RangeRowQueryCriteria criteria("t");
    criteria.SetDirection(RangeRowQueryCriteria::FORWARD);
    criteria.SetInclusiveStartPrimaryKey(Key(0));
    criteria.SetExclusiveEndPrimaryKey(Key(100));
    criteria.SetLimit(2);
    return GetRangeRequest(criteria);
}

int64_t Value(const std::shared_ptr<Row>& row) {
    return row->GetPrimaryKey().GetColumn(0).GetValue().AsInteger();
}

// The constructor already fetched page 1, since starts is {0}. Next fetches the following page
// while handing out the last row of the current one: returning 2 triggers the read at 3. After 5
// there is no fourth read, because page 3 has no next key.
TEST(RowRangeIteratorTest, PagesOfTwoTwoAndOne) {
    ScriptedClient client({{{1, 2}, 3}, {{3, 4}, 5}, {{5}}});
    GetRangeRequest request = Request();
    RowRangeIterator it(client, request);
    request.SetInclusiveStartPrimaryKey(Key(50));  // the iterator reads with its own copy
    EXPECT_EQ(client.starts, (std::vector<int64_t>{0}));
    EXPECT_EQ(Value(it.Next()), 1);
    EXPECT_EQ(client.starts.size(), 1u);
    EXPECT_EQ(Value(it.Next()), 2);  // reads page 2 before returning
    EXPECT_EQ(client.starts, (std::vector<int64_t>{0, 3}));
    EXPECT_EQ(Value(it.Next()), 3);
    EXPECT_EQ(Value(it.Next()), 4);
    EXPECT_EQ(client.starts, (std::vector<int64_t>{0, 3, 5}));
    ASSERT_TRUE(it.HasNext());
    EXPECT_EQ(Value(it.Next()), 5);
    EXPECT_FALSE(it.HasNext());
    EXPECT_EQ(client.starts.size(), 3u);
    EXPECT_EQ(ClientError([&] { it.Next(); }), "No more row.");
}

TEST(RowRangeIteratorTest, EmptyRangeAndEmptyPagesWithANextKey) {
    // A page with no rows and no next key ends the walk after a single read.
    ScriptedClient empty({{{}}});
    RowRangeIterator none(empty, Request());
    EXPECT_FALSE(none.HasNext());
    EXPECT_EQ(ClientError([&] { none.Next(); }), "No more row.");
    EXPECT_EQ(empty.starts.size(), 1u);

    // An empty page with a next key makes the constructor read again right away, so the first row
    // is ready before any Next.
    ScriptedClient skipping({{{}, 7}, {{7, 8}}});
    RowRangeIterator it(skipping, Request());
    EXPECT_EQ(skipping.starts, (std::vector<int64_t>{0, 7}));
    EXPECT_EQ(Value(it.Next()), 7);
    EXPECT_EQ(Value(it.Next()), 8);
    EXPECT_FALSE(it.HasNext());
}

TEST(RowRangeIteratorTest, AFailedReadStopsTheWalk) {
    // Trace: the constructor reads page 1. The second Next returns 2 and reads page 2. The third
    // returns 3. The fourth would return 4 but first fetches page 3, which throws. The iterator
    // does not retry and then reports no more rows.
    ScriptedClient client({{{1, 2}, 3}, {{3, 4}, 5}, {{}, -1, true}});
    RowRangeIterator it(client, Request());
    it.Next();
    it.Next();
    it.Next();
    EXPECT_THROW(it.Next(), LODOException);  // row 4 is not delivered
    EXPECT_FALSE(it.HasNext());
    EXPECT_EQ(ClientError([&] { it.Next(); }), "No more row.");

    ScriptedClient failsFirst({{{}, -1, true}});
    // A failure on the first read propagates out of the constructor, so no iterator is created.
    EXPECT_THROW(RowRangeIterator(failsFirst, Request()), LODOException);
}

TEST(RowRangeIteratorTest, AnEmptyPageThatDoesNotAdvanceIsRefused) {
    // An empty page whose next key equals the start key 0 would repeat the same read forever. The
    // iterator refuses after one read.
    ScriptedClient stuck({{{}, 0}});
    EXPECT_EQ(ClientError([&] { RowRangeIterator(stuck, Request()); }),
              "The range read returned no row and the same start key.");
    EXPECT_EQ(stuck.starts.size(), 1u);

    // A page with rows may name its own start again; only empty pages must move on.
    ScriptedClient repeats({{{1}, 0}, {{}}});
    RowRangeIterator it(repeats, Request());
    // Returning 1 fetches page 2 at start 0 again. That page is empty and has no next key, so the
    // walk ends.
    EXPECT_EQ(Value(it.Next()), 1);
    EXPECT_FALSE(it.HasNext());
}

}  // namespace
}  // namespace torrimo::cellvane
