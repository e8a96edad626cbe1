/*
 * Builds a whole client in its constructor, wired to a local Qor store and a fake namespace
 * service, then blocks until the table for namespace ns1 has arrived so tests can issue calls at
 * once. The constructor's order matters: the store starts first so its port can be put into
 * namespace URIs and configuration, the block model is filled before the service that answers from
 * it is built, and client options are set before the namespace manager starts its connectors.
 * Tests build requests with header, raw or request, drive a call with run, seed and check objects
 * with put and exists, and read results through code, message and data. The destructor stops the
 * manager and the service before releasing the store.
 */
#pragma once

// A client runtime for the block-mode calls: the fake namespace service answering from a
// block-mode model (with its administrative HTTP paths), a local Qor store holding the
// namespace's data, the namespace manager and a block-mode root bound to the runtime.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "backend/backend_requests.h"
#include "backend/fs_backend.h"
#include "backend/qor_op_context.h"
#include "client/client_backend_service.h"
#include "client/client_call_base.h"
#include "client/libclient_main.h"
#include "client/libclient_options.h"
#include "client/namespace_connector.h"
#include "client/namespace_manager.h"
#include "common/generated/dezev_credential_proto.h"
#include "common/generated/dezev_credential_token_proto.h"
#include "common/generated/request_header_proto.h"
#include "common/tests/temp_dir.h"
#include "modes/vnf/lib_vnf_main.h"
#include "qor/qor_records.h"
#include "testing/fake_services/fake_block_namespace.h"
#include "testing/fake_services/fake_namespace_admin.h"
#include "testing/fake_services/fake_services.h"
#include "testing/qor_store/object_store.h"
#include "testing/qor_store/qor_store_controls.h"
#include "testing/qor_store/qor_store_server.h"

