// The object-store blocklet reader end to end against the local Qor store: sequential and random
// reads of 2.5 MiB and 20 MiB objects compared by digest, alignment and range errors, read-ahead
// off, a store that ignores ranges, a slow store, and a download pool whose full queue runs tasks
// on the reading thread.

#include <random>

#include "client/blocklet_stream_calls.h"
#include "common/error_msg.h"
#include "modes/qor/cache_qor_reader.h"
#include "modes/qor/halvex_reader_qor_impl.h"
#include "modes/qor/halvex_reader_qor_impl_detail.h"
#include "modes/qor/tests/qor_read_fixture.h"
#include "testing/qor_store/qor_store_controls.h"

namespace kestrun::testing {
namespace {

class ReadCall : public BlockletReaderReadCall {
  public:
    explicit ReadCall(std::shared_ptr<LibclientMain> main)
        : BlockletReaderReadCall(std::move(main), S("ns1"), StringPtr()) {}
    void processReply(StringPtr) override {
        code = 0;
        done = true;
    }
    void processError(int32_t c, StringPtr m) override {
        code = c;
        message = m ? *m : "";
        done = true;
    }
    bool done = false;
    int32_t code = -99;
    std::string message;
};

struct OpenReader {
    OpenReader(QorReadRig& rig, const std::string& key, int64_t size) : rig(rig) {
        reader = std::make_shared<HalvexReaderQorImpl>(rig.root);
        context = rig.readContext(key, size);
        handle = std::make_shared<HandleCtx>();
        rc = reader->init(context, handle);
    }
    ~OpenReader() { reader->close(); }

    std::shared_ptr<ReadCall> call(int64_t offset, int64_t length, char* buffer) {
        auto c = std::make_shared<ReadCall>(rig.main);
        c->offset = offset;
        c->length = length;
        c->destination = buffer;
        return c;
    }
    std::shared_ptr<ReadCall> read(int64_t offset, int64_t length, char* buffer) {
        auto c = call(offset, length, buffer);
        reader->read(c);
        EXPECT_TRUE(c->done);
        return c;
    }
    std::shared_ptr<ReadCall> randomRead(int64_t offset, int64_t length, char* buffer) {
        auto c = call(offset, length, buffer);
        reader->randomRead(c);
        EXPECT_TRUE(c->done);
        return c;
    }
    // The whole file in buffer-sized sequential pieces.
    std::string readAll(int64_t size) {
        std::string out(static_cast<size_t>(size), '\0');
        const int64_t piece = reader->implementation()->bufferSize;
        for (int64_t off = 0; off < size; off += piece) {
            auto c = read(off, std::min(piece, size - off), out.data() + off);
            if (c->code != 0) {
                ADD_FAILURE() << "read at " << off << ": " << c->code << " " << c->message;
                break;
            }
        }
        return out;
    }

