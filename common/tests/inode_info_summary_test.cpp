// InodeInfoSummary: the FileletSummary message both ways, its failures and the text form.
#include "common/inode_info_summary.h"

#include <flatbuffers/flatbuffers.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/generated/filelet_summary_proto.h"
#include "common/tests/capture_sink.h"

using kestrun::protocol::type::FileletSummaryProto;
using kestrun::testing::ScopedCaptureLogger;

namespace {

// Streams the summary through its output operator and returns the text, so tests can compare the
// whole print line at once.
std::string printed(const InodeInfoSummary& summary) {
    std::ostringstream os;
    os << summary;
    return os.str();
}

// A new summary holds zero for all three counters and an empty path, which prints as two spaces
// before the closing bracket.
TEST(InodeInfoSummaryTest, NewSummaryPrintsZeros) {
    InodeInfoSummary summary;
    EXPECT_EQ(printed(summary),
              "InodeInfoSummary [ fileSize: 0, fileCount : 0, DirCount 0, Path  ]");
}

// Each case is encoded, then decoded into a fresh summary; the third case checks that a path with
// an embedded zero byte keeps all 10 characters and that the int64 extremes survive unchanged.
TEST(InodeInfoSummaryTest, EncodeDecodeRoundTrip) {
    struct Case {
        std::string path;
        int64_t size, files, dirs;
    };
    const std::vector<Case> cases = {
        {"", 0, 0, 0},
        {"/a/b", 1LL << 40, 123456, 789},
        {std::string("/with\0zero", 10), -1, INT64_MAX, INT64_MIN},
    };
    // Counters are atomics, so they are read with load() and assigned directly.
    for (const auto& c : cases) {
        InodeInfoSummary source;
        source.path = c.path;
        source.fileSize = c.size;
        source.fileCount = c.files;
        source.dirCount = c.dirs;
        InodeInfoSummary decoded;
        ASSERT_TRUE(decoded.decode(*source.encode()));
        EXPECT_EQ(decoded.path, c.path);
        EXPECT_EQ(decoded.fileSize.load(), c.size);
        EXPECT_EQ(decoded.fileCount.load(), c.files);
        EXPECT_EQ(decoded.dirCount.load(), c.dirs);
    }
    // The wire fields carry the members the summary names.
    InodeInfoSummary s;
    s.path = "/p";
    s.fileSize = 10;
    s.fileCount = 2;
    s.dirCount = 1;
    // Reading the bytes back through the generated wrapper shows the wire names: fileSize travels
    // as Length and dirCount as DirectoryCount.
    auto proto = FileletSummaryProto::fromData(s.encode());
    ASSERT_TRUE(proto);
    EXPECT_EQ(*proto->getPath(), "/p");
    EXPECT_EQ(proto->getLength(), 10);
    EXPECT_EQ(proto->getFileCount(), 2);
    EXPECT_EQ(proto->getDirectoryCount(), 1);
    EXPECT_EQ(printed(s), "InodeInfoSummary [ fileSize: 10, fileCount : 2, DirCount 1, Path /p ]");
}

// A message that lacks a field resets that member on decode rather than keeping the old value:
// fileCount 9 comes back as 0, and a missing path becomes empty.
TEST(InodeInfoSummaryTest, MessageWithOnlyAPathOrNothing) {
    auto onlyPath = std::make_shared<FileletSummaryProto>();
    onlyPath->setPath(std::make_shared<std::string>("/only"));
    // The wrapper writes every scalar; build a table without them by hand as well.
    flatbuffers::FlatBufferBuilder builder;
    // A finished buffer whose root table has no fields at all, so no field can be present.
    const auto start = builder.StartTable();
    builder.Finish(flatbuffers::Offset<flatbuffers::Table>(builder.EndTable(start)));
    const std::string empty(reinterpret_cast<const char*>(builder.GetBufferPointer()),
                            builder.GetSize());

    InodeInfoSummary a;
    a.fileCount = 9;
    ASSERT_TRUE(a.decode(*onlyPath->encode()));
    EXPECT_EQ(a.path, "/only");
    EXPECT_EQ(a.fileCount.load(), 0);

    InodeInfoSummary b;
    b.path = "/old";
    ASSERT_TRUE(b.decode(empty));
    EXPECT_EQ(b.path, "");
    EXPECT_EQ(b.fileSize.load(), 0);
}

// Each bad input, whether empty, a short non-flatbuffer text or 2 MiB of filler, must make decode
// return false, leave path and fileSize as they were, and log an error line that ends with the
// input's byte count.
TEST(InodeInfoSummaryTest, FailuresLogAndLeaveTheSummaryUnchanged) {
    const std::vector<std::string> inputs = {"", "garbage!", std::string(2 * 1024 * 1024, 'z')};
    for (const auto& input : inputs) {
        // With this pattern each captured line is the level letter, a space, then the message, as
        // the expected "E ..." text shows.
        ScopedCaptureLogger capture("%L %v");
        InodeInfoSummary summary;
        summary.path = "/keep";
        summary.fileSize = 5;
        EXPECT_FALSE(summary.decode(input));
        EXPECT_EQ(summary.path, "/keep");
        EXPECT_EQ(summary.fileSize.load(), 5);
        const auto lines = capture.lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "E Corruption flatbuffer " + std::to_string(input.size()));
    }
    ScopedCaptureLogger capture("%L %v");
    // decodeFrom still returns a summary when decoding fails: a new one with zero counters and an
    // empty path, after logging exactly one error line.
    auto summary = InodeInfoSummary::decodeFrom("");
    ASSERT_NE(summary, nullptr);
    EXPECT_EQ(printed(*summary),
              "InodeInfoSummary [ fileSize: 0, fileCount : 0, DirCount 0, Path  ]");
    EXPECT_EQ(capture.lines(), std::vector<std::string>{"E Corruption flatbuffer 0"});
}

// Four threads each add 1 to fileCount and 3 to fileSize 10000 times, so the totals must be 4 ×
// 10000 = 40000 and 4 × 10000 × 3 = 120000; any lost update would show as a smaller number.
TEST(InodeInfoSummaryTest, CountersAddFromManyThreads) {
    InodeInfoSummary summary;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) {
                summary.fileCount++;
                summary.fileSize += 3;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(summary.fileCount.load(), 40000);
    EXPECT_EQ(summary.fileSize.load(), 120000);
}

}  // namespace
