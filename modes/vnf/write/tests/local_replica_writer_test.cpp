// HOT and WARM block-mode files on a namespace with a block cache: the pieces go through the cache
// connector's cache-on-write writer (FakeCacheConnector, replicas in real files), the replicas are
// uploaded to the local Qor store at every 8 MiB, at flush and at close, the blocklets reported
// to the fake namespace service and the file finalized; the bytes read back from the store.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "backend/handle_ctx.h"
#include "client/cache_connector_plugin.h"
#include "client/namespace_connector.h"
#include "client/namespace_manager.h"
#include "client/replica_writer.h"
#include "common/error_msg.h"
#include "common/tests/time_scale.h"
#include "modes/vnf/block_common_writer.h"
#include "modes/vnf/block_writer_calls.h"
#include "modes/vnf/local_replica_policy_writer.h"
#include "modes/vnf/write/tests/block_write_fixture.h"
#include "testing/fake_cache_connector/fake_cache_connector.h"

namespace kestrun::testing {
namespace local_replica_writer_test {

// One MiB in bytes: the piece size used, and the unit of the expected blocklet sizes.
constexpr int64_t kMiB = 1048576;
// Policy value handed to createFile for WARM files.
constexpr int32_t kWarm = 4;
// Policy value handed to createFile for HOT files.
constexpr int32_t kHot = 5;

// A cache whose local replicas come up one byte short: a replica that does not hold its whole
// blocklet must never be reported as stored.
class ShortReplicaWriter : public OnWriteCacheWriter {
  public:
    // Passes every call to the wrapped cache writer except getLocalBlockletReplica, which shortens
    // the replica it reports.
    explicit ShortReplicaWriter(std::shared_ptr<OnWriteCacheWriter> inner)
        : inner(std::move(inner)) {}
    int32_t init() override { return inner->init(); }
    int32_t write(const std::shared_ptr<CacheWriteRequest>& r) override { return inner->write(r); }
    int32_t close() override { return inner->close(); }
    void cleanUp() override { inner->cleanUp(); }
    std::shared_ptr<LocalBlockletReplica> getLocalBlockletReplica() override {
        auto replica = inner->getLocalBlockletReplica();
        // A 2 MiB replica is reported as 2097151 bytes; an empty or missing replica is passed on
        // as it is.
        if (replica && replica->length > 0) --replica->length;
        return replica;
    }

  private:
    std::shared_ptr<OnWriteCacheWriter> inner;
};

// Wraps each cache-on-write writer of the fake cache in a ShortReplicaWriter. A null writer stays
// null, so a cache that offers none still offers none.
class ShortReplicaConnector : public FakeCacheConnector {
  public:
    std::shared_ptr<OnWriteCacheWriter> createOnWriteCacheWriter(
        std::shared_ptr<WriteCacheContext> context) override {
        auto inner = FakeCacheConnector::createOnWriteCacheWriter(std::move(context));
        return inner ? std::make_shared<ShortReplicaWriter>(inner) : nullptr;
    }
};

class ShortReplicaPlugin : public CacheConnectorPlugin {
  public:
    // Builds a ShortReplicaConnector and initializes it with the options it receives.
    std::shared_ptr<CacheConnector> factory(
        StringPtr, std::shared_ptr<CacheConnectorOptions> options) override {
        auto connector = std::make_shared<ShortReplicaConnector>();
        connector->init(std::move(options));
        return connector;
    }
};

// Installs the fake cache plugin and registers "shortreplica" alongside it. It then chooses one of
// the two as the data cache and enables the RAM cache, a setting the test checks reaches the cache
// writer's init.
std::string localReplicaConfig(bool shortReplicas) {
    FakeCacheConnectorPlugin::install();
    CacheConnectorPluginRegistry::instance().add("shortreplica",
                                                 std::make_shared<ShortReplicaPlugin>());
    return std::string("client.data-cache.type = ") + (shortReplicas ? "shortreplica" : "fake") +
           "\nvnf.cache.ram-cache.enable = 1\n";
}

class PolicyWriterLocalReplicaTest : public BlockWriteTest {
  protected:
    // Looks up the fake connector on namespace "blk" and tells it to offer cache-on-write writers,
    // without which HOT and WARM files are refused.
    explicit PolicyWriterLocalReplicaTest(bool shortReplicas = false)
        : BlockWriteTest(localReplicaConfig(shortReplicas)) {
        fake = FakeCacheConnector::of(*rig.manager->getNamespaceConnectorPtr(S("blk"), 0));
        EXPECT_TRUE(fake) << "the namespace has no fake cache connector";
        if (fake) fake->offerOnWriteWriter(true);
    }

