// The cache-mode object reader: cutting ranges into pieces, cancelling a replaced group, falling
// back to a direct read when a piece is late, repeating a failed piece's failure, and the parallel
// random read.

#include <algorithm>
#include <chrono>
#include <thread>

#include "client/blocklet_cache_io.h"
#include "client/concurrency_manager.h"
#include "client/fixed_thread_pool.h"
#include "common/error_msg.h"
#include "common/tests/time_scale.h"
#include "modes/qor/cache_qor_reader.h"
#include "modes/qor/tests/qor_read_fixture.h"
#include "rpc/iobuf.h"
#include "testing/qor_store/qor_store_controls.h"

namespace kestrun::testing {
namespace {

using namespace std::chrono_literals;

ReadTaskListPtr group(std::initializer_list<ReadTask> tasks) {
    auto list = std::make_shared<ReadTaskList>();
    for (const auto& t : tasks) list->push_back(std::make_shared<ReadTask>(t));
    return list;
}

ReadTask range(const std::shared_ptr<CacheReadContext>& context, int32_t index, int64_t start,
               int64_t length) {
    ReadTask t;
    t.blockletId = context->getBlockletId(index);
    t.blockletIndex = index;
    t.startOffset = start;
    t.length = length;
    return t;
}

std::vector<std::string> rangesAsked(QorReadRig& rig) {
    std::vector<std::string> out;
    for (const auto& e : rig.server->controls().Journal()) {
        if (e.method == "GET") out.push_back(e.Header("Range"));
    }
    return out;
}

bool eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 500 && !condition(); ++i) std::this_thread::sleep_for(10ms);
    return condition();
}

TEST(CacheQorReaderTest, RangesAreCutIntoBufferAlignedPieces) {
    QorReadRig rig;
    const std::string body = patternBytes(3000000, 21);
    rig.put("obj", body);
    auto context = rig.readContext("obj", static_cast<int64_t>(body.size()));

    CacheQorReader flushing(context);
    flushing.init(context->inode, true, 4096, 9, nullptr);
    EXPECT_EQ(flushing.getBufferSize(), 8388608u);
    EXPECT_EQ(flushing.getPrefetchCount(), 2);

    CacheQorReader reader(context);
    reader.init(context->inode, false, 1048576, 3, nullptr);
    rig.server->controls().ClearJournal();
    reader.putTaskGroup(group({range(context, 0, 1000, 2999000)}));
    EXPECT_TRUE(eventually([&] { return rangesAsked(rig).size() == 3; }));
    auto asked = rangesAsked(rig);
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked, (std::vector<std::string>{"bytes=0-1048575", "bytes=1048576-2097151",
                                               "bytes=2097152-2999999"}));
    // A read inside the first piece comes from it; reading it to its end releases it.
    std::string out(1048576 - 1000, '\0');
    ASSERT_EQ(reader.read(0, 1000, out.size(), out.data())->code, 0);
    EXPECT_EQ(out, body.substr(1000, out.size()));
    EXPECT_EQ(reader.submittedCount(), 2u);
    // A read that no piece covers goes to the store directly.
    rig.server->controls().ClearJournal();
    std::string direct(10, '\0');
    ASSERT_EQ(reader.read(0, 500, 10, direct.data())->code, 0);
    EXPECT_EQ(direct, body.substr(500, 10));
    EXPECT_EQ(rangesAsked(rig), std::vector<std::string>{"bytes=500-509"});
    reader.close();
}

TEST(CacheQorReaderTest, SharedReadsHandOutThePiecesBlocksWhichOutliveThePieces) {
    QorReadRig rig;
    const int64_t chunk = 1 << 20;
    const std::string body = patternBytes(static_cast<size_t>(6 * chunk + 17), 24);
    rig.put("obj", body);
    auto context = rig.readContext("obj", static_cast<int64_t>(body.size()));
    CacheQorReader reader(context);
    reader.init(context->inode, false, static_cast<int32_t>(4 * chunk), 2, nullptr);
    rig.server->controls().ClearJournal();
    reader.putTaskGroup(group({range(context, 0, 0, static_cast<int64_t>(body.size()))}));
    // Chunk after chunk, the last one short; each appended to its own buffer and kept.
    std::vector<rpc::IOBuf> chunks(7);
    for (int64_t i = 0; i < 7; ++i) {
        const uint64_t length = std::min<uint64_t>(chunk, body.size() - i * chunk);
        ASSERT_EQ(reader.share(0, static_cast<uint64_t>(i * chunk), length, &chunks[i])->code, 0)
            << i;
        ASSERT_EQ(chunks[i].size(), length) << i;
    }
    auto asked = rangesAsked(rig);
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked, (std::vector<std::string>{"bytes=0-4194303", "bytes=4194304-6291472"}))
        << "every chunk came from a piece";
    // The first piece was read to its end and dropped, the reader is closed: the chunks still
    // hold their bytes.
    EXPECT_EQ(reader.submittedCount(), 1u);
    reader.close();
    EXPECT_EQ(reader.submittedCount(), 0u);
    std::string joined;
    for (const auto& c : chunks) joined += c.to_string();
    EXPECT_TRUE(joined == body);

    // A range no piece covers is read directly, whole; a range past the end of its piece fails
    // as a copying read does, and leaves the buffer as it was.
    CacheQorReader other(context);
    other.init(context->inode, false, static_cast<int32_t>(chunk + chunk / 2), 1, nullptr);
    rpc::IOBuf direct;
    rig.server->controls().ClearJournal();
    ASSERT_EQ(other.share(0, 100, 1000, &direct)->code, 0);
    EXPECT_EQ(direct.to_string(), body.substr(100, 1000));
    EXPECT_EQ(rangesAsked(rig), std::vector<std::string>{"bytes=100-1099"});
    other.putTaskGroup(group({range(context, 0, 0, 3 * chunk)}));
    rpc::IOBuf spanning;
    EXPECT_EQ(
        other.share(0, static_cast<uint64_t>(chunk), static_cast<uint64_t>(chunk), &spanning)->code,
        ErrorCode::kQorDownloadError);
    EXPECT_TRUE(spanning.empty());
    other.close();
}

