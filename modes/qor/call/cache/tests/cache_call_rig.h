#pragma once

// A client runtime for the cache-mode calls: a local Qor store (or, in the moto variant, a bucket
// of its own on a moto_server), optionally the fake namespace service with a namespace table, the
// backend service and the namespace manager, plus builders of request headers and requests and a
// runner that executes a call and waits for it.
//
// The moto variant (RigSettings::s3Endpoint set) maps the namespaces that keep the default URI to
// "s3://<bucket>/prefix" on that server and creates the bucket; headers then carry a token
// credential (moto takes any key), the server's endpoint, useSLD on and https off.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "backend/backend_requests.h"
#include "backend/fs_backend.h"
#include "backend/qor_op_context.h"
#include "backend/tests/object_store_peers.h"
#include "client/client_backend_service.h"
#include "client/client_call_base.h"
#include "client/libclient_main.h"
#include "client/libclient_options.h"
#include "client/memory_buffer_manager.h"
#include "client/namespace_connector.h"
#include "client/namespace_manager.h"
#include "common/generated/configuration_info_proto.h"
#include "common/generated/dezev_credential_proto.h"
#include "common/generated/dezev_credential_provider_proto.h"
#include "common/generated/dezev_credential_token_proto.h"
#include "common/generated/namespace_info_proto.h"
#include "common/generated/request_header_proto.h"
#include "common/inode_info.h"
#include "common/kestrun_configuration.h"
#include "common/tests/temp_dir.h"
#include "modes/qor/call/cache/cache_call_common.h"
#include "modes/qor/call/cache/cache_calls.h"
#include "modes/qor/lib_qor_main.h"
#include "qor/qor_records.h"
#include "rpc/iobuf.h"
#include "testing/fake_cache_connector/fake_cache_connector.h"
#include "testing/fake_services/fake_services.h"
#include "testing/qor_store/object_store.h"
#include "testing/qor_store/qor_store_controls.h"
#include "testing/qor_store/qor_store_server.h"

