// The permit pool, the dummy blocklet-location fetcher and the module launcher.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "client/concurrency_manager.h"
#include "client/dummy_blocklet_location_fetcher.h"
#include "client/main_util.h"
#include "common/inode_info.h"
#include "common/tests/capture_sink.h"

namespace kestrun::testing {
namespace {

using namespace std::chrono_literals;

TEST(ConcurrencyManagerTest, PermitsAreCappedAndLogged) {
    // The "%v" pattern keeps each captured line to the message text alone, which is what the
    // string comparisons at the end match.
    ScopedCaptureLogger capture("%v");
    ConcurrencyManager pool(100, S("FlushLocal"));
    // A pool that has not been started grants nothing, and this refused fetch still writes the
    // first captured line, with 0 remaining.
    EXPECT_FALSE(pool.tryFetchPermission());  // built, not started
    pool.start();
    // Exactly the configured 100 permits are granted; the index in the failure message shows where
    // a shortfall happened.
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(pool.tryFetchPermission()) << i;
    }
    EXPECT_FALSE(pool.tryFetchPermission());
    // One return makes exactly one more fetch succeed, leaving the pool empty again.
    pool.returnPermission();
    EXPECT_TRUE(pool.tryFetchPermission());
    // A return without a fetch adds a permit beyond the count.
    pool.returnPermission();
    pool.returnPermission();
    // Traced: 0 remain after the fetch above, and each of the two returns adds one, giving 2.
    EXPECT_EQ(pool.available(), 2u);
    auto lines = capture.lines();
    EXPECT_EQ(lines.front(), "Try to fetch FlushLocal concurrency permission, 0 remained.");
    // The start line is not the first captured line, so it is searched for rather than matched by
    // position.
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "Init FlushLocal ConcurrencyManager with 100 parallelism"),
              lines.end());
    EXPECT_EQ(lines.back(), "Return FlushLocal concurrency permission, 2 remained.");
}

TEST(ConcurrencyManagerTest, EdgeCounts) {
    ScopedCaptureLogger capture("%v");
    // A negative count is logged as 0 parallelism and a null name as "<null>", and the started
    // pool refuses a fetch.
    ConcurrencyManager none(-3, nullptr);
    none.start();
    EXPECT_FALSE(none.tryFetchPermission());
    auto lines = capture.lines();
    EXPECT_EQ(lines.at(0), "Init <null> ConcurrencyManager with 0 parallelism");
}

TEST(ConcurrencyManagerTest, WaitersGetReturnedPermitsAndStopReleasesThem) {
    ConcurrencyManager pool(1, S("p"));
    pool.start();
    // The only permit is taken here, so the thread's blocking fetch must wait for the return
    // below.
    ASSERT_TRUE(pool.fetchPermission());
    std::atomic<bool> got{false};
    std::thread waiter([&] { got = pool.fetchPermission(); });
    std::this_thread::sleep_for(50ms);
    // After the 50 ms pause the waiter has had time to block; got still false shows
    // fetchPermission did not return early.
    EXPECT_FALSE(got.load());
    pool.returnPermission();
    waiter.join();
    EXPECT_TRUE(got.load());
    // The returned permit goes straight to the waiter, so none is left over.
    EXPECT_EQ(pool.available(), 0u);

    std::vector<std::thread> waiters;
    std::atomic<int> released{0};
    for (int i = 0; i < 3; ++i) {
        waiters.emplace_back([&] {
            if (!pool.fetchPermission()) {
                ++released;
            }
        });
    }
    // Three fetches now block on the empty pool; stop wakes all of them and each returns false
    // instead of a permit.
    std::this_thread::sleep_for(50ms);
    pool.stop();
    for (auto& t : waiters) {
        t.join();
    }
    EXPECT_EQ(released.load(), 3);
    // After the stop, a returned permit is dropped, a second stop is harmless, and a fetch on
    // the empty pool returns at once.
    pool.returnPermission();
    pool.stop();
    EXPECT_FALSE(pool.fetchPermission());
}

TEST(ConcurrencyManagerTest, StoppedPoolStillHandsOutWhatItHolds) {
    ConcurrencyManager pool(2, S("p"));
    pool.start();
    pool.stop();
    // Stopping keeps the two permits the pool holds, and both the non-blocking and the blocking
    // fetch hand them out; the third request is refused.
    EXPECT_TRUE(pool.tryFetchPermission());
    EXPECT_TRUE(pool.fetchPermission());
    EXPECT_FALSE(pool.tryFetchPermission());
}

TEST(DummyBlockletLocationFetcherTest, EveryLocationIsEmpty) {
    const int64_t MiB = 1048576;
    struct Case {
        int64_t size;
        int64_t blocklets;
        int64_t start;
        size_t listed;
    } cases[] = {
        {0, 0, 0, 0},        {8 * MiB, 1, 0, 1},      {8 * MiB + 1, 2, 0, 2},
        {16 * MiB, 2, 1, 1}, {16 * MiB + 1, 3, 0, 3}, {20 * MiB, 3, 0, 3},
        {20 * MiB, 3, 2, 1}, {20 * MiB, 3, 3, 0},     {20 * MiB, 3, 7, 0},
    };
    // The count is the size in 8 MiB blocklets rounded up (8 MiB + 1 gives 2, 20 MiB gives 3), and
    // in every case here the pre-read list holds the blocklets from start to the end, empty once
    // start reaches the count.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " from " + std::to_string(c.start));
        auto inode = std::make_shared<InodeInfo>();
        inode->size = c.size;
        DummyBlockletLocationFetcher fetcher(inode);
        EXPECT_EQ(fetcher.getBlockletCount(), c.blocklets);
        // The flag does not change the list in any case here.
        for (bool flag : {false, true}) {
            auto list = fetcher.getPreReadBlockletLocations(c.start, flag);
            ASSERT_TRUE(list);
            ASSERT_EQ(list->size(), c.listed);
            for (const auto& location : *list) {
                ASSERT_TRUE(location);
                EXPECT_FALSE(location->hasCache());
            }
            if (list->size() > 1) {
                // Neighbouring entries are distinct objects, not one shared location.
                EXPECT_NE(list->at(0), list->at(1));
            }
        }
        auto one = fetcher.getBlockletLocation(0, true);
        ASSERT_TRUE(one);
        EXPECT_FALSE(one->hasCache());
        // Each lookup builds a new location object, so a second call for the same index does not
        // return the first one.
        EXPECT_NE(fetcher.getBlockletLocation(0, true), one);
        // Calling release twice on the same fetcher is expected to pass.
        fetcher.release();
        fetcher.release();
    }
}

TEST(MainUtilTest, ModuleEntryRefusesBadNamesAndMissingModules) {
    char arg0[] = "prog";
    char* argv[] = {arg0, nullptr};
    // Each case returns 1: a null entry name, an empty module name, a name that climbs directories
    // with "..", and a module that cannot be found.
    EXPECT_EQ(MainUtil::callModuleEntry(nullptr, "m", 1, argv), 1);
    EXPECT_EQ(MainUtil::callModuleEntry("entry", "", 1, argv), 1);
    EXPECT_EQ(MainUtil::callModuleEntry("entry", "../../tmp/evil", 1, argv), 1);
    EXPECT_EQ(MainUtil::callModuleEntry("entry", "surely-not-installed-module", 1, argv), 1);
}

}  // namespace
}  // namespace kestrun::testing
