// The background loader against real peers: blocklets of objects in the local Qor store (and an
// S3 bucket on moto) are loaded into local containers and registered; a failing order drops the
// rest of its list and its container carries over to the next list.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "backend/qor_backend.h"
#include "backend/tests/object_store_peers.h"
#include "cache-provider/local/dynamic_cache_blocklet_loader.h"
#include "cache-provider/local/local_blocklet_cache_reader.h"
#include "cache-provider/local/local_blocklet_location_fetcher.h"
#include "cache-provider/local/tests/local_cache_read_rig.h"
#include "common/tests/time_scale.h"
#include "s3/tests/moto_process.h"

namespace dynamic_cache_blocklet_loader_test {

using namespace kestrun::testing;

// Builds the order for blocklet `index` of a file of `size` bytes: blocklets are 8 MiB, so the
// order starts at index × 8 MiB and runs to the next 8 MiB boundary or the file's end. For
// example, size 19 MiB and index 2 give offset 16 MiB and length min(8, 19 − 16) = 3 MiB. An empty
// url leaves backendPath null.
std::shared_ptr<DynamicCacheBlockletInfo> order(const std::string& url, const QorOpContextPtr& ctx,
                                                const std::string& fileId, int64_t index,
                                                int64_t size) {
    auto o = std::make_shared<DynamicCacheBlockletInfo>();
    o->backendPath = url.empty() ? nullptr : S(url);
    o->opContext = ctx;
    o->blockletId = S(fileId + "-" + std::to_string(index));
    o->offset = index * 8 * MiB;
    o->length = std::min(8 * MiB, size - o->offset);
    return o;
}

// Waits until the loader has processed `count` lists.
bool waitProcessed(const DynamicCacheBlockletLoader& loader, int64_t count) {
    // The 30 s limit is scaled for slow runs, and polling every 5 ms ends with false instead of
    // hanging, so the caller's ASSERT_TRUE reports a loader that never caught up.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(kestrun::testing::scaledMs(30000));
    while (loader.processedTasks() < count) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Every blocklet of the file, read back through the cache, equals `bytes`.
void expectCached(const std::shared_ptr<LocalStorageManager>& manager, const std::string& fileId,
                  const std::string& bytes, const std::vector<int64_t>& indexes) {
    const auto size = static_cast<int64_t>(bytes.size());
    // A read context over the whole file, so the fetcher and reader resolve blocklet ids as
    // "<fileId>-<index>", the same ids the orders were loaded under.
    auto context = rigReadContext(fileId, size);
    LocalBlockletLocationFetcher fetcher(manager, context);
    LocalBlockletCacheReader reader(manager, context);
    for (const int64_t i : indexes) {
        auto location = fetcher.getBlockletLocation(i, false);
        // shortCircuit means the location was found in the local cache; without it the read below
        // would not come from the loaded container.
        ASSERT_TRUE(location->shortCircuit) << fileId << " " << i;
        // This is the same length rule as order(): 8 MiB, except for the last blocklet, which
        // holds the remainder.
        const int64_t length = std::min(8 * MiB, size - i * 8 * MiB);
        std::string got(static_cast<size_t>(length), '\0');
        ASSERT_EQ(reader.randomRead(static_cast<int32_t>(i), S(fileId + "-" + std::to_string(i)),
                                    location, 0, length, got.data()),
                  0);
        EXPECT_TRUE(got == bytes.substr(i * 8 * MiB, length)) << fileId << " " << i;
    }
}

class DynamicCacheBlockletLoaderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(qor_.start(&error)) << error;
        router_.setQorBackend(std::make_shared<QorBackend>(BackendConf()));
    }

    // Puts an object of `size` bytes under `key`; its bytes.
    std::string putObject(const std::string& key, int64_t size) {
        std::string bytes = rigFileBytes(key, size);
        auto r = std::make_shared<BePutRequest>();
        r->path = S("qor://bkt/" + key);
        r->context = qor_.context();
        r->buffer = bytes.data();
        r->size = size;
        EXPECT_EQ(router_.put(r)->code, 0);
        return bytes;
    }

