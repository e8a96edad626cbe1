// The object-store reader over a namespace's cache connector (FakeCacheConnector, made by the
// namespace connector through the plug-in registry), against the local Qor store: which side
// serves each blocklet for each kind of location, a failing cache read that falls back for its
// blocklet only, and the file id an open with the data cache on gives the reader's blocklets.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "client/blocklet_stream_calls.h"
#include "client/libclient_read_context.h"
#include "client/memory_buffer_manager.h"
#include "common/generated/filelet_status_proto.h"
#include "common/generated/inode_status_proto.h"
#include "common/generated/nss_cache_filelet_open_request_proto.h"
#include "modes/qor/call/cache/tests/cache_call_rig.h"
#include "modes/qor/call/cache/tests/cache_read_steps.h"
#include "modes/qor/halvex_reader_qor_impl.h"
#include "modes/qor/halvex_reader_qor_impl_detail.h"

namespace kestrun::testing {
namespace cache_connector_read_test {

constexpr int64_t kBlocklet = 8388608;
// Four blocklets, the last one short.
constexpr int64_t kSize = 3 * kBlocklet + 524288;
constexpr const char* kFileId = "F77";

using Place = FakeBlockletPlace;

std::string bytesOf(size_t n) {
    std::string out(n, '\0');
    uint64_t x = 0x9E3779B97F4A7C15ULL;
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        out[i] = static_cast<char>(x);
    }
    return out;
}

using ReadCall = cacheread::CacheReadCall;

// A rig whose namespace has the fake cache connector and the data cache on, with the file "big"
// in the store and in the fake's cache.
struct CacheReadRig {
    CacheReadRig() : rig({.withService = true, .dataCache = true, .cacheType = "fake"}) {
        rig.nss->always(kNssCacheCheckPermission, FakeOutcome::reply(""));
        body = bytesOf(static_cast<size_t>(kSize));
        rig.put("big", body);
        auto connector = rig.manager->getNamespaceConnector(S("ns1"), nullptr);
        fake = connector ? FakeCacheConnector::of(*connector) : nullptr;
        EXPECT_TRUE(fake) << "the namespace connector made no fake cache connector";
        if (!fake) return;
        fake->assignFileId(kFileId);
        fake->setContent(body);
        // The cache is served only where this host runs a storage service; set once the
        // namespace connectors run, so that they never dial it.
        rig.main->getLibclientOptions()->set(&LibclientSettings::storageRpcPort, 1);
        rig.main->getLibclientOptions()->set(&LibclientSettings::readCacheOnReadEnable, false);
        if (!rig.main->getBufferManager()) {
            rig.main->setBufferManager(std::make_shared<MemoryBufferManager>(256LL << 20, 0.9f));
        }
    }

    // The file's record as the open call answers it, with the data cache on.
    std::shared_ptr<InodeInfo> open() {
        auto message = std::make_shared<pt::NssCacheFileletOpenRequestProto>();
        message->setPath(S("vnf://ns1/big"));
        message->setAttrFlag2(false);
        message->setAttrFlag3(false);
        auto call = rig.run<clCacheOpenObjectCall4Fuse>(CallRig::request(message, rig.header()));
        EXPECT_EQ(CallRig::code(call), 0) << CallRig::message(call);
        auto status = pt::FileletStatusProto::fromData(CallRig::data(call));
        auto proto = status ? status->getInode() : nullptr;
        if (!proto) return nullptr;
        auto inode = std::make_shared<InodeInfo>();
        inode->fileName = proto->getFileName();
        inode->fileId = proto->getFileId();
        inode->size = proto->getSize();
        return inode;
    }

    std::shared_ptr<HalvexReaderQorImpl> reader(const std::shared_ptr<InodeInfo>& inode) {
        auto context =
            std::make_shared<CacheReadContext>(rig.main, S("/big"), inode, rig.header(), false);
        EXPECT_EQ(context->init(), 0);
        auto made = std::make_shared<HalvexReaderQorImpl>(rig.root);
        auto handle = std::make_shared<HandleCtx>();
        EXPECT_EQ(made->init(context, handle), 0) << (handle->message ? *handle->message : "");
        return made;
    }

