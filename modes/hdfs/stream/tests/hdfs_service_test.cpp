// The HDFS service object: option flags, the router it hands out and its download pool.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "backend/fs_backend.h"
#include "client/client_backend_service.h"
#include "client/fixed_thread_pool.h"
#include "client/libclient_options.h"
#include "client/runnable.h"
#include "modes/hdfs/call/tests/hdfs_call_rig.h"
#include "modes/hdfs/stream/hdfs_service.h"

namespace kestrun::testing {
namespace {

using kestrun::modes::hdfs::HdfsService;

class FlagTask : public Runnable {
  public:
    explicit FlagTask(std::function<void()> body) : body_(std::move(body)) {}
    void doRun() override { body_(); }

  private:
    std::function<void()> body_;
};

TEST(HdfsModeServiceTest, CacheFlagsFollowTheOptions) {
    struct Case {
        bool data, meta;
        const char* address;  // nullptr: no value object at all
        bool supportHdfs, supportMeta;
    };
    const Case cases[] = {
        {false, false, "127.0.0.1:1", false, false},
        {true, false, "127.0.0.1:1", true, false},
        {false, true, "127.0.0.1:1", false, true},
        {true, true, "", true, true},  // an unset address is an empty value: the flag decides
        {true, true, nullptr, true, false},
    };
    HdfsRig h;
    auto options = h.rig.main->getLibclientOptions();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.address ? c.address : "<none>") +
                     " data=" + std::to_string(c.data) + " meta=" + std::to_string(c.meta));
        options->set(&LibclientSettings::dataCacheEnable, c.data);
        options->set(&LibclientSettings::metaCacheEnable, c.meta);
        options->set(&LibclientSettings::namespaceRpcAddress,
                     c.address ? S(c.address) : StringPtr());
        HdfsService service(h.root);
        EXPECT_EQ(service.supportHdfs(), c.supportHdfs);
        EXPECT_EQ(service.supportMetadataHdfs(), c.supportMeta);
    }
}

// The router carries the runtime's backends, so an operation routed through it has somewhere to
// run.
TEST(HdfsModeServiceTest, RouterHasTheRuntimesBackends) {
    HdfsRig h;
    HdfsService service(h.root);
    auto router = service.getFsBackend();
    ASSERT_TRUE(router);
    EXPECT_EQ(router, h.rig.main->getCacheService()->getFsBackend());
}

TEST(HdfsModeServiceTest, OneDownloadPoolWithTheConfiguredSize) {
    HdfsRig h;
    HdfsService service(h.root);
    service.stop();  // logs only: the pool is still made and runs
    std::shared_ptr<FixedThreadPool> first, second;
    std::thread a([&] { first = service.getDownloadThreadPool(); });
    std::thread b([&] { second = service.getDownloadThreadPool(); });
    a.join();
    b.join();
    ASSERT_TRUE(first);
    EXPECT_EQ(first, second);
    EXPECT_EQ(first->getThreadCount(), 5);
    std::atomic<bool> ran{false};
    first->submit(std::make_shared<FlagTask>([&] { ran = true; }));
    for (int i = 0; i < 2000 && !ran; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(ran);
}

// Destroying the service stops the pool and waits for the task a worker is running: no worker is
// left behind on a pool that is gone.
TEST(HdfsModeServiceTest, DestroyingTheServiceJoinsThePool) {
    HdfsRig h;
    std::atomic<bool> started{false}, finished{false};
    std::weak_ptr<FixedThreadPool> weak;
    {
        HdfsService service(h.root);
        auto pool = service.getDownloadThreadPool();
        weak = pool;
        pool->submit(std::make_shared<FlagTask>([&] {
            started = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            finished = true;
        }));
        pool.reset();
        for (int i = 0; i < 2000 && !started; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_TRUE(started);
    }
    EXPECT_TRUE(finished);
    EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace kestrun::testing
