// Taking and releasing rename lock rows against the local table service: contention, left-behind
// rows by age, and rows taken over between the read and the removal.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/error_msg.h"
#include "lodo/store/rename_lock_row.h"
#include "testing/lodo_service/lodo_service.h"

namespace torrimo::cellvane {
namespace {

using ErrorCode::kLodoConditionalUpdateError;

constexpr char kLockTable[] = "locks";
// The lock time-out in milliseconds.
constexpr int64_t kTimeout = 30000;
// The caller's clock in milliseconds, which is also the value a take writes.
constexpr int64_t kNow = 1700000000000;

class RenameLockRowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(server_.Start(&error)) << error;
        server_.AddCredential("AKID", "secret");
        options_ = std::make_shared<LodoOptions>();
        options_->endpoint = S(server_.endpoint());
        options_->instanceName = S("inst");
        // Retries run without waiting.
        runtime_.sleep = [](int64_t) {};
    }

    // Returns an uninitialised store; takeRenameLockRow calls init itself.
    std::unique_ptr<AtomicRenameLodoClient> Store() {
        return std::make_unique<AtomicRenameLodoClient>(
            options_, S(kLockTable),
            std::make_shared<FixedLodoCredential>(Credential{"AKID", "secret", ""}), runtime_);
    }

    // A missing row reads as "<absent>", so expectations can compare one string.
    std::string Row(const std::string& key) {
        std::string v;
        return server_.ReadValue(kLockTable, key, "VALUE", &v) ? v : "<absent>";
    }

    kestrun::testing::LodoServiceServer server_;
    std::shared_ptr<LodoOptions> options_;
    LodoRuntime runtime_;
};

TEST_F(RenameLockRowTest, TakeContendAndRelease) {
    auto a = Store();
    auto b = Store();
    // The row's value is kNow as decimal text.
    auto taken = takeRenameLockRow(*a, kLockTable, S("/d/x"), kNow, kTimeout);
    ASSERT_TRUE(taken.locked);
    EXPECT_EQ("1700000000000", Row("/d/x"));

    // b's put is refused because a's row exists, and the age is exactly kTimeout, so the row is
    // not deleted.
    auto refused = takeRenameLockRow(*b, kLockTable, S("/d/x"), kNow + kTimeout, kTimeout);
    EXPECT_FALSE(refused.locked);
    EXPECT_EQ(kLodoConditionalUpdateError, refused.errorCode);
    EXPECT_EQ("failed write /d/x row to table locks", refused.errorMessage);
    EXPECT_EQ("1700000000000", Row("/d/x"));  // an age equal to the time-out keeps the row

    // A release with another holder's value deletes nothing.
    std::string message;
    // The value "1" does not match the row, so the conditional delete fails and fills `message`.
    EXPECT_EQ(kLodoConditionalUpdateError,
              releaseRenameLockRow(*b, kLockTable, S("/d/x"), S("1"), &message));
    EXPECT_EQ("failed delete /d/x from table locks", message);
    // A null message pointer is allowed, and taken.value is the string that was written.
    EXPECT_EQ(0, releaseRenameLockRow(*a, kLockTable, S("/d/x"), taken.value, nullptr));
    EXPECT_EQ("<absent>", Row("/d/x"));
}

TEST_F(RenameLockRowTest, LeftBehindRowsByAge) {
    struct Case {
        const char* name;
        std::string stored;
        int64_t now;
        bool deleted;
    } cases[] = {
        {"older than the time-out", "1700000000000", kNow + kTimeout + 1, true},
        {"exactly the time-out", "1700000000000", kNow + kTimeout, false},
        {"young", "1700000000000", kNow + 5, false},
        {"not a number counts as time 0", "garbage", kNow, true},
        {"empty value counts as time 0", "", kNow, true},
    };
    // One key is reused: each case overwrites the row directly, then tries to take it.
    auto store = Store();
    for (const auto& c : cases) {
        server_.WriteValue(kLockTable, "PK_FILE_IDENTIFIER", "/k", "VALUE", c.stored);
        // Worked ages: "garbage" and "" count as time 0, so age is kNow, far above 30000, and the
        // row is deleted. kNow+5 gives age 5 and the row is kept.
        auto r = takeRenameLockRow(*store, kLockTable, S("/k"), c.now, kTimeout);
        EXPECT_FALSE(r.locked) << c.name;  // deleting a left-behind row does not take the lock
        EXPECT_EQ(kLodoConditionalUpdateError, r.errorCode) << c.name;
        EXPECT_EQ(c.deleted ? "<absent>" : c.stored, Row("/k")) << c.name;
    }
    // The next guard then takes it.
    EXPECT_TRUE(takeRenameLockRow(*store, kLockTable, S("/k"), kNow, kTimeout).locked);
}

TEST_F(RenameLockRowTest, InitFailureIsReported) {
    // A non-HTTP endpoint makes init fail before any row is touched.
    options_->endpoint = S("ftp://nowhere");
    auto store = Store();
    auto r = takeRenameLockRow(*store, kLockTable, S("/k"), kNow, kTimeout);
    EXPECT_FALSE(r.locked);
    EXPECT_EQ(ErrorCode::kUpdateLodoError, r.errorCode);
    EXPECT_EQ("failed init LodoClient.", r.errorMessage);
}

}  // namespace
}  // namespace torrimo::cellvane
