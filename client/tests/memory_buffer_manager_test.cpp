/*
 * Exercises MemoryBufferManager, a byte quota that hands out reference objects whose destruction
 * gives their bytes back. The constructor corrects out-of-range capacity and watermark settings
 * and logs what it chose. The two watermarks split usage into three bands, and each band caps how
 * much a shrinkable request is granted. A fixture drives usage to chosen points with raw tokens
 * and returns, then the tests check grants, waiting at full capacity, wake-ups on return,
 * reference lifetimes and balance under concurrency. MallocBlockletBuffer's process-wide size and
 * count totals are checked against live buffers.
 */
#include "client/memory_buffer_manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "client/blocklet_buffer.h"
#include "common/tests/capture_sink.h"
#include "rpc/iobuf.h"

namespace {

using kestrun::testing::ScopedCaptureLogger;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int64_t kMiB = 1048576;
// 6 GiB. The expected watermarks below match low = capacity × watermark, computed with the float
// 0.3f, so 6442450944 gives 1932735360 rather than 1932735283. High sits halfway between low and
// capacity: 1932735360 + (6442450944 − 1932735360) / 2 = 4187593152.
constexpr int64_t kDefaultCapacity = 6144 * kMiB;

TEST(MemoryBufferManagerTest, ConstructionCorrectsSettings) {
    // One row per constructor input, with the settings expected after correction and the exact log
    // lines, level letter first.
    struct Case {
        int64_t capacity;
        float watermark;
        int64_t wantCapacity, wantLow, wantHigh;
        float wantWatermark;
        std::vector<std::string> lines;
    };
    // A capacity under 64 MiB is raised to 67108864. A watermark at or below zero becomes 0.3, and
    // one above 1 becomes 1, which puts both watermarks at the capacity.
    const std::vector<Case> cases = {
        {kDefaultCapacity,
         0.3f,
         kDefaultCapacity,
         1932735360,
         4187593152,
         0.3f,
         {"I Memory buffer capacity 6442450944, low watermark 1932735360, high watermark "
          "4187593152"}},
        {1000000,
         0.3f,
         67108864,
         20132660,
         43620762,
         0.3f,
         {"W Configured memory buffer capacity 1000000 is too small, will set as minimal value "
          "64MB",
          "I Memory buffer capacity 67108864, low watermark 20132660, high watermark 43620762"}},
        {kDefaultCapacity,
         0.0f,
         kDefaultCapacity,
         1932735360,
         4187593152,
         0.3f,
         {"W Configured memory buffer watermark 0 is not positive, will set as default 0.3",
          "I Memory buffer capacity 6442450944, low watermark 1932735360, high watermark "
          "4187593152"}},
        {kDefaultCapacity,
         -0.5f,
         kDefaultCapacity,
         1932735360,
         4187593152,
         0.3f,
         {"W Configured memory buffer watermark -0.5 is not positive, will set as default 0.3",
          "I Memory buffer capacity 6442450944, low watermark 1932735360, high watermark "
          "4187593152"}},
        {kDefaultCapacity,
         1.5f,
         kDefaultCapacity,
         kDefaultCapacity,
         kDefaultCapacity,
         1.0f,
         {"W Configured memory buffer watermark 1.5 is larger than 1, will set as maximum value 1",
          "I Memory buffer capacity 6442450944, low watermark 6442450944, high watermark "
          "6442450944"}},
    };
    for (const auto& c : cases) {
        // The capture is scoped to one iteration, so each row sees only the lines its own
        // construction logged. The pattern keeps just the level letter and the message.
        ScopedCaptureLogger capture("%L %v");
        // Built through make_shared because references keep the manager alive through shared
        // ownership; a new manager starts with nothing used.
        auto m = std::make_shared<MemoryBufferManager>(c.capacity, c.watermark);
        EXPECT_EQ(m->getCapacity(), c.wantCapacity);
        EXPECT_EQ(m->getLowWatermark(), c.wantLow);
        EXPECT_EQ(m->getHighWatermark(), c.wantHigh);
        EXPECT_FLOAT_EQ(m->getWatermark(), c.wantWatermark);
        EXPECT_EQ(m->getUsedSize(), 0);
        EXPECT_EQ(capture.lines(), c.lines);
    }
}

class QuotaTest : public ::testing::Test {
  protected:
    // 64 MiB: low watermark 20132660, high watermark 43620762.
    std::shared_ptr<MemoryBufferManager> m = std::make_shared<MemoryBufferManager>(67108864, 0.3f);

