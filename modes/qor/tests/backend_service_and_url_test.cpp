// The backend service's pools and settings, and the mapping of cache-mode paths to backend URLs
// with the operation context they are reached with.

#include <atomic>
#include <thread>
#include <vector>

#include "backend/qor_op_context.h"
#include "client/fixed_thread_pool.h"
#include "common/kestrun_url.h"
#include "modes/qor/tests/qor_read_fixture.h"

namespace kestrun::testing {
namespace {

class RecordThread : public Runnable {
  public:
    void doRun() override { ran = std::this_thread::get_id(); }
    std::thread::id ran;
};

TEST(BackendServiceTest, PoolsAreMadeOnceEachAndAFullQueueRunsOnTheCaller) {
    QorReadRig::Settings settings;
    settings.downloadThreads = 1;
    settings.downloadQueue = 0;
    QorReadRig rig(settings);
    auto service = rig.main->getCacheService();
    ASSERT_NE(service->getFsBackend(), nullptr);
    ASSERT_NE(service->getQorBackend(), nullptr);

    std::vector<std::shared_ptr<FixedThreadPool>> seen(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&, i] { seen[i] = service->getUploadThreadPool(); });
    }
    for (auto& t : threads) t.join();
    for (const auto& pool : seen) EXPECT_EQ(pool, seen[0]);
    EXPECT_NE(service->getDownloadThreadPool(), seen[0]);

    // Queue size 0: every task runs on the submitting thread.
    auto task = std::make_shared<RecordThread>();
    service->getDownloadThreadPool()->submit(task);
    EXPECT_EQ(task->ran, std::this_thread::get_id());
    // Options changed later do not reach a pool that exists; stop leaves it working.
    rig.main->getLibclientOptions()->set(&LibclientSettings::qorDownloadThreadConcurrency, 9);
    service->stop();
    EXPECT_EQ(service->getDownloadThreadPool()->getThreadCount(), 1);
}

TEST(BackendServiceTest, MetadataCacheNeedsTheServiceAddressOption) {
    QorReadRig rig;
    auto service = rig.main->getCacheService();
    auto options = rig.main->getLibclientOptions();
    options->set(&LibclientSettings::metaCacheEnable, true);
    options->set(&LibclientSettings::namespaceRpcAddress, S(""));
    EXPECT_TRUE(service->supportMetadataCache());
    options->set(&LibclientSettings::namespaceRpcAddress, StringPtr());
    EXPECT_FALSE(service->supportMetadataCache());
    options->set(&LibclientSettings::dataCacheEnable, true);
    EXPECT_TRUE(service->supportCache());
}

TEST(CacheModeUrlTest, NamespacePathsMapBelowTheNamespaceUri) {
    QorReadRig rig;
    auto hdfs = std::make_shared<NamespaceInfoProto>();
    hdfs->setName(S("hns"));
    hdfs->setUri(S("hdfs://nn:8020/warehouse"));
    rig.manager->addNamespaceInfo(hdfs);

    struct Case {
        std::string path;
        bool token;
        bool withHeader;
        std::string url;     // empty: no URL
        bool contextFilled;  // the context was replaced
        std::string keyId;   // key id of the filled context
    };
    const Case cases[] = {
        {"vnf://ns1/dir/file", false, true, "qor://bkt/prefix/dir/file", true, "AKID"},
        // A token credential in the header wins over the namespace's keys.
        {"vnf://ns1/dir/file", true, true, "qor://bkt/prefix/dir/file", true, "TOKENID"},
        {"vnf://hns/t/part-0", false, true, "hdfs://nn:8020/warehouse/t/part-0", false, ""},
        {"vnf://hns/t/part-0", false, false, "hdfs://nn:8020/warehouse/t/part-0", false, ""},
        {"vnf://nobody/x", false, true, "", false, ""},
        {"qor://AK2:SK2@other/k", false, false, "qor://AK2:SK2@other/k", true, "AK2"},
        // Names with blanks and URL delimiters reach the backend URL unchanged.
        {"vnf://ns1/a b/ c?d#e", false, true, "qor://bkt/prefix/a b/ c?d#e", true, "AKID"},
        {"vnf://ns1/   ", false, true, "qor://bkt/prefix/   ", true, "AKID"},
        {"qor://AK2:SK2@other/ x ", false, false, "qor://AK2:SK2@other/ x ", true, "AK2"},
        {"vnf://no body/x", false, true, "", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + (c.token ? " token" : "") + (c.withHeader ? "" : " no header"));
        auto header = rig.header(c.token);
        if (c.token) header->setCredentialsData(rig.credentialData(true, "TOKENID", "tsecret"));
        auto before = std::make_shared<QorOpContext>(emptyCredential());
        auto context = before;
        auto url =
            rig.manager->formatCacheModeUrl(S(c.path), c.withHeader ? header : nullptr, context);
        if (c.url.empty()) {
            EXPECT_EQ(url, nullptr);
        } else {
            ASSERT_NE(url, nullptr);
            EXPECT_EQ(url->toString(), c.url);
        }
        EXPECT_EQ(context != before, c.contextFilled);
        if (c.contextFilled) {
            auto keys = context->getQorCredential()->loadToken();
            EXPECT_EQ(*keys->accessKeyId, c.keyId);
        }
    }
}

TEST(CacheModeUrlTest, HeaderSettingsReachTheContextAndUnsetOnesFallBack) {
    QorReadRig rig;
    auto header = rig.header();
    header->setEnableHttps(true);
    header->setTimeout(1234);
    std::shared_ptr<QorOpContext> context;
    ASSERT_NE(rig.manager->formatCacheModeUrl(S("vnf://ns1/a"), header, context), nullptr);
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(*context->getEndpoint(), rig.endpoint);
    EXPECT_TRUE(context->getUseSLD());
    EXPECT_TRUE(context->getEnableHttps());
    EXPECT_EQ(context->getRetryCount(), 1);
    EXPECT_EQ(context->getTimeout(), 1234);
    EXPECT_EQ(context->getIdleTimeout(), 1234);
    // The header gave no connection time-out: -1, which the request options turn into 5000.
    EXPECT_EQ(context->getConnectionTimeout(), -1);
}

}  // namespace
}  // namespace kestrun::testing
