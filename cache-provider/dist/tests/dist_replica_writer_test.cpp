// The replica writers that keep their copy on this node, against a fake cache node as this node's
// storage service and a fake namespace service: what is registered and reported, the slot rule,
// write directories a node must not hand out, lost registrations and clean-up.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>

#include "cache-provider/dist/replica/local_only_replica_writer.h"
#include "cache-provider/dist/replica/distributed_blocklet_cache_reader.h"
#include "cache-provider/dist/replica/local_replica_writer.h"
#include "cache-provider/dist/replica/remote_replica_writer.h"
#include "cache-provider/dist/replica/temp_replica_writer.h"
#include "cache-provider/dist/tests/dist_test_support.h"
#include "client/blocklet_buffer.h"
#include "client/blocklet_cache_io.h"
#include "client/client_call_base.h"
#include "common/generated/add_blocklet_info_list_proto.h"
#include "common/generated/add_blocklet_info_proto.h"
#include "common/generated/nss_add_blocklet_request_proto.h"
#include "common/inode_info.h"
#include "testing/cache_node/fake_cache_node.h"
#include "testing/cache_node/tests/cache_test_dir.h"
#include "testing/fake_services/fake_services.h"

namespace kestrun::testing::dist {
namespace dist_replica_writer_test {

namespace pt = kestrun::protocol::type;
// One MiB in bytes; 8388608, used below, is 8 * kMiB, the slot a blocklet takes in a container.
constexpr int64_t kMiB = 1048576;

// Wraps a string in a new shared pointer, because the writers, the protos and the context fields
// all take StringPtr.
StringPtr S(const std::string& s) { return std::make_shared<std::string>(s); }

// Deterministic test bytes. The seed keeps blocklets apart, and the i / 999 term shifts the
// pattern every 999 bytes, so a range read from the wrong offset shows up as a mismatch. For
// example, with seed 1, byte 0 is 5 and byte 999 is (10989 + 5 + 1) & 0xff = 243.
std::string bytesOf(size_t n, int seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 11 + seed * 5 + i / 999) & 0xff);
    return s;
}

// A piece of a blocklet whose buffer views `bytes` (kept alive by the caller).
std::shared_ptr<CacheWriteRequest> piece(const std::string& id, const std::string& bytes,
                                         int64_t offset, bool last) {
    // Nothing is copied: the buffer points into the caller's string, which must outlive the
    // request. The const_cast only fits the buffer's mutable pointer type.
    auto buffer = std::make_shared<BlockletBuffer>();
    buffer->data = reinterpret_cast<uint8_t*>(const_cast<char*>(bytes.data()));
    // Size and capacity both equal the byte count, so the buffer reads as exactly full.
    buffer->size = buffer->capacity = static_cast<int64_t>(bytes.size());
    auto r = std::make_shared<CacheWriteRequest>();
    r->blockletId = S(id);
    r->length = static_cast<int64_t>(bytes.size());
    r->buffer = buffer;
    // The offset is the piece's position inside its blocklet. The lastPiece flag closes the
    // blocklet even when it is shorter than its slot.
    r->offset = offset;
    r->lastPiece = last;
    return r;
}

// One blocklet entry decoded from a namespace report: its id, its location, its size and its
// backed flag.
struct Reported {
    std::string id, location;
    int64_t size;
    bool flag;
};

