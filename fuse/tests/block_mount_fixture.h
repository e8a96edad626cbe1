#pragma once

// The peers of a block-mode mount, all in the test process: the local Qor store (bucket "bkt"),
// the fake namespace service answering from its block-mode model with namespace "blk" on the
// store (data under "data/", new files cold), and the configuration folder the daemon reads.
// Status calls fail with 23000 while `failStatus` is set. Start it once per suite; the daemon is
// started with `env()`.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "testing/fake_services/fake_block_namespace.h"
#include "testing/fake_services/fake_namespace_admin.h"
#include "testing/fake_services/fake_services.h"
#include "testing/qor_store/object_store.h"
#include "testing/qor_store/qor_store_server.h"

namespace kestrun::fusetest {

struct BlockMountPeers {
    static constexpr int32_t kStatusMethod = 2007;

    // `generalConfig` and `clientConfig` are added to the [kestrun] and [kestrun-client]
    // sections of the daemon's configuration.
    explicit BlockMountPeers(const std::string& name, const std::string& generalConfig = "",
                             const std::string& clientConfig = "") {
        namespace pt = kestrun::protocol::type;
        work = std::filesystem::temp_directory_path() /
               ("kestrun-" + name + "-" + std::to_string(getpid()));
        std::filesystem::create_directories(work + "/data");
        std::filesystem::create_directories(work + "/tmp");
        std::filesystem::create_directories(work + "/local");
        kestrun::testing::QorStoreServerOptions options;
        options.root = work + "/root";
        store = std::make_unique<kestrun::testing::QorStoreServer>(options);
        store->credentials().Put({"AKID", "secret", "", 0});
        std::string error;
        if (!store->Start(&error)) ADD_FAILURE() << error;
        store->store().CreateBucket("bkt");
        model.addNamespace({"blk", "qor://bkt.127.0.0.1:" + std::to_string(store->port()) + "/data",
                            pt::NamespaceMode::BLOCK_MODE, "AKID", "secret"});
        kestrun::testing::FakeFileTemplate cold;
        cold.storagePolicy = pt::StoragePolicy::COLD;
        model.setFileTemplate("vnf://blk/", cold);
        nss = std::make_unique<kestrun::testing::FakeNamespaceService>(
            std::make_unique<kestrun::testing::FakeNamespaceAdmin>(model));
        model.install(*nss);
        auto status = nss->handler(kStatusMethod);
        std::atomic<bool>* fail = &failStatus;
        nss->setHandler(kStatusMethod, [status, fail](const kestrun::testing::ReceivedCall& call) {
            return fail->load() ? kestrun::testing::FakeOutcome::failure(23000, "status down")
                                : status(call);
        });
        const std::string config = work + "/kestrun.cfg";
        std::ofstream(config) << "[kestrun]\nlogger.dir = " << work
                              << "/log\ntmpfile.cleaner.enable = false\n"
                              << "metrics.enable = false\nlogger.sync = true\n"
                              << generalConfig << "[kestrun-client]\n"
                              << "client.rpc.timeout.millisecond = 10000\n"
                              << "client.qor.retry = 1\n"
                              << "client.temp-data-dirs = " << work << "/tmp\n"
                              << "client.data-cache.local.data-dirs = " << work << "/data\n"
                              << clientConfig;
        std::filesystem::permissions(config, std::filesystem::perms::owner_read |
                                                 std::filesystem::perms::owner_write);
    }

    ~BlockMountPeers() {
        if (nss) nss->stop();
        nss.reset();
        store.reset();
        std::error_code ec;
        std::filesystem::remove_all(work, ec);
    }

    std::vector<std::string> env(std::vector<std::string> more = {}) const {
        more.push_back("Q9SDK_CONF_DIR=" + work);
        more.push_back("CLIENT_NAMESPACE_RPC_ADDRESS=" + nss->address());
        return more;
    }

    // How many blocklet objects the store holds for a file of the model.
    size_t blockletObjects(const std::string& fileUri) const {
        auto e = model.entry(fileUri);
        if (!e) return 0;
        size_t n = 0;
        for (int i = 0;; ++i) {
            kestrun::testing::ObjectMeta meta;
            if (!store->store().Head("bkt", blockletKey(e->fileId, i), &meta).ok()) break;
            ++n;
        }
        return n;
    }
    static std::string blockletKey(const std::string& fileId, int index) {
        return "data/" + fileId + "-" + std::to_string(index);
    }

    std::string work;
    std::unique_ptr<kestrun::testing::QorStoreServer> store;
    kestrun::testing::FakeBlockNamespace model;
    std::unique_ptr<kestrun::testing::FakeNamespaceService> nss;
    std::atomic<bool> failStatus{false};
};

}  // namespace kestrun::fusetest