    backend_test::QorStorePeer qor_;
    FsBackend router_;
    LocalCacheRig rig_;
};

TEST_F(DynamicCacheBlockletLoaderTest, AListIsLoadedIntoOneContainerAndRegistered) {
    // This is 19 MiB, which makes three blocklets of 8, 8 and 3 MiB.
    const int64_t size = 2 * 8 * MiB + 3 * MiB;
    const std::string bytes = putObject("three", size);
    DynamicCacheBlockletLoader loader(rig_.manager, 7);
    loader.init();
    loader.start();
    auto task = std::make_shared<DynamicCacheBlockletList>();
    for (int64_t i = 0; i < 3; ++i) {
        task->push_back(order("qor://bkt/three", qor_.context(), "three", i, size));
    }
    loader.submitTask(task);
    ASSERT_TRUE(waitProcessed(loader, 1));
    expectCached(rig_.manager, "three", bytes, {0, 1, 2});
    auto slot = rig_.manager->getBlockletIndexing(S("three-2"), -1);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(slot->getSize(), 3 * MiB);
    EXPECT_EQ(slot->getOffset(), 16 * MiB);
    rig_.manager->releaseReadLock(slot);
    loader.stop();
}

// The second order names an object that was never put, so it fails. The first blocklet has been
// written but not registered, and the third is never attempted. A second list, whose only order
// has a null backend path, is also counted as processed, yet it does not register the carried-over
// container. Only the next successful list registers "first-0", together with "later-0".
TEST_F(DynamicCacheBlockletLoaderTest, AFailingOrderDropsTheRestAndItsContainerCarriesOver) {
    const int64_t size = 3 * MiB;
    const std::string first = putObject("first", size);
    const std::string later = putObject("later", size);
    DynamicCacheBlockletLoader loader(rig_.manager, 1);
    loader.init();
    loader.start();
    auto failing = std::make_shared<DynamicCacheBlockletList>();
    failing->push_back(order("qor://bkt/first", qor_.context(), "first", 0, size));
    failing->push_back(order("qor://bkt/missing", qor_.context(), "missing", 0, size));
    failing->push_back(order("qor://bkt/later", qor_.context(), "later", 0, size));
    loader.submitTask(failing);
    auto empty = std::make_shared<DynamicCacheBlockletList>();
    // An empty url gives a null backendPath, so this list cannot load anything.
    empty->push_back(order("", qor_.context(), "none", 0, size));
    loader.submitTask(empty);
    // Both lists must be counted as processed before the checks, so the carried-over container has
    // seen one more list without being registered.
    ASSERT_TRUE(waitProcessed(loader, 2));
    EXPECT_FALSE(rig_.manager->existBlocklet(S("first-0")));  // written, not registered
    EXPECT_FALSE(rig_.manager->existBlocklet(S("later-0")));  // never tried

    auto next = std::make_shared<DynamicCacheBlockletList>();
    next->push_back(order("qor://bkt/later", qor_.context(), "later", 0, size));
    loader.submitTask(next);
    ASSERT_TRUE(waitProcessed(loader, 3));
    expectCached(rig_.manager, "first", first, {0});
    expectCached(rig_.manager, "later", later, {0});
    auto a = rig_.manager->getBlockletIndexing(S("first-0"), -1);
    auto b = rig_.manager->getBlockletIndexing(S("later-0"), -1);
    ASSERT_TRUE(a && b);
    // Both blocklets share a container path, so "first-0" was registered from the container
    // carried over by the failed list.
    EXPECT_EQ(*a->getPath(), *b->getPath());  // one container
    rig_.manager->releaseReadLock(a);
    rig_.manager->releaseReadLock(b);
    EXPECT_EQ(loader.wait(1000), 0);
}

