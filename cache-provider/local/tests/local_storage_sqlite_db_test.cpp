/*
 * Exercises LocalStorageSqliteDb, which keeps one row per filelet in the SQLite table
 * filelet_access, holding its size, creation time and five most recent access times. Rows are
 * checked through a separate read-only connection to the same file. The fixture opens the database
 * in SetUp. The batch calls return 0 or -1, and eviction returns filelet ids with namespaces whose
 * combined size reaches the request. A last test covers behaviour before init and after destroy.
 */
#include "cache-provider/local/local_storage_sqlite_db.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <filesystem>
#include <set>

#include "cache-provider/local/tests/local_test_util.h"

namespace {

using namespace kestrun::testing;

// The time becomes the creation time when passed to createFilelets and the access time when passed
// to updateAccesses.
LocalAccessInfoPtr info(const std::string& id, int64_t size, int64_t time,
                        const std::string& ns = "ns") {
    auto i = std::make_shared<LocalAccessInfo>();
    i->nsName = S(ns);
    i->fileletId = S(id);
    i->size = size;
    i->accessTime = time;
    return i;
}

class AccessDbTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(db_.init()); }
    // Reads a row's columns straight from the file.
    std::vector<int64_t> row(const std::string& id) {
        SQLite::Database db(dir_ / "part/accessdb", SQLite::OPEN_READONLY);
        SQLite::Statement st(db,
                             "SELECT size, create_time, access_time1, access_time2, access_time3, "
                             "access_time4, access_time5 FROM filelet_access WHERE filelet_id = ?");
        st.bind(1, id);
        std::vector<int64_t> out;
        // No row gives an empty vector, which the tests use to check absence.
        if (st.executeStep()) {
            for (int i = 0; i < 7; ++i) {
                out.push_back(st.getColumn(i).getInt64());
            }
        }
        return out;
    }
    std::set<std::string> evict(int64_t requested, LocalEvictionPolicy policy, int64_t& total) {
        std::set<std::string> ids;
        EvictionCandidatesPtr found = db_.getEvictionBlocklets(requested, policy, total);
        for (const auto& [id, ns] : *found) {
            ids.insert(*id);
        }
        return ids;
    }

    ScratchDir dir_;
    // Declared after dir_, so the scratch directory exists before the database is constructed with
    // its path.
    LocalStorageSqliteDb db_{S(dir_ / "part")};
};

