// The S3 reader against a scripted S3 peer: a prefetched part that does not arrive within the
// wait, and a read that runs past the part holding its first byte, are served by a direct read;
// and the pieces that a parallel random read asks for.

#include <thread>

#include "client/libclient_read_context.h"
#include "modes/qor/read_task.h"
#include "modes/s3/cache_s3_reader.h"
#include "modes/s3/tests/s3_stream_rig.h"

namespace kestrun::s3_stream_test {
namespace {

using kestrun::modes::s3::CacheS3Reader;
using kestrun::testing::patternBytes;

s3test::Reply bytesReply(const std::string& body, int delayMs = 0) {
    s3test::Reply r;
    r.status = 206;
    r.body = body;
    r.delayMs = delayMs;
    return r;
}

ReadTaskListPtr oneRange(const StringPtr& id, int64_t offset, int64_t length) {
    auto task = std::make_shared<ReadTask>();
    task->blockletId = id;
    task->blockletIndex = 0;
    task->startOffset = offset;
    task->length = length;
    return std::make_shared<ReadTaskList>(ReadTaskList{task});
}

// Waits (bounded) until the peer has seen `n` requests.
std::vector<s3test::SeenRequest> awaitRequests(s3test::ScriptedS3Server& peer, size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    auto seen = peer.requests();
    while (seen.size() < n && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        seen = peer.requests();
    }
    return seen;
}

TEST(S3ReaderFaultTest, ALatePartOrAReadPastItsPartIsServedByADirectRead) {
    const std::string body = patternBytes(6000, 3);
    struct Case {
        const char* name;
        int32_t partSize;
        int64_t groupLength;
        int delayMs;
        int64_t readLength;
    };
    const Case cases[] = {
        {"late part", 4096, 4096, 1500, 4096},
        // The group's range ends inside the part: the part holds 4096 bytes of the 6000 read.
        {"read past its part", 8192, 4096, 0, 6000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        s3test::ScriptedS3Server peer;
        S3StreamRig rig({.endpoint = peer.address()});
        rig.learnLocation(peer);
        auto context = rig.readContext("obj", 6000);
        CacheS3Reader reader(context);
        ASSERT_EQ(reader.init(context->inode, false, c.partSize, 1, nullptr), 0);
        reader.setTaskWaitLimit(std::chrono::milliseconds(50));
        peer.push(bytesReply(body.substr(0, static_cast<size_t>(c.groupLength)), c.delayMs));
        peer.push(bytesReply(body.substr(0, static_cast<size_t>(c.readLength))));
        reader.putTaskGroup(oneRange(context->getBlockletId(0), 0, c.groupLength));
        // The read starts once the prefetch is on the wire, so the replies go in script order.
        ASSERT_EQ(awaitRequests(peer, 1).size(), 1u);
        std::string out(static_cast<size_t>(c.readLength), '\0');
        auto result = reader.read(0, 0, static_cast<uint64_t>(c.readLength), out.data());
        ASSERT_EQ(result->code, 0) << (result->message ? *result->message : "");
        EXPECT_EQ(out, body.substr(0, static_cast<size_t>(c.readLength)));
        const auto seen = awaitRequests(peer, 2);
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[1].header("Range"), "bytes=0-" + std::to_string(c.readLength - 1));
        reader.close();
    }
}

TEST(S3ReaderFaultTest, ParallelRandomReadCutsPiecesAtTheBlockSize) {
    s3test::ScriptedS3Server peer;
    S3StreamRig rig({.endpoint = peer.address()});
    rig.learnLocation(peer);
    auto context = rig.readContext("obj", 4 << 20);
    CacheS3Reader reader(context);
    ASSERT_EQ(reader.init(context->inode, false, 1 << 20, 0, nullptr), 0);

    // Nothing is asked for a read of length 0.
    std::string none;
    EXPECT_EQ(reader.parallelRandomRead(0, 7, 0, none.data())->code, 0);
    EXPECT_TRUE(peer.requests().empty());

    // Every reply holds 100 bytes: the two 100-byte pieces fit, the middle one does not, and
    // the read fails without touching the caller's buffer.
    peer.setDefault(bytesReply(std::string(100, 'r')));
    std::string out(524288 + 200, 'x');
    auto result = reader.parallelRandomRead(0, 524288 - 100, out.size(), out.data());
    EXPECT_NE(result->code, 0);
    EXPECT_EQ(out, std::string(out.size(), 'x'));
    const auto seen = awaitRequests(peer, 3);
    std::vector<std::string> ranges;
    for (const auto& r : seen) ranges.push_back(r.header("Range"));
    std::sort(ranges.begin(), ranges.end());
    EXPECT_EQ(ranges, (std::vector<std::string>{"bytes=1048576-1048675", "bytes=524188-524287",
                                                "bytes=524288-1048575"}));
    reader.close();
}

TEST(S3ReaderFaultTest, APartWithoutQuotaFailsItsReadsAndAsksTheStoreNothing) {
    s3test::ScriptedS3Server peer;
    S3StreamRig rig({.endpoint = peer.address()});
    rig.learnLocation(peer);
    auto context = rig.readContext("obj", 4096);
    CacheS3Reader reader(context);
    ASSERT_EQ(reader.init(context->inode, false, 4096, 1, nullptr), 0);
    reader.setQuotaWaitLimit(std::chrono::seconds(0));
    // Others hold the whole IO quota.
    auto others = rig.calls.main->getBufferManager()->allocateBufferToken(int32_t{1} << 30, 0);
    ASSERT_TRUE(others);
    reader.putTaskGroup(oneRange(context->getBlockletId(0), 0, 4096));
    std::string out(4096, 'x');
    for (int round = 0; round < 2; ++round) {
        auto result = reader.read(0, 0, 4096, out.data());
        EXPECT_EQ(result->code, -1);
        ASSERT_TRUE(result->message);
        EXPECT_EQ(*result->message, "Failed to allocate memory buffer");
    }
    EXPECT_EQ(out, std::string(4096, 'x'));
    EXPECT_TRUE(peer.requests().empty());
    reader.close();
}

}  // namespace
}  // namespace kestrun::s3_stream_test
