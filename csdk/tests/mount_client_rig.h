/*
 * Builds fixtures that stand up a client runtime over a local Qor store server and hand out mount
 * clients for it. MountClientRig starts the store, configures a LibclientMain, registers
 * namespaces, binds the Qor and HDFS library roots to that runtime, and publishes roots and
 * runtime through process-wide globals that its destructor clears again. BlockMountRig wraps a
 * BlockRig, adds a buffer quota, flush permits, a staging data directory and a cold file template,
 * then publishes the block-mode root the same way. Because the globals are process-wide, a second
 * live rig replaces the first one's. The write helpers open a writer, push the data in 1 MiB
 * pieces and finalize, returning the first non-zero result.
 */
#pragma once

// A client runtime for the mount clients over the local Qor store: the store on 127.0.0.1, the
// runtime with its backend service, buffer quota and namespace manager (with a namespace table of
// its own, no namespace service), the object-store library root bound to it, and a cache-mode
// client for bucket "bkt" with the store's keys.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>

#include "client/client_backend_service.h"
#include "client/libclient_main.h"
#include "client/libclient_options.h"
#include "client/memory_buffer_manager.h"
#include "client/namespace_manager.h"
#include "common/generated/message_enums.h"
#include "common/generated/namespace_info_proto.h"
#include "common/tests/temp_dir.h"
#include "csdk/cache_mode_client.h"
#include "csdk/native_blocklet_stream.h"
#include "modes/hdfs/lib_hdfs_main.h"
#include "modes/qor/lib_qor_main.h"
#include "testing/qor_store/object_store.h"
#include "testing/qor_store/qor_store_controls.h"
#include "testing/qor_store/qor_store_server.h"

namespace kestrun::csdk_test {

namespace pt = kestrun::protocol::type;

// Writes `data` to `path` through a native writer of the client, in pieces of at most 1 MiB,
// and finalizes it.
inline ClientResult writeWithClient(CacheModeClient& c, const std::string& path,
                                    const std::string& data, bool append = false) {
    // On append, the file's current status comes from the client. Otherwise a new status is made
    // with mode 0100644 (regular file, rw-r--r--) owned by "tester".
    std::shared_ptr<InodeInfo> status;
    if (append) {
        auto r = c.getObjectStatus(S(path), status);
        if (r.code != 0) return r;
    } else {
        status = AbstractModeClient::createStatusOfFile(S(path), 0100644, S("tester"), S("tester"));
    }
    std::shared_ptr<NativeBlockletWriter> writer;
    auto r = c.createWithWriter(S(path), true, append, status, writer);
    if (r.code != 0) return r;
    // Example: 8 MiB + 4321 bytes takes nine writes, eight of 1048576 bytes and a last one of
    // 4321. Empty data makes no write call and goes straight to finalize.
    for (size_t off = 0; off < data.size(); off += 1048576) {
        const size_t n = std::min<size_t>(1048576, data.size() - off);
        r = c.halvexWriterWrite(writer, data.data() + off, n);
        if (r.code != 0) return r;
    }
    return c.halvexWriterFinalize(writer);
}

// dir is declared first, so it exists before store uses it and, with members destroyed in reverse
// order, is removed last.
struct MountClientRig {
    MountClientRig() {
        kestrun::testing::QorStoreServerOptions options;
        options.root = dir / "root";
        store = std::make_unique<kestrun::testing::QorStoreServer>(options);
        // These keys match the ones addNamespace stores and the ones makeClient sets on every
        // client.
        store->credentials().Put({"AKID", "secret", "", 0});
        std::string error;
        EXPECT_TRUE(store->Start(&error)) << error;
        // Loopback plus the port the store reports after Start; makeClient hands this endpoint to
        // each client.
        endpoint = "127.0.0.1:" + std::to_string(store->port());

        std::filesystem::create_directories(dir / "tmp");
        main = std::make_shared<LibclientMain>(nullptr);
        auto opts = main->getLibclientOptions();
        EXPECT_TRUE(opts->loadConfig());
        // Temporary data goes under the rig's own temp directory, so nothing outlives the rig.
        opts->loadExternalConf("{\"client.temp-data-dirs\": \"" + (dir / "tmp") + "\"}");
        opts->set(&LibclientSettings::qorRetry, 1);
        main->setCacheService(std::make_shared<ClientBackendService>(main));
        main->setBufferManager(std::make_shared<MemoryBufferManager>(int64_t{1} << 30, 0.9f));
        manager = std::make_shared<NamespaceManager>(main);
        main->setNamespaceManager(manager);
        // Three namespaces: two on bucket "bkt" (cache and block mode) and one with a file URI.
        // Tests can register more later, as the HDFS tests do.
        addNamespace("ns1", "qor://bkt/nsroot", pt::NamespaceMode::CACHE_MODE);
        addNamespace("blk", "qor://bkt/blk", pt::NamespaceMode::BLOCK_MODE);
        addNamespace("plain", "file:///tmp/x", pt::NamespaceMode::CACHE_MODE);
        root = std::make_shared<LibQorMain>();
        root->bind(main);
        // Each root is bound to this runtime before it is published.
        gLibQorMainPtr = root;
        hdfsRoot = std::make_shared<LibHdfsMain>();
        hdfsRoot->bind(main);
        gLibHdfsMainPtr = hdfsRoot;
        AbstractModeClient::setLibclientMain(main);
        client = makeClient("cache_ns");
    }

