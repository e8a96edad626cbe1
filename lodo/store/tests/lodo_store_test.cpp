// The key-value table client and the rename-lock store against the local table service, with
// the sleeps, the random numbers and the credential handed in.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/error_msg.h"
#include "lodo/protocol/cellvane.pb.h"
#include "lodo/store/atomic_rename_lodo_client.h"
#include "testing/lodo_service/lodo_service.h"

namespace torrimo::cellvane {
namespace {

using ErrorCode::kLodoConditionalUpdateError;
using ErrorCode::kUpdateLodoError;
using kestrun::testing::LodoServiceServer;

// Store() passes "rename-locks.prod", and the tests expect the server to hold the table under this
// name; they read and write its rows directly.
constexpr char kTable[] = "rename_locks_prod";

// Supplies a non-fixed credential and counts each initAuth and updateAuth. The tests use the
// counts to check that each init sets up auth once and each retried failure refreshes it once.
class CountingCredential : public LodoCredentialSource {
  public:
    bool fixedKeys() const override { return false; }
    void initAuth() override { ++inits; }
    void updateAuth(const Credential&) override { ++updates; }
    Credential current() const override { return {"AKID-kv", "kv-secret", "kv-token"}; }
    int inits = 0;
    int updates = 0;
};

class LodoStoreTest : public ::testing::Test {
  protected:
    // Sleeps are recorded rather than performed, and the random source is fixed, so retry pauses
    // are exact numbers that the test can compare.
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(server_.Start(&error)) << error;
        server_.AddCredential("AKID-kv", "kv-secret", "kv-token");
        options_ = std::make_shared<LodoOptions>();
        options_->endpoint = S(server_.endpoint());
        options_->instanceName = S("inst");
        runtime_.sleep = [this](int64_t ms) { sleeps_.push_back(ms); };
        runtime_.random = [] { return 3049u; };  // 3049 % 3000 + 50 = 99 ms per step
        credential_ = std::make_shared<CountingCredential>();
    }

    // init must succeed. The sleeps and the server journal are then cleared, so each test counts
    // only the calls it makes itself.
    std::unique_ptr<AtomicRenameLodoClient> Store() {
        auto store = std::make_unique<AtomicRenameLodoClient>(options_, S("rename-locks.prod"),
                                                              credential_, runtime_);
        EXPECT_TRUE(store->init());
        sleeps_.clear();
        server_.ClearJournal();
        return store;
    }

    // Counts the journal entries for one action name, for example "PutRow".
    size_t Calls(const std::string& action) {
        size_t n = 0;
        for (const auto& e : server_.Journal()) n += e.action == action;
        return n;
    }

