// The object-store reader over the "local" block cache, as the runtime loads its plug-in, against
// the local Qor store: a first read fills the cache, a second open's read makes no GET of the
// cached blocklets; positional reads are loaded in the background after close; file ids of equal
// names in two namespaces differ.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>

#include "cache-provider/dist/dist_cache_connector_plugin.h"
#include "cache-provider/local/local_cache_connector.h"
#include "cache-provider/local/local_storage_manager.h"
#include "cache-provider/local/local_storage_settings.h"
#include "client/blocklet_stream_calls.h"
#include "client/cache_connector_plugin.h"
#include "client/concurrency_manager.h"
#include "client/libclient_read_context.h"
#include "client/memory_buffer_manager.h"
#include "common/generated/filelet_status_proto.h"
#include "common/generated/inode_status_proto.h"
#include "common/generated/nss_cache_filelet_open_request_proto.h"
#include "common/tests/time_scale.h"
#include "modes/qor/call/cache/tests/cache_call_rig.h"
#include "modes/qor/call/cache/tests/cache_read_steps.h"
#include "modes/qor/halvex_reader_qor_impl.h"
#include "modes/qor/halvex_reader_qor_impl_detail.h"

namespace kestrun::testing {
namespace local_cache_read_path_test {

using namespace cacheread;

constexpr int64_t kSize = 3 * kBlocklet + 524288;  // four blocklets, the last one short

RigSettings localSettings(const std::string& dataDir) {
    // The runtime loads its built-in plug-ins once; both are installed first, as the daemon
    // and the Java entry do.
    LocalCacheConnectorPlugin::install();
    DistCacheConnectorPlugin::install();
    CacheConnectorPluginRegistry::instance().load(nullptr, nullptr);
    RigSettings s;
    s.withService = true;
    s.dataCache = true;
    s.cacheType = "local";
    s.namespaces = {{"ns1", true, ""}, {"ns2", true, "", "qor://bkt2/prefix"}};
    s.configure = [dataDir](LibclientOptions& options) {
        // A single cache directory with a capacity of 64 GiB (64 << 30 bytes).
        options.set(&LibclientSettings::localDataDirs,
                    std::make_shared<StringPtrList>(StringPtrList{S(dataDir)}));
        options.set(&LibclientSettings::localDataDirCapacities,
                    std::make_shared<Int64List>(Int64List{int64_t{64} << 30}));
    };
    return s;
}

struct LocalReadRig {
    // dataDir is declared before rig, so it is built first and its path can be used in rig's
    // initializer.
    LocalReadRig() : rig(localSettings(dataDir / "cache")) {
        rig.nss->always(kNssCacheCheckPermission, FakeOutcome::reply(""));
        auto opts = rig.main->getLibclientOptions();
        // The cache needs a storage port above 0; set once the connectors run.
        opts->set(&LibclientSettings::storageRpcPort, 1);
        opts->set(&LibclientSettings::readCacheOnReadEnable, true);
        // Four "FlushLocal" permits. Each reader's flush stage takes one when it admits its first
        // blocklet, and copies nothing when none are left.
        auto permits = std::make_shared<ConcurrencyManager>(4, S("FlushLocal"));
        permits->start();
        rig.main->setFlushLocalConcurrencyManager(permits);
        // A buffer manager is installed only when the rig made none, so an existing one is kept.
        if (!rig.main->getBufferManager()) {
            rig.main->setBufferManager(std::make_shared<MemoryBufferManager>(256LL << 20, 0.9f));
        }
        auto connector = rig.manager->getNamespaceConnector(S("ns1"), nullptr);
        // cache stays null when the namespace has no connector or its cache connector is not a
        // LocalCacheConnector; the tests assert on it first.
        cache = connector
                    ? std::dynamic_pointer_cast<LocalCacheConnector>(connector->getCacheConnector())
                    : nullptr;
        EXPECT_TRUE(cache) << "the namespace connector made no local cache connector";
    }
    // Stops the connector before the members are destroyed in reverse order: steps, then rig, then
    // dataDir.
    ~LocalReadRig() {
        if (cache) cache->stop();
    }

    std::shared_ptr<InodeInfo> open(const std::string& ns, const std::string& key) {
        return steps.open(ns, key);
    }
    std::shared_ptr<HalvexReaderQorImpl> reader(const std::shared_ptr<InodeInfo>& inode,
                                                const std::string& key) {
        return steps.reader(inode, key);
    }
    std::string readAll(HalvexReaderQorImpl& reader, bool random) {
        return steps.readAll(reader, kSize, random);
    }
    size_t gets(const std::string& key) { return steps.gets(key); }
    std::set<int64_t> backendBlocklets(const std::string& key, size_t mark) {
        return steps.backendBlocklets(key, mark, (kSize + kBlocklet - 1) / kBlocklet);
    }

    // Asks the storage manager which of the file's blocklet ids, "<fileId>-<index>", are indexed.
    std::set<int64_t> indexed(const std::shared_ptr<InodeInfo>& inode) {
        std::set<int64_t> out;
        for (int64_t i = 0; i * kBlocklet < kSize; ++i) {
            if (storage()->existBlocklet(S(*inode->fileId + "-" + std::to_string(i)))) {
                out.insert(i);
            }
        }
        return out;
    }

