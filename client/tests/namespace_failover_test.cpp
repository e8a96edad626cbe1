// The namespace client over two namespace services: calls reach both while both answer, and
// settle on the live one once the other stops, without a pause between attempts.

#include <gtest/gtest.h>

#include "client/tests/call_test_support.h"
#include "testing/fake_services/fake_services.h"

namespace kestrun::testing {
namespace namespace_failover_test {

TEST(NamespaceFailoverTest, SettlesOnTheLiveService) {
    TestRuntime rt;
    FakeNamespaceService first;
    FakeNamespaceService second;
    auto scheduler = std::make_shared<RecordingScheduler>();
    auto connector = rt.connector(first.address() + ", " + second.address(), "", scheduler);

    auto callOnce = [&] {
        auto call = std::make_shared<GenericCall>(rt.main, connector, kNssConnect,
                                                  connectRequestBody());
        call->execute();
        EXPECT_TRUE(completes(call));
        return call->_clientRequest->_errorCode;
    };
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(callOnce(), 0);
    }
    // Round robin: both services served calls.
    EXPECT_GT(first.count(kNssConnect), 0u);
    EXPECT_GT(second.count(kNssConnect), 0u);

    first.stop();
    const size_t before = second.count(kNssConnect);
    constexpr int kCalls = 8;
    for (int i = 0; i < kCalls; ++i) {
        EXPECT_EQ(callOnce(), 0);
    }
    // Every call succeeded on the live service; at most one attempt met the stopped one, and
    // its retry came without a pause.
    EXPECT_EQ(second.count(kNssConnect) - before, static_cast<size_t>(kCalls));
    EXPECT_TRUE(scheduler->recordedBackoffs().empty());
}

}  // namespace namespace_failover_test
}  // namespace kestrun::testing
