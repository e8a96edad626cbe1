// The transfer-service download calls against a fake cache node: pre-read hits and misses,
// short replies, closes, random reads and slicelets, with what the node's journal saw.

#include "cache-provider/dist/call/transfer_download_calls.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "cache-provider/dist/tests/dist_test_support.h"
#include "client/blocklet_cache_io.h"
#include "client/client_call_base.h"
#include "common/generated/request_header_proto.h"
#include "common/generated/sts_get_slicelet_request_proto.h"
#include "testing/cache_node/fake_cache_node.h"
#include "testing/cache_node/tests/cache_test_dir.h"

namespace kestrun::testing::dist {
namespace transfer_calls_test {

namespace pt = kestrun::protocol::type;

// Wraps a copy of the text in a new shared string, the StringPtr form that ids, locations, names
// and paths take in these calls.
StringPtr S(const std::string& s) { return std::make_shared<std::string>(s); }

// Builds deterministic bytes where byte i is (i * 7 + seed) & 0xff, so seed 1 starts 1, 8, 15.
// Each seed gives different bytes, so data from the wrong blocklet or the wrong offset fails the
// comparison.
std::string pattern(size_t n, int seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + seed) & 0xff);
    return s;
}

// Each test gets its own fake node in a temporary directory, a connector and a read context whose
// header names user alice and namespace ns1. The nsName check in the journal loop depends on that
// header.
class TransferCallsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        FakeCacheNodeOptions o;
        o.dataDir = dir / "node";
        node = std::make_unique<FakeCacheNode>(o);
        // The node holds b-0 (the 5000 bytes of data) and b-1 (2000 bytes, seed 5). Member
        // initializers run before SetUp, so data is already filled here. ASSERT stops the test if
        // seeding fails.
        ASSERT_TRUE(node->seedBlocklets({{"b-0", data}, {"b-1", pattern(2000, 5)}}));
        connector = makeConnector("", "");
        auto header = ClientCallBase::make_request_header(S("alice"), S("ns1"));
        context = std::make_shared<ReadCacheContext>(nullptr, 0, header, false, 0, nullptr);
        // Both waits go through scaledMs, so slower runs get proportionally longer limits.
        waits.reply = std::chrono::milliseconds(scaledMs(3000));
        waits.close = std::chrono::milliseconds(scaledMs(3000));
    }

    // The node address plus the "#11" suffix; the noNode case keeps the same suffix behind an
    // address that cannot be reached.
    StringPtr location() const { return S(node->address() + "#11"); }

    CacheTestDir dir;
    std::unique_ptr<FakeCacheNode> node;
    std::shared_ptr<DistCacheConnector> connector;
    std::shared_ptr<ReadCacheContext> context;
    TransferWaits waits;
    const std::string data = pattern(5000, 1);
};