    // The whole file through sequential reads of the reader's buffer size.
    std::string readSequentially(HalvexReaderQorImpl& reader) {
        std::string out(static_cast<size_t>(kSize), '\x11');
        const int64_t piece = reader.implementation()->bufferSize;
        for (int64_t off = 0; off < kSize; off += piece) {
            auto call = std::make_shared<ReadCall>(rig.main);
            call->offset = off;
            call->length = std::min(piece, kSize - off);
            call->destination = out.data() + off;
            reader.read(call);
            if (call->code != 0) {
                ADD_FAILURE() << "read at " << off << ": " << call->code << " " << call->message;
                break;
            }
        }
        return out;
    }

    // The whole file through positional reads of 3 MiB that straddle blocklet borders.
    std::string readRandomly(HalvexReaderQorImpl& reader) {
        std::string out(static_cast<size_t>(kSize), '\x11');
        const int64_t piece = 3 << 20;
        for (int64_t off = 0; off < kSize; off += piece) {
            auto call = std::make_shared<ReadCall>(rig.main);
            call->offset = off;
            call->length = std::min(piece, kSize - off);
            call->destination = out.data() + off;
            reader.randomRead(call);
            if (call->code != 0) {
                ADD_FAILURE() << "random read at " << off << ": " << call->code << " "
                              << call->message;
                break;
            }
        }
        return out;
    }

    // Cache reads per blocklet, from the fake's journal.
    std::map<int32_t, size_t> cacheReads() const {
        std::map<int32_t, size_t> out;
        for (const auto& c : fake->received(FakeCacheOp::CacheRead)) ++out[c.index];
        return out;
    }

    // The blocklets the store was asked for (from the Range headers of its GETs of "big").
    std::set<int64_t> backendBlocklets() {
        std::set<int64_t> out;
        for (const auto& e : rig.store->controls().Journal()) {
            if (e.method != "GET" || e.key != "prefix/big") continue;
            for (const auto& [name, value] : e.headers) {
                std::string lower = name;
                std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
                if (lower != "range" || value.rfind("bytes=", 0) != 0) continue;
                const int64_t first = std::strtoll(value.c_str() + 6, nullptr, 10);
                const auto dash = value.find('-');
                const int64_t last = std::strtoll(value.c_str() + dash + 1, nullptr, 10);
                for (int64_t b = first / kBlocklet; b <= last / kBlocklet; ++b) out.insert(b);
            }
        }
        return out;
    }

    CallRig rig;
    std::string body;
    std::shared_ptr<FakeCacheConnector> fake;
};

TEST(CacheConnectorInterfaceReadTest, EachLocationSendsItsBlockletToTheRightSide) {
    struct Case {
        const char* name;
        std::vector<Place> places;
        std::set<int32_t> fromCache;
    };
    const std::vector<Case> cases = {
        {"every kind once",
         {Place::ShortCircuit, Place::CachedRemote, Place::NotCached, Place::Null},
         {0, 1}},
        {"nothing cached", {Place::NotCached, Place::Null, Place::NotCached, Place::Null}, {}},
        {"all cached, this host and others",
         {Place::CachedRemote, Place::ShortCircuit, Place::CachedRemote, Place::ShortCircuit},
         {0, 1, 2, 3}},
    };
    for (const bool random : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (random ? ", random reads" : ", sequential reads"));
            CacheReadRig r;
            ASSERT_TRUE(r.fake);
            r.fake->placeBlocklets(c.places);
            auto inode = r.open();
            ASSERT_TRUE(inode);
            auto reader = r.reader(inode);
            const std::string got = random ? r.readRandomly(*reader) : r.readSequentially(*reader);
            reader->close();
            EXPECT_TRUE(got == r.body) << "the bytes read differ from the file";

            std::set<int32_t> cached;
            for (const auto& [index, count] : r.cacheReads()) cached.insert(index);
            EXPECT_EQ(cached, c.fromCache);
            std::set<int64_t> expectedBackend;
            for (int64_t b = 0; b < 4; ++b) {
                if (!c.fromCache.count(static_cast<int32_t>(b))) expectedBackend.insert(b);
            }
            EXPECT_EQ(r.backendBlocklets(), expectedBackend);
        }
    }
}