class DistReplicaWriterTest : public ::testing::Test {
  protected:
    // The fake cache node serves as this node's storage service and keeps its files under the test
    // directory. The namespace fake answers every 1006 call with an empty reply, so reports
    // succeed unless a test overrides it.
    void SetUp() override {
        FakeCacheNodeOptions o;
        o.dataDir = dir / "node";
        node = std::make_unique<FakeCacheNode>(o);
        nss.always(1006, FakeOutcome::reply(""));
        connector = makeConnector(nss.address(), node->address());
        context = std::make_shared<WriteCacheContext>();
        context->inode = std::make_shared<InodeInfo>();
        context->inode->fileId = S("f1");
        context->inode->fileName = S("/data/f1");
        context->requestHeader = ClientCallBase::make_request_header(S("alice"), S("ns1"));
        context->kind = 2;
        // All bounds pass through scaledMs, so the tests keep their margins on a slow machine.
        waits.writeDir = std::chrono::milliseconds(scaledMs(3000));
        waits.registerPeriod = std::chrono::milliseconds(scaledMs(1000));
        waits.report = std::chrono::milliseconds(scaledMs(5000));
    }

    // Flattens every blocklet info from every 1006 call, in the order the calls arrived. A call
    // without a list is skipped, and missing strings become "". A body that fails to decode marks
    // the test failed, but the loop still goes on.
    std::vector<Reported> reports() {
        std::vector<Reported> out;
        for (const auto& call : nss.received(1006)) {
            pt::NssAddBlockletRequestProto request;
            EXPECT_TRUE(request.decode(S(call.body)));
            auto list = request.getAddBlocklets();
            if (!list || !list->getAddBlockletInfos()) continue;
            for (const auto& i : *list->getAddBlockletInfos()) {
                out.push_back({i->getBlockletId() ? *i->getBlockletId() : "",
                               i->getLocation() ? *i->getLocation() : "", i->getSize(),
                               i->getBacked()});
            }
        }
        return out;
    }

    // Every writer from this helper is already initialised and reports under a fixed host string,
    // so the tests exercise write and close, not init.
    std::shared_ptr<LocalOnlyReplicaWriter> writer() {
        auto w = std::make_shared<LocalOnlyReplicaWriter>(connector, context, S("10.0.0.7:9000"),
                                                          waits);
        EXPECT_EQ(w->init(), 0);
        return w;
    }

    CacheTestDir dir;
    std::unique_ptr<FakeCacheNode> node;
    FakeNamespaceService nss;
    std::shared_ptr<DistCacheConnector> connector;
    std::shared_ptr<WriteCacheContext> context;
    ReplicaWriterWaits waits;
};

// Each blocklet starts at its own 8 MiB slot, whatever it holds: f1-0 at 0, f1-1 at 8 MiB, f1-2 at
// 16 MiB, f1-3 at 24 MiB. The file therefore ends at 3 * 8388608 + 50.
TEST_F(DistReplicaWriterTest, LocalOnlyWriterRegistersAndReports) {
    const std::string a = bytesOf(3 * kMiB, 1), b = bytesOf(3 * kMiB, 2), c1 = bytesOf(4 * kMiB, 3),
                      c2 = bytesOf(4 * kMiB, 4), tiny = bytesOf(50, 5);
    auto w = writer();
    ASSERT_EQ(w->write(piece("f1-0", a, 0, true)), 0);
    ASSERT_EQ(w->write(piece("f1-1", b, 0, true)), 0);
    // 8 MiB in two pieces without the last-piece flag: the full slot ends the blocklet.
    ASSERT_EQ(w->write(piece("f1-2", c1, 0, false)), 0);
    ASSERT_EQ(w->write(piece("f1-2", c2, 4 * kMiB, false)), 0);
    ASSERT_EQ(w->write(piece("f1-3", tiny, 0, false)), 0);  // still open at close
    // All four blocklets share one container, because none fills more than its own slot.
    ASSERT_EQ(w->createdContainers().size(), 1u);
    const std::string container = w->createdContainers()[0];
    struct stat st {};
    ASSERT_EQ(::stat(container.c_str(), &st), 0);
    // Containers are written with mode 0640, unlike the 0600 temporary files further down.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(st.st_size, 3 * 8388608 + 50);
    // The container is named after its first blocklet's id followed by "_".
    EXPECT_NE(container.find("/f1-0_"), std::string::npos);
    // Close both registers the container on the node and reports to the namespace service. The
    // count check at the end shows that all four blocklets go in one 1006 call.
    EXPECT_EQ(w->close(), 0);
    EXPECT_EQ(w->close(), 0);  // a second close sends nothing
    // Registered on the node: each blocklet reads back whole.
    EXPECT_TRUE(node->blocklet("f1-0") == a);
    EXPECT_TRUE(node->blocklet("f1-1") == b);
    EXPECT_TRUE(node->blocklet("f1-2") == c1 + c2);
    EXPECT_TRUE(node->blocklet("f1-3") == tiny);
    auto got = reports();
    ASSERT_EQ(got.size(), 4u);
    const int64_t sizes[] = {3 * kMiB, 3 * kMiB, 8 * kMiB, 50};
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].id, "f1-" + std::to_string(i));
        // The report carries the given host with the node's "#11" tag appended.
        EXPECT_EQ(got[i].location, "10.0.0.7:9000#11");  // the tag the node gave
        EXPECT_EQ(got[i].size, sizes[i]);
        EXPECT_FALSE(got[i].flag);
    }
    EXPECT_EQ(nss.received(1006).size(), 1u);
}