// Each case opens one download stream on a new call, runs its steps, closes it and then checks the
// journal. The checks are: the count of method-5 requests, a single call id on every entry, and
// exactly one method-6 close with an empty body.
TEST_F(TransferCallsTest, DownloadStreamTable) {
    struct Step {
        const char* what;
        // A pre-read step only calls preRead and has nothing to check directly; its effect shows
        // in the download count.
        bool preRead;  // else getBuffer
        int index;
        int64_t offset, length;
        std::vector<FakeOutcome> script;
        // Expected return of getBuffer: 0 on success, -1 on failure.
        int rc;  // of getBuffer
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        // Example: a pre-read of b-0 at 100 for 500 bytes, then a get of that same range, gives 1.
        // A pre-read of index 1 and then a get of index 0 gives 2.
        size_t downloads;  // requests the node saw (method 5)
    } cases[] = {
        {"pre-read hit sends nothing new",
         {{"pre", true, 0, 100, 500, {}, 0}, {"get", false, 0, 100, 500, {}, 0}}, 1},
        {"miss waits for the pre-read, then reads the asked range",
         {{"pre", true, 1, 0, 100, {}, 0}, {"get", false, 0, 0, 300, {}, 0}}, 2},
        {"no recorded download reads once", {{"get", false, 0, 4000, 1000, {}, 0}}, 1},
        {"a short pre-read is fetched again",
         {{"pre", true, 0, 0, 10, {}, 0}, {"get", false, 0, 0, 400, {}, 0}}, 2},
        {"a short download fails",
         {{"get", false, 0, 0, 400, {FakeOutcome::reply("tiny")}, -1}}, 1},
        {"a failed download fails", {{"get", false, 0, 0, 400, {FakeOutcome::failure(25002)}, -1}},
         1},
        {"a range past the end fails", {{"get", false, 0, 4900, 200, {}, -1}}, 1},
    };
    // "A range past the end" asks for 4900 + 200 = 5100 bytes of the 5000-byte b-0. It still
    // counts one request and returns -1.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the node recorded so far, so the download count, call id and single-close
        // checks cover only this case.
        node->clearReceived();
        auto call = std::make_shared<ClientDownloadCall>(connector, location(), context, waits);
        EXPECT_NE(call->getRequestId(), 0u);
        for (auto& s : c.steps) {
            SCOPED_TRACE(s.what);
            // The outcomes are given to the node for method 5 before the step runs, e.g. a 4-byte
            // "tiny" reply to a 400-byte read.
            if (!s.script.empty()) node->script(5, s.script);
            // Index 0 reads "b-0" and index 1 reads "b-1".
            const std::string id = "b-" + std::to_string(s.index);
            if (s.preRead) {
                call->preRead(s.index, S(id), s.offset, s.length);
                continue;
            }
            // The buffer has 8 extra '#' bytes, so a write past the asked length changes the tail
            // and fails the next check.
            std::string out(static_cast<size_t>(s.length) + 8, '#');
            EXPECT_EQ(call->getBuffer(s.index, S(id), s.offset, s.length, out.data()), s.rc);
            // Never a byte past the asked length.
            EXPECT_EQ(out.substr(static_cast<size_t>(s.length)), "########");
            // Only b-0 is compared with data; b-1 holds other bytes.
            if (s.rc == 0 && s.index == 0) {
                EXPECT_EQ(out.substr(0, static_cast<size_t>(s.length)),
                          data.substr(static_cast<size_t>(s.offset),
                                      static_cast<size_t>(s.length)));
            }
        }
        // The call is closed before the journal is read, so the close request is already recorded.
        call->close();
        auto journal = node->journal();
        size_t downloads = 0;
        bool closed = false;
        for (const auto& j : journal) {
            // Every entry, downloads and close alike, must carry this call's request id.
            EXPECT_EQ(j.callId, call->getRequestId());  // one id for the whole stream
            if (j.method == 5) {
                ++downloads;
                EXPECT_TRUE(j.decoded);
                EXPECT_EQ(j.nsName, "ns1");
            }
            // Method 6 is the close; a case without it fails even when the downloads are right.
            if (j.method == 6) closed = true;
        }
        EXPECT_EQ(downloads, c.downloads);
        EXPECT_TRUE(closed);
        // Exactly one close arrives per stream, and it has no body.
        auto closes = node->received(6);
        ASSERT_EQ(closes.size(), 1u);
        EXPECT_TRUE(closes[0].body.empty());
    }
}

