/*
 * Tests LocalBlockletAccessManager against the SQLite table it keeps. Fixture derives high and low
 * watermarks from a capacity, starts a manager over a scratch directory, and reads rows straight
 * from "accessdb". A manual clock (gNowMillis) makes create and access times exact. One test
 * checks when eviction is due and which filelets it picks; the other checks that queued creates,
 * deletes and reads reach the table, in order, only on flush.
 */
#include "cache-provider/local/local_blocklet_access_manager.h"

#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <atomic>
#include <set>

#include "cache-provider/local/local_slot_statistics.h"
#include "cache-provider/local/tests/local_test_util.h"
#include "common/kestrun_time.h"

namespace {

using namespace kestrun::testing;

struct Fixture {
    // The watermarks are fractions of capacity, truncated to whole bytes; with high 1.0 the high
    // watermark is the capacity itself. init must succeed before start, or the table is not open.
    Fixture(int64_t capacity, double high, double low)
        : stats(std::make_shared<LocalSlotStatistics>(static_cast<int64_t>(high * capacity),
                                                      static_cast<int64_t>(capacity * low))),
          manager(7, S(dir.str()), stats) {
        EXPECT_TRUE(manager.init());
        manager.start();
    }
    // Reads one row directly from the file the manager writes: size, create_time and the two
    // latest access times. The vector is empty when the filelet has no row.
    std::vector<int64_t> row(const std::string& id) {
        SQLite::Database db(dir / "accessdb", SQLite::OPEN_READONLY);
        SQLite::Statement st(db,
                             "SELECT size, create_time, access_time1, access_time2 FROM "
                             "filelet_access WHERE filelet_id = ?");
        st.bind(1, id);
        std::vector<int64_t> out;
        if (st.executeStep()) {
            for (int i = 0; i < 4; ++i) {
                out.push_back(st.getColumn(i).getInt64());
            }
        }
        return out;
    }
    ScratchDir dir;
    std::shared_ptr<LocalSlotStatistics> stats;
    LocalBlockletAccessManager manager;
};

class AccessManagerTest : public ::testing::Test {
  protected:
    // The manual clock is installed for each test and removed in TearDown, so no other test sees
    // the frozen time.
    void SetUp() override { KestrunTime::setClockForTest(&manualClock); }
    void TearDown() override { KestrunTime::setClockForTest(nullptr); }
};

TEST_F(AccessManagerTest, EvictionIsDueBetweenTheWatermarksAndFreesDownToTheLowOne) {
    struct Case {
        const char* name;
        int64_t capacity;
        double high, low;
        int64_t slots8, slots4, slots2;
        bool due;
        std::set<std::string> evicted;
    };
    // Rows: f1..f4 of 64 MiB each, read in the order f1..f4, so f1 is the least recent.
    const Case cases[] = {
        {"exactly 0.9 of high", 10 * GiB, 1.0, 0.5, 1152, 0, 0, false, {}},
        {"just above 0.9 of high", 10 * GiB, 1.0, 0.5, 1152, 0, 1, true, {"f1", "f2", "f3", "f4"}},
        {"used + 128 MiB equals high", GiB, 1.0, 0.5, 112, 0, 0, false, {}},
        {"used + 128 MiB above high", GiB, 1.0, 0.5, 112, 0, 1, true, {"f1", "f2", "f3", "f4"}},
        {"need of zero or less", GiB, 1.0, 1.0, 125, 0, 0, true, {}},
        {"need under 64 MiB still frees one", GiB, 1.0, 0.97, 125, 0, 0, true, {"f1"}},
        {"need of two rows", GiB, 1.0, 0.85, 120, 2, 0, true, {"f1", "f2"}},
    };
    // Each case gets a fresh Fixture and table. For "need under 64 MiB", 125 × 8 MiB = 1000 MiB is
    // used against a low watermark of 0.97 GiB ≈ 993 MiB. The need is about 7 MiB, and f1, the
    // least recently read row, is the one that crosses it. With low 0.5 the need exceeds all four
    // rows, so every row is chosen.
    for (const auto& c : cases) {
        Fixture f(c.capacity, c.high, c.low);
        {
            // The used-slot counts are written under the statistics' own mutex, which the
            // manager's running thread may also take.
            std::lock_guard<std::mutex> guard(f.stats->mutex);
            f.stats->usedSlots[0] = c.slots8;
            f.stats->usedSlots[1] = c.slots4;
            f.stats->usedSlots[2] = c.slots2;
        }
        for (int i = 1; i <= 4; ++i) {
            f.manager.createFilelet(S("ns"), S('f' + std::to_string(i)), 64 * MiB);
        }
        // The creates are flushed first so the rows exist; access updates for a filelet without a
        // row change nothing. Each later read is flushed on its own, 10 ms apart, so f1..f4 get
        // strictly increasing access times.
        f.manager.flushAccess();
        for (int i = 1; i <= 4; ++i) {
            gNowMillis += 10;
            f.manager.updateAccess(S('f' + std::to_string(i)));
            f.manager.flushAccess();
        }
        EvictionCandidatesPtr candidates = f.manager.getEvictionBlocklets();
        ASSERT_NE(candidates, nullptr);
        std::set<std::string> ids;
        for (const auto& [id, ns] : *candidates) {
            ids.insert(*id);
            EXPECT_EQ(*ns, "ns");
        }
        EXPECT_EQ(ids, c.evicted) << c.name;
        // A due eviction is counted and time-stamped even when it finds nothing to free, as in the
        // "need of zero or less" case.
        EXPECT_EQ(f.manager.getEvictionCount(), c.due ? 1 : 0) << c.name;
        EXPECT_EQ(f.manager.getLastEvictionTime() != nullptr, c.due) << c.name;
    }
}

TEST_F(AccessManagerTest, QueuedRecordsReachTheTableInTheOrderTheyWereMade) {
    Fixture f(GiB, 0.8, 0.6);
    const int64_t t0 = gNowMillis;
    f.manager.createFilelet(S("ns"), S("again"), 100);
    f.manager.flushAccess();
    // Deleted and registered again before the next flush: the row stays, with the new size.
    f.manager.deleteFilelet(S("again"));
    gNowMillis += 5;
    f.manager.createFilelet(S("ns"), S("again"), 200);
    // Registered and deleted before the next flush: no row.
    f.manager.createFilelet(S("ns"), S("gone"), 100);
    f.manager.deleteFilelet(S("gone"));
    // Ten reads between two flushes make one update with the time of the last.
    f.manager.createFilelet(S("ns"), S("read"), 100);
    for (int i = 0; i < 10; ++i) {
        gNowMillis += 1;
        f.manager.updateAccess(S("read"));
    }
    f.manager.updateAccess(S("no-row"));
    f.manager.flushAccess();
    // "again" keeps one row, with the second registration's size 200, creation time t0 + 5, and
    // access time t0 + 5. Its second access time is still 0.
    EXPECT_EQ(f.row("again"), (std::vector<int64_t>{200, t0 + 5, t0 + 5, 0}));
    EXPECT_TRUE(f.row("gone").empty());
    // "read" was created at t0 + 5 and read ten times, 1 ms apart, so only the last time (t0 + 15)
    // is written. Its creation time shifts to the second place.
    EXPECT_EQ(f.row("read"), (std::vector<int64_t>{100, t0 + 5, t0 + 15, t0 + 5}));
    EXPECT_TRUE(f.row("no-row").empty());
    bool exists = true;
    int64_t created = 0;
    f.manager.createFilelet(S("ns"), S("queued"), 1);
    // Queued records are invisible to getAccessInfo until a flush, so the filelet is reported
    // missing, with creation time −1.
    f.manager.getAccessInfo(S("queued"), exists, created);  // not flushed yet
    EXPECT_FALSE(exists);
    EXPECT_EQ(created, -1);
    f.manager.stop();  // stop flushes
    f.manager.getAccessInfo(S("queued"), exists, created);
    EXPECT_TRUE(exists);
}

}  // namespace