    // When `message` is given, a failing init is expected: its message is captured instead of
    // failing the test. Either way, a failed init returns null.
    std::shared_ptr<BlockCommonWriter> openWriter(const std::shared_ptr<InodeInfo>& info,
                                                  std::string* message = nullptr) {
        auto writer = std::make_shared<BlockCommonWriter>(rig.root);
        auto handle = std::make_shared<HandleCtx>();
        const int rc = writer->init(writeContext(info), handle);
        if (message) {
            *message = handle->message ? *handle->message : "";
        } else {
            EXPECT_EQ(rc, 0) << (handle->message ? *handle->message : "");
        }
        return rc == 0 ? writer : nullptr;
    }

    // Counts the replica files the fake cache keeps in the staging directory, which it names with
    // the prefix "fake-cache-".
    size_t cacheFiles() const {
        size_t n = 0;
        for (const auto& e : std::filesystem::directory_iterator(staging.path())) {
            if (e.path().filename().string().rfind("fake-cache-", 0) == 0) ++n;
        }
        return n;
    }

    // Waits (bounded) until `n` PUTs of `key` crossed the wire.
    bool putsReach(const std::string& key, size_t n) {
        // The upload at a blocklet's end may land after the write that completed the blocklet has
        // returned, so the journal is polled every 5 ms until a scaled deadline.
        const auto until =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(scaledMs(20000));
        while (std::chrono::steady_clock::now() < until) {
            if (journal("PUT", key).size() >= n) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    // Checks that the file was finalized with its full size and reads the bytes back sequentially
    // from the store.
    void expectReadBack(const std::string& id, const std::string& bytes, int32_t compression) {
        auto entry = rig.model.entry("vnf://blk/dir/f" + id);
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->state, pt::FsState::Finalized);
        EXPECT_EQ(entry->size, static_cast<int64_t>(bytes.size()));
        auto reader = openReader(inode(id, static_cast<int64_t>(bytes.size()), compression));
        readSequentially(*reader, bytes, kMiB);
        reader->close();
    }

    std::shared_ptr<FakeCacheConnector> fake;
};

// Writes 17 MiB + 5 bytes in 1 MiB pieces with a flush after 17 MiB: uploads after the 8th and
// 16th piece, the partial third blocklet at the flush and again, complete, at the close.
TEST_F(PolicyWriterLocalReplicaTest, HotAndWarmJournals) {
    struct Case {
        const char* id;
        int32_t policy;
        int32_t compression;
        int32_t replicaKind;
    };
    // HOT expects a LOCAL_PERSISTENT replica and WARM a LOCAL_TRANSIENT one; each case also uses a
    // different compression.
    const Case cases[] = {{"8101", kHot, kBlockCompressionNone, PolicyWriter::LOCAL_PERSISTENT},
                          {"8102", kWarm, kBlockCompressionZstd, PolicyWriter::LOCAL_TRANSIENT}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const std::string id = c.id;
        const std::string key = "data/" + id + "-";
        // Clears the ops the fake recorded in the previous case, so counts such as OnWrite start
        // from zero.
        fake->clear();
        // Later checks count only the 1006 calls made after this point.
        const size_t reportsBefore = rig.nss->count(1006);
        auto writer = openWriter(createFile(id, c.compression, c.policy));
        ASSERT_TRUE(writer);
        auto inits = fake->received(FakeCacheOp::OnWriteInit);
        ASSERT_EQ(inits.size(), 1u);
        EXPECT_EQ(inits[0].replica, c.replicaKind);
        EXPECT_TRUE(inits[0].flag) << "the ram-cache setting reaches the cache";
        EXPECT_EQ(inits[0].path, "vnf://blk/dir/f" + id);

        const std::string bytes = blockSourceBytes(17 * kMiB + 5, 11);
        // The first seven 1 MiB pieces leave blocklet 0 one piece short.
        writeAll(*writer, bytes.substr(0, 7 * kMiB), kMiB);
        // Starting at 7 MiB, this sends only the eighth piece, which completes blocklet 0.
        writeAll(*writer, bytes.substr(0, 8 * kMiB), kMiB, 7 * kMiB);
        ASSERT_TRUE(putsReach(key + "0", 1)) << "blocklet 0 goes up after its eighth piece";
        // Pieces 9 to 17 fill blocklet 1 and put 1 MiB into blocklet 2.
        writeAll(*writer, bytes.substr(0, 17 * kMiB), kMiB, 8 * kMiB);
        ASSERT_TRUE(putsReach(key + "1", 1));
        EXPECT_TRUE(journal("PUT", key + "2").empty()) << "the third blocklet is still open";
        // One cache write per piece: 17 so far.
        EXPECT_EQ(fake->count(FakeCacheOp::OnWrite), 17u);

        // The flush uploads the 1 MiB held in blocklet 2 and adds one 1006 call.
        auto flushed = flush(*writer);
        ASSERT_EQ(flushed.code, 0) << flushed.message;
        EXPECT_EQ(journal("PUT", key + "2").size(), 1u) << "the partial blocklet at the flush";
        EXPECT_EQ(rig.nss->count(1006), reportsBefore + 1);
        EXPECT_EQ(rig.model.blocklets("vnf://blk/dir/f" + id).size(), 3u);

        // Starting at 17 MiB, only the last 5 bytes remain, sent as one short piece.
        writeAll(*writer, bytes, kMiB, 17 * kMiB);
        auto closed = close(*writer);
        ASSERT_EQ(closed.code, 0) << closed.message;
        EXPECT_EQ(rig.nss->count(1006), reportsBefore + 2);
        EXPECT_EQ(fake->count(FakeCacheOp::OnWriteClose), 1u);
        const auto puts = journal("PUT", key);
        // Blocklet 2 was uploaded twice: partly at the flush, and complete (1 MiB + 5) at the
        // close.
        ASSERT_EQ(puts.size(), 4u) << "blocklets 0 and 1 once, blocklet 2 at flush and close";
        for (const auto& put : puts) {
            EXPECT_EQ(put.Header("x-qor-storage-class"), "") << "HOT and WARM carry none";
        }
        EXPECT_EQ(puts.back().key, key + "2");

        const auto blocklets = rig.model.blocklets("vnf://blk/dir/f" + id);
        ASSERT_EQ(blocklets.size(), 3u);
        for (const auto& b : blocklets) {
            const int64_t index = std::stoll(b.id.substr(b.id.rfind('-') + 1));
            // With 8 MiB blocklets, 17 MiB + 5 bytes splits into 8 MiB, 8 MiB and 1 MiB + 5.
            EXPECT_EQ(b.size, index < 2 ? kBlockletSize : kMiB + 5) << b.id;
            EXPECT_TRUE(b.backed);
            // Even blocklets of the source are compressible, odd ones are not.
            const bool framed = c.compression == kBlockCompressionZstd && index % 2 == 0;
            EXPECT_EQ(b.compression, framed ? pt::CompressionType::ZSTD : pt::CompressionType::NONE)
                << b.id;
        }
        // Complete blocklets' replicas are handed over closed and go once stored; the open
        // last one stays with the cache until the writer is cleaned up.
        EXPECT_EQ(cacheFiles(), 1u);
        writer->cleanUp();
        // cleanUp releases the replica of the last blocklet as well.
        EXPECT_EQ(cacheFiles(), 0u);
        EXPECT_EQ(stagedFiles(), 0u) << "no staging files of the writer's own";
        expectReadBack(id, bytes, c.compression);
    }
}

TEST_F(PolicyWriterLocalReplicaTest, CloseReportFollowsTheFileLength) {
    struct Case {
        const char* id;
        int64_t size;
        size_t reports;
        std::vector<int64_t> sizes;
    };
    // Each case gives the file size, the number of 1006 calls the close adds, and the blocklet
    // sizes in order. An empty file adds no call and has no blocklet.
    const Case cases[] = {{"8201", 0, 0, {}},
                          {"8202", kBlockletSize + 1, 1, {kBlockletSize, 1}},
                          {"8203", 2 * kBlockletSize, 1, {kBlockletSize, kBlockletSize}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const size_t before = rig.nss->count(1006);
        auto writer = openWriter(createFile(c.id, kBlockCompressionNone, kWarm));
        ASSERT_TRUE(writer);
        const std::string bytes = blockSourceBytes(c.size, 5);
        // Pieces of 3 MiB do not divide an 8 MiB blocklet, so a piece straddles each boundary.
        writeAll(*writer, bytes, 3 * kMiB);
        auto closed = close(*writer);
        ASSERT_EQ(closed.code, 0) << closed.message;
        // Both multi-blocklet files add exactly one call, whether they hold two full blocklets or
        // a full one plus one byte.
        EXPECT_EQ(rig.nss->count(1006), before + c.reports);
        const auto blocklets = rig.model.blocklets(std::string("vnf://blk/dir/f") + c.id);
        ASSERT_EQ(blocklets.size(), c.sizes.size());
        for (size_t i = 0; i < blocklets.size(); ++i) EXPECT_EQ(blocklets[i].size, c.sizes[i]);
        writer->cleanUp();
        expectReadBack(c.id, bytes, kBlockCompressionNone);
    }
}

TEST_F(PolicyWriterLocalReplicaTest, RefusedCacheWriteFailsOnlyThatCall) {
    auto writer = openWriter(createFile("8301", kBlockCompressionNone, kHot));
    ASSERT_TRUE(writer);
    const std::string bytes = blockSourceBytes(3 * kMiB, 9);
    writeAll(*writer, bytes.substr(0, kMiB), kMiB);
    // The fake refuses the next cache write once.
    fake->script(FakeCacheOp::OnWrite, {{.code = -1}});
    auto refused = write(*writer, bytes.data() + kMiB, kMiB);
    EXPECT_EQ(refused.code, ErrorCode::kLocalFileWriteError);
    EXPECT_EQ(refused.message, "Failed to write to local replica");
    // The refused piece is not counted, so the written size stays at the first 1 MiB.
    EXPECT_EQ(writer->getWrittenSize(), kMiB);
    // The same piece again is served.
    writeAll(*writer, bytes, kMiB, kMiB);
    ASSERT_EQ(close(*writer).code, 0);
    writer->cleanUp();
    expectReadBack("8301", bytes, kBlockCompressionNone);
}

TEST_F(PolicyWriterLocalReplicaTest, RefusedSetUps) {
    std::string message;
    // The cache writer's init fails: no writer, and the cache writer is cleaned up.
    fake->script(FakeCacheOp::OnWriteInit, {{.code = -1}});
    auto writer = std::make_shared<BlockCommonWriter>(rig.root);
    auto handle = std::make_shared<HandleCtx>();
    EXPECT_EQ(writer->init(writeContext(createFile("8401", 0, kHot)), handle), -1);
    EXPECT_EQ(*handle->message, "Failed to initialize writer");
    writer->cleanUp();
    // cleanUp after the failed init still reaches the cache writer, exactly once.
    EXPECT_EQ(fake->count(FakeCacheOp::OnWriteCleanUp), 1u);

    // A cache that makes no cache-on-write writer refuses HOT and WARM files.
    fake->offerOnWriteWriter(false);
    // With the message pointer given, the expected failure is captured instead of failing the
    // test.
    EXPECT_FALSE(openWriter(createFile("8402", 0, kWarm), &message));
    EXPECT_EQ(message, "Failed to initialize writer");
    fake->offerOnWriteWriter(true);

    // Built for a cold policy (the block writer never does): refused before anything is made.
    fake->clear();
    auto info = createFile("8403", 0, 3);
    LocalReplicaPolicyWriter direct(rig.root, writeContext(info));
    // Policy 3 is refused by init before any cache writer is made.
    EXPECT_EQ(direct.init(), -1);
    direct.cleanUp();
    EXPECT_TRUE(fake->received().empty());
    auto call = std::make_shared<ClientCloseBlockletWriterCall>(rig.main, S("blk"));
    // A close on a writer that never opened returns 0.
    EXPECT_EQ(direct.close(call), 0) << "a writer never opened answers close at once";
    // The prefix "data/840" covers the ids 8401 to 8403, none of which stored anything.
    EXPECT_TRUE(journal("PUT", "data/840").empty());
}

TEST_F(PolicyWriterLocalReplicaTest, FailedUploadFailsTheWriterWithoutFinalize) {
    auto writer = openWriter(createFile("8501", kBlockCompressionNone, kWarm));
    ASSERT_TRUE(writer);
    // The PUT of blocklet 0 fails with 403 AccessDenied.
    rig.store->controls().Inject({"PUT", "bkt", "data/8501-0", "", 403, "AccessDenied", "", 0, 1});
    const std::string bytes = blockSourceBytes(kBlockletSize + kMiB, 3);
    // One full blocklet; its upload fails, and the flush reports that failure.
    writeAll(*writer, bytes.substr(0, kBlockletSize), kMiB);
    auto flushed = flush(*writer);
    EXPECT_NE(flushed.code, 0);
    auto refused = write(*writer, bytes.data() + kBlockletSize, kMiB);
    EXPECT_NE(refused.code, 0);
    auto closed = close(*writer);
    EXPECT_EQ(closed.code, ErrorCode::kLocalFileWriteError);
    // Once an upload has failed the writer stays failed: the close is refused, and neither reports
    // nor finalizes.
    EXPECT_EQ(closed.message, "Writer has already failed");
    EXPECT_EQ(rig.model.entry("vnf://blk/dir/f8501")->state, pt::FsState::Creating);
    EXPECT_TRUE(rig.model.blocklets("vnf://blk/dir/f8501").empty());
    writer->cleanUp();
    // cleanUp leaves no replica file behind, even after the failure.
    EXPECT_EQ(cacheFiles(), 0u);
}

class PolicyWriterShortReplicaTest : public PolicyWriterLocalReplicaTest {
  protected:
    // Builds the rig with the "shortreplica" cache, so every replica comes up one byte short.
    PolicyWriterShortReplicaTest() : PolicyWriterLocalReplicaTest(true) {}
};

TEST_F(PolicyWriterShortReplicaTest, BlockletNotStoredWholeFailsTheClose) {
    auto writer = openWriter(createFile("8601", kBlockCompressionNone, kWarm));
    ASSERT_TRUE(writer);
    const size_t before = rig.nss->count(1006);
    // A 2 MiB file fits in blocklet 0, whose replica is then reported as 2097151 bytes.
    writeAll(*writer, blockSourceBytes(2 * kMiB, 4), kMiB);
    auto closed = close(*writer);
    EXPECT_EQ(closed.code, ErrorCode::kInternalServerError);
    // The message gives the blocklet id, the bytes stored and the bytes expected: 2097152 − 1 =
    // 2097151.
    EXPECT_EQ(closed.message, "Blocklet 8601-0 was stored with 2097151 of its 2097152 bytes");
    // The short blocklet is caught before any 1006 call is made, and the file stays in Creating.
    EXPECT_EQ(rig.nss->count(1006), before) << "nothing reported";
    EXPECT_EQ(rig.model.entry("vnf://blk/dir/f8601")->state, pt::FsState::Creating);
    writer->cleanUp();
}

}  // namespace local_replica_writer_test
}  // namespace kestrun::testing