// A random download is a single request for one range of one blocklet (method 7). A slicelet is
// fetched through the stream client directly.
TEST_F(TransferCallsTest, RandomDownloadsAndSlicelets) {
    // Reads bytes 10 to 99 of b-1. The node should record one method-7 entry with that offset,
    // that length and the call's id.
    auto ok = std::make_shared<ClientRandomDownloadCall>(connector, context, S("b-1"), 10, 90,
                                                         location(), true, waits);
    std::string out(90, '\0');
    EXPECT_EQ(ok->getBuffer(out.data()), 0);
    EXPECT_EQ(out, pattern(2000, 5).substr(10, 90));
    auto got = node->journal();
    // The node is new to this test, so this read is its only entry.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, 7);
    EXPECT_EQ(got[0].offset, 10);
    EXPECT_EQ(got[0].length, 90);
    EXPECT_EQ(got[0].callId, ok->getRequestId());

    // An unknown blocklet id gives -1.
    auto missing = std::make_shared<ClientRandomDownloadCall>(connector, context, S("zz-0"), 0, 10,
                                                              location(), false, waits);
    EXPECT_EQ(missing->getBuffer(out.data()), -1);
    // The scripted 3-byte "abc" reply is shorter than the 10 bytes asked for, so getBuffer gives
    // -1.
    node->script(7, {FakeOutcome::reply("abc")});
    auto shortRead = std::make_shared<ClientRandomDownloadCall>(connector, context, S("b-1"), 0,
                                                                10, location(), false, waits);
    EXPECT_EQ(shortRead->getBuffer(out.data()), -1);
    // An unreachable address also ends with -1 and no bytes.
    auto noNode = std::make_shared<ClientRandomDownloadCall>(connector, context, S("b-1"), 0, 10,
                                                             S("not an address#11"), false, waits);
    EXPECT_EQ(noNode->getBuffer(out.data()), -1);

    // A slicelet: the caller's request, the node's bytes in the call's reply buffer.
    node->seedSlicelet("qor://b/small", "etag1", "slicelet bytes");
    pt::StsGetSliceletRequestProto request;
    request.setPath(S("qor://b/small"));
    request.setEtag(S("etag1"));
    request.setOffset(9);
    request.setLength(5);
    auto slicelet = std::make_shared<clGetSliceletCall>(connector);
    // The slicelet context uses the bare node address, without the "#11" suffix.
    auto ctx = connector->getStreamClient()->initContext(S(node->address()));
    connector->getStreamClient()->getSlicelet(slicelet, request.encode(), ctx);
    ASSERT_TRUE(completes(*slicelet));
    EXPECT_EQ(slicelet->_errorCode, 0);
    EXPECT_EQ(slicelet->reply.to_string(), "bytes");
}

// A reply that comes after the reader gave up fills the call the RPC still holds.
TEST_F(TransferCallsTest, LateReplyAfterTheReaderLeft) {
    // The reply is delayed 300 scaled ms while the reader waits only 1 ms, so getBuffer times out
    // with -1 before the reply arrives.
    FakeOutcome late = FakeOutcome::reply(data.substr(0, 100));
    late.delayMs = scaledMs(300);
    node->script(5, {late});
    TransferWaits quick = waits;
    quick.reply = std::chrono::milliseconds(1);
    std::weak_ptr<ClientDownloadCall> weak;
    {
        // The call lives only inside this block, so after the brace the test holds no strong
        // reference to it.
        auto call = std::make_shared<ClientDownloadCall>(connector, location(), context, quick);
        weak = call;
        std::string out(100, '\0');
        EXPECT_EQ(call->getBuffer(0, S("b-0"), 0, 100, out.data()), -1);
    }
    // Polls for up to 10 scaled seconds. The weak pointer expires only after every other owner
    // releases the call, and that happens once the late reply has been handled.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10 * timeScale());
    while (!weak.expired() && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(weak.expired());
}

}  // namespace transfer_calls_test
}  // namespace kestrun::testing::dist

#include "cache-provider/dist/call/cache_transmit_call.h"
#include "client/blocklet_buffer.h"
#include "client/brpc_util.h"
#include "common/generated/blocklet_partition_infos_proto.h"
#include "common/generated/sts_transmit_blocklet_request_proto.h"
#include "common/generated/transfer_generated.h"
#include "common/inode_info.h"

namespace kestrun::testing::dist {
namespace transmit_call_test {

using transfer_calls_test::pattern;
using transfer_calls_test::S;
namespace pt = kestrun::protocol::type;

// Builds a write request for one piece of a blocklet. The piece's bytes are copied into a malloc
// buffer of exactly their size and placed at the given offset within the blocklet.
std::shared_ptr<CacheWriteRequest> piece(const std::string& id, int64_t offset,
                                         const std::string& bytes, bool flushedOnRead = false) {
    auto buffer = std::make_shared<MallocBlockletBuffer>(static_cast<int64_t>(bytes.size()),
                                                         static_cast<int64_t>(bytes.size()));
    std::memcpy(buffer->data, bytes.data(), bytes.size());
    auto r = std::make_shared<CacheWriteRequest>();
    r->blockletId = S(id);
    r->length = static_cast<int64_t>(bytes.size());
    r->buffer = buffer;
    r->offset = offset;
    r->flushedOnRead = flushedOnRead;
    return r;
}

// The write context names the file /dir/big, carries the alice/ns1 header and sets memoryCache.
// The frame checks later expect the path and the flag inside each request.
class TransmitCallTest : public ::testing::Test {
  protected:
    void SetUp() override {
        FakeCacheNodeOptions o;
        o.dataDir = dir / "node";
        node = std::make_unique<FakeCacheNode>(o);
        connector = makeConnector("", "");
        context = std::make_shared<WriteCacheContext>();
        context->inode = std::make_shared<InodeInfo>();
        context->inode->fileName = S("/dir/big");
        context->requestHeader = ClientCallBase::make_request_header(S("alice"), S("ns1"));
        context->memoryCache = true;
    }