namespace kestrun::testing {

namespace pt = kestrun::protocol::type;

// Wraps a copy of the string in a new shared string, the StringPtr form that the options and
// protos below take.
inline StringPtr S(const std::string& s) { return std::make_shared<std::string>(s); }

// A request that counts the outcomes it receives.
class CountingRequest : public SimpleRequest {
  public:
    // Forwards to SimpleRequest and then counts, so tests can check that exactly one outcome,
    // error or data, reached the request.
    void handleErrorResult(int32_t code, const StringPtr& message) override {
        SimpleRequest::handleErrorResult(code, message);
        ++outcomes;
    }
    void handleDataResult(const StringPtr& data) override {
        SimpleRequest::handleDataResult(data);
        ++outcomes;
    }
    // Atomic because one test polls it from the test thread while the call completes it elsewhere.
    std::atomic<int> outcomes{0};
};

// firstId and idBatchSize go into the block model's options, and rpcTimeoutMs goes into the client
// options.
struct BlockRigSettings {
    uint64_t firstId = 1000;
    int32_t idBatchSize = 1000;
    int32_t rpcTimeoutMs = 2000;
    // More namespaces; "{store}" in a URI becomes the local store's host:port.
    std::vector<FakeNamespaceConfig> namespaces;
    // Lines of the client section of a configuration file loaded before the rig's own settings;
    // "{store}" becomes the local store's host:port.
    std::string clientConfig;
};

struct BlockRig {
    explicit BlockRig(BlockRigSettings s = {})
        : settings(s), model(FakeBlockNamespaceOptions{s.firstId, s.idBatchSize}) {
        QorStoreServerOptions options;
        options.root = dir / "root";
        store = std::make_unique<QorStoreServer>(options);
        // These keys match ns1's keys, the token built by header() and the credential built by
        // context().
        store->credentials().Put({"AKID", "secret", "", 0});
        std::string error;
        // A failed start is recorded but does not stop construction, so later steps may fail
        // against a store that is not running.
        EXPECT_TRUE(store->Start(&error)) << error;
        endpoint = "127.0.0.1:" + std::to_string(store->port());

        model.addNamespace({"ns1", "qor://bkt/prefix", pt::NamespaceMode::BLOCK_MODE, "AKID",
                            "secret"});
        for (auto config : s.namespaces) {
            if (auto at = config.uri.find("{store}"); at != std::string::npos) {
                config.uri.replace(at, 7, endpoint);
            }
            model.addNamespace(config);
        }
        nss = std::make_unique<FakeNamespaceService>(std::make_unique<FakeNamespaceAdmin>(model));
        model.install(*nss);

        owner = std::make_shared<LibclientMain>(nullptr);
        // main is the same object as owner, fetched through shared_from_this and cast back to
        // LibclientMain.
        main = std::static_pointer_cast<LibclientMain>(owner->shared_from_this());
        auto opts = main->getLibclientOptions();
        if (!s.clientConfig.empty()) {
            confDir = dir / "conf";
            std::filesystem::create_directories(confDir);
            std::string config = s.clientConfig;
            // Unlike the URI case, every "{store}" is replaced. The search restarts from the front
            // each time, and it ends because the endpoint text never contains "{store}".
            for (auto at = config.find("{store}"); at != std::string::npos;
                 at = config.find("{store}")) {
                config.replace(at, 7, endpoint);
            }
            // The file gets a "[kestrun-client]" header line ahead of the caller's lines and is
            // read from confDir by loadConfig. The set() calls below come after it.
            std::ofstream(confDir + "/kestrun.cfg") << "[kestrun-client]\n" << config;
            opts->setDefaultConfDir(confDir.c_str());
            EXPECT_TRUE(opts->loadConfig());
        }
        opts->set(&LibclientSettings::qorRetry, 1);
        opts->set(&LibclientSettings::rpcTimeoutMs, settings.rpcTimeoutMs);
        opts->set(&LibclientSettings::namespaceRpcAddress, S(nss->address()));
        TimerSettings timer;
        // Short connected and disconnected intervals and a 50 ms connect-wait slice are passed to
        // the manager as its timer settings.
        timer.connectedIntervalMs = 50;
        timer.disconnectedIntervalMs = 100;
        timer.callWaitMs = 2000;
        timer.connectWaitSliceMs = 50;
        manager = std::make_shared<NamespaceManager>(main, timer);
        // The manager and cache service are registered on main before the root is bound to main
        // and before any connector starts.
        main->setNamespaceManager(manager);
        main->setCacheService(std::make_shared<ClientBackendService>(main));
        root = std::make_shared<LibVnfMain>();
        root->bind(main);
        manager->startConnectors();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Polls every 10 ms for up to 10 seconds. A timeout is only recorded, and the rig is still
        // returned.
        while (std::chrono::steady_clock::now() < deadline && !ready()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(ready()) << "the namespace table did not arrive";
    }

    // manager and nss can be null only if construction stopped early. The store is released
    // explicitly, ahead of the members declared before it.
    ~BlockRig() {
        if (manager) manager->stop();
        if (nss) nss->stop();
        store.reset();
    }

    // Ready means the default connector holds a configuration and ns1's namespace info can be
    // looked up.
    bool ready() const {
        auto connector = manager->getDefaultNamespaceConnector();
        return connector && connector->getConfiguration() &&
               manager->getNamespaceInfo(S("ns1"), StringPtr());
    }

    void setServers(const std::string& list) {
        main->getLibclientOptions()->set(&LibclientSettings::namespaceRpcAddress, S(list));
    }

    // The access keys are encoded into a token proto, that token into a credential proto, and that
    // into the header. The header also points calls at the local store with a retry count of 1.
    std::shared_ptr<pt::RequestHeaderProto> header(const std::string& ns = "ns1") {
        auto h = std::make_shared<pt::RequestHeaderProto>();
        h->setUser(S("tester"));
        h->setNsName(S(ns));
        auto credential = std::make_shared<pt::DezevCredentialProto>();
        credential->setUseToken(true);
        auto keys = std::make_shared<pt::DezevCredentialTokenProto>();
        keys->setAccessKeyId(S("AKID"));
        keys->setAccessKeySecret(S("secret"));
        keys->setSecurityToken(S(""));
        credential->setTokenData(keys->encode());
        h->setCredentialsData(credential->encode());
        h->setQorEndpoint(S(endpoint));
        h->setUseSLD(true);
        h->setRetryCount(1);
        return h;
    }

    // A request over raw bytes and a header.
    static std::shared_ptr<CountingRequest> raw(const std::string& bytes,
                                                const std::shared_ptr<pt::RequestHeaderProto>& h) {
        auto r = std::make_shared<CountingRequest>();
        r->_request = S(bytes);
        r->_requestHeader = h;
        return r;
    }

    template <typename Proto>
    std::shared_ptr<CountingRequest> request(const std::shared_ptr<Proto>& message) {
        auto h = header();
        message->setRequestHeaderData(h->encode());
        return raw(*message->encode(), h);
    }

    template <typename Call>
    std::shared_ptr<Call> run(const std::shared_ptr<ClientRequestBase>& request) {
        auto call = std::make_shared<Call>(main, request);
        call->execute();
        // A false result from wait_for counts as finished. Otherwise a failure is recorded, but
        // the call is still returned.
        EXPECT_FALSE(call->_waiter.wait_for(30)) << "the call did not finish";
        return call;
    }

    QorOpContextPtr context() {
        auto c = std::make_shared<QorOpContext>(
            std::make_shared<DezevCredentialInfo>(S("AKID"), S("secret"), S("")));
        c->setEndpoint(S(endpoint));
        c->setUseSLD(true);
        c->setRetryCount(1);
        return c;
    }

    // Stores `body` as qor://bkt/prefix/<key>.
    void put(const std::string& key, const std::string& body) {
        auto r = std::make_shared<BePutRequest>();
        r->path = S("qor://bkt/prefix/" + key);
        r->buffer = body.data();
        r->size = static_cast<int64_t>(body.size());
        r->context = context();
        QorPutResult result;
        r->result = &result;
        auto done = main->getCacheService()->getFsBackend()->put(r);
        ASSERT_EQ(done->code, 0) << (done->message ? *done->message : "");
    }

    bool exists(const std::string& key) {
        ObjectMeta meta;
        // Looks up bucket "bkt" under key "prefix/<key>", the same layout put writes to.
        return store->store().Head("bkt", "prefix/" + key, &meta).ok();
    }

    static int32_t code(const std::shared_ptr<ClientCallBase>& call) {
        return call->getClientRequest()->_errorCode;
    }
    static std::string message(const std::shared_ptr<ClientCallBase>& call) {
        // A null error message is returned as an empty string, so tests can compare it directly.
        const auto& m = call->getClientRequest()->_errorMsg;
        return m ? *m : std::string();
    }
    static StringPtr data(const std::shared_ptr<ClientCallBase>& call) {
        return call->getClientRequest()->_data;
    }

    BlockRigSettings settings;
    // dir is declared before store, so the store's root under dir is destroyed first.
    TempDir dir;
    std::string confDir;
    // model is declared before nss, so the admin built over model never outlives it.
    FakeBlockNamespace model;
    std::unique_ptr<QorStoreServer> store;
    std::unique_ptr<FakeNamespaceService> nss;
    std::string endpoint;
    std::shared_ptr<LibclientMain> owner;
    std::shared_ptr<LibclientMain> main;
    std::shared_ptr<NamespaceManager> manager;
    std::shared_ptr<LibVnfMain> root;
};

}  // namespace kestrun::testing