TEST(CacheQorReaderTest, AReplacedGroupsQueuedPiecesNeverReachTheStore) {
    QorReadRig::Settings settings;
    settings.downloadThreads = 1;
    QorReadRig rig(settings);
    const std::string body = patternBytes(static_cast<size_t>(2 * kBlockletSize), 22);
    rig.put("obj", body);
    auto context = rig.readContext("obj", static_cast<int64_t>(body.size()));
    CacheQorReader reader(context);
    reader.init(context->inode, false, 1048576, 4, nullptr);
    rig.faultGets("prefix/obj", 0, 300);
    rig.server->controls().ClearJournal();
    reader.putTaskGroup(group({range(context, 0, 0, kBlockletSize)}));
    // One piece runs on the single worker (held up by the store); three wait in the pool's queue.
    std::this_thread::sleep_for(100ms);
    reader.putTaskGroup(group({range(context, 1, 0, kBlockletSize)}));
    std::string out(1 << 20, '\0');
    for (int64_t off = 0; off < 4 << 20; off += 1 << 20) {
        ASSERT_EQ(reader.read(1, static_cast<uint64_t>(off), 1 << 20, out.data())->code, 0);
        EXPECT_EQ(out, body.substr(static_cast<size_t>(kBlockletSize + off), 1 << 20));
    }
    std::this_thread::sleep_for(400ms);
    size_t firstGroup = 0;
    for (const auto& r : rangesAsked(rig)) {
        const int64_t first = std::stoll(r.substr(6));
        if (first < kBlockletSize) ++firstGroup;
    }
    EXPECT_EQ(firstGroup, 1u);
    reader.close();
}