// The cache loses blocklet 1 (its read fails after writing zeros over the caller's buffer): that
// blocklet comes from the store, the others still from the cache, and the cache is not asked for
// blocklet 1 again.
TEST(CacheConnectorInterfaceReadTest, AFailingCacheReadFallsBackForThatBlockletOnly) {
    for (const bool random : {false, true}) {
        SCOPED_TRACE(random ? "random reads" : "sequential reads");
        CacheReadRig r;
        ASSERT_TRUE(r.fake);
        r.fake->placeBlocklets(
            {Place::ShortCircuit, Place::CachedRemote, Place::ShortCircuit, Place::CachedRemote});
        r.fake->failCacheReadsOf({1});
        auto inode = r.open();
        ASSERT_TRUE(inode);
        auto reader = r.reader(inode);
        const std::string got = random ? r.readRandomly(*reader) : r.readSequentially(*reader);
        EXPECT_TRUE(got == r.body) << "the bytes read differ from the file";
        // Read blocklet 1 once more: the cleared location sends it straight to the store.
        const std::string again = random ? r.readRandomly(*reader) : r.readSequentially(*reader);
        reader->close();
        EXPECT_TRUE(again == r.body);

        auto reads = r.cacheReads();
        EXPECT_EQ(reads[1], 1u);
        EXPECT_GT(reads[0], 0u);
        EXPECT_GT(reads[2], 0u);
        EXPECT_GT(reads[3], 0u);
        EXPECT_EQ(r.backendBlocklets(), std::set<int64_t>{1});
    }
}

// The open gets the file's cache id from the connector and hands it out with the record; the
// reader names its blocklets after it.
TEST(CacheConnectorInterfaceReadTest, TheOpensFileIdNamesTheReadersBlocklets) {
    CacheReadRig r;
    ASSERT_TRUE(r.fake);
    r.fake->cachedBlocklets({true, true, true, true});
    auto inode = r.open();
    ASSERT_TRUE(inode);
    ASSERT_TRUE(inode->fileId);
    EXPECT_EQ(*inode->fileId, kFileId);
    auto asked = r.fake->received(FakeCacheOp::GetFileId);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].headerNs, "ns1");

    auto reader = r.reader(inode);
    EXPECT_TRUE(r.readSequentially(*reader) == r.body);
    reader->close();
    std::set<std::string> ids;
    for (const auto& c : r.fake->received(FakeCacheOp::CacheRead)) {
        EXPECT_EQ(c.blockletId, std::string(kFileId) + "-" + std::to_string(c.index));
        ids.insert(c.blockletId);
    }
    EXPECT_EQ(ids, (std::set<std::string>{"F77-0", "F77-1", "F77-2", "F77-3"}));
    EXPECT_TRUE(r.backendBlocklets().empty());

    // A failed assignment leaves the file without an id: the open still succeeds, and the
    // reader takes everything from the store.
    r.fake->script(FakeCacheOp::GetFileId, {{.code = -1, .message = "no id"}});
    r.fake->clear();
    auto plain = r.open();
    ASSERT_TRUE(plain);
    EXPECT_TRUE(!plain->fileId || plain->fileId->empty());
    auto second = r.reader(plain);
    EXPECT_TRUE(r.readSequentially(*second) == r.body);
    second->close();
    EXPECT_EQ(r.fake->count(FakeCacheOp::CacheRead), 0u);
}

}  // namespace cache_connector_read_test
}  // namespace kestrun::testing
