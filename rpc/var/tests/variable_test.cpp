/*
 * Tests the variable registry and the types built on it: striped Adder sums under concurrent adds,
 * exposing and hiding with name clashes, filtered dumping in name order, wildcard matching, and
 * LatencyRecorder's window arithmetic driven by a fake clock. Each test uses its own name prefix
 * because the registry is shared by the whole process and a taken name makes expose return -1.
 */
#include <gtest/gtest.h>

#include <sstream>

#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "rpc/var/adder.h"
#include "rpc/var/latency_recorder.h"
#include "rpc/var/variable.h"

namespace rpc::var {
namespace {

// Records every variable in the order handed over and never stops the listing early.
class ListDumper : public Dumper {
  public:
    bool dump(const std::string& name, std::string_view description) override {
        list.emplace_back(name, std::string(description));
        return true;
    }
    std::vector<std::pair<std::string, std::string>> list;
};

TEST(AdderTest, SumsAddsOfManyThreads) {
    Adder<int64_t> adder;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&adder] {
            for (int i = 0; i < 10000; ++i) adder << 3;
        });
    }
    for (auto& th : threads) th.join();
    // 8 threads times 10000 adds of 3 give 240000, whichever stripes the threads landed on.
    EXPECT_EQ(adder.get_value(), 8 * 10000 * 3);
    adder << -5;
    // get_description describes without quoting, and an Adder describes its current sum.
    EXPECT_EQ(adder.get_description(), std::to_string(240000 - 5));
}

TEST(VariableTest, ExposeHideAndNameClashes) {
    Adder<int64_t> a, b;
    EXPECT_EQ(a.expose_as("vt_node", "reads"), 0);
    EXPECT_EQ(a.name(), "vt_node_reads");
    // The name belongs to a, so b is refused and stays unexposed.
    EXPECT_EQ(b.expose("vt_node_reads"), -1);  // held by a
    EXPECT_FALSE(b.is_exposed());
    // Exposing again first withdraws the variable's own exposure.
    EXPECT_EQ(a.expose_as("vt_node", "reads"), 0);
    EXPECT_EQ(a.expose("vt_node_other"), 0);
    EXPECT_EQ(b.expose("vt_node_reads"), 0);
    EXPECT_TRUE(a.hide());
    EXPECT_FALSE(a.hide());
    {
        Adder<int64_t> scoped("vt_scoped");
        std::ostringstream os;
        EXPECT_EQ(Variable::describe_exposed("vt_scoped", os), 0);
        EXPECT_EQ(os.str(), "0");
    }
    std::ostringstream os;
    EXPECT_EQ(Variable::describe_exposed("vt_scoped", os), -1);  // gone with its variable
    // expose hides first, so b loses its earlier name even though the empty name is refused.
    EXPECT_EQ(b.expose(""), -1);
}

