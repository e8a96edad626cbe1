// The wrappers' decode warnings reach the process log with the table's location once the sink
// is installed.
#include "common/message_log_sink.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/generated/message_support.h"
#include "common/generated/request_header_proto.h"
#include "common/tests/capture_sink.h"

namespace {

using kestrun::protocol::type::RequestHeaderProto;

TEST(MessageLogSink, DecodeFailureIsOneWarningAtTheTableLocation) {
    kestrun::testing::ScopedCaptureLogger capture("%L %s] %v");
    installMessageLogSink();
    EXPECT_EQ(RequestHeaderProto::fromData(std::make_shared<std::string>("junk")), nullptr);
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "W requestHeader] Decoding and verifying RequestHeader buffer failed");
    kestrun::protocol::type::setDecodeLogSink(nullptr);
}

}  // namespace