    std::shared_ptr<LocalStorageManager> storage() {
        return LocalStorageManager::getOrCreateStorageManager(nullptr);
    }

    // Waits until every blocklet of the file is indexed.
    bool waitIndexed(const std::shared_ptr<InodeInfo>& inode) {
        // Polls every 10 ms until the scaled 30-second deadline. A pass stops at the first missing
        // blocklet, and the check starts again on the next pass.
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(scaledMs(30000));
        while (std::chrono::steady_clock::now() < deadline) {
            bool all = true;
            for (int64_t i = 0; i * kBlocklet < kSize && all; ++i) {
                all = storage()->existBlocklet(S(*inode->fileId + "-" + std::to_string(i)));
            }
            if (all) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    TempDir dataDir;
    CallRig rig;
    CacheReadSteps steps{rig};
    std::shared_ptr<LocalCacheConnector> cache;
};

TEST(LocalCacheReadPathTest, ASecondOpenReadsTheCachedBlockletsWithoutTheStore) {
    LocalReadRig r;
    ASSERT_TRUE(r.cache);
    const std::string body = bytesOf(kSize, 1);
    r.rig.put("big", body);
    auto inode = r.open("ns1", "big");
    ASSERT_TRUE(inode && inode->fileId);
    // The id must match localFileId computed from the inode's name, mtime and size.
    EXPECT_EQ(*inode->fileId, localFileId(*inode->fileName, inode->mtime, inode->size));

    auto first = r.reader(inode, "big");
    EXPECT_TRUE(r.readAll(*first, false) == body);
    first->close();
    // The reader's close registers what its flush stage had written.
    const std::set<int64_t> cached = r.indexed(inode);
    ASSERT_TRUE(cached.count(0)) << "the first read did not fill the cache";

    for (const bool random : {false, true}) {
        SCOPED_TRACE(random ? "random reads" : "sequential reads");
        // The store journal's length before this pass. backendBlocklets counts only the GETs made
        // after it, and none of them may touch a blocklet in the cached set.
        const size_t mark = r.rig.store->controls().Journal().size();
        auto again = r.reader(r.open("ns1", "big"), "big");
        EXPECT_TRUE(r.readAll(*again, random) == body);
        again->close();
        for (const int64_t b : r.backendBlocklets("big", mark)) {
            EXPECT_EQ(cached.count(b), 0U) << "cached blocklet " << b << " was read from the store";
        }
    }
}

TEST(LocalCacheReadPathTest, PositionalReadsAreLoadedInTheBackgroundAfterClose) {
    LocalReadRig r;
    ASSERT_TRUE(r.cache);
    const std::string body = bytesOf(kSize, 2);
    r.rig.put("rnd", body);
    auto inode = r.open("ns1", "rnd");
    ASSERT_TRUE(inode && inode->fileId);
    auto reader = r.reader(inode, "rnd");
    // Random reads do not fill the cache at once. After close, waitIndexed waits for the
    // background load to index every blocklet.
    EXPECT_TRUE(r.readAll(*reader, true) == body);
    reader->close();
    ASSERT_TRUE(r.waitIndexed(inode)) << "the loader did not cache the blocklets";
    const size_t before = r.gets("rnd");
    auto again = r.reader(r.open("ns1", "rnd"), "rnd");
    EXPECT_TRUE(r.readAll(*again, true) == body);
    again->close();
    // The second open's reads, random as well, must make no new GET of "rnd".
    EXPECT_EQ(r.gets("rnd"), before);
}

// The same key, size and content in two namespaces (two buckets): the name part of the file
// ids differs, so neither file is ever served the other's cached blocklets.
TEST(LocalCacheReadPathTest, EqualNamesInTwoBucketsGetDifferentIds) {
    LocalReadRig r;
    ASSERT_TRUE(r.cache);
    const std::string body = bytesOf(5, 3);
    r.rig.put("same", body);
    // The copy in the second bucket is written straight through the cache service's backend, and
    // code 0 means it was stored.
    auto put = std::make_shared<BePutRequest>();
    put->path = S("qor://bkt2/prefix/same");
    put->buffer = body.data();
    put->size = 5;
    put->context = r.rig.context();
    QorPutResult result;
    put->result = &result;
    ASSERT_EQ(r.rig.main->getCacheService()->getFsBackend()->put(put)->code, 0);
    auto a = r.open("ns1", "same");
    auto b = r.open("ns2", "same");
    ASSERT_TRUE(a && a->fileId && b && b->fileId);
    // The name part of a file id is the text before its first '-'.
    const std::string nameA = a->fileId->substr(0, a->fileId->find('-'));
    const std::string nameB = b->fileId->substr(0, b->fileId->find('-'));
    EXPECT_NE(nameA, nameB) << *a->fileId << " " << *b->fileId;
}

}  // namespace local_cache_read_path_test
}  // namespace kestrun::testing