    // Teardown runs in reverse: the client is dropped, then the globals are cleared, then the
    // manager is stopped, and the store is shut down last.
    ~MountClientRig() {
        client.reset();
        AbstractModeClient::setLibclientMain(nullptr);
        gLibQorMainPtr.reset();
        gLibHdfsMainPtr.reset();
        if (manager) manager->stop();
        store.reset();
    }

    // Both caches hold up to `capacity` entries for 60 s. Every client uses the same keys and
    // endpoint as the store.
    std::shared_ptr<CacheModeClient> makeClient(const std::string& ns, int capacity = 1000) {
        auto c = std::make_shared<CacheModeClient>(S(ns));
        c->initDirEntryCache(capacity, 60);
        c->initInodeCache(capacity, 60);
        c->setCredential("AKID", "secret", nullptr, nullptr, 0);
        c->setObjectStoreSettings(S(endpoint), true);
        return c;
    }

    void addNamespace(const std::string& name, const std::string& uri, pt::NamespaceMode mode) {
        auto info = std::make_shared<pt::NamespaceInfoProto>();
        info->setName(S(name));
        info->setUri(S(uri));
        info->setAccessKey(S("AKID"));
        info->setAccessSecret(S("secret"));
        info->setMode(mode);
        manager->addNamespaceInfo(info);
    }

    // Counts journal entries for one method; the overload below counts every entry.
    size_t storeRequests(const std::string& method) const {
        size_t n = 0;
        for (const auto& e : store->controls().Journal()) {
            if (e.method == method) ++n;
        }
        return n;
    }
    size_t storeRequests() const { return store->controls().Journal().size(); }

    kestrun::testing::TempDir dir;
    std::unique_ptr<kestrun::testing::QorStoreServer> store;
    std::string endpoint;
    std::shared_ptr<LibclientMain> main;
    std::shared_ptr<NamespaceManager> manager;
    std::shared_ptr<LibQorMain> root;
    std::shared_ptr<LibHdfsMain> hdfsRoot;
    std::shared_ptr<CacheModeClient> client;
};

}  // namespace kestrun::csdk_test

// A block-mode runtime for the mount clients: the fake namespace service answering from its
// block-mode model, namespace "blk" on the local Qor store (bucket "bkt", data under "data/"),
// new files in the cold storage policy, the block-mode root as the process's root, and a
// BlockModeClient of "blk".
#include "client/concurrency_manager.h"
#include "csdk/block_mode_client.h"
#include "modes/vnf/call/block/tests/block_call_rig.h"
#include "modes/vnf/lib_vnf_main.h"