// A container left by a failed list under a manager that was replaced since is dropped, not
// registered with the new manager (which owns no partition of its directory).
TEST_F(DynamicCacheBlockletLoaderTest, ANewManagerStartsANewContainer) {
    const int64_t size = 3 * MiB;
    const std::string first = putObject("old", size);
    const std::string later = putObject("new", size);
    DynamicCacheBlockletLoader loader(rig_.manager, 1);
    loader.init();
    loader.start();
    auto failing = std::make_shared<DynamicCacheBlockletList>();
    failing->push_back(order("qor://bkt/old", qor_.context(), "old", 0, size));
    failing->push_back(order("qor://bkt/missing", qor_.context(), "missing", 0, size));
    loader.submitTask(failing);
    ASSERT_TRUE(waitProcessed(loader, 1));
    // A second rig gives a manager over a different directory. The loader is switched to it
    // between lists, after the failed list has left a container behind.
    LocalCacheRig other;
    loader.setStorageManager(other.manager);
    auto next = std::make_shared<DynamicCacheBlockletList>();
    next->push_back(order("qor://bkt/new", qor_.context(), "new", 0, size));
    loader.submitTask(next);
    ASSERT_TRUE(waitProcessed(loader, 2));
    expectCached(other.manager, "new", later, {0});
    // The old blocklet is registered under neither manager: the container made under the replaced
    // manager was dropped.
    EXPECT_FALSE(other.manager->existBlocklet(S("old-0")));
    EXPECT_FALSE(rig_.manager->existBlocklet(S("old-0")));
    loader.stop();
}

TEST_F(DynamicCacheBlockletLoaderTest, TheProcessWideLoaderIsMadeOnce) {
    // The second call's arguments differ, yet it returns the same pointer, so only the first call
    // constructs the loader.
    auto* one = DynamicCacheBlockletLoader::getOrCreateDynamicCacheBlockletLoader(rig_.manager, 4);
    auto* two = DynamicCacheBlockletLoader::getOrCreateDynamicCacheBlockletLoader(rig_.manager, 1);
    EXPECT_EQ(one, two);
    // The loader writes through the manager it was last given, so give it one that outlives
    // this test's.
    DynamicCacheBlockletLoader::getOrCreateDynamicCacheBlockletLoader(nullptr, 1);
}

// One moto server is shared by the suite. It is created in SetUpTestSuite, deleted in
// TearDownTestSuite, and each test skips when it did not become ready.
s3test::MotoProcess* gMoto = nullptr;

class DynamicCacheBlockletLoaderS3Test : public ::testing::Test {
  public:
    static void SetUpTestSuite() { gMoto = new s3test::MotoProcess(); }
    static void TearDownTestSuite() {
        delete gMoto;
        gMoto = nullptr;
    }
};

TEST_F(DynamicCacheBlockletLoaderS3Test, AnS3OrderIsLoaded) {
    if (gMoto == nullptr || !gMoto->ready()) {
        GTEST_SKIP() << "moto_server is not available";
    }
    auto context = backend_test::motoContext(gMoto->address());
    auto s3 = std::make_shared<S3Backend>(S3BackendConf());
    ASSERT_EQ(backend_test::makeS3Bucket(*s3, context, "local-loader"), 0);
    FsBackend router;
    router.setS3Backend(s3);
    // Blocklet 0 is 8 MiB and blocklet 1 is the remaining 100 bytes, so the short final blocklet
    // is loaded from S3 too.
    const int64_t size = 8 * MiB + 100;
    std::string bytes = rigFileBytes("s3obj", size);
    auto put = std::make_shared<BePutRequest>();
    put->path = S("s3://local-loader/obj");
    put->context = context;
    put->buffer = bytes.data();
    put->size = size;
    ASSERT_EQ(router.put(put)->code, 0);

    LocalCacheRig rig;
    DynamicCacheBlockletLoader loader(rig.manager, 1);
    loader.init();
    loader.start();
    auto task = std::make_shared<DynamicCacheBlockletList>();
    task->push_back(order("s3://local-loader/obj", context, "s3obj", 0, size));
    task->push_back(order("s3://local-loader/obj", context, "s3obj", 1, size));
    loader.submitTask(task);
    ASSERT_TRUE(waitProcessed(loader, 1));
    expectCached(rig.manager, "s3obj", bytes, {0, 1});
    loader.stop();
}

}  // namespace dynamic_cache_blocklet_loader_test
