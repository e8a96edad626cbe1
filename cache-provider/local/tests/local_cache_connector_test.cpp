// The "local" connector: made by its plug-in through the registry, file ids, the refused
// operations, the node list, and the process-wide storage manager across stop.

#include <gtest/gtest.h>

#include "backend/handle_ctx.h"
#include "cache-provider/local/consistent_hash.h"
#include "cache-provider/local/local_blocklet_cache_reader.h"
#include "cache-provider/local/local_cache_connector.h"
#include "cache-provider/local/tests/local_cache_rig.h"

namespace local_cache_connector_test {

using namespace kestrun::testing;

// The options name one data directory with a capacity of 64 GiB and set both cache flags.
// localStorageSettingsFrom carries dataDirs over into localDataDirs.
std::shared_ptr<CacheConnectorOptions> optionsFor(const std::string& dir) {
    auto options = std::make_shared<CacheConnectorOptions>();
    options->isLocalCache = true;
    options->dataCacheEnabled = true;
    options->dataDirs = std::make_shared<StringPtrList>(StringPtrList{S(dir)});
    options->dataDirCapacities = std::make_shared<std::vector<int64_t>>(1, 64 * GiB);
    return options;
}

// install runs before load so that the registry's factory can build the connector by the name
// "local". Both load arguments are null here.
std::shared_ptr<CacheConnector> loadLocal(const std::shared_ptr<CacheConnectorOptions>& options) {
    LocalCacheConnectorPlugin::install();
    CacheConnectorPluginRegistry registry;
    registry.load(nullptr, nullptr);
    return registry.factory(S("local"), options);
}

TEST(LocalCacheConnectorTest, ThePluginAsTheRuntimeLoadsIt) {
    ScratchDir dir;
    auto connector = loadLocal(optionsFor(dir / "d"));
    ASSERT_NE(connector, nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<LocalCacheConnector>(connector), nullptr);
    auto settings = localStorageSettingsFrom(*optionsFor(dir / "d"));
    EXPECT_TRUE(settings->dataCacheEnabled);
    ASSERT_EQ(settings->localDataDirs->size(), 1U);
    EXPECT_EQ(*settings->localDataDirs->front(), dir / "d");
}

// An id is the hash of fileName, then mtime, then size, joined by dashes. A negative mtime of -5
// therefore yields a double dash. The empty name still hashes to a number.
TEST(LocalCacheConnectorTest, FileIdsHashTheNameAndAppendTimeAndSize) {
    ScratchDir dir;
    auto connector = loadLocal(optionsFor(dir / "d"));
    ASSERT_NE(connector, nullptr);
    struct Case {
        const char* name;
        int64_t mtime;
        int64_t size;
        const char* id;
    };
    const std::vector<Case> cases{
        {"", 0, 0, "6142509188972423790-0-0"},
        {"abc", 1700000000123, 42, "3663726644998027833-1700000000123-42"},
        {"abc", -5, 9, "3663726644998027833--5-9"},
    };
    for (const auto& c : cases) {
        auto inode = std::make_shared<InodeInfo>();
        inode->fileName = S(c.name);
        inode->mtime = c.mtime;
        inode->size = c.size;
        auto done = connector->getFileId(inode, nullptr);
        ASSERT_NE(done, nullptr);
        EXPECT_EQ(done->code, 0);
        ASSERT_NE(inode->fileId, nullptr);
        EXPECT_EQ(*inode->fileId, c.id);
    }
    // With the name held fixed, changing either the time or the size changes localFileId.
    EXPECT_EQ(localFileId("/b1/x", 7, 8), localFileId("/b1/x", 7, 8));
    EXPECT_NE(localFileId("/b1/x", 7, 8), localFileId("/b1/x", 8, 8));
    EXPECT_NE(localFileId("/b1/x", 7, 8), localFileId("/b1/x", 7, 9));
    // The storage ring uses the same hash.
    EXPECT_EQ(chef::consistent_hash::hash("abc"), 3663726644998027833ULL);
}

// Each refused call is made twice to show that the first refusal leaves nothing behind.
// sliceletRead returns -1 without touching the buffer, which still reads "keep" afterwards.
TEST(LocalCacheConnectorTest, ServiceOperationsAreRefusedWithoutSideEffects) {
    ScratchDir dir;
    auto connector = loadLocal(optionsFor(dir / "d"));
    ASSERT_NE(connector, nullptr);
    char buffer[4] = {'k', 'e', 'e', 'p'};
    for (int round = 0; round < 2; ++round) {
        auto meta = connector->metaSync(S("/p"), true, nullptr);
        EXPECT_EQ(meta->code, -1);
        EXPECT_EQ(*meta->message, "metaSync is not support for local cache");
        auto atomic = connector->atomicCache(nullptr);
        EXPECT_EQ(atomic->code, -1);
        EXPECT_EQ(*atomic->message, "atomicCache is not support for local cache");
        EXPECT_EQ(connector->sliceletRead(nullptr, 0, 4, buffer), -1);
        EXPECT_EQ(connector->sliceletCache(nullptr, nullptr), -1);
        EXPECT_EQ(connector->cache(nullptr, nullptr, false, 1), -1);
    }
    EXPECT_EQ(std::string(buffer, 4), "keep");
    // The node list starts null. After updateNodes, getNodes returns the very pointer that was
    // passed in.
    EXPECT_EQ(connector->getNodes(), nullptr);
    auto nodes = std::make_shared<StringPtrList>(StringPtrList{S("n1:1"), S("n2:2")});
    connector->updateNodes(nodes);
    EXPECT_EQ(connector->getNodes(), nodes);
}

// getOrCreateStorageManager hands out the process-wide manager. A reader made before stop keeps
// that manager alive after stop, while a manager requested after stop is a different object. The
// old manager expires only once the reader is gone.
TEST(LocalCacheConnectorTest, StopEndsTheManagerButNotUnderItsReaders) {
    ScratchDir dir;
    auto connector = loadLocal(optionsFor(dir / "d"));
    ASSERT_NE(connector, nullptr);
    connector->start();
    auto settings = localStorageSettingsFrom(*optionsFor(dir / "d"));
    auto first = LocalStorageManager::getOrCreateStorageManager(settings);
    auto reader = std::dynamic_pointer_cast<LocalBlockletCacheReader>(
        connector->createBlockletCacheReader(rigReadContext("f", 1)));
    ASSERT_NE(reader, nullptr);
    connector->stop();
    std::weak_ptr<LocalStorageManager> old = first;
    first.reset();
    EXPECT_FALSE(old.expired());  // the reader still holds it
    // A fetcher can still be created after stop.
    auto next = connector->createBlockletLocationFetcher(rigReadContext("f", 1));
    ASSERT_NE(next, nullptr);
    auto second = LocalStorageManager::getOrCreateStorageManager(settings);
    EXPECT_NE(second, old.lock());
    reader.reset();
    EXPECT_TRUE(old.expired());
    next.reset();
    second.reset();
    // stop runs a second time after every holder has been reset.
    connector->stop();
}

}  // namespace local_cache_connector_test