namespace kestrun::csdk_test {

// One block-mode namespace "blk" over bucket "bkt". The client config allows a single Qor retry.
inline kestrun::testing::BlockRigSettings blockMountSettings() {
    kestrun::testing::BlockRigSettings s;
    s.namespaces = {
        {"blk", "qor://bkt.{store}/data", pt::NamespaceMode::BLOCK_MODE, "AKID", "secret"},
    };
    s.clientConfig = "client.qor.retry = 1\n";
    return s;
}

struct BlockMountRig {
    // The bucket is created first, before the client or model touches it. Four flush permits are
    // started before they are installed on the runtime.
    BlockMountRig() : rig(blockMountSettings()) {
        rig.store->store().CreateBucket("bkt");
        rig.main->setBufferManager(std::make_shared<MemoryBufferManager>(int64_t{1} << 30, 0.9f));
        permits = std::make_shared<ConcurrencyManager>(4, S("FlushLocal"));
        permits->start();
        rig.main->setFlushLocalConcurrencyManager(permits);
        std::filesystem::create_directories(rig.dir / "staging");
        rig.main->getLibclientOptions()->setDataDirs(std::make_shared<StringPtrList>(
            StringPtrList{S(rig.dir / "staging")}));
        kestrun::testing::FakeFileTemplate cold;
        cold.storagePolicy = pt::StoragePolicy::COLD;
        rig.model.setFileTemplate("vnf://blk/", cold);
        {
            // Set under gLibVnfMainMtx, the same lock the destructor takes to reset it.
            std::lock_guard<std::mutex> guard(gLibVnfMainMtx);
            gLibVnfMainPtr = rig.root;
        }
        AbstractModeClient::setLibclientMain(rig.main);
        client = makeClient("blk");
    }

    // Mirrors the constructor: client first, then the runtime, then the root under its lock, and
    // the permits stopped last.
    ~BlockMountRig() {
        client.reset();
        AbstractModeClient::setLibclientMain(nullptr);
        {
            std::lock_guard<std::mutex> guard(gLibVnfMainMtx);
            gLibVnfMainPtr.reset();
        }
        if (permits) permits->stop();
    }

    std::shared_ptr<BlockModeClient> makeClient(const std::string& ns, int capacity = 1000) {
        auto c = std::make_shared<BlockModeClient>(S(ns));
        c->initDirEntryCache(capacity, 60);
        c->initInodeCache(capacity, 60);
        c->setCredential("AKID", "secret", nullptr, nullptr, 0);
        c->setObjectStoreSettings(S(rig.endpoint), true);
        return c;
    }

    // A directory or finalized file of the model, put directly.
    void putEntry(const std::string& uri, bool directory, int64_t size = 0,
                  pt::FsState state = pt::FsState::Finalized) {
        // Directories are always Finalized whatever `state` says; files take `state`. Every entry
        // gets the cold policy, and a non-zero result from put fails the test, naming the URI.
        kestrun::testing::FakeBlockEntry e;
        e.uri = uri;
        e.type = directory ? pt::FileletType::Directory : pt::FileletType::File;
        e.size = size;
        e.state = directory ? pt::FsState::Finalized : state;
        e.storagePolicy = pt::StoragePolicy::COLD;
        EXPECT_EQ(rig.model.put(e), 0) << uri;
    }

    // Number of calls with this method id that the fake namespace service has recorded.
    size_t calls(int32_t method) const { return rig.nss->count(method); }

    kestrun::testing::BlockRig rig;
    std::shared_ptr<ConcurrencyManager> permits;
    std::shared_ptr<BlockModeClient> client;
};

// Writes `data` to `path` through a new file's writer, in pieces of at most 1 MiB, and finalizes.
inline ClientResult writeWithBlockClient(BlockModeClient& c, const std::string& path,
                                         const std::string& data) {
    // A new file each time; unlike writeWithClient there is no append path.
    auto status =
        AbstractModeClient::createStatusOfFile(S(path), 0100644, S("tester"), S("tester"));
    std::shared_ptr<NativeBlockletWriter> writer;
    auto r = c.createFileletWithWriter(S(path), 1, status, writer);
    if (r.code != 0) return r;
    for (size_t off = 0; off < data.size(); off += 1048576) {
        const size_t n = std::min<size_t>(1048576, data.size() - off);
        r = c.halvexWriterWrite(writer, data.data() + off, n);
        if (r.code != 0) return r;
    }
    return c.halvexWriterFinalize(writer);
}

}  // namespace kestrun::csdk_test
