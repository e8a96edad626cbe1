// The read contexts against the local Qor store: blocklet naming and positions, one stream for
// concurrent first reads, replies of the wrong length, the stream-cache layout and timed reads.

#include <thread>

#include "client/stream_cache_read_context.h"
#include "common/error_msg.h"
#include "common/tests/time_scale.h"
#include "modes/qor/tests/qor_read_fixture.h"
#include "rpc/iobuf.h"
#include "testing/qor_store/qor_store_controls.h"

namespace kestrun::testing {
namespace {

TEST(CacheReadContextTest, BlockletIdsPositionsAndOneOpenForConcurrentReads) {
    QorReadRig rig;
    // With kBlockletSize at 8388608 bytes (16777316 below is 2 × 8388608 + 100), the body spans
    // two full blocklets and 4096 bytes of a third.
    const std::string body = patternBytes(2 * kBlockletSize + 4096, 1);
    rig.put("obj", body);
    auto context = rig.readContext("obj", static_cast<int64_t>(body.size()));
    EXPECT_EQ(*context->getBlockletId(0), "f1-0");
    EXPECT_EQ(*context->getBlockletId(12), "f1-12");
    // The plain cache context reports ns mode 0, the stream-cache context 3.
    EXPECT_EQ(context->getNsMode(), 0);
    EXPECT_EQ(*context->getBackendPath(), "qor://bkt/prefix/obj");

    std::string a(100, '\0'), b(100, '\0');
    // Both threads read the same 100 bytes of blocklet 2 at once, one by blocklet index and
    // offset, the other by absolute offset 2 × kBlockletSize + 100.
    std::thread t1(
        [&] { EXPECT_EQ(context->readBackend(a.data(), 2, 100, 100, nullptr)->code, 0); });
    std::thread t2([&] {
        EXPECT_EQ(context
                      ->randomReadBackend(b.data(), 2 * kBlockletSize + 100, 100,
                                          std::make_shared<BlockletLocationList>())
                      ->code,
                  0);
    });
    t1.join();
    t2.join();
    EXPECT_EQ(a, body.substr(16777316, 100));
    EXPECT_EQ(b, a);

    // The chain already holds "head" and the read appends after it: blocklet 1 at offset 5 is body
    // offset kBlockletSize + 5, ten bytes long.
    IOBufPtr chain = std::make_shared<rpc::IOBuf>("head");
    ASSERT_EQ(context->readBackendIOBuf(chain, 1, 5, 10)->code, 0);
    EXPECT_EQ(chain->to_string(), "head" + body.substr(kBlockletSize + 5, 10));
}

TEST(CacheReadContextTest, AReplyOfAnotherLengthIsAFailureAndCopiesNothing) {
    QorReadRig rig;
    const std::string body = patternBytes(1 << 20, 2);
    rig.put("obj", body);
    auto context = rig.readContext("obj", static_cast<int64_t>(body.size()));
    struct Case {
        const char* name;
        int status;
        std::string reply;
    };
    // Both replies differ in length from the 64 bytes asked: the whole 1 MiB object, or 10 bytes.
    const Case cases[] = {
        // A store that ignores the range and sends the whole object with 200.
        {"range ignored", 200, body},
        {"short body", 206, body.substr(0, 10)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each rule answers only one GET, so the read after the loop reaches the real object.
        rig.faultGets("prefix/obj", c.status, 0, 1, c.reply);
        std::string out(64, 'x');
        auto result = context->readBackend(out.data(), 0, 4096, 64, nullptr);
        EXPECT_EQ(result->code, ErrorCode::kQorDownloadError);
        // The buffer still holds its 'x' fill: nothing of the wrong reply is copied.
        EXPECT_EQ(out, std::string(64, 'x'));
    }
    std::string out(64, '\0');
    ASSERT_EQ(context->readBackend(out.data(), 0, 4096, 64, nullptr)->code, 0);
    EXPECT_EQ(out, body.substr(4096, 64));
}

TEST(CacheReadContextTest, AnUnmappedPathFailsEveryRead) {
    QorReadRig rig;
    auto inode = rig.inode("x", 10);
    // Namespace unknown is not registered with the manager; init still answers 0, and only the
    // reads fail with kInvalidPath, the timed read included.
    inode->fileName = S("vnf://unknown/x");
    CacheReadContext context(rig.main, S("/x"), inode, rig.header(), false);
    ASSERT_EQ(context.init(), 0);
    char buf[4];
    EXPECT_EQ(context.readBackend(buf, 0, 0, 4, nullptr)->code, ErrorCode::kInvalidPath);
    IOBufPtr chain;
    EXPECT_EQ(context.readBackendWithTimeout(chain, 0, 0, 4, 100)->code, ErrorCode::kInvalidPath);
}

TEST(CacheReadContextTest, TimedReadGivesUpWithAnErrorNeverAnEmptySuccess) {
    QorReadRig rig;
    const std::string body = patternBytes(8192, 3);
    rig.put("obj", body);
    auto context = rig.readContext("obj", static_cast<int64_t>(body.size()));
    // The next GET of the object is held 600 ms, well past the 100 ms timeout of the first read.
    rig.faultGets("prefix/obj", 0, 600);
    IOBufPtr chain = std::make_shared<rpc::IOBuf>("keep");
    auto result = context->readBackendWithTimeout(chain, 0, 0, 100, 100);
    EXPECT_EQ(result->code, ErrorCode::kQorReadTimeout);
    EXPECT_EQ(chain->to_string(), "keep");
    // The fault was used up by the first GET, so this read at offset 10 is served within its 5000
    // ms.
    result = context->readBackendWithTimeout(chain, 0, 10, 100, 5000);
    ASSERT_EQ(result->code, 0);
    EXPECT_EQ(chain->to_string(), "keep" + body.substr(10, 100));
    // The late completion of the first read changes nothing, and comes before the test ends (a
    // read still running at exit races the process's own clean-up).
    std::this_thread::sleep_for(std::chrono::milliseconds(kestrun::testing::scaledMs(700)));
    // The sleep outlasts the 600 ms delay, so the first read's late reply has arrived by this
    // check.
    EXPECT_EQ(chain->to_string(), "keep" + body.substr(10, 100));
}

TEST(StreamCacheReadContextTest, BlockletsAreObjectsOfTheirOwnAndTimedReadsAreBounded) {
    QorReadRig rig;
    const std::string b0 = patternBytes(kBlockletSize, 4);
    const std::string b1 = patternBytes(4096, 5);
    rig.put("abc-0", b0);
    rig.put("abc-1", b1);
    // With file id abc each blocklet is its own object, abc-0 and abc-1, and the file is one full
    // blocklet plus 4096 bytes.
    auto context = rig.readContext<StreamCacheReadContext>("file", kBlockletSize + 4096, "abc");
    EXPECT_EQ(context->getNsMode(), 3);
    EXPECT_EQ(*context->getBlockletObject(1), "qor://bkt/prefix/abc-1");

    std::string out(1000, '\0');
    // The read starts 608 bytes before the end of blocklet 0 (8388608 − 8388000), so 608 bytes
    // come from abc-0 and the other 392 from abc-1.
    ASSERT_EQ(context->randomReadBackend(out.data(), 8388000, 1000, nullptr)->code, 0);
    EXPECT_EQ(out, b0.substr(8388000) + b1.substr(0, 392));
    // A zero-length read with no buffer still answers success.
    EXPECT_EQ(context->randomReadBackend(nullptr, 5, 0, nullptr)->code, 0);

    rig.faultGets("prefix/abc-1", 0, 600);
    IOBufPtr chain = std::make_shared<rpc::IOBuf>();
    auto late = context->readBackendWithTimeout(chain, 1, 0, 16, 100);
    EXPECT_EQ(late->code, ErrorCode::kQorReadTimeout);
    // The timeout message names the blocklet object, not the file.
    EXPECT_EQ(*late->message, "Qor read timeout for qor://bkt/prefix/abc-1");
    EXPECT_TRUE(chain->empty());
    ASSERT_EQ(context->readBackendWithTimeout(chain, 1, 0, 16, 5000)->code, 0);
    EXPECT_EQ(chain->to_string(), b1.substr(0, 16));
    // The late completion of the first read changed nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(kestrun::testing::scaledMs(700)));
    EXPECT_EQ(chain->to_string(), b1.substr(0, 16));
}

TEST(StreamCacheReadContextTest, InitRefusesWhatItCannotResolve) {
    QorReadRig rig;
    struct Case {
        std::string fileName;
        int rc;
    };
    // Of these names only the empty one and the unregistered namespace unknown make init fail;
    // cache_ns is accepted though the rig registers only ns1.
    const Case cases[] = {
        {"", -1},
        {"vnf://cache_ns/a", 0},
        {"vnf://unknown/a", -1},
        {"vnf://ns1/a", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fileName);
        auto inode = rig.inode("a", 1);
        inode->fileName = S(c.fileName);
        StreamCacheReadContext context(rig.main, S("/a"), inode, rig.header(), false);
        EXPECT_EQ(context.init(), c.rc);
    }
}

}  // namespace
}  // namespace kestrun::testing