    // Moves usage to an exact value: a rise takes an all-or-nothing token of the difference, and a
    // fall returns the difference. The difference must fit in int32_t. The bool-returning token
    // holds no reference, so those bytes stay counted until a later return.
    void setUsage(int64_t used) {
        const int64_t delta = used - m->getUsedSize();
        if (delta > 0) {
            ASSERT_TRUE(m->getAllocationToken(static_cast<int32_t>(delta), 1));
        } else if (delta < 0) {
            m->returnBuffer(static_cast<int32_t>(-delta));
        }
        ASSERT_EQ(m->getUsedSize(), used);
    }
};

// Each row sets usage, asks for a shrinkable grant, and checks the granted size and the log, then
// checks that dropping the reference restores usage. Below low the request is granted whole. From
// low up to high it is cut to 262144, and from high up to 65536. A request already under its
// band's cap passes whole, without a warning.
TEST_F(QuotaTest, ShrinkingGrantByBand) {
    struct Case {
        int64_t used;
        int32_t request;
        int32_t granted;
    };
    const int64_t low = m->getLowWatermark(), high = m->getHighWatermark(), cap = m->getCapacity();
    for (const Case& c :
         {Case{0, 8 * 1048576, 8 * 1048576}, Case{low - 1, 1048576, 1048576},
          Case{low, 1048576, 262144}, Case{low, 100000, 100000}, Case{high - 1, 1048576, 262144},
          Case{high, 1048576, 65536}, Case{high, 1000, 1000}, Case{cap - 1, 1048576, 65536}}) {
        SCOPED_TRACE("used " + std::to_string(c.used) + " request " + std::to_string(c.request));
        setUsage(c.used);
        ScopedCaptureLogger capture("%L %v");
        int32_t granted = -1;
        // The granted out-parameter carries the size actually charged, which is also the
        // reference's size.
        auto ref = m->allocateBufferToken(c.request, granted, 1);
        ASSERT_NE(ref, nullptr);
        EXPECT_EQ(granted, c.granted);
        EXPECT_EQ(ref->size, c.granted);
        EXPECT_EQ(m->getUsedSize(), c.used + c.granted);
        std::vector<std::string> want;
        if (c.granted < c.request) {
            want.push_back("W Memory usage hit watermark, will auto shrink buffer size from " +
                           std::to_string(c.request) + " to " + std::to_string(c.granted));
        }
        EXPECT_EQ(capture.lines(), want);
        // Releasing the only holder returns exactly the granted bytes, so the next row starts from
        // its own setUsage.
        ref.reset();
        EXPECT_EQ(m->getUsedSize(), c.used);
    }
}

// The form without a granted out-parameter never shrinks. One byte below capacity it still charges
// the full 8 MiB, leaving usage above the capacity.
TEST_F(QuotaTest, AllOrNothingMayOvershootCapacity) {
    setUsage(m->getCapacity() - 1);
    auto ref = m->allocateBufferToken(8 * 1048576, 1);
    ASSERT_NE(ref, nullptr);
    EXPECT_EQ(m->getUsedSize(), m->getCapacity() - 1 + 8 * 1048576);
}

// At full capacity every form waits out its timeout, here 1, and then fails. The three calls wait
// side by side, so the test takes about one timeout, not three. A failed shrinkable grant leaves
// the out-parameter untouched and charges nothing.
TEST_F(QuotaTest, TimesOutAtCapacity) {
    setUsage(m->getCapacity());
    const auto start = Clock::now();
    auto shrinking = std::async(std::launch::async, [&] {
        int32_t granted = -7;
        auto ref = m->allocateMallocBuffer(1048576, granted, 1);
        return std::make_pair(ref == nullptr, granted);
    });
    auto whole = std::async(std::launch::async, [&] { return m->allocateIOBufBuffer(4096, 1); });
    EXPECT_FALSE(m->getAllocationToken(1, 1));
    const auto [empty, granted] = shrinking.get();
    EXPECT_TRUE(empty);
    EXPECT_EQ(granted, -7);
    EXPECT_EQ(whole.get(), nullptr);
    EXPECT_GE(Clock::now() - start, milliseconds(1000));
    EXPECT_LT(Clock::now() - start, milliseconds(2500));
    EXPECT_EQ(m->getUsedSize(), m->getCapacity());
}

// A return that brings usage below the capacity wakes one waiter, which gets at most 64 KiB
// whatever band usage is in; a second waiter is not woken by the same return and times out.
TEST_F(QuotaTest, ReturnWakesOneWaiter) {
    setUsage(m->getCapacity());
    std::atomic<int> done{0};
    // Each waiter keeps its reference: a reference given back would wake the other one.
    auto waiter = [&] {
        int32_t granted = 0;
        auto ref = m->allocateBufferToken(1048576, granted, 1);
        done++;
        return std::make_pair(ref ? granted : -1, ref);
    };
    auto a = std::async(std::launch::async, waiter);
    auto b = std::async(std::launch::async, waiter);
    // After 200 ms both waiters are still blocked, since neither has bumped done.
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_EQ(done.load(), 0);
    m->returnBuffer(30 * 1048576);  // usage drops below the low watermark
    const auto resultA = a.get();
    const auto resultB = b.get();
    // One waiter was woken and got 65536. The other was not woken, timed out with no reference,
    // and reports -1.
    const int ra = resultA.first, rb = resultB.first;
    EXPECT_EQ(std::min(ra, rb), -1);
    EXPECT_EQ(std::max(ra, rb), 65536);
}

// A malloc reference owns a staging buffer with the requested capacity and no content. The buffer
// is counted in the process-wide totals until the last copy of the reference is dropped.
TEST_F(QuotaTest, ReferencesGiveBytesBack) {
    // The totals are process-wide, so the test compares them with values read at its start rather
    // than with zero.
    const int64_t totalSize = MallocBlockletBuffer::getMemoryTotalSize();
    const int32_t totalCount = MallocBlockletBuffer::getMemoryTotalCount();
    auto ref = m->allocateMallocBuffer(262144, 1);
    ASSERT_NE(ref, nullptr);
    ASSERT_NE(ref->buffer, nullptr);
    EXPECT_EQ(ref->buffer->bufferKind, BlockletBuffer::kKindStaging);
    EXPECT_EQ(ref->buffer->capacity, 262144);
    EXPECT_EQ(ref->buffer->size, 0);
    ASSERT_NE(ref->buffer->data, nullptr);
    EXPECT_EQ(MallocBlockletBuffer::getMemoryTotalSize(), totalSize + 262144);
    EXPECT_EQ(MallocBlockletBuffer::getMemoryTotalCount(), totalCount + 1);
    EXPECT_EQ(m->getUsedSize(), 262144);
    auto second = ref;  // bytes go back only with the last holder
    ref.reset();
    EXPECT_EQ(m->getUsedSize(), 262144);
    second.reset();
    EXPECT_EQ(m->getUsedSize(), 0);
    EXPECT_EQ(MallocBlockletBuffer::getMemoryTotalSize(), totalSize);
    EXPECT_EQ(MallocBlockletBuffer::getMemoryTotalCount(), totalCount);

    // An IOBuf reference is charged its requested size, 5000, whatever is appended to it.
    auto io = m->allocateIOBufBuffer(5000, 1);
    ASSERT_NE(io, nullptr);
    ASSERT_NE(io->buffer, nullptr);
    EXPECT_TRUE(io->buffer->empty());
    io->buffer->append("abc");
    EXPECT_EQ(m->getUsedSize(), 5000);
    io.reset();
    EXPECT_EQ(m->getUsedSize(), 0);

    // The manager outlives its user's pointer while a reference holds it.
    std::weak_ptr<MemoryBufferManager> weak = m;
    auto token = m->allocateBufferToken(10, 1);
    m.reset();
    EXPECT_FALSE(weak.expired());
    token.reset();
    EXPECT_TRUE(weak.expired());
}

// Many threads taking and dropping references of every kind: the usage ends where it began.
TEST_F(QuotaTest, ConcurrentGrantsBalance) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([this, t] {
            for (int i = 0; i < 500; ++i) {
                int32_t granted = 0;
                // Sizes cycle from 1 KiB to 64 KiB. Each reference drops at the end of its
                // iteration, returning its grant before the thread asks again. The last argument
                // is the wait allowed, as in the timeout test.
                const int32_t size = 1024 * (1 + (i + t) % 64);
                std::shared_ptr<BufferRef> ref;
                switch (i % 3) {
                    case 0:
                        ref = m->allocateBufferToken(size, granted, 5);
                        break;
                    case 1:
                        ref = m->allocateMallocBuffer(size, 5);
                        break;
                    default:
                        ref = m->allocateIOBufBuffer(size, granted, 5);
                        break;
                }
                ASSERT_NE(ref, nullptr);
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(m->getUsedSize(), 0);
}

// A manager on the stack has no shared owner. Handing out a reference, which holds the manager,
// therefore throws std::bad_weak_ptr.
TEST(MemoryBufferManagerTest, ManagerWithoutSharedOwnerCannotHandOutReferences) {
    MemoryBufferManager m(67108864, 0.3f);
    EXPECT_THROW(m.allocateBufferToken(10, 1), std::bad_weak_ptr);
}

// The totals rise by a buffer's capacity and by one count while the buffer lives, and fall back
// when it is destroyed.
TEST(MallocBlockletBufferTest, TotalsFollowLiveBuffers) {
    const int64_t size = MallocBlockletBuffer::getMemoryTotalSize();
    const int32_t count = MallocBlockletBuffer::getMemoryTotalCount();
    {
        MallocBlockletBuffer b(0, 8388608);
        // Built directly, the buffer's kind is kKindMalloc; the manager's malloc references carry
        // kKindStaging instead.
        EXPECT_EQ(b.bufferKind, BlockletBuffer::kKindMalloc);
        EXPECT_EQ(b.size, 0);
        EXPECT_EQ(b.reserved, 0);
        ASSERT_NE(b.data, nullptr);
        EXPECT_EQ(MallocBlockletBuffer::getMemoryTotalSize(), size + 8388608);
        EXPECT_EQ(MallocBlockletBuffer::getMemoryTotalCount(), count + 1);
    }
    EXPECT_EQ(MallocBlockletBuffer::getMemoryTotalSize(), size);
    EXPECT_EQ(MallocBlockletBuffer::getMemoryTotalCount(), count);
#ifndef __SANITIZE_ADDRESS__  // the sanitizer's allocator aborts on such a size
    {
        // An allocation that fails leaves a buffer without memory and the totals unchanged.
        MallocBlockletBuffer huge(0, int64_t{1} << 62);
        EXPECT_EQ(huge.data, nullptr);
        EXPECT_EQ(MallocBlockletBuffer::getMemoryTotalCount(), count);
    }
#endif
}

}  // namespace