namespace kestrun::testing {

namespace pt = kestrun::protocol::type;
using namespace kestrun::modes::qor;

// The default URI of a rig namespace; the moto variant replaces it by its bucket's.
inline constexpr const char* kRigDefaultUri = "qor://bkt/prefix";

// One namespace of the table the fake service announces.
struct RigNamespace {
    std::string name;
    bool askFlag = false;
    std::string askText;
    std::string uri = kRigDefaultUri;
};

struct RigSettings {
    bool withService = false;
    // A service address where nothing listens: the table never arrives.
    bool deadService = false;
    bool metaCache = false;
    bool dataCache = false;
    bool sliceCache = false;
    int32_t rpcTimeoutMs = 2000;
    // The block-cache type of the namespace connectors; "fake" installs FakeCacheConnector.
    std::string cacheType{};
    int64_t restoreDelayMs = 0;
    std::vector<RigNamespace> namespaces = {{"ns1", true, ""}};
    // The moto variant: the server's address ("127.0.0.1:port") and the bucket the rig creates
    // there (default: one named after the running test).
    std::string s3Endpoint{};
    std::string bucket{};
    // Further options, set before the namespace connectors start.
    std::function<void(LibclientOptions&)> configure{};
    // When above 0: a buffer manager of this capacity, set before the namespace connectors start
    // (the cache connectors take theirs then).
    int64_t bufferBytes = 0;
};

// A read request that records the count it is told and how often it received an outcome.
class RecordingRequest : public SimpleRequest {
  public:
    void notifyReadSuccess(uint64_t length) override { reported = static_cast<int64_t>(length); }
    void handleErrorResult(int32_t code, const StringPtr& message) override {
        ++outcomes;
        SimpleRequest::handleErrorResult(code, message);
    }
    void handleDataResult(const StringPtr& data) override {
        ++outcomes;
        SimpleRequest::handleDataResult(data);
    }
    int64_t reported = -1;
    std::atomic<int> outcomes{0};
};

struct CallRig {
    explicit CallRig(RigSettings s = {}) : settings(std::move(s)) {
        if (onMoto()) {
            if (settings.bucket.empty()) settings.bucket = backend_test::testBucket("call-");
            endpoint = settings.s3Endpoint;
            for (auto& ns : settings.namespaces) {
                if (ns.uri == kRigDefaultUri) ns.uri = "s3://" + settings.bucket + "/prefix";
            }
            S3Backend s3{S3BackendConf()};
            EXPECT_EQ(backend_test::makeS3Bucket(s3, context(), settings.bucket), 0);
        } else {
            QorStoreServerOptions options;
            options.root = dir / "root";
            options.restore_delay_ms = settings.restoreDelayMs;
            store = std::make_unique<QorStoreServer>(options);
            store->credentials().Put({"AKID", "secret", "", 0});
            std::string error;
            EXPECT_TRUE(store->Start(&error)) << error;
            endpoint = "127.0.0.1:" + std::to_string(store->port());
        }

        owner = std::make_shared<LibclientMain>(nullptr);
        main = std::static_pointer_cast<LibclientMain>(owner->shared_from_this());
        auto opts = main->getLibclientOptions();
        opts->set(&LibclientSettings::qorRetry, 1);
        opts->set(&LibclientSettings::rpcTimeoutMs, settings.rpcTimeoutMs);
        opts->set(&LibclientSettings::metaCacheEnable, settings.metaCache);
        opts->set(&LibclientSettings::dataCacheEnable, settings.dataCache);
        opts->set(&LibclientSettings::sliceCacheEnable, settings.sliceCache);
        if (settings.cacheType == "fake") FakeCacheConnectorPlugin::install();
        if (!settings.cacheType.empty()) {
            opts->set(&LibclientSettings::dataCacheType, S(settings.cacheType));
        }
        if (settings.configure) settings.configure(*opts);
        if (settings.bufferBytes > 0) {
            main->setBufferManager(std::make_shared<MemoryBufferManager>(settings.bufferBytes, 0.9f));
        }
        if (settings.withService) {
            nss = std::make_unique<FakeNamespaceService>();
            FakeClusterView view;
            view.configuration = table();
            nss->setView(view);
            opts->set(&LibclientSettings::namespaceRpcAddress, S(nss->address()));
        } else if (settings.deadService) {
            opts->set(&LibclientSettings::namespaceRpcAddress, S("127.0.0.1:1"));
        }
        TimerSettings timer;
        timer.connectedIntervalMs = 50;
        timer.disconnectedIntervalMs = 100;
        timer.callWaitMs = 2000;
        timer.connectWaitSliceMs = 50;
        manager = std::make_shared<NamespaceManager>(main, timer);
        main->setNamespaceManager(manager);
        main->setCacheService(std::make_shared<ClientBackendService>(main));
        root = std::make_shared<LibQorMain>();
        root->bind(main);
        if (settings.withService) {
            manager->startConnectors();
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (std::chrono::steady_clock::now() < deadline && !ready()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            EXPECT_TRUE(ready()) << "the namespace table did not arrive";
        } else {
            for (const auto& ns : settings.namespaces) manager->addNamespaceInfo(info(ns));
        }
    }

    ~CallRig() {
        if (manager) manager->stop();
        if (nss) nss->stop();
        store.reset();
    }

    bool onMoto() const { return !settings.s3Endpoint.empty(); }
    // The backend URL of the first namespace's root, with a slash at the end.
    std::string base() const {
        return onMoto() ? "s3://" + settings.bucket + "/prefix/" : "qor://bkt/prefix/";
    }

    bool ready() const {
        auto connector = manager->getDefaultNamespaceConnector();
        return connector && connector->getConfiguration() &&
               manager->getNamespaceInfo(S(settings.namespaces.front().name), StringPtr());
    }

    static pt::NamespaceInfoProtoPtr info(const RigNamespace& ns) {
        auto info = std::make_shared<pt::NamespaceInfoProto>();
        info->setName(S(ns.name));
        info->setUri(S(ns.uri));
        info->setAccessKey(S("AKID"));
        info->setAccessSecret(S("secret"));
        info->setAttrFlag8(ns.askFlag);
        if (!ns.askText.empty()) info->setAttrText5(S(ns.askText));
        return info;
    }

    std::string table() const {
        auto config = std::make_shared<pt::ConfigurationInfoProto>();
        config->setVersion(1);
        auto list = std::make_shared<std::vector<pt::NamespaceInfoProtoPtr>>();
        for (const auto& ns : settings.namespaces) list->push_back(info(ns));
        config->setNamespaces(list);
        return *config->encode();
    }

    // Token credentials carry the caller's own keys; provider credentials use the process's.
    static StringPtr credentialData(bool useToken, bool withToken, bool withProvider) {
        auto credential = std::make_shared<pt::DezevCredentialProto>();
        credential->setUseToken(useToken);
        if (withToken) {
            auto keys = std::make_shared<pt::DezevCredentialTokenProto>();
            keys->setAccessKeyId(S("AKID"));
            keys->setAccessKeySecret(S("secret"));
            keys->setSecurityToken(S(""));
            credential->setTokenData(keys->encode());
        }
        if (withProvider) {
            auto provider = std::make_shared<pt::DezevCredentialProviderProto>();
            provider->setFormat(1);
            credential->setProviderData(provider->encode());
        }
        return credential->encode();
    }

    std::shared_ptr<pt::RequestHeaderProto> header(const std::string& ns = "ns1") {
        auto h = std::make_shared<pt::RequestHeaderProto>();
        h->setUser(S("tester"));
        h->setNsName(S(ns));
        h->setCredentialsData(credentialData(true, true, false));
        h->setQorEndpoint(S(endpoint));
        h->setUseSLD(true);
        h->setRetryCount(1);
        return h;
    }

    template <typename Proto>
    static std::shared_ptr<RecordingRequest> request(
        const std::shared_ptr<Proto>& message, const std::shared_ptr<pt::RequestHeaderProto>& h) {
        if (h) message->setRequestHeaderData(h->encode());
        auto r = std::make_shared<RecordingRequest>();
        r->_request = message->encode();
        r->_requestHeader = h;
        return r;
    }

    // Builds the call over the request (or, for a request without header, over the namespace
    // name), runs it and waits for its outcome.
    template <typename Call>
    std::shared_ptr<Call> run(const std::shared_ptr<ClientRequestBase>& request,
                              int32_t method = 0) {
        std::shared_ptr<Call> call;
        if (request->_requestHeader) {
            call = std::make_shared<Call>(main, request);
        } else {
            call = std::make_shared<Call>(main, S("ns1"), StringPtr());
            call->setClientRequest(request);
        }
        call->setMethodId(method);
        call->execute();
        EXPECT_FALSE(call->_waiter.wait_for(30)) << "the call did not finish";
        return call;
    }

    QorOpContextPtr context() {
        auto c = std::make_shared<QorOpContext>(
            std::make_shared<DezevCredentialInfo>(S("AKID"), S("secret"), S("")));
        c->setEndpoint(S(endpoint));
        c->setUseSLD(true);
        // moto now and then answers a concurrent write with 500, more often on a loaded machine:
        // further attempts absorb it.
        c->setRetryCount(onMoto() ? 4 : 1);
        return c;
    }

    // Stores `body` as <base><key>, with a checksum header when one is given.
    void put(const std::string& key, const std::string& body, const std::string& checksum = "") {
        auto r = std::make_shared<BePutRequest>();
        r->path = S(base() + key);
        r->buffer = body.data();
        r->size = static_cast<int64_t>(body.size());
        r->context = context();
        if (!checksum.empty()) r->checksum = S(checksum);
        QorPutResult result;
        r->result = &result;
        auto done = main->getCacheService()->getFsBackend()->put(r);
        ASSERT_EQ(done->code, 0) << (done->message ? *done->message : "");
    }

    // The object's bytes, or "<missing>".
    std::string get(const std::string& key) {
        IOBufPtr data;
        auto r = std::make_shared<BeReadRequest>();
        r->path = S(base() + key);
        r->offset = 0;
        r->length = 1 << 24;
        r->data = &data;
        r->context = context();
        auto done = main->getCacheService()->getFsBackend()->read(r);
        if (done->code != 0) return "<missing>";
        return data ? data->to_string() : std::string();
    }

    bool exists(const std::string& key) {
        if (onMoto()) {
            InodeInfo info;
            auto r = std::make_shared<BeGetStatusRequest>();
            r->path = S(base() + key);
            r->info = &info;
            r->metaOnly = 1;
            r->context = context();
            return main->getCacheService()->getFsBackend()->getStatus(r)->code == 0;
        }
        ObjectMeta meta;
        return store->store().Head("bkt", "prefix/" + key, &meta).ok();
    }

    // Requests the local store received (none in the moto variant, which keeps no journal).
    size_t storeRequests(const std::string& method = "") const {
        size_t n = 0;
        if (!store) return n;
        for (const auto& e : store->controls().Journal()) {
            if (method.empty() || e.method == method) ++n;
        }
        return n;
    }

    static int32_t code(const std::shared_ptr<ClientCallBase>& call) {
        return call->getClientRequest()->_errorCode;
    }
    static std::string message(const std::shared_ptr<ClientCallBase>& call) {
        const auto& m = call->getClientRequest()->_errorMsg;
        return m ? *m : std::string();
    }
    static StringPtr data(const std::shared_ptr<ClientCallBase>& call) {
        return call->getClientRequest()->_data;
    }

    RigSettings settings;
    TempDir dir;
    std::unique_ptr<QorStoreServer> store;
    std::unique_ptr<FakeNamespaceService> nss;
    std::string endpoint;
    std::shared_ptr<LibclientMain> owner;
    std::shared_ptr<LibclientMain> main;
    std::shared_ptr<NamespaceManager> manager;
    std::shared_ptr<LibQorMain> root;
};

}  // namespace kestrun::testing