// Two entries with the same id in one batch merge into one row of 150 bytes, and batch[0] is
// updated in place. Creating an existing id adds its size and keeps the old times. fixFilelets
// leaves the existing f at 157 and adds only the missing g.
TEST_F(AccessDbTest, CreateMergesSameIdsAndAddsToExistingRows) {
    struct stat st;
    ASSERT_EQ(::stat((dir_ / "part/accessdb").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    LocalAccessInfoList batch{info("f", 100, 10), info("f", 50, 20)};
    EXPECT_EQ(db_.createFilelets(batch), 0);
    EXPECT_EQ(batch[0]->size, 150);
    EXPECT_EQ(row("f"), (std::vector<int64_t>{150, 10, 10, 0, 0, 0, 0}));
    LocalAccessInfoList again{info("f", 7, 99)};
    EXPECT_EQ(db_.createFilelets(again), 0);
    EXPECT_EQ(row("f"), (std::vector<int64_t>{157, 10, 10, 0, 0, 0, 0}));
    LocalAccessInfoList fix{info("f", 1, 1), info("g", 5, 30)};
    EXPECT_EQ(db_.fixFilelets(fix), 0);
    EXPECT_EQ(row("f")[0], 157);
    EXPECT_EQ(row("g"), (std::vector<int64_t>{5, 30, 30, 0, 0, 0, 0}));
}

// Each update puts the new time in access_time1 and shifts the older ones down. After five updates
// the row holds 600 down to 200, and the creation time has left the access columns. An absent id
// and a null entry do not fail the batch. Not found gives created -1.
TEST_F(AccessDbTest, UpdatesShiftTheFiveLatestAccessTimes) {
    LocalAccessInfoList create{info("f", 1, 100)};
    db_.createFilelets(create);
    for (int64_t t : {200, 300, 400, 500, 600}) {
        LocalAccessInfoList update{info("f", 0, t), info("absent", 0, t), nullptr};
        EXPECT_EQ(db_.updateAccesses(update), 0);
    }
    EXPECT_EQ(row("f"), (std::vector<int64_t>{1, 100, 600, 500, 400, 300, 200}));
    EXPECT_TRUE(row("absent").empty());
    bool found = false;
    int64_t created = 0;
    db_.getAccessInfo(S("f"), found, created);
    EXPECT_TRUE(found);
    EXPECT_EQ(created, 100);
    StringPtrList ids{S("f"), S("never")};
    EXPECT_EQ(db_.deleteFilelets(ids), 0);
    db_.getAccessInfo(S("f"), found, created);
    EXPECT_FALSE(found);
    EXPECT_EQ(created, -1);
}

// Quotes and SQL text in ids and namespaces are stored and deleted as plain values, and the other
// row survives.
TEST_F(AccessDbTest, IdsAreDataNeverSql) {
    const std::string nasty = "x'); DELETE FROM filelet_access; --\"";
    LocalAccessInfoList batch{info(nasty, 1, 1, "ns'\""), info("plain", 1, 2)};
    EXPECT_EQ(db_.createFilelets(batch), 0);
    EXPECT_EQ(row("plain").size(), 7u);
    int64_t total = 0;
    auto ids = evict(2, LocalEvictionPolicy::BY_CREATE_TIME, total);
    EXPECT_EQ(ids, (std::set<std::string>{nasty, "plain"}));
    StringPtrList del{S(nasty)};
    EXPECT_EQ(db_.deleteFilelets(del), 0);
    EXPECT_TRUE(row(nasty).empty());
    EXPECT_EQ(row("plain").size(), 7u);
}

TEST_F(AccessDbTest, EvictionPagesFollowThePolicyAndDoNotSkipTies) {
    // Creation order a, b, c, d, e; reads make the access order d, then b, c and e (all at 30),
    // then a. Every request below 128 MiB reads one row per page.
    LocalAccessInfoList create{info("a", MiB, 1), info("b", MiB, 2), info("c", MiB, 3),
                               info("d", MiB, 4)};
    db_.createFilelets(create);
    LocalAccessInfoList reads{info("a", 0, 40), info("b", 0, 30), info("c", 0, 30),
                              info("d", 0, 10)};
    db_.updateAccesses(reads);
    LocalAccessInfoList tie{info("e", MiB, 30)};
    db_.createFilelets(tie);
    struct Case {
        const char* name;
        int64_t requested;
        LocalEvictionPolicy policy;
        std::set<std::string> ids;
        int64_t total;
    };
    // Rows are read until the total reaches the request. One byte needs d alone, and MiB + 1 needs
    // d and b. Four MiB takes all three rows tied at 30. By creation time a and b come first, and
    // an oversized request returns all five rows, 5 MiB.
    const Case cases[] = {
        {"nothing needed", 0, LocalEvictionPolicy::BY_ACCESS_TIME, {}, 0},
        {"negative need", -5, LocalEvictionPolicy::BY_ACCESS_TIME, {}, 0},
        {"a byte finds one row", 1, LocalEvictionPolicy::BY_ACCESS_TIME, {"d"}, MiB},
        {"least recent first", MiB + 1, LocalEvictionPolicy::BY_ACCESS_TIME, {"d", "b"}, 2 * MiB},
        {"ties across pages",
         4 * MiB,
         LocalEvictionPolicy::BY_ACCESS_TIME,
         {"d", "b", "c", "e"},
         4 * MiB},
        {"oldest creation first",
         2 * MiB,
         LocalEvictionPolicy::BY_CREATE_TIME,
         {"a", "b"},
         2 * MiB},
        {"more than the table holds",
         100 * MiB,
         LocalEvictionPolicy::BY_CREATE_TIME,
         {"a", "b", "c", "d", "e"},
         5 * MiB},
    };
    for (const auto& c : cases) {
        // Preset to -1, so the expected 0 for empty requests shows the call wrote the total.
        int64_t total = -1;
        EXPECT_EQ(evict(c.requested, c.policy, total), c.ids) << c.name;
        EXPECT_EQ(total, c.total) << c.name;
    }
}

// Before init every call fails, even on empty input, and eviction returns nothing and leaves total
// at 7. destroy removes the file and returns the database to the failing state.
TEST(AccessDbClosedTest, EverythingFailsQuietlyWhileClosed) {
    ScratchDir dir;
    LocalStorageSqliteDb db(S(dir / "p"));
    LocalAccessInfoList empty;
    StringPtrList none;
    EXPECT_EQ(db.createFilelets(empty), -1);
    EXPECT_EQ(db.updateAccesses(empty), -1);
    EXPECT_EQ(db.fixFilelets(empty), -1);
    EXPECT_EQ(db.deleteFilelets(none), -1);
    int64_t total = 7;
    EXPECT_TRUE(
        db.getEvictionBlocklets(1 << 30, LocalEvictionPolicy::BY_ACCESS_TIME, total)->empty());
    EXPECT_EQ(total, 7);
    ASSERT_TRUE(db.init());
    EXPECT_EQ(db.createFilelets(empty), 0);
    db.destroy();
    EXPECT_FALSE(std::filesystem::exists(dir / "p/accessdb"));
    EXPECT_EQ(db.createFilelets(empty), -1);
}

}  // namespace