    // Sends one piece, waits for it to complete and checks the error code. The ASSERT returns only
    // from this helper, not from the test.
    void send(cacheTransmitCall& call, const std::shared_ptr<CacheWriteRequest>& p, int32_t code) {
        call.transmitBlocklet(p);
        ASSERT_TRUE(completes(call));
        EXPECT_EQ(call._errorCode, code);
    }

    CacheTestDir dir;
    std::unique_ptr<FakeCacheNode> node;
    std::shared_ptr<DistCacheConnector> connector;
    std::shared_ptr<WriteCacheContext> context;
};

TEST_F(TransmitCallTest, StreamOfBlockletsThenClose) {
    const std::string a = pattern(700, 1), b = pattern(300, 2), c = pattern(50, 3);
    auto call = std::make_shared<cacheTransmitCall>(connector, context, S(node->address()));
    auto other = std::make_shared<cacheTransmitCall>(connector, context, S(node->address()));
    // Every call gets its own request id.
    EXPECT_NE(call->getRequestId(), other->getRequestId());
    send(*call, piece("77-0", 0, a.substr(0, 400)), 0);
    // Only this piece has flushedOnRead set; the journal loop expects the flag on entry 1 alone.
    send(*call, piece("77-0", 400, a.substr(400), true), 0);
    send(*call, piece("77-1", 0, b), 0);
    send(*call, piece("77-512", 0, c), 0);  // at 4 GiB: offset 0 on the wire
    call->close();
    ASSERT_TRUE(completes(*call));
    ASSERT_EQ(call->_errorCode, 0);
    ASSERT_TRUE(call->partitionInfos);
    // Three infos, one for each of the three distinct blocklets sent.
    EXPECT_EQ(call->partitionInfos->getInfos()->size(), 3u);
    // The node has rebuilt 77-0 from its two pieces at offsets 0 and 400.
    EXPECT_EQ(node->blocklet("77-0"), a);
    EXPECT_EQ(node->blocklet("77-512"), c);

    auto journal = node->journal();
    // The journal holds four transmits (method 3) and then the close (method 4).
    ASSERT_EQ(journal.size(), 5u);
    // 77-1 at offset 0 is sent as 8388608, while 77-512 is sent as 0, as the wireOffset checks at
    // the end show.
    const std::vector<int64_t> offsets = {0, 400, 8388608, 0};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(journal[i].method, 3);
        EXPECT_EQ(journal[i].callId, call->getRequestId());
        EXPECT_TRUE(journal[i].decoded);
        EXPECT_EQ(journal[i].offset, offsets[i]);
        EXPECT_EQ(journal[i].flushedOnRead, i == 1);
    }
    EXPECT_EQ(journal[4].method, 4);
    EXPECT_EQ(journal[4].callId, call->getRequestId());

