// The choice of storage-policy writer: with a block cache on the namespace the file's storage
// policy decides (cold policies to the object store only, HOT and WARM through the cache's
// cache-on-write writer, every other policy has none), without one every file goes to the object
// store only.

#include <gtest/gtest.h>

#include "backend/handle_ctx.h"
#include "client/cache_connector_plugin.h"
#include "modes/vnf/block_common_writer.h"
#include "modes/vnf/write/tests/block_write_fixture.h"
#include "testing/fake_cache_connector/fake_cache_connector.h"

namespace kestrun::testing {
namespace policy_writer_test {

class PlainCachePlugin : public CacheConnectorPlugin {
  public:
    std::shared_ptr<CacheConnector> factory(
        StringPtr, std::shared_ptr<CacheConnectorOptions> options) override {
        auto connector = std::make_shared<FakeCacheConnector>();
        connector->init(std::move(options));
        connector->offerOnWriteWriter(true);
        return connector;
    }
};

std::string policyCacheConfig(bool dataCache) {
    CacheConnectorPluginRegistry::instance().add("policywritertest",
                                                 std::make_shared<PlainCachePlugin>());
    return std::string("client.data-cache.type = policywritertest\n") +
           (dataCache ? "" : "vnf.data-cache.enable = false\n");
}

class PolicyWriterTest : public BlockWriteTest {
  protected:
    explicit PolicyWriterTest(bool dataCache = true)
        : BlockWriteTest(policyCacheConfig(dataCache)) {}

    // init's result and the handle's message, and for a writer that opened, a one-byte file
    // stored and finalized.
    std::pair<int, std::string> openAndStore(const std::string& id, int32_t policy) {
        auto writer = std::make_shared<BlockCommonWriter>(rig.root);
        auto handle = std::make_shared<HandleCtx>();
        const int rc = writer->init(writeContext(createFile(id, 0, policy)), handle);
        if (rc == 0) {
            EXPECT_EQ(write(*writer, "x", 1).code, 0);
            EXPECT_EQ(close(*writer).code, 0);
            EXPECT_EQ(journal("PUT", "data/" + id + "-0").size(), 1u);
        }
        writer->cleanUp();
        return {rc, handle->message ? *handle->message : ""};
    }
};

class PolicyWriterNoCacheTest : public PolicyWriterTest {
  protected:
    PolicyWriterNoCacheTest() : PolicyWriterTest(false) {}
};

TEST_F(PolicyWriterTest, StoragePolicyChoosesTheWriter) {
    struct Case {
        const char* id;
        int32_t policy;
        bool opens;
    };
    const Case cases[] = {{"9101", 1, true},  {"9102", 2, true},  {"9103", 3, true},
                          {"9109", 9, true},  {"9104", 4, true},  {"9105", 5, true},
                          {"9100", 0, false}, {"9106", 6, false}, {"9107", 7, false},
                          {"9108", 8, false}};
    auto cache = FakeCacheConnector::of(*rig.manager->getNamespaceConnectorPtr(S("blk"), 0));
    ASSERT_TRUE(cache);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        auto [rc, message] = openAndStore(c.id, c.policy);
        EXPECT_EQ(rc == 0, c.opens) << message;
        if (!c.opens) {
            EXPECT_EQ(message, "Failed to get storage policy to initialize writer");
        }
    }
    EXPECT_EQ(stagedFiles(), 0u);
    // Only the HOT and WARM files went through the cache.
    EXPECT_EQ(cache->count(FakeCacheOp::OnWriteInit), 2u);
}

TEST_F(PolicyWriterNoCacheTest, EveryPolicyGoesToTheObjectStore) {
    for (int32_t policy : {0, 4, 5, 7}) {
        SCOPED_TRACE(policy);
        auto [rc, message] = openAndStore("92" + std::to_string(10 + policy), policy);
        EXPECT_EQ(rc, 0) << message;
    }
}

}  // namespace policy_writer_test
}  // namespace kestrun::testing