// The three cases follow. In the first, f1-1 starts while f1-0 has written only 4 MiB of its slot,
// without the last flag. In the second, a 5 MiB piece at 4 MiB would end at 9 MiB, past the 8 MiB
// slot. In the third, the second piece repeats offset 0 instead of continuing at 5 MiB.
TEST_F(DistReplicaWriterTest, SlotRuleAndRefusedWrites) {
    const std::string half = bytesOf(4 * kMiB, 6), over = bytesOf(5 * kMiB, 7);
    struct Case {
        const char* name;
        std::vector<std::shared_ptr<CacheWriteRequest>> pieces;
        std::vector<int> rcs;
    } cases[] = {
        {"a new blocklet inside the slot of an unfinished one",
         {piece("f1-0", half, 0, false), piece("f1-1", half, 0, true)},
         {0, -1}},
        {"a piece crossing its slot's end",
         {piece("f1-0", half, 0, false), piece("f1-0", over, 4 * kMiB, true)},
         {0, -1}},
        {"nothing after a failure", {piece("f1-0", over, 0, false), piece("f1-0", over, 0, false)},
         {0, -1}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto w = writer();
        for (size_t i = 0; i < c.pieces.size(); ++i) EXPECT_EQ(w->write(c.pieces[i]), c.rcs[i]);
        // After any refused piece, the writer refuses everything, even a new blocklet with the
        // last flag.
        EXPECT_EQ(w->write(piece("f1-5", half, 0, true)), -1);  // failed for good
        EXPECT_EQ(w->close(), 0);
        // cleanUp removes every container the writer created, so no case leaves a file behind and
        // none is ever reported.
        w->cleanUp();
        for (const auto& p : w->createdContainers()) EXPECT_FALSE(std::filesystem::exists(p));
    }
    EXPECT_TRUE(reports().empty());
    // Not initialised: refused; close does nothing.
    LocalOnlyReplicaWriter raw(connector, context, S("n:1"), waits);
    EXPECT_EQ(raw.write(piece("f1-0", half, 0, true)), -1);
    EXPECT_EQ(raw.close(), 0);
}

// The node is made to hand out a write directory containing "..". The writer refuses the first
// write before creating any container.
TEST_F(DistReplicaWriterTest, WriteDirWithDotDotIsRefused) {
    FakeNodeFaults faults;
    faults.writeDir = FakePathFault::DotDot;
    node->setFaults(faults);
    const std::string a = bytesOf(1000, 8);
    auto w = writer();
    EXPECT_EQ(w->write(piece("f1-0", a, 0, true)), -1);
    EXPECT_TRUE(w->createdContainers().empty());
    EXPECT_EQ(w->close(), 0);
    EXPECT_TRUE(reports().empty());
}

// An id with path components does not shape the file name. The container takes a "blocklet_" name
// instead of the "<id>_" form seen above.
TEST_F(DistReplicaWriterTest, BlockletIdsNeverBecomePaths) {
    const std::string a = bytesOf(1000, 9);
    auto w = writer();
    ASSERT_EQ(w->write(piece("../../x-0", a, 0, true)), 0);
    ASSERT_EQ(w->createdContainers().size(), 1u);
    const auto name = std::filesystem::path(w->createdContainers()[0]).filename().string();
    EXPECT_EQ(name.rfind("blocklet_", 0), 0u) << name;
    w->cleanUp();
    EXPECT_FALSE(std::filesystem::exists(w->createdContainers()[0]));
}

// The node's reply to the 2009 registration is lost. The writer deletes its container, and with
// nothing registered, close makes no 1006 call at all.
TEST_F(DistReplicaWriterTest, LostRegistrationDeletesTheContainer) {
    node->script(2009, {FakeOutcome::lost()});
    const std::string a = bytesOf(2000, 10);
    auto w = writer();
    ASSERT_EQ(w->write(piece("f1-0", a, 0, true)), 0);
    const std::string container = w->createdContainers().at(0);
    EXPECT_EQ(w->close(), 0);  // nothing to report
    EXPECT_FALSE(std::filesystem::exists(container));
    EXPECT_TRUE(reports().empty());
    EXPECT_EQ(nss.received(1006).size(), 0u);
}

// A refused report makes close return -1. The single recorded 1006 call shows that close sends the
// report only once.
TEST_F(DistReplicaWriterTest, RejectedReportFailsClose) {
    nss.always(1006, FakeOutcome::failure(23001));
    const std::string a = bytesOf(2000, 11);
    auto w = writer();
    ASSERT_EQ(w->write(piece("f1-0", a, 0, true)), 0);
    EXPECT_EQ(w->close(), -1);
    EXPECT_EQ(nss.received(1006).size(), 1u);
}

// Each blocklet is written as 3 MiB and then 5 MiB. Sixteen 8 MiB slots make up one container, so
// blocklet 17 sits at (17 % 16) * 8388608 = 8 MiB in the second container.
TEST_F(DistReplicaWriterTest, LocalReplicaWriterTwoContainersOneRegistrationLost) {
    // 200 MiB in 8 MiB blocklets: 16 blocklets in the first container, 9 in the second. The
    // first registration's reply is lost: that container is deleted, the second one reported.
    node->script(2009, {FakeOutcome::lost()});
    std::vector<std::string> blocklets;
    for (int i = 0; i < 25; ++i) blocklets.push_back(bytesOf(8 * kMiB, i));
    LocalReplicaWriter w(connector, context, S("10.0.0.7:9000"), waits);
    ASSERT_EQ(w.init(), 0);
    for (int i = 0; i < 25; ++i) {
        const std::string id = "f1-" + std::to_string(i);
        ASSERT_EQ(w.write(piece(id, blocklets[i].substr(0, 3 * kMiB), 0, false)), 0) << i;
        // A record is handed out once per change. A second call with no write in between returns
        // null.
        auto replica = w.getLocalBlockletReplica();
        ASSERT_TRUE(replica);
        EXPECT_EQ(*replica->blockletId, id);
        EXPECT_EQ(replica->offset, (i % 16) * 8388608LL);
        EXPECT_EQ(replica->length.load(), 3 * kMiB);
        EXPECT_FALSE(w.getLocalBlockletReplica());  // unchanged since the last hand-out
        ASSERT_EQ(w.write(piece(id, blocklets[i].substr(3 * kMiB), 3 * kMiB, true)), 0) << i;
        // The handed-out record is shared with the writer, so its atomic length follows the later
        // 5 MiB piece.
        EXPECT_EQ(replica->length.load(), 8 * kMiB);  // the record handed out follows
    }
    ASSERT_EQ(w.createdContainers().size(), 2u);
    // The check accepts either an empty journal or a journal without 2009 calls, since
    // registrations wait for close.
    EXPECT_TRUE(node->journal().empty() || node->received(2009).empty());  // nothing sent yet
    EXPECT_EQ(w.close(), 0);
    auto registrations = node->journal();
    std::vector<std::string> registered;
    for (const auto& j : registrations) {
        if (j.method == 2009) registered.push_back(j.path);
    }
    // Both sent by close; the node may take them in either order, and loses the first it takes.
    std::sort(registered.begin(), registered.end());
    auto created = w.createdContainers();
    std::sort(created.begin(), created.end());
    EXPECT_EQ(registered, created);
    // The node takes in the registered container; the writer deletes the lost one.
    for (const auto& c : created) EXPECT_FALSE(std::filesystem::exists(c)) << c;
    auto got = reports();
    ASSERT_FALSE(got.empty());
    // If the reports start at f1-16, the first container was the lost one; then blocklets 16 to 24
    // are expected, otherwise 0 to 15.
    const bool firstLost = got[0].id != "f1-0";
    const int from = firstLost ? 16 : 0, count = firstLost ? 9 : 16;
    ASSERT_EQ(got.size(), static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        EXPECT_EQ(got[i].id, "f1-" + std::to_string(from + i));
        EXPECT_EQ(got[i].size, 8 * kMiB);
    }
    EXPECT_TRUE(node->blocklet("f1-" + std::to_string(from + count - 1)) ==
                blocklets[from + count - 1]);
    EXPECT_FALSE(node->blocklet(firstLost ? "f1-0" : "f1-16"));
}

TEST_F(DistReplicaWriterTest, LocalReplicaWriterFallsBackToATempDirectory) {
    // Failing method 2011 leaves the writer without the node's write directory, so it falls back
    // to the first temporary directory.
    node->script(2011, {FakeOutcome::failure(25002)});
    std::filesystem::create_directories(dir / "tmpA");
    context->tempDataDirs = std::make_shared<StringPtrList>(StringPtrList{S(dir / "tmpA")});
    const std::string a = bytesOf(5000, 12);
    LocalReplicaWriter w(connector, context, S("10.0.0.7:9000"), waits);
    ASSERT_EQ(w.init(), 0);
    ASSERT_EQ(w.write(piece("f1-0", a, 0, true)), 0);
    ASSERT_EQ(w.createdContainers().size(), 1u);
    const std::string container = w.createdContainers()[0];
    EXPECT_EQ(container.rfind(dir / "tmpA/f1-0_", 0), 0u) << container;
    struct stat st {};
    ASSERT_EQ(::stat(container.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // The node takes no container outside its own directory: refused, deleted, nothing reported.
    EXPECT_EQ(w.close(), 0);
    auto regs = node->received(2009);
    ASSERT_EQ(regs.size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(container));
    EXPECT_TRUE(reports().empty());
    EXPECT_EQ(w.close(), 0);
    EXPECT_EQ(node->received(2009).size(), 1u);
    // No write directory and no temporary directory: the writer fails.
    node->script(2011, {FakeOutcome::failure(25002)});
    context->tempDataDirs = std::make_shared<StringPtrList>();
    LocalReplicaWriter none(connector, context, S("n:1"), waits);
    ASSERT_EQ(none.init(), 0);
    EXPECT_EQ(none.write(piece("f1-0", a, 0, true)), -1);
    EXPECT_EQ(none.close(), -1);
}

// The loop runs twice: the first pass removes the files with cleanUp, called twice to show that a
// repeat is harmless, and the second pass removes them only by destroying the writer.
TEST_F(DistReplicaWriterTest, TempWriterKeepsOneFilePerBlockletUntilCleanUp) {
    std::filesystem::create_directories(dir / "tmpA");
    std::filesystem::create_directories(dir / "tmpB");
    context->tempDataDirs =
        std::make_shared<StringPtrList>(StringPtrList{S(dir / "tmpA"), S(dir / "tmpB")});
    const std::string b8 = bytesOf(8 * kMiB, 13), b4 = bytesOf(4 * kMiB, 14);
    std::vector<std::string> files;
    for (bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "destruction" : "cleanUp");
        auto w = std::make_shared<TempReplicaWriter>(connector, context);
        ASSERT_EQ(w->init(), 0);
        for (int i = 0; i < 8; ++i) {
            // Eight 1 MiB pieces at offsets 0 to 7 MiB make up f1-0, and only the eighth carries
            // the last flag.
            ASSERT_EQ(w->write(piece("f1-0", b8.substr(i * kMiB, kMiB), i * kMiB, i == 7)), 0);
        }
        auto first = w->getLocalBlockletReplica();
        ASSERT_TRUE(first);
        EXPECT_EQ(first->length.load(), 8 * kMiB);
        // The full blocklet's record no longer shows writing, while the most recent record, for
        // f1-2, still does before close.
        EXPECT_FALSE(first->writing.load());
        ASSERT_EQ(w->write(piece("f1-1", b8, 0, true)), 0);
        ASSERT_EQ(w->write(piece("f1-2", b4, 0, true)), 0);
        auto last = w->getLocalBlockletReplica();
        ASSERT_TRUE(last);
        EXPECT_TRUE(last->writing.load());
        EXPECT_EQ(last->length.load(), 4 * kMiB);
        EXPECT_EQ(w->close(), 0);
        files = w->tempFiles();
        ASSERT_EQ(files.size(), 3u);
        for (const auto& f : files) {
            struct stat st {};
            ASSERT_EQ(::stat(f.c_str(), &st), 0) << f;
            // Temporary files are private (0600), and there is one per blocklet.
            EXPECT_EQ(st.st_mode & 0777, 0600u);
        }
        EXPECT_EQ(std::filesystem::file_size(files[2]), static_cast<uintmax_t>(4 * kMiB));
        if (destroy) {
            w.reset();
        } else {
            w->cleanUp();
            w->cleanUp();
        }
        for (const auto& f : files) EXPECT_FALSE(std::filesystem::exists(f)) << f;
    }
    // A piece past 8 MiB fails the writer; no temporary directory fails the first write.
    TempReplicaWriter over(connector, context);
    ASSERT_EQ(over.init(), 0);
    ASSERT_EQ(over.write(piece("f1-0", b4, 0, false)), 0);
    EXPECT_EQ(over.write(piece("f1-0", b8, 4 * kMiB, true)), -1);
    EXPECT_EQ(over.write(piece("f1-1", b4, 0, true)), -1);
    EXPECT_EQ(over.close(), -1);
    context->tempDataDirs = std::make_shared<StringPtrList>();
    // With no temporary directory, init still succeeds; the failure comes only at the first write.
    TempReplicaWriter nowhere(connector, context);
    ASSERT_EQ(nowhere.init(), 0);
    EXPECT_EQ(nowhere.write(piece("f1-0", b4, 0, true)), -1);
}

// Blocklets f1-0 and f1-1 are each sent in two 4 MiB halves, and f1-2 is 3 MiB in one piece.
TEST_F(DistReplicaWriterTest, RemoteWriterSkipsAFailedBlockletAndReportsTheRest) {
    FakeCacheNodeOptions o;
    o.dataDir = dir / "dest";
    FakeCacheNode dest(o);
    const std::string b0 = bytesOf(8 * kMiB, 20), b1 = bytesOf(8 * kMiB, 21),
                      b2 = bytesOf(3 * kMiB, 22);
    const std::string h0 = b0.substr(0, 4 * kMiB), t0 = b0.substr(4 * kMiB),
                      h1 = b1.substr(0, 4 * kMiB), t1 = b1.substr(4 * kMiB);
    // The second piece of four fails at the node; the first is stored there as usual, so a close
    // of that stream would make the node keep half a blocklet.
    auto inner = dest.handler(3);
    // The counter sits behind a shared pointer, so every copy of the handler counts the same
    // method 3 calls. The second call fails, and the others go to the original handler.
    auto pieces = std::make_shared<std::atomic<int>>(0);
    dest.setHandler(3, [inner, pieces](const ReceivedCall& call) {
        return ++*pieces == 2 ? FakeOutcome::failure(25002) : inner(call);
    });
    const StringPtr address = S(dest.address());
    RemoteReplicaWriter w(connector, context, address, waits);
    ASSERT_EQ(w.init(), 0);
    EXPECT_EQ(w.write(piece("f1-0", h0, 0, false)), 0);
    // The write returns before the node answers, so this piece's failure is seen only by the next
    // write.
    EXPECT_EQ(w.write(piece("f1-0", t0, 4 * kMiB, true)), 0);  // sent; its failure shows next
    EXPECT_EQ(w.write(piece("f1-1", h1, 0, false)), -1);       // finds the failure, not sent
    EXPECT_EQ(w.write(piece("f1-1", t1, 4 * kMiB, true)), -1); // rest of a broken blocklet
    EXPECT_EQ(w.write(piece("f1-2", b2, 0, true)), 0);         // a new stream
    EXPECT_EQ(w.close(), 0);
    EXPECT_EQ(w.close(), 0);  // nothing more
    EXPECT_FALSE(dest.blocklet("f1-0"));
    EXPECT_FALSE(dest.blocklet("f1-1"));
    EXPECT_TRUE(dest.blocklet("f1-2") == b2);
    size_t closes = 0;
    for (const auto& j : dest.journal()) closes += j.method == 4;
    // The only method 4 call belongs to f1-2's stream. The stream that broke is dropped, so the
    // node keeps neither half-blocklet.
    EXPECT_EQ(closes, 1u);  // the broken stream was never committed
    auto got = reports();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].id, "f1-2");
    EXPECT_EQ(got[0].size, 3 * kMiB);
    ASSERT_EQ(nss.received(1006).size(), 1u);

    // Read back through the distributed reader from the reported location.
    auto loc = std::make_shared<BlockletLocationInfo>();
    loc->cachedRemote = true;
    loc->locations = std::make_shared<StringPtrList>(StringPtrList{S(got[0].location)});
    auto inode = std::make_shared<InodeInfo>();
    inode->fileId = S("f1");
    // Blocklets 0 and 1 are full 8 MiB slots, so blocklet 2 is the last one and is 3 MiB long. The
    // one-entry window starts at index 2 to match.
    inode->size = 2 * 8388608LL + b2.size();
    auto rc = std::make_shared<ReadCacheContext>(inode, 0, context->requestHeader, false,
                                                 static_cast<int32_t>(kMiB), nullptr);
    DistributedBlockletCacheReader reader(connector, rc);
    reader.updateLocationInfo(std::make_shared<BlockletLocationList>(1, loc), 2);
    std::string back(b2.size(), '\0');
    // Three reads of 1 MiB, at 0, 1 MiB and 2 MiB, cover the 3 MiB exactly, each into its own part
    // of the buffer.
    for (int64_t off = 0; off < static_cast<int64_t>(b2.size()); off += kMiB) {
        ASSERT_EQ(reader.read(2, S("f1-2"), off, kMiB, back.data() + off), 0) << off;
    }
    reader.close();
    EXPECT_TRUE(back == b2);

    // No piece: nobody is contacted.
    RemoteReplicaWriter idle(connector, context, address, waits);
    ASSERT_EQ(idle.init(), 0);
    EXPECT_EQ(idle.close(), 0);
    EXPECT_EQ(nss.received(1006).size(), 1u);
}

}  // namespace dist_replica_writer_test
}  // namespace kestrun::testing::dist