    // The frame: payload, request, six-digit footer; the request carries the call id, the file
    // name and the flags, and no field at VT16.
    for (const auto& raw : node->received(3)) {
        // The last six characters give the request length n in decimal, e.g. "000120" for 120.
        // Reprinting n with %06zu checks that the footer is zero-padded.
        const std::string footer = raw.body.substr(raw.body.size() - 6);
        const size_t n = static_cast<size_t>(std::stoul(footer));
        char expect[8];
        std::snprintf(expect, sizeof expect, "%06zu", n);
        EXPECT_EQ(footer, expect);
        // The request sits just before the footer, and the payload comes before it. The size check
        // below therefore expects the payload length + n + 6.
        const std::string bytes = raw.body.substr(raw.body.size() - 6 - n, n);
        auto request = pt::StsTransmitBlockletRequestProto::fromData(S(bytes));
        ASSERT_TRUE(request);
        EXPECT_EQ(static_cast<uint64_t>(request->getCallId()), call->getRequestId());
        EXPECT_EQ(*request->getPath(), "/dir/big");
        EXPECT_TRUE(request->getMemoryCache());
        EXPECT_EQ(raw.body.size(), static_cast<size_t>(request->getLength()) + n + 6);
        EXPECT_FALSE(flatbuffers::GetRoot<flatbuffers::Table>(bytes.data())->CheckField(16));
    }
    // 9-512 keeps its offset of 5 unchanged, while 9-255 at offset 0 gives 255 * 8388608.
    EXPECT_EQ(cacheTransmitCall::wireOffset(S("9-512"), 5), 5);
    EXPECT_EQ(cacheTransmitCall::wireOffset(S("9-255"), 0), 255 * 8388608);
}

TEST_F(TransmitCallTest, RepliesAndFailures) {
    auto call = std::make_shared<cacheTransmitCall>(connector, context, S(node->address()));
    // An empty reply after one with infos: success, no infos. An undecodable one: the same.
    pt::BlockletPartitionInfosProto infos;
    infos.setInfos(std::make_shared<std::vector<pt::BlockletPartitionInfoProtoPtr>>());
    // The three replies are used in order by the next three sends. A reply with infos sets
    // partitionInfos. The empty reply and the undecodable reply both clear it, yet both still end
    // with code 0.
    node->script(3, {FakeOutcome::reply(*infos.encode()), FakeOutcome::reply(""),
                     FakeOutcome::reply("not a buffer at all")});
    send(*call, piece("5-0", 0, "abc"), 0);
    EXPECT_TRUE(call->partitionInfos);
    send(*call, piece("5-0", 3, "def"), 0);
    EXPECT_FALSE(call->partitionInfos);
    send(*call, piece("5-0", 6, "ghi"), 0);
    EXPECT_FALSE(call->partitionInfos);
    // The node's error code comes through as the call's own error code.
    node->script(3, {FakeOutcome::failure(25002, "refused")});
    send(*call, piece("5-0", 9, "jkl"), 25002);

    // No channel to the node: ends at once with 23001.
    auto nowhere = std::make_shared<cacheTransmitCall>(connector, context, S("not an address"));
    nowhere->transmitBlocklet(piece("6-0", 0, "x"));
    EXPECT_FALSE(nowhere->_waiter.wait_for(std::chrono::milliseconds(0)));
    EXPECT_EQ(nowhere->_errorCode, 23001);
    EXPECT_EQ(*nowhere->_errorMsg, "Failed to transmit due to RPC failure");
    // Closing the failed call replaces the message with the close-failure text.
    nowhere->close();
    EXPECT_EQ(*nowhere->_errorMsg, "Failed to close transmit due to RPC failure");

    // Not owned by a shared pointer.
    cacheTransmitCall loose(connector, context, S(node->address()));
    // A call that is not owned by a shared pointer fails with the same 23001 code but a different
    // message.
    loose.transmitBlocklet(piece("7-0", 0, "x"));
    EXPECT_EQ(loose._errorCode, 23001);
    EXPECT_EQ(*loose._errorMsg, "Failed to transmit due to unknown exception");

    // A piece whose buffer is missing is refused before anything is sent.
    auto bad = piece("8-0", 0, "x");
    bad->buffer.reset();
    // The count taken before the send proves the node received nothing. The code 23000 is distinct
    // from the 23001 given on RPC failure.
    const size_t before = node->count(3);
    auto refused = std::make_shared<cacheTransmitCall>(connector, context, S(node->address()));
    refused->transmitBlocklet(bad);
    EXPECT_EQ(refused->_errorCode, 23000);
    EXPECT_EQ(node->count(3), before);
}

}  // namespace transmit_call_test
}  // namespace kestrun::testing::dist