TEST(VariableTest, DumpFiltersByWildcardInNameOrder) {
    // q's name sorts before the underscore names, which the first case below relies on.
    Adder<int64_t> z("vd_node_z"), a("vd_node_a"), other("vd_other"), q("vd_nodeX");
    Status<std::string> text;
    text.expose("vd_node_text");
    text.set_value("hello");
    a << 7;
    Adder<int64_t> html;
    // Shown on HTML only; the default DumpOptions filter is plain text, so it never appears in
    // these listings.
    html.expose("vd_node_html", DISPLAY_ON_HTML);

    struct Case {
        const char* white;
        const char* black;
        std::vector<std::string> names;
    };
    // "vd_nodeX" comes first because 'X' is below '_' in byte order.
    const Case cases[] = {
        {"vd_node*", "", {"vd_nodeX", "vd_node_a", "vd_node_text", "vd_node_z"}},  // byte order
        {"vd_node_?", "", {"vd_node_a", "vd_node_z"}},
        {"vd_node*", "*text;*X", {"vd_node_a", "vd_node_z"}},
        {"vd_other,vd_node_z", "", {"vd_node_z", "vd_other"}},
        {"nomatch*", "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.white);
        DumpOptions opts;
        opts.white_wildcards = c.white;
        opts.black_wildcards = c.black;
        ListDumper d;
        EXPECT_EQ(Variable::dump_exposed(&d, &opts), static_cast<int>(c.names.size()));
        std::vector<std::string> names;
        for (auto& [n, v] : d.list) names.push_back(n);
        EXPECT_EQ(names, c.names);
    }
    DumpOptions opts;
    // Brackets have no special meaning, so this pattern is literal and matches no name.
    opts.white_wildcards = "vd_node_[at]*";
    ListDumper none;
    EXPECT_EQ(Variable::dump_exposed(&none, &opts), 0);
    opts.white_wildcards = "vd_node_a;vd_node_text";
    ListDumper d;
    Variable::dump_exposed(&d, &opts);
    ASSERT_EQ(d.list.size(), 2u);
    EXPECT_EQ(d.list[0].second, "7");
    // quote_string defaults to true, so the string Status is described in quotes and the Adder is
    // not.
    EXPECT_EQ(d.list[1].second, "\"hello\"");
    opts.quote_string = false;
    // '$' becomes the one-character wildcard, so "tex$" matches "text"; quoting is off, so the
    // value comes out bare.
    opts.question_mark = '$';
    opts.white_wildcards = "vd_node_tex$";
    ListDumper plain;
    Variable::dump_exposed(&plain, &opts);
    ASSERT_EQ(plain.list.size(), 1u);
    EXPECT_EQ(plain.list[0].second, "hello");
    // A null dumper is refused before the registry is read.
    EXPECT_EQ(Variable::dump_exposed(nullptr, &opts), -1);
}

TEST(VariableTest, WildcardMatching) {
    struct Case {
        const char* pattern;
        const char* name;
        bool match;
    };
    for (Case c : {Case{"*", "", true}, Case{"a*b", "ab", true}, Case{"a*b", "axxbxb", true},
                   Case{"a*b", "axxbx", false}, Case{"a?c", "abc", true}, Case{"a?c", "ac", false},
                   Case{"**x", "yx", true}, Case{"abc", "abcd", false}, Case{"a*", "a*b", true},
                   Case{"*a", "*ba", true}, Case{"a*c", "a*bc", true}}) {
        EXPECT_EQ(Variable::WildcardMatch(c.pattern, c.name, '?'), c.match)
            << c.pattern << " " << c.name;
    }
}

// Atomic and global so the plain function pointer the recorder takes can read it.
std::atomic<int64_t> fake_now{1000};
int64_t FakeClock() { return fake_now.load(); }

TEST(LatencyRecorderTest, WindowAverageMaxAndPercentiles) {
    fake_now = 1000;
    LatencyRecorder rec(10, &FakeClock);
    EXPECT_EQ(rec.latency(), 0);
    EXPECT_EQ(rec.latency_percentile(0.99), 0);
    for (int i = 1; i <= 100; ++i) rec << i;
    EXPECT_EQ(rec.count(), 100);
    EXPECT_EQ(rec.latency(), 50);  // 5050 / 100
    EXPECT_EQ(rec.max_latency(), 100);
    EXPECT_EQ(rec.latency_percentile(0.5), 50);
    // Nearest rank: ceil(0.99 * 100) = 99, index 98, value 99.
    EXPECT_EQ(rec.latency_percentile(0.99), 99);
    EXPECT_EQ(rec.latency_percentile(1.0), 100);
    // 100 records divided by the 10-second window, although all came in one second.
    EXPECT_EQ(rec.qps(), 10);
    fake_now = 1005;
    rec << 1000;
    EXPECT_EQ(rec.max_latency(), 1000);
    EXPECT_EQ(rec.window_count(), 101);
    // The first second leaves the window; the count since start stays.
    fake_now = 1010;
    // At 1010 the window covers 1001 to 1010, leaving only the record made at 1005.
    EXPECT_EQ(rec.window_count(), 1);
    EXPECT_EQ(rec.latency(), 1000);
    EXPECT_EQ(rec.count(), 101);
    fake_now = 1020;
    // At 1020 the window covers 1011 to 1020, where nothing was recorded.
    EXPECT_EQ(rec.window_count(), 0);

    ASSERT_EQ(rec.expose("vl_call"), 0);
    std::ostringstream os;
    EXPECT_EQ(Variable::describe_exposed("vl_call_count", os), 0);
    EXPECT_EQ(os.str(), "101");
    rec.hide();
    // hide() destroys the exposed variables, so the name is gone from the registry.
    EXPECT_EQ(Variable::describe_exposed("vl_call_count", os), -1);
}

}  // namespace
}  // namespace rpc::var