    QorReadRig& rig;
    std::shared_ptr<HalvexReaderQorImpl> reader;
    std::shared_ptr<CacheReadContext> context;
    HandleCtxPtr handle;
    int rc = -1;
};

constexpr int64_t kSmall = 2621440;     // 2.5 MiB
constexpr int64_t kLarge = 20LL << 20;  // 20 MiB

TEST(HalvexReaderQorTest, SequentialAndRandomReadsMatchTheObject) {
    QorReadRig rig;
    for (int64_t size : {kSmall, kLarge}) {
        SCOPED_TRACE(size);
        const std::string body =
            patternBytes(static_cast<size_t>(size), static_cast<uint64_t>(size));
        const std::string key = "obj-" + std::to_string(size);
        rig.put(key, body);
        OpenReader r(rig, key, size);
        ASSERT_EQ(r.rc, 0) << (r.handle->message ? *r.handle->message : "");
        EXPECT_EQ(digestOf(r.readAll(size)), digestOf(body));
        // A second pass through the same reader (new windows) gives the same bytes.
        EXPECT_EQ(digestOf(r.readAll(size)), digestOf(body));

        std::mt19937_64 random(7);
        for (int i = 0; i < 12; ++i) {
            const int64_t off = static_cast<int64_t>(random() % static_cast<uint64_t>(size));
            const int64_t len = std::min<int64_t>(1 + random() % (3 << 20), size - off);
            std::string out(static_cast<size_t>(len), '\0');
            auto c = r.randomRead(off, len, out.data());
            ASSERT_EQ(c->code, 0) << c->message;
            EXPECT_EQ(digestOf(out), digestOf(body.substr(off, len))) << off << "~" << len;
        }
        std::string tail(1, '\0');
        EXPECT_EQ(r.randomRead(size - 1, 1, tail.data())->code, 0);
        EXPECT_EQ(tail[0], body.back());
        auto past = r.randomRead(size - 1, 2, tail.data());
        EXPECT_EQ(past->code, ErrorCode::kInvalidArguments);
        EXPECT_EQ(past->message, "Request length exceeds file length");
    }
}

TEST(HalvexReaderQorTest, MisalignedOrMissizedPiecesAreRefused) {
    QorReadRig rig;
    const std::string body = patternBytes(static_cast<size_t>(kLarge), 11);
    rig.put("obj", body);
    OpenReader r(rig, "obj", kLarge);
    ASSERT_EQ(r.rc, 0);
    std::string out(2 << 20, '\0');
    struct Case {
        int64_t offset, length;
        const char* message;
    };
    const Case cases[] = {
        {kBlockletSize + 4096, 1 << 20, "Input offset is not modulo of buffer size 1048576"},
        {0, 4096, "Input length does not equal to buffer size 1048576"},
        {kLarge - (1 << 20), 2 << 20, "Input length does not equal to buffer size 1048576"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset);
        auto call = r.read(c.offset, c.length, out.data());
        EXPECT_EQ(call->code, ErrorCode::kInvalidArguments);
        EXPECT_EQ(call->message, c.message);
    }
    // The small object: pieces of 1 MiB, 1 MiB and the last half MiB.
    const std::string small = patternBytes(static_cast<size_t>(kSmall), 12);
    rig.put("small", small);
    OpenReader s(rig, "small", kSmall);
    ASSERT_EQ(s.rc, 0);
    EXPECT_EQ(s.read(2 << 20, 1 << 20, out.data())->code, ErrorCode::kInvalidArguments);
    EXPECT_EQ(s.read(2 << 20, 1 << 19, out.data())->code, 0);
    EXPECT_EQ(out.substr(0, 1 << 19), small.substr(2 << 20));
}

TEST(HalvexReaderQorTest, ReadAheadKeepsPiecesInFlightAndCountZeroReadsDirectly) {
    for (int32_t count : {4, 0}) {
        SCOPED_TRACE(count);
        QorReadRig::Settings settings;
        settings.readaheadCount = count;
        QorReadRig rig(settings);
        const std::string body = patternBytes(static_cast<size_t>(kLarge), 13);
        rig.put("first", body);
        rig.put("obj", body);
        {
            OpenReader r(rig, "first", kLarge);
            ASSERT_EQ(r.rc, 0);
            auto* impl = r.reader->implementation();
            EXPECT_EQ(impl->qorReader->getPrefetchCount(), count);
            std::string out(1 << 20, '\0');
            ASSERT_EQ(r.read(0, 1 << 20, out.data())->code, 0);
            // The first piece was read through: one more was submitted to keep `count` ahead.
            EXPECT_EQ(impl->qorReader->submittedCount(), static_cast<size_t>(count));
        }
        OpenReader r(rig, "obj", kLarge);
        ASSERT_EQ(r.rc, 0);
        EXPECT_EQ(digestOf(r.readAll(kLarge)), digestOf(body));
        // One GET per piece either way: read-ahead never fetches a piece twice.
        EXPECT_EQ(rig.gets("prefix/obj"), 20u);
    }
}

TEST(HalvexReaderQorTest, AStoreThatIgnoresRangesFailsTheReadInsteadOfMisplacingBytes) {
    QorReadRig::Settings settings;
    settings.readaheadCount = 0;
    QorReadRig rig(settings);
    const std::string body = patternBytes(static_cast<size_t>(kSmall), 14);
    rig.put("obj", body);
    OpenReader r(rig, "obj", kSmall);
    ASSERT_EQ(r.rc, 0);
    rig.faultGets("prefix/obj", 200, 0, 100, body);
    std::string out(1 << 20, 'x');
    auto seq = r.read(1 << 20, 1 << 20, out.data());
    EXPECT_EQ(seq->code, ErrorCode::kQorDownloadError);
    auto random = r.randomRead(5000, 300000, out.data());
    EXPECT_EQ(random->code, ErrorCode::kQorDownloadError);
    std::string parallel(700000, 'p');
    auto result = r.reader->implementation()->qorReader->parallelRandomRead(
        0, 5000, parallel.size(), parallel.data());
    EXPECT_EQ(result->code, ErrorCode::kQorDownloadError);
    EXPECT_EQ(parallel, std::string(700000, 'p'));
    rig.server->controls().ClearFaults();
    ASSERT_EQ(r.read(1 << 20, 1 << 20, out.data())->code, 0);
    EXPECT_EQ(out, body.substr(1 << 20, 1 << 20));
}

TEST(HalvexReaderQorTest, AFullDownloadQueueRunsTheTasksOnTheReadingThread) {
    QorReadRig::Settings settings;
    settings.downloadThreads = 1;
    settings.downloadQueue = 0;
    QorReadRig rig(settings);
    const std::string body = patternBytes(static_cast<size_t>(kLarge), 15);
    rig.put("obj", body);
    OpenReader r(rig, "obj", kLarge);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(digestOf(r.readAll(kLarge)), digestOf(body));
    EXPECT_EQ(rig.gets("prefix/obj"), 20u);
}

TEST(HalvexReaderQorTest, CloseCountsTheStreamOnceAndStopsTheReadAhead) {
    QorReadRig rig;
    const std::string body = patternBytes(static_cast<size_t>(kSmall), 16);
    rig.put("obj", body);
    auto r = std::make_unique<OpenReader>(rig, "obj", kSmall);
    ASSERT_EQ(r->rc, 0);
    std::string out(1 << 20, '\0');
    ASSERT_EQ(r->read(0, 1 << 20, out.data())->code, 0);
    r->reader->close();
    EXPECT_EQ(r->reader->implementation()->qorReader->submittedCount(), 0u);
    r->reader->close();
    EXPECT_TRUE(r->reader->implementation()->closed);
}

TEST(HalvexReaderQorTest, InitRefusesAContextOfAnotherKind) {
    QorReadRig rig;
    HalvexReaderQorImpl reader(rig.root);
    auto handle = std::make_shared<HandleCtx>();
    EXPECT_EQ(reader.init(nullptr, handle), -1);
    EXPECT_EQ(handle->code, -1);
    EXPECT_EQ(*handle->message, "Failed to cast to CacheReadContext");
}

}  // namespace
}  // namespace kestrun::testing
