/*
 * Checks ReadingSlot, a lock record holding a uid, lock time, container id, path, partition id,
 * offset and size. The fixture swaps the shared clock for a fixed one in SetUp and clears it in
 * TearDown, so expiry is judged against a known now. Other checks cover the round trip through
 * ReadBlockletLockProto, field-wise equality and the text form written to a stream.
 */
#include "client/reading_slot.h"

#include <gtest/gtest.h>

#include <sstream>

#include "common/generated/read_blocklet_lock_proto.h"
#include "common/kestrun_time.h"

namespace {

using kestrun::protocol::type::ReadBlockletLockProto;

constexpr int64_t kNowMs = 1700000000000;

// The hook returns kNowMs multiplied by 1000000; the expiry checks below read that back as kNowMs
// milliseconds.
int64_t fixedClock() { return kNowMs * 1000000; }

class ReadingSlotTest : public ::testing::Test {
  protected:
    void SetUp() override { KestrunTime::setClockForTest(fixedClock); }
    // Clearing the hook after each test keeps the fixed time out of later tests.
    void TearDown() override { KestrunTime::setClockForTest(nullptr); }
};

ReadingSlot slotAt(int64_t lockTime) {
    // Builds a slot whose only varying field is the lock time.
    return ReadingSlot(1, lockTime, 2, std::make_shared<std::string>("/d/c1"), 0, 0, 10);
}

TEST_F(ReadingSlotTest, ExpiryAndEviction) {
    struct Case {
        int64_t lockTime;
        bool expired;
        bool evicted;
    };
    // Age is now minus lock time: up to 1200000 ms the slot is live and one more expires it;
    // eviction starts past 1800000 ms; a lock time 5000 ms in the future counts as both expired
    // and evicted.
    for (const Case& c : {Case{kNowMs, false, false}, Case{kNowMs - 1200000, false, false},
                          Case{kNowMs - 1200001, true, false}, Case{kNowMs - 1800000, true, false},
                          Case{kNowMs - 1800001, true, true}, Case{kNowMs + 5000, true, true}}) {
        const ReadingSlot slot = slotAt(c.lockTime);
        EXPECT_EQ(slot.expired(), c.expired) << kNowMs - c.lockTime;
        EXPECT_EQ(slot.evictionTimeout(), c.evicted) << kNowMs - c.lockTime;
    }
    const ReadingSlot slot = slotAt(5000);
    // For a lock time of 5000, isValid holds for 4999 but not for 5000 itself.
    EXPECT_FALSE(slot.isValid(5000));
    EXPECT_TRUE(slot.isValid(4999));
}

TEST_F(ReadingSlotTest, MessageRoundTrip) {
    const ReadingSlot slot(0xFEDCBA9876543210ull, 1234567, 3, std::make_shared<std::string>("/d/c"),
                           (int64_t{1} << 31) + 5, 8388608, 100);
    // encode and fromData must give back every field, including a uid with the top bit set.
    auto decoded = ReadBlockletLockProto::fromData(slot.encode());
    ASSERT_NE(decoded, nullptr);
    const ReadingSlot back(decoded);
    EXPECT_EQ(back.getUid(), 0xFEDCBA9876543210ull);
    EXPECT_EQ(back.getLockTime(), 1234567);
    EXPECT_EQ(back.getContainerId(), 3);
    ASSERT_NE(back.getPath(), nullptr);
    EXPECT_EQ(*back.getPath(), "/d/c");
    // The partition travels as 32 bits: the low half, sign-extended.
    EXPECT_EQ(back.getPartitionId(), static_cast<int32_t>((int64_t{1} << 31) + 5));
    EXPECT_EQ(back.getOffset(), 8388608);
    EXPECT_EQ(back.getSize(), 100);

    // A default proto gives a null path and zero uid and size rather than failing.
    const ReadingSlot empty(std::make_shared<ReadBlockletLockProto>());
    EXPECT_EQ(empty.getPath(), nullptr);
    EXPECT_EQ(empty.getUid(), 0u);
    EXPECT_EQ(empty.getSize(), 0);
}

TEST_F(ReadingSlotTest, EqualityAndText) {
    auto path = [](const char* p) { return std::make_shared<std::string>(p); };
    const ReadingSlot a(7, 100, 3, path("/d/c1"), 1, 8388608, 100);
    // equals ignores uid, lock time, container id and partition id: only the path text, offset and
    // size must match.
    EXPECT_TRUE(a.equals(ReadingSlot(8, 999, 4, path("/d/c1"), 2, 8388608, 100)));
    EXPECT_FALSE(a.equals(ReadingSlot(7, 100, 3, path("/d/c2"), 1, 8388608, 100)));
    EXPECT_FALSE(a.equals(ReadingSlot(7, 100, 3, path("/d/c1"), 1, 0, 100)));
    EXPECT_FALSE(a.equals(ReadingSlot(7, 100, 3, path("/d/c1"), 1, 8388608, 99)));
    // A null path does not equal a set one, while two null paths compare equal.
    EXPECT_FALSE(a.equals(ReadingSlot(7, 100, 3, nullptr, 1, 8388608, 100)));
    EXPECT_TRUE(
        ReadingSlot(7, 1, 1, nullptr, 1, 0, 0).equals(ReadingSlot(9, 2, 2, nullptr, 2, 0, 0)));

    std::ostringstream out;
    out << a;
    // The text form prints uid, path, container id, offset and size, leaving out lock time and
    // partition.
    EXPECT_EQ(out.str(),
              "ContainerSlotInfo [ uid 7 path /d/c1 containerId 3 offset 8388608 size 100 ]");
    std::ostringstream none;
    none << ReadingSlot(0, 0, 0, nullptr, 0, 0, 0);
    // A null path prints as "<null>".
    EXPECT_EQ(none.str(), "ContainerSlotInfo [ uid 0 path <null> containerId 0 offset 0 size 0 ]");
}

}  // namespace
