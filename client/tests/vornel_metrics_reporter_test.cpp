// VornelMetricsReporter and JsonMetricsDumper against real exposed variables: the JSON increment
// table, the commit rule, escaping, the fold-ins, and concurrent heartbeat timers.
#include "client/vornel_metrics_reporter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/json_metrics_dumper.h"
#include "rpc/var/adder.h"

namespace {

using Adder = rpc::var::Adder<int64_t>;

// A null result is turned into the text "<null>", so every case compares as a string.
std::string report(VornelMetricsReporter& reporter) {
    StringPtr text = reporter.reportJsonIncrementMetricsDuringHeartBeatCall();
    return text ? *text : "<null>";
}

// A variable whose description is a fixed text.
class TextVar : public rpc::var::Variable {
  public:
    // The variable is exposed on construction and hidden on destruction, so a reporter sees it
    // only while it exists.
    TextVar(const std::string& name, std::string text) : text_(std::move(text)) { expose(name); }
    ~TextVar() override { hide(); }
    // Quotes are added only when both the caller asks for them and setQuoted() was called. That is
    // how a string-valued variable appears.
    void describe(std::ostream& os, bool quote) const override {
        if (quote && quoted_) {
            os << '"' << text_ << '"';
        } else {
            os << text_;
        }
    }
    void setQuoted() { quoted_ = true; }
    void setText(std::string text) { text_ = std::move(text); }