    LodoServiceServer server_;
    std::shared_ptr<LodoOptions> options_;
    LodoRuntime runtime_;
    std::shared_ptr<CountingCredential> credential_;
    std::vector<int64_t> sleeps_;
};

TEST_F(LodoStoreTest, InitTwiceAndTakeReadRelease) {
    auto first = Store();
    ASSERT_TRUE(server_.HasTable(kTable));
    auto second = Store();  // the table exists: 409 counts as created
    EXPECT_TRUE(sleeps_.empty());
    // One initAuth per store.
    EXPECT_EQ(2, credential_->inits);

    // The key holds a NUL byte in its middle, with length 7, so the bytes after it must survive
    // the round trip.
    const auto key = S(std::string("dir/a\0b", 7));
    EXPECT_EQ(0, first->forbidOverwritePut(key, S("1700000000000")));
    EXPECT_EQ(kLodoConditionalUpdateError, second->forbidOverwritePut(key, S("1700000000001")));
    EXPECT_EQ(2u, Calls("PutRow"));  // a refused condition is an answer, not retried
    EXPECT_TRUE(sleeps_.empty());

    StringPtr value = S("old text");
    // `same` keeps the original pointer, so the next check can prove that get wrote into that
    // string rather than replacing it.
    const StringPtr same = value;
    EXPECT_EQ(0, second->get(key, value));
    EXPECT_EQ(same, value);  // the caller's string is overwritten in place
    EXPECT_EQ("1700000000000", *value);

    // Release: only the holder's value removes the row.
    EXPECT_EQ(kLodoConditionalUpdateError, second->removeIfValue(key, S("1700000000001")));
    // The holder's exact value removes the row.
    EXPECT_EQ(0, first->removeIfValue(key, S("1700000000000")));
    EXPECT_EQ(0, second->get(key, value));
    // For a missing row, get still returns 0 and resets the caller's pointer to null.
    EXPECT_EQ(nullptr, value);
    // A conditional remove of a missing row is refused, not treated as done.
    EXPECT_EQ(kLodoConditionalUpdateError, first->removeIfValue(key, S("1700000000000")));
    EXPECT_EQ(0, first->remove(key));  // unconditional remove of an absent row
}

TEST_F(LodoStoreTest, StaleRowIsRemovedOnlyWhileUnchanged) {
    auto store = Store();
    const auto key = S("dir/b");
    // The row is written behind the client's back, standing in for a lock left by someone else.
    server_.WriteValue(kTable, "PK_FILE_IDENTIFIER", "dir/b", "VALUE", "100");
    StringPtr seen;
    ASSERT_EQ(0, store->get(key, seen));
    // Another client takes the lock over between the read and the removal.
    server_.WriteValue(kTable, "PK_FILE_IDENTIFIER", "dir/b", "VALUE", "200");
    EXPECT_EQ(kLodoConditionalUpdateError, store->removeIfValue(key, seen));
    std::string held;
    ASSERT_TRUE(server_.ReadValue(kTable, "dir/b", "VALUE", &held));
    EXPECT_EQ("200", held);
}

TEST_F(LodoStoreTest, LostReplyOfOurOwnWriteIsSuccess) {
    auto store = Store();
    const auto key = S("dir/c");
    // The server applies the put but drops its reply. The retry is refused, yet the row already
    // holds "42", so the test expects success.
    server_.DropNext(1, /*afterApply=*/true, "PutRow");
    EXPECT_EQ(0, store->forbidOverwritePut(key, S("42")));
    EXPECT_EQ(2u, Calls("PutRow"));
    EXPECT_EQ((std::vector<int64_t>{500}), sleeps_);  // the client's own retry pause
    std::string held;
    ASSERT_TRUE(server_.ReadValue(kTable, "dir/c", "VALUE", &held));
    EXPECT_EQ("42", held);

    // The same loss while another holder's row is there stays a refusal.
    server_.WriteValue(kTable, "PK_FILE_IDENTIFIER", "dir/d", "VALUE", "7");
    // This time the row holds "7", not the value being sent, so the lost reply ends as a refusal.
    server_.DropNext(1, false, "PutRow");
    EXPECT_EQ(kLodoConditionalUpdateError, store->forbidOverwritePut(S("dir/d"), S("42")));
}

TEST_F(LodoStoreTest, RetryWrapperRunsTenTimesWithGrowingSleeps) {
    auto store = Store();
    // Ten failures exhaust the wrapper. Each failed attempt sleeps 99 ms times its attempt number
    // (99, 198, …, 990) and refreshes the credential once.
    server_.FailNext(10, 500, "LODOInternalServerError", "down", "DeleteTable");
    EXPECT_EQ(kUpdateLodoError, store->deleteTable());
    EXPECT_EQ(10u, Calls("DeleteTable"));
    std::vector<int64_t> expected;
    for (int n = 1; n <= 10; ++n) expected.push_back(99 * n);
    EXPECT_EQ(expected, sleeps_);
    EXPECT_EQ(10, credential_->updates);
    EXPECT_EQ(10, store->client().refreshCount());

    // Fails once, then works: one sleep and one refresh.
    sleeps_.clear();
    server_.ClearJournal();
    // One failure, then success: a single 99 ms sleep and one more refresh, making 11.
    server_.FailNext(1, 500, "LODOInternalServerError", "down", "DeleteTable");
    EXPECT_EQ(0, store->deleteTable());
    EXPECT_EQ((std::vector<int64_t>{99}), sleeps_);
    EXPECT_EQ(11, credential_->updates);
}

TEST_F(LodoStoreTest, SetUpFailuresAreCodesNotExceptions) {
    // A CR LF in the instance name makes init fail with a code instead of throwing.
    options_->instanceName = S("bad\r\nname");
    AtomicRenameLodoClient store(options_, S("t"), credential_, runtime_);
    EXPECT_FALSE(store.init());
    // A non-HTTP endpoint scheme also fails init.
    options_->endpoint = S("ftp://x");
    AtomicRenameLodoClient other(options_, S("t"), credential_, runtime_);
    EXPECT_FALSE(other.init());
    StringPtr value;
    EXPECT_EQ(kUpdateLodoError, other.get(S("k"), value));  // never set up
}

TEST_F(LodoStoreTest, BatchesOfTwoHundredRows) {
    auto store = Store();
    LodoKeyMap keys;
    for (int i = 0; i < 201; ++i) keys.emplace(S('k' + std::to_string(i)), S("v"));
    // 201 rows go out as two BatchWriteRow calls, 200 rows and then 1.
    EXPECT_EQ(0, store->putKeys(keys));
    EXPECT_EQ(2u, Calls("BatchWriteRow"));
    EXPECT_EQ(201u, server_.RowCount(kTable));
    // An empty map sends nothing; the call count stays at 2.
    EXPECT_EQ(0, store->putKeys({}));
    EXPECT_EQ(2u, Calls("BatchWriteRow"));

    // 150 deletes and 100 writes: 150 + 50 in the first batch, 50 in the second.
    server_.ClearJournal();
    std::list<StringPtr> deletes;
    for (int i = 0; i < 150; ++i) deletes.push_back(S('k' + std::to_string(i)));
    LodoKeyMap puts;
    for (int i = 0; i < 100; ++i) puts.emplace(S('n' + std::to_string(i)), S("w"));
    EXPECT_EQ(0, store->putBatch(deletes, puts));
    const auto journal = server_.Journal();
    ASSERT_EQ(2u, journal.size());
    com::torrimo::cellvane::protocol::BatchWriteRowRequest first, second;
    ASSERT_TRUE(first.ParseFromString(journal[0].body));
    ASSERT_TRUE(second.ParseFromString(journal[1].body));
    int deletesInFirst = 0;
    for (const auto& r : first.tables(0).rows()) deletesInFirst += r.type() == 3;
    EXPECT_EQ(200, first.tables(0).rows_size());
    EXPECT_EQ(150, deletesInFirst);
    EXPECT_EQ(50, second.tables(0).rows_size());
    // 201 rows minus 150 deleted plus 100 written leaves 151.
    EXPECT_EQ(201u - 150u + 100u, server_.RowCount(kTable));

    // A failing row fails the batch; the wrapper sends the whole write again.
    server_.FailBatchRows(1, {5});
    LodoKeyMap more = {{S("m1"), S("1")}, {S("m2"), S("2")}};
    for (int i = 0; i < 8; ++i) more.emplace(S("m" + std::to_string(i + 3)), S("x"));
    // The failed row makes the wrapper resend, and the whole write still returns 0.
    EXPECT_EQ(0, store->putKeys(more));
}

TEST_F(LodoStoreTest, PagedListings) {
    auto store = Store();
    // Pages of 10 over 25 keys. Limits 0 and 10 stop after one page, while 15 reads all 25.
    server_.SetPageSize(10);
    LodoKeyMap keys;
    for (int i = 0; i < 25; ++i) {
        char name[8];
        snprintf(name, sizeof name, "k%02d", i);
        keys.emplace(S(name), S(std::string("v") + name));
    }
    ASSERT_EQ(0, store->putKeys(keys));

    struct Case {
        uint64_t limit;
        size_t expected;
    } cases[] = {{0, 10}, {10, 10}, {15, 25}};
    for (const auto& c : cases) {
        LodoKeyMap out;
        // The pre-filled "k00" must stay "kept", so listing does not overwrite entries already in
        // the map.
        out.emplace(S("k00"), S("kept"));
        EXPECT_EQ(0, store->listKeys(S(""), S(""), out, c.limit));
        EXPECT_EQ(c.expected, out.size()) << c.limit;
        EXPECT_EQ("kept", *out.at(S("k00")));
    }

    LodoKeyMap out;
    StringPtr next = S("unchanged");
    // After ten keys, `next` is the first key not returned.
    EXPECT_EQ(0, store->listKeysWithBatch(S(""), S(""), out, 10, next));
    EXPECT_EQ(10u, out.size());
    EXPECT_EQ("k10", *next);
    out.clear();
    next = S("unchanged");
    // Only 5 keys remain from "k20". When the listing ends, `next` is left untouched.
    EXPECT_EQ(0, store->listKeysWithBatch(S("k20"), S(""), out, 10, next));
    EXPECT_EQ(5u, out.size());
    EXPECT_EQ("unchanged", *next);
    out.clear();
    // From "k03", twelve keys run through "k14", so `next` is "k15".
    EXPECT_EQ(0, store->listKeysWithBatch(S("k03"), S("k17"), out, 12, next));
    EXPECT_EQ(12u, out.size());
    EXPECT_EQ("k15", *next);
}

}  // namespace
}  // namespace torrimo::cellvane
