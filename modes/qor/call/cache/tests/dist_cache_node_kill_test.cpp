// A cache node killed in the middle of a read: a 64 MiB file whose blocklets the remote replica
// writers put on nodes A and B (one blocklet on A alone), three cache-node-server processes whose
// downloads are slowed (the third, C, is this host's storage service), and SIGKILL to A once the reader has the first blocklet. The read still
// returns the store's bytes, well within the RPC time-out: the blocklets both nodes hold come
// from B, and A's own blocklet from the store.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cache-provider/dist/replica/distributed_blocklet_cache_reader.h"
#include "cache-provider/dist/replica/remote_replica_reader.h"
#include "cache-provider/dist/replica/remote_replica_writer.h"
#include "client/blocklet_buffer.h"
#include "client/blocklet_cache_io.h"
#include "common/inode_info.h"
#include "common/tests/temp_dir.h"
#include "modes/qor/call/cache/tests/dist_read_rig.h"
#include "testing/cache_node/cache_node_process.h"
#include "testing/test_paths.h"

namespace kestrun::testing {
namespace dist_cache_node_kill_test {

using namespace distread;

constexpr int64_t kBlocklets = 8;
constexpr int64_t kSize = kBlocklets * kBlocklet;  // 64 MiB
constexpr int64_t kOnAOnly = 5;
constexpr int64_t kPiece = 4 << 20;
constexpr int kDownloadDelayMs = 30;

// A piece of a blocklet whose buffer views `bytes` (kept alive by the caller).
std::shared_ptr<CacheWriteRequest> piece(const std::string& id, const char* bytes, int64_t length,
                                         int64_t offset, bool last) {
    auto buffer = std::make_shared<BlockletBuffer>();
    buffer->data = reinterpret_cast<uint8_t*>(const_cast<char*>(bytes));
    buffer->size = buffer->capacity = length;
    auto r = std::make_shared<CacheWriteRequest>();
    r->blockletId = S(id);
    r->length = length;
    r->buffer = buffer;
    r->offset = offset;
    r->lastPiece = last;
    return r;
}

struct KillRig {
    KillRig() {
        for (const char* name : {"a", "b", "c"}) {
            CacheNodeProcessOptions o;
            o.program = kestrun_test::TestPaths::inBuild("testing/cache_node/cache-node-server");
            o.dataDir = dir / name;
            o.downloadDelayMs = kDownloadDelayMs;
            nodes.push_back(std::make_unique<CacheNodeProcess>(o));
            started = nodes.back()->start() && started;
        }
        // C is this host's storage service; it holds nothing of the file.
        if (started) {
            dist = std::make_unique<DistReadRig>(distRigSettings(nodes[2]->port(), rpcTimeoutMs));
        }
    }

    // Writes the blocklets of `body` to `node` through a remote replica writer, which reports
    // them to the namespace service once the node has them; false when a step failed.
    bool write(const std::shared_ptr<InodeInfo>& inode, const std::string& body,
               const CacheNodeProcess& node, const std::set<int64_t>& skip) {
        auto context = std::make_shared<WriteCacheContext>();
        context->inode = inode;
        context->requestHeader = dist->rig.header();
        context->client = dist->rig.main->getClient();
        context->kind = 2;
        ReplicaWriterWaits waits;
        waits.transmit = std::chrono::milliseconds(scaledMs(30000));
        waits.report = std::chrono::milliseconds(scaledMs(10000));
        RemoteReplicaWriter writer(dist->cache, context, S(node.address()), waits);
        if (writer.init() != 0) return false;
        for (int64_t b = 0; b < kBlocklets; ++b) {
            if (skip.count(b)) continue;
            const std::string id = *inode->fileId + "-" + std::to_string(b);
            for (int64_t off = 0; off < kBlocklet; off += kPiece) {
                const char* at = body.data() + b * kBlocklet + off;
                if (writer.write(piece(id, at, kPiece, off, off + kPiece == kBlocklet)) != 0) {
                    return false;
                }
            }
        }
        return writer.close() == 0;
    }

    TempDir dir;
    const int32_t rpcTimeoutMs = scaledMs(10000);
    std::vector<std::unique_ptr<CacheNodeProcess>> nodes;
    bool started = true;
    std::unique_ptr<DistReadRig> dist;
};

TEST(DistCacheNodeKillTest, ReadCompletesFromTheOtherReplicaAndTheStore) {
    KillRig r;
    ASSERT_TRUE(r.started) << "a cache-node-server did not come up";
    ASSERT_TRUE(r.dist->cache);
    ASSERT_TRUE(r.dist->waitLocalNode(r.nodes[2]->address()));
    CacheNodeProcess& a = *r.nodes[0];
    CacheNodeProcess& b = *r.nodes[1];

    const std::string body = bytesOf(kSize, 64);
    r.dist->rig.put("big", body);
    auto inode = r.dist->open("big");
    ASSERT_TRUE(inode && inode->fileId);
    const std::string fileId = *inode->fileId;
    ASSERT_TRUE(r.write(inode, body, a, {}));
    ASSERT_TRUE(r.write(inode, body, b, {kOnAOnly}));
    // What the namespace service now answers: A and B for each blocklet, A alone for one.
    for (int64_t i = 0; i < kBlocklets; ++i) {
        std::vector<std::string> hosts;
        for (const auto& l : r.dist->cacheNs.locations(fileId, i)) {
            hosts.push_back(l.substr(0, l.find('#')));
        }
        std::vector<std::string> expected{a.address()};
        if (i != kOnAOnly) expected.push_back(b.address());
        EXPECT_EQ(hosts, expected) << "blocklet " << i;
    }

    // A reader whose download stream is on A once it has the first blocklet (the first replica
    // a reader tries rotates with the clock, so a few readers may be needed).
    std::string read(static_cast<size_t>(kSize), '\x11');
    std::shared_ptr<HalvexReaderQorImpl> reader;
    size_t mark = 0;
    for (int attempt = 0; attempt < 24 && !reader; ++attempt) {
        mark = r.dist->journalMark();
        auto candidate = r.dist->reader(r.dist->open("big"), "big");
        ASSERT_TRUE(r.dist->readRange(*candidate, read, 0, kBlocklet, false));
        auto cache = std::dynamic_pointer_cast<DistributedBlockletCacheReader>(
            candidate->implementation()->cacheReader);
        ASSERT_TRUE(cache);
        const StringPtr& host = cache->remote().currentHost();
        if (host && host->rfind(a.address() + "#", 0) == 0) {
            reader = candidate;
        } else {
            candidate->close();
        }
    }
    ASSERT_TRUE(reader) << "no reader streamed the first blocklet from A";

    a.kill();
    const auto killedAt = std::chrono::steady_clock::now();
    EXPECT_TRUE(r.dist->readRange(*reader, read, kBlocklet, kSize, false));
    const auto afterKill = std::chrono::steady_clock::now() - killedAt;
    reader->close();
    EXPECT_TRUE(read == body) << "the bytes read differ from the store's";
    EXPECT_LT(afterKill, std::chrono::milliseconds(r.rpcTimeoutMs));
    // Only A's own blocklet was read from the store: the others came from B.
    EXPECT_EQ(r.dist->backendBlocklets("big", mark, kBlocklets), std::set<int64_t>{kOnAOnly});
}

}  // namespace dist_cache_node_kill_test
}  // namespace kestrun::testing