  private:
    std::string text_;
    bool quoted_ = false;
};

// Even with a matching non-zero variable, a disabled reporter returns null, every handler returns
// true, and both maps stay empty.
TEST(VornelMetricsReporterTest, DisabledReporterDoesNothing) {
    Adder bytes("vornelfsx_node_off_bytes");
    bytes << 5;
    VornelMetricsReporter reporter(false);
    EXPECT_EQ(reporter.reportJsonIncrementMetricsDuringHeartBeatCall(), nullptr);
    EXPECT_TRUE(reporter.updateLastReportMetricsMapAfterSuccessHeartBeatToNsOperation());
    EXPECT_TRUE(reporter.handleReportMetricsWithSTSHeartBeatCall(S("{\"a\":1}")));
    EXPECT_TRUE(reporter.handleReportMetricsWithNSHeartBeatCall(S("{\"a\":1}")));
    EXPECT_EQ(reporter.getLastReportedMetrics()->size(), 0u);
    EXPECT_EQ(reporter.getLastReportedMetricsDelta()->size(), 0u);
}

TEST(VornelMetricsReporterTest, IncrementTable) {
    Adder bytes("vornelfsx_node_t_read_bytes");
    Adder ops("vornelfsx_node_t_read_op_num");
    Adder idle("vornelfsx_node_t_idle");
    Adder other("other_node_t_bytes");  // not matching the pattern
    bytes << 4096;
    ops << 2;
    other << 9;
    // other_node_t_bytes is left out of every report below, even though it is non-zero.
    VornelMetricsReporter reporter(true);

    // First report: the whole non-zero values, in name order; zero values left out.
    EXPECT_EQ(report(reporter),
              "{\"vornelfsx_node_t_read_bytes\":4096,\"vornelfsx_node_t_read_op_num\":2}");
    // Report without commit (heartbeat timed out), more reads, report again: the sum.
    bytes << 1000;
    // Without a commit, the baseline is unchanged, so the whole value 4096 + 1000 = 5096 is
    // reported.
    EXPECT_EQ(report(reporter),
              "{\"vornelfsx_node_t_read_bytes\":5096,\"vornelfsx_node_t_read_op_num\":2}");
    // Two reports, one commit: the baseline holds what the second read.
    reporter.updateLastReportMetricsMapAfterSuccessHeartBeatToNsOperation();
    // A commit stores what the last report read. idle was never reported, so it has no baseline
    // entry.
    int64_t baseline = 0;
    ASSERT_TRUE(reporter.getLastReportedMetrics()->get("vornelfsx_node_t_read_bytes", &baseline));
    EXPECT_EQ(baseline, 5096);
    EXPECT_FALSE(reporter.getLastReportedMetrics()->get("vornelfsx_node_t_idle", &baseline));
    // Nothing changed since the commit: an empty object.
    EXPECT_EQ(report(reporter), "{}");
    // Only what moved since the commit.
    ops << 3;
    idle << 1;
    // Keys are sorted by name, so idle comes before read_op_num.
    EXPECT_EQ(report(reporter), "{\"vornelfsx_node_t_idle\":1,\"vornelfsx_node_t_read_op_num\":3}");
    reporter.updateLastReportMetricsMapAfterSuccessHeartBeatToNsOperation();
    // A value that fell is reported negative.
    bytes << -96;
    // The value is 5096 - 96 = 5000 against a baseline of 5096, which gives -96.
    EXPECT_EQ(report(reporter), "{\"vornelfsx_node_t_read_bytes\":-96}");
}

// Only a leading integer counts. A fraction is dropped, leading spaces and a sign are accepted,
// text with no leading integer or an empty text reports nothing, and an overflowing number clamps
// to the int64 limits.
TEST(VornelMetricsReporterTest, DescriptionsCountByTheirLeadingInteger) {
    struct Case {
        std::string text;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"2.75", "{\"vornelfsx_node_desc\":2}"},
        {"-2.75", "{\"vornelfsx_node_desc\":-2}"},
        {"  17 units", "{\"vornelfsx_node_desc\":17}"},
        {"+8", "{\"vornelfsx_node_desc\":8}"},
        {"[1,2,3]", "{}"},
        {"", "{}"},
        {"99999999999999999999999", "{\"vornelfsx_node_desc\":9223372036854775807}"},
        {"-99999999999999999999999", "{\"vornelfsx_node_desc\":-9223372036854775808}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        TextVar var("vornelfsx_node_desc", c.text);
        VornelMetricsReporter reporter(true);
        EXPECT_EQ(report(reporter), c.expected);
    }
    // A string-valued variable is never reported.
    TextVar quoted("vornelfsx_node_str", "123");
    quoted.setQuoted();
    VornelMetricsReporter reporter(true);
    EXPECT_EQ(report(reporter), "{}");
}

// The baseline is INT64_MAX and the new value is INT64_MIN. Their difference wraps modulo 2^64 to
// 1.
TEST(VornelMetricsReporterTest, IncrementsWrapInsteadOfOverflowing) {
    TextVar var("vornelfsx_node_wrap", "9223372036854775807");
    VornelMetricsReporter reporter(true);
    report(reporter);
    reporter.updateLastReportMetricsMapAfterSuccessHeartBeatToNsOperation();
    var.setText("-9223372036854775808");
    // The difference of the two limits wraps to 1.
    EXPECT_EQ(report(reporter), "{\"vornelfsx_node_wrap\":1}");
}

TEST(VornelMetricsReporterTest, NamesAreEscaped) {
    const std::string name = std::string("vornelfsx_node_q\"b\\s\x01\b\t\n\f\r\x1f\x7f\xc3\xa9");
    Adder odd(name);
    odd << 1;
    VornelMetricsReporter reporter(true);
    EXPECT_EQ(report(reporter),
              "{\"vornelfsx_node_q\\\"b\\\\s\\u0001\\b\\t\\n\\f\\r\\u001F\x7f\xc3\xa9\":1}");
}

// Duplicate keys are summed: 5 + 3 = 8. An STS fold adds to the delta only, while an NS fold adds
// to both the delta and the baseline.
TEST(VornelMetricsReporterTest, FoldIns) {
    VornelMetricsReporter reporter(true);
    const StringPtr twice = S("{\"a\": 5, \"a\": 3}");
    reporter.handleReportMetricsWithSTSHeartBeatCall(twice);
    EXPECT_EQ(reporter.getLastReportedMetricsDelta()->snapshot(),
              (std::map<std::string, int64_t>{{"a", 8}}));
    EXPECT_EQ(reporter.getLastReportedMetrics()->size(), 0u);

    reporter.handleReportMetricsWithNSHeartBeatCall(twice);
    EXPECT_EQ(reporter.getLastReportedMetricsDelta()->snapshot(),
              (std::map<std::string, int64_t>{{"a", 16}}));
    EXPECT_EQ(reporter.getLastReportedMetrics()->snapshot(),
              (std::map<std::string, int64_t>{{"a", 8}}));

    // Texts that are not one object of integers change nothing.
    for (const char* bad : {"", "   ", "{\"a\":1}x", "{\"a\":1,}", "/*c*/{\"a\":1}", "[1]",
                            "{\"a\":1.5}", "{\"a\":\"1\"}", "{\"a\":1,\"b\":true}", "{\"a\":null}",
                            "{\"a\":99999999999999999999}", "{\"a\":1"}) {
        SCOPED_TRACE(bad);
        EXPECT_TRUE(reporter.handleReportMetricsWithNSHeartBeatCall(S(bad)));
        EXPECT_TRUE(reporter.handleReportMetricsWithSTSHeartBeatCall(S(bad)));
        EXPECT_EQ(reporter.getLastReportedMetricsDelta()->snapshot(),
                  (std::map<std::string, int64_t>{{"a", 16}}));
        EXPECT_EQ(reporter.getLastReportedMetrics()->snapshot(),
                  (std::map<std::string, int64_t>{{"a", 8}}));
    }
    EXPECT_TRUE(reporter.handleReportMetricsWithSTSHeartBeatCall(nullptr));
}

// The NS fold raises the baseline to 40, so the next increment is 100 - 40 = 60.
TEST(VornelMetricsReporterTest, FoldedBaselineLowersTheNextIncrement) {
    Adder bytes("vornelfsx_node_fold_bytes");
    bytes << 100;
    VornelMetricsReporter reporter(true);
    reporter.handleReportMetricsWithNSHeartBeatCall(S("{\"vornelfsx_node_fold_bytes\":40}"));
    EXPECT_EQ(report(reporter), "{\"vornelfsx_node_fold_bytes\":60}");
}

// Four timers each add 1 and send a heartbeat 300 times. The sum of the sent increments must equal
// all 1200 additions.
TEST(VornelMetricsReporterTest, TimersSharingTheReporterLoseNoIncrement) {
    Adder bytes("vornelfsx_node_shared_bytes");
    VornelMetricsReporter reporter(true);
    constexpr int kTimers = 4;
    constexpr int kBeats = 300;
    std::vector<std::thread> timers;
    std::atomic<int64_t> sentAndCommitted{0};
    for (int t = 0; t < kTimers; ++t) {
        timers.emplace_back([&] {
            for (int i = 0; i < kBeats; ++i) {
                bytes << 1;
                // A heartbeat: report, send, commit what was sent, with no other timer's report
                // in between.
                auto heartbeat = reporter.lockForHeartbeat();
                StringPtr text = reporter.reportJsonIncrementMetricsDuringHeartBeatCall();
                ASSERT_TRUE(text);
                const auto at = text->find(':');
                // The increment is read from after the colon; stoll stops at the closing brace. A
                // "{}" has no colon and adds nothing.
                if (at != std::string::npos) sentAndCommitted += std::stoll(text->substr(at + 1));
                reporter.updateLastReportMetricsMapAfterSuccessHeartBeatToNsOperation();
            }
        });
    }
    for (auto& t : timers) t.join();
    EXPECT_EQ(sentAndCommitted.load(), int64_t{kTimers} * kBeats);
}

// Here report and commit are not guarded. Each text is still one well-formed object, and the final
// report plus commit brings the baseline to 4 × 500 = 2000.
TEST(VornelMetricsReporterTest, ConcurrentReportsAndCommitsStayConsistent) {
    Adder bytes("vornelfsx_node_race_bytes");
    VornelMetricsReporter reporter(true);
    std::vector<std::thread> timers;
    for (int t = 0; t < 4; ++t) {
        timers.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                bytes << 1;
                StringPtr text = reporter.reportJsonIncrementMetricsDuringHeartBeatCall();
                EXPECT_TRUE(text && text->front() == '{' && text->back() == '}');
                reporter.updateLastReportMetricsMapAfterSuccessHeartBeatToNsOperation();
            }
        });
    }
    for (auto& t : timers) t.join();
    // After the last commit the baseline is at most the final value and a final report plus
    // commit brings it exactly there.
    reporter.reportJsonIncrementMetricsDuringHeartBeatCall();
    reporter.updateLastReportMetricsMapAfterSuccessHeartBeatToNsOperation();
    int64_t baseline = 0;
    ASSERT_TRUE(reporter.getLastReportedMetrics()->get("vornelfsx_node_race_bytes", &baseline));
    EXPECT_EQ(baseline, 2000);
    EXPECT_EQ(report(reporter), "{}");
}

// dump() returns true for every pair. Only the quoted string is left out; the empty text and the
// array are kept in insertion order.
TEST(JsonMetricsDumperTest, KeepsPairsInOrderAndLeavesOutStrings) {
    JsonMetricsDumper dumper;
    EXPECT_TRUE(dumper.dump("b", "12"));
    EXPECT_TRUE(dumper.dump("a", "\"text\""));
    EXPECT_TRUE(dumper.dump("c", ""));
    EXPECT_TRUE(dumper.dump("d", "[1,2]"));
    EXPECT_EQ(dumper.getList(),
              (std::vector<JsonMetricsDumper::Entry>{{"b", "12"}, {"c", ""}, {"d", "[1,2]"}}));
}

}  // namespace