TEST(CacheQorReaderTest, ALatePieceIsReadDirectlyAndUsedOnceItArrives) {
    QorReadRig rig;
    const std::string body = patternBytes(1 << 20, 23);
    rig.put("obj", body);
    auto context = rig.readContext("obj", static_cast<int64_t>(body.size()));
    CacheQorReader reader(context);
    reader.init(context->inode, false, 1048576, 1, nullptr);
    reader.setTaskWaitLimit(std::chrono::milliseconds(kestrun::testing::scaledMs(100)));
    rig.faultGets("prefix/obj", 0, kestrun::testing::scaledMs(600));
    rig.server->controls().ClearJournal();
    reader.putTaskGroup(group({range(context, 0, 0, 1 << 20)}));
    std::string out(1000, '\0');
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(reader.read(0, 0, 1000, out.data())->code, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              std::chrono::milliseconds(kestrun::testing::scaledMs(550)));
    EXPECT_EQ(out, body.substr(0, 1000));
    EXPECT_TRUE(eventually([&] { return rangesAsked(rig).size() == 2; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(kestrun::testing::scaledMs(700)));
    rig.server->controls().ClearJournal();
    ASSERT_EQ(reader.read(0, 1000, 1000, out.data())->code, 0);
    EXPECT_EQ(out, body.substr(1000, 1000));
    EXPECT_TRUE(rangesAsked(rig).empty());
    reader.close();
}

TEST(CacheQorReaderTest, AFailedPieceAnswersItsFailureUntilTheGroupIsReplaced) {
    QorReadRig rig;
    const std::string body = patternBytes(1 << 20, 24);
    rig.put("obj", body);
    auto context = rig.readContext("obj", static_cast<int64_t>(body.size()));
    CacheQorReader reader(context);
    reader.init(context->inode, false, 1048576, 1, nullptr);
    rig.faultGets("prefix/obj", 403, 0, 10, "", "AccessDenied");
    reader.putTaskGroup(group({range(context, 0, 0, 1 << 20)}));
    std::string out(100, '\0');
    auto first = reader.read(0, 0, 100, out.data());
    EXPECT_NE(first->code, 0);
    rig.server->controls().ClearFaults();
    EXPECT_EQ(reader.read(0, 100, 100, out.data()), first);
    reader.putTaskGroup(group({range(context, 0, 0, 1 << 20)}));
    ASSERT_EQ(reader.read(0, 100, 100, out.data())->code, 0);
    EXPECT_EQ(out, body.substr(100, 100));
    reader.close();
}

TEST(CacheQorReaderTest, ParallelRandomReadJoinsPiecesInOrder) {
    QorReadRig rig;
    const std::string body = patternBytes(static_cast<size_t>(kBlockletSize), 25);
    rig.put("obj", body);
    auto context = rig.readContext("obj", static_cast<int64_t>(body.size()));
    CacheQorReader reader(context);
    reader.init(context->inode, false, 1048576, 0, nullptr);
    struct Case {
        uint64_t offset, length;
        size_t pieces;
    };
    const Case cases[] = {{100000, 2 * 524288 + 1000 - 100000, 3}, {524288, 524288, 1}, {7, 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset);
        rig.server->controls().ClearJournal();
        std::string out(c.length, '\0');
        ASSERT_EQ(reader.parallelRandomRead(0, c.offset, c.length, out.data())->code, 0);
        EXPECT_EQ(out, body.substr(c.offset, c.length));
        EXPECT_EQ(rangesAsked(rig).size(), c.pieces);
    }
    // The second of three pieces fails: its failure is the answer and nothing is copied.
    rig.faultGets("prefix/obj", 404, 50, 1, "", "NoSuchKey");
    std::string out(2 * 524288, 'z');
    auto result = reader.parallelRandomRead(0, 100, out.size(), out.data());
    EXPECT_NE(result->code, 0);
    EXPECT_EQ(out, std::string(out.size(), 'z'));
    reader.close();
}

}  // namespace
}  // namespace kestrun::testing

namespace kestrun::testing {
namespace {

class RecordingCacheWriter : public OnReadCacheWriter {
  public:
    explicit RecordingCacheWriter(int32_t answer) : answer(answer) {}
    int32_t write(const std::shared_ptr<CacheWriteRequest>& request) override {
        std::lock_guard<std::mutex> lock(mutex);
        written.push_back(*request->blockletId + ":" + std::to_string(request->length));
        return answer;
    }
    int32_t dynamicCache(int32_t) override { return 0; }
    int close() override { return 0; }
    void cleanUp() override {}
    std::vector<std::string> seen() {
        std::lock_guard<std::mutex> lock(mutex);
        return written;
    }
    int32_t answer;
    std::mutex mutex;
    std::vector<std::string> written;
};

TEST(CacheQorReaderFlushTest, EachBlockletIsOfferedOnceAndAFailedWriteEndsTheFlushes) {
    for (int32_t answer : {0, 1}) {
        SCOPED_TRACE(answer);
        QorReadRig rig;
        auto permits = std::make_shared<ConcurrencyManager>(1, S("FlushLocal"));
        permits->start();
        rig.main->setFlushLocalConcurrencyManager(permits);
        const std::string body = patternBytes(static_cast<size_t>(2 * kBlockletSize), 26);
        rig.put("obj", body);
        auto context = rig.readContext("obj", static_cast<int64_t>(body.size()));
        auto writer = std::make_shared<RecordingCacheWriter>(answer);
        CacheQorReader reader(context);
        reader.init(context->inode, true, 1048576, 4, writer);
        reader.putTaskGroup(
            group({range(context, 0, 0, kBlockletSize), range(context, 1, 0, kBlockletSize)}));
        std::string out(1 << 20, '\0');
        for (int32_t index : {0, 1}) {
            for (int64_t off = 0; off < kBlockletSize; off += 1 << 20) {
                ASSERT_EQ(reader.read(index, static_cast<uint64_t>(off), 1 << 20, out.data())->code,
                          0);
                EXPECT_EQ(out,
                          body.substr(static_cast<size_t>(index * kBlockletSize + off), 1 << 20));
            }
        }
        // The flush pool holds the one permit until close gives it back.
        EXPECT_EQ(permits->available(), 0u);
        const size_t expected = answer == 0 ? 2 : 1;
        EXPECT_TRUE(eventually([&] { return writer->seen().size() == expected; }));
        reader.close();
        EXPECT_EQ(permits->available(), 1u);
        EXPECT_EQ(writer->seen()[0], "f1-0:8388608");
        if (answer == 0) {
            EXPECT_EQ(writer->seen()[1], "f1-1:8388608");
        }
    }
}

}  // namespace
}  // namespace kestrun::testing
