#pragma once

// The object-store reader over the "dist" block cache as the runtime loads it: a CallRig with
// cache type "dist" whose fake namespace service also answers the cache methods (file ids,
// blocklet locations, reports), plus the steps of the read-path tests: open a file, seed where
// its blocklets are cached, read it whole through a reader, and see which blocklets the store
// served.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cache-provider/dist/dist_cache_connector.h"
#include "cache-provider/dist/dist_cache_connector_plugin.h"
#include "cache-provider/local/local_cache_connector.h"
#include "client/blocklet_stream_calls.h"
#include "client/cache_connector_plugin.h"
#include "client/kestrun_client.h"
#include "client/libclient_read_context.h"
#include "common/generated/filelet_status_proto.h"
#include "common/generated/inode_status_proto.h"
#include "common/generated/nss_cache_filelet_open_request_proto.h"
#include "common/tests/time_scale.h"
#include "modes/qor/call/cache/tests/cache_call_rig.h"
#include "modes/qor/call/cache/tests/cache_read_steps.h"
#include "modes/qor/halvex_reader_qor_impl.h"
#include "modes/qor/halvex_reader_qor_impl_detail.h"
#include "testing/fake_services/fake_cache_namespace.h"

namespace kestrun::testing::distread {

using namespace cacheread;

// Rig settings for the "dist" cache; `localPort` above 0 makes the node there this host's
// storage service (the runtime connects to it and reads its blocklets by short circuit).
inline RigSettings distRigSettings(int localPort, int32_t rpcTimeoutMs) {
    // The runtime loads its built-in plug-ins once: both are installed first, as the daemon and
    // the Java entry do.
    LocalCacheConnectorPlugin::install();
    DistCacheConnectorPlugin::install();
    CacheConnectorPluginRegistry::instance().load(nullptr, nullptr);
    RigSettings s;
    s.withService = true;
    s.dataCache = true;
    s.cacheType = "dist";
    s.namespaces = {{"ns1", true, ""}};
    s.bufferBytes = 256LL << 20;
    s.rpcTimeoutMs = rpcTimeoutMs;
    s.configure = [localPort](LibclientOptions& options) {
        if (localPort > 0) {
            options.set(&LibclientSettings::storageRpcHost, S("127.0.0.1"));
            options.set(&LibclientSettings::storageRpcPort, localPort);
            options.set(&LibclientSettings::storageConnectEnable, true);
        }
        options.set(&LibclientSettings::readCacheOnReadEnable, false);
    };
    return s;
}

struct DistReadRig {
    explicit DistReadRig(RigSettings settings) : rig(std::move(settings)) {
        cacheNs.install(*rig.nss);
        rig.nss->always(kNssCacheCheckPermission, FakeOutcome::reply(""));
        auto connector = rig.manager->getNamespaceConnector(S("ns1"), nullptr);
        cache = connector
                    ? std::dynamic_pointer_cast<DistCacheConnector>(connector->getCacheConnector())
                    : nullptr;
        EXPECT_TRUE(cache) << "the namespace connector made no dist cache connector";
    }

    // Waits (bounded) until the storage connect named `address` as this host's transfer address.
    bool waitLocalNode(const std::string& address) const {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(scaledMs(10000));
        for (;;) {
            auto local = rig.main->getClient()->getStorageTransferAddress();
            if (local && *local == address) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    std::shared_ptr<InodeInfo> open(const std::string& key) { return steps.open("ns1", key); }
    std::shared_ptr<HalvexReaderQorImpl> reader(const std::shared_ptr<InodeInfo>& inode,
                                                const std::string& key) {
        return steps.reader(inode, key);
    }
    bool readRange(HalvexReaderQorImpl& reader, std::string& out, int64_t from, int64_t to,
                   bool random) {
        return steps.readRange(reader, out, from, to, random);
    }
    std::string readAll(HalvexReaderQorImpl& reader, int64_t size, bool random) {
        return steps.readAll(reader, size, random);
    }
    std::string storeEtag(const std::string& key) { return steps.storeEtag(key); }
    std::set<int64_t> backendBlocklets(const std::string& key, size_t mark, int64_t blocklets) {
        return steps.backendBlocklets(key, mark, blocklets);
    }
    size_t journalMark() const { return steps.journalMark(); }

    FakeCacheNamespace cacheNs;  // outlives the service's calls
    CallRig rig;
    CacheReadSteps steps{rig};
    std::shared_ptr<DistCacheConnector> cache;
};

}  // namespace kestrun::testing::distread
