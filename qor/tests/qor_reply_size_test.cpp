// The maximum body size bounds the replies that are parsed, not object data: a whole or ranged
// GET above it succeeds, while a parsed reply above it fails at once, without retries.
#include <gtest/gtest.h>

#include <string>

#include "qor/call/qor_list_calls.h"
#include "qor/call/qor_object_calls.h"
#include "qor/tests/qor_call_env.h"
#include "rpc/iobuf.h"
#include "rpc/settings.h"

using namespace qortest;

namespace {

constexpr int64_t kLimit = 1 << 20;

class QorReplySizeTest : public QorCallEnv {
  protected:
    void SetUp() override {
        QorCallEnv::SetUp();
        saved_ = rpc::GetSettings().max_body_size.load();
        rpc::GetSettings().max_body_size = kLimit;
    }
    void TearDown() override {
        rpc::GetSettings().max_body_size = saved_;
        QorCallEnv::TearDown();
    }
    int64_t saved_ = 0;
};

TEST_F(QorReplySizeTest, ObjectDataIsNotBoundByTheParsedReplyLimit) {
    std::string body(3 * kLimit + 7, '\0');
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 131 % 251);
    PutObjectCall put(options());
    put.getRequest()->setBucket(S("bkt"));
    put.getRequest()->setObject(S("big"));
    put.getRequest()->setBody(S(body));
    ASSERT_EQ(quiet(put).execute()->code, 0);

    GetObjectCall whole(options());
    whole.getRequest()->setBucket(S("bkt"));
    whole.getRequest()->setObject(S("big"));
    auto st = quiet(whole).execute();
    ASSERT_EQ(st->code, 0) << st->toString();
    EXPECT_TRUE(whole.getResponse()->getObjectData()->equals(body));

    GetObjectCall ranged(options());
    ranged.getRequest()->setBucket(S("bkt"));
    ranged.getRequest()->setObject(S("big"));
    ranged.getRequest()->setRange(1, 2 * kLimit);
    st = quiet(ranged).execute();
    ASSERT_EQ(st->code, 0) << st->toString();
    EXPECT_TRUE(ranged.getResponse()->getObjectData()->equals(body.substr(1, 2 * kLimit)));
    EXPECT_EQ(journal("GET").size(), 2u);
}

TEST_F(QorReplySizeTest, AParsedReplyAboveTheLimitFailsOnceWithoutRetries) {
    // A listing answered with a body twice the limit, for as many attempts as could be made.
    server_->controls().Inject(fault("GET", "", "", 200, "", std::string(2 * kLimit, 'x'), 0, 5));
    ListObjectsCall list(options(3));
    list.getRequest()->setBucket(S("bkt"));
    list.getRequest()->setPrefix(S(""));
    auto st = quiet(list).execute();
    EXPECT_NE(st->code, 0);
    EXPECT_NE(st->toString().find("exceeds the maximum body size"), std::string::npos)
        << st->toString();
    EXPECT_EQ(journal("GET").size(), 1u);
    EXPECT_TRUE(sleeps_.taken().empty());
}

}  // namespace
