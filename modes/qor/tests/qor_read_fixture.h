#pragma once

// A client runtime assembled without running it, bound to a local Qor store: the backend service,
// a namespace manager that knows namespace "ns1" (qor://bkt/prefix, keys of the store), a buffer
// quota, and helpers to store objects and to build request headers and read contexts.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "backend/backend_requests.h"
#include "backend/fs_backend.h"
#include "backend/qor_op_context.h"
#include "client/client_backend_service.h"
#include "client/client_metrics_service.h"
#include "client/libclient_main.h"
#include "client/libclient_options.h"
#include "client/libclient_read_context.h"
#include "client/memory_buffer_manager.h"
#include "client/namespace_manager.h"
#include "common/generated/dezev_credential_proto.h"
#include "common/generated/dezev_credential_token_proto.h"
#include "common/generated/namespace_info_proto.h"
#include "common/generated/request_header_proto.h"
#include "common/inode_info.h"
#include "common/tests/temp_dir.h"
#include "modes/qor/lib_qor_main.h"
#include "qor/qor_records.h"
#include "testing/qor_store/qor_store_controls.h"
#include "testing/qor_store/qor_store_server.h"

namespace kestrun::testing {

using kestrun::protocol::type::DezevCredentialProto;
using kestrun::protocol::type::DezevCredentialTokenProto;
using kestrun::protocol::type::NamespaceInfoProto;
using kestrun::protocol::type::RequestHeaderProto;

// Bytes that differ at every offset of a few GiB, so that a misplaced range shows.
inline std::string patternBytes(size_t n, uint64_t seed) {
    std::string out(n, '\0');
    // For seed 0 the state starts at 1 rather than 0, which the shift-xor steps would keep at 0
    // for ever.
    uint64_t x = seed * 0x9E3779B97F4A7C15ULL + 1;
    for (size_t i = 0; i < n; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        // Each state fills eight bytes low byte first; a tail shorter than eight takes only its
        // first bytes, so n = 10 uses two bytes of the second state.
        for (size_t b = 0; b < 8 && i + b < n; ++b) out[i + b] = static_cast<char>(x >> (8 * b));
    }
    return out;
}

// FNV-1a 64 of the bytes.
inline uint64_t digestOf(const char* data, size_t n) {
    uint64_t h = 1469598103934665603ULL;
    for (size_t i = 0; i < n; ++i) {
        // The unsigned char cast keeps bytes above 0x7F from sign-extending into the high bits of
        // the hash.
        h ^= static_cast<unsigned char>(data[i]);
        h *= 1099511628211ULL;
    }
    return h;
}
inline uint64_t digestOf(const std::string& s) { return digestOf(s.data(), s.size()); }

// Settings applied before the backend service is built.
struct QorReadSettings {
    int32_t downloadThreads = 5;
    int32_t downloadQueue = 5;
    int32_t readaheadCount = 4;
    int64_t readaheadSize = 1048576;
    int64_t parallelBlockSize = 524288;
};

struct QorReadRig {
    using Settings = QorReadSettings;

    QorReadRig() : QorReadRig(Settings{}) {}
    // dir is the first member declared, so it exists before the server's root is placed under it
    // and is destroyed after every other member.
    explicit QorReadRig(Settings settings) {
        QorStoreServerOptions options;
        options.root = dir / "root";
        server = std::make_unique<QorStoreServer>(options);
        // The same key pair goes to ns1 and to context(), so the store accepts both the namespace
        // reads and the direct puts.
        server->credentials().Put({"AKID", "secret", "", 0});
        std::string error;
        started = server->Start(&error);
        // A failed start is reported, but the rig is still built, with started left false.
        EXPECT_TRUE(started) << error;
        endpoint = "127.0.0.1:" + std::to_string(server->port());

        owner = std::make_shared<LibclientMain>(nullptr);
        main = std::static_pointer_cast<LibclientMain>(owner->shared_from_this());
        auto opts = main->getLibclientOptions();
        opts->set(&LibclientSettings::qorDownloadThreadConcurrency, settings.downloadThreads);
        opts->set(&LibclientSettings::qorDownloadQueueSize, settings.downloadQueue);
        opts->set(&LibclientSettings::readQorReadaheadBufferCount, settings.readaheadCount);
        opts->set(&LibclientSettings::readQorReadaheadBufferSize, settings.readaheadSize);
        opts->set(&LibclientSettings::hdfsParallelBlockSize, settings.parallelBlockSize);
        opts->set(&LibclientSettings::qorRetry, 1);
        manager = std::make_shared<NamespaceManager>(main);
        main->setNamespaceManager(manager);
        main->setCacheService(std::make_shared<ClientBackendService>(main));
        // 1024LL << 20 bytes is a 1 GiB buffer quota.
        main->setBufferManager(std::make_shared<MemoryBufferManager>(1024LL << 20, 0.9f));

        auto info = std::make_shared<NamespaceInfoProto>();
        info->setName(S("ns1"));
        info->setUri(S("qor://bkt/prefix"));
        info->setAccessKey(S("AKID"));
        info->setAccessSecret(S("secret"));
        manager->addNamespaceInfo(info);

        root = std::make_shared<LibQorMain>();
        // bind rather than run: a bound root leaves the runtime to its owner, so neither the
        // root's stop nor its destruction stops this one.
        root->bind(main);
    }

    ~QorReadRig() {
        // The namespace manager is stopped and the server shut down here, before the other
        // members, the runtime among them, are released.
        if (manager) manager->stop();
        server.reset();
    }

    // A provider credential message (the namespace's keys are then used) or a token one.
    StringPtr credentialData(bool token, const std::string& id = "AKID",
                             const std::string& secret = "secret") {
        // With token false only the flag is encoded and the namespace's keys are used; with true
        // the given key pair and an empty security token travel inside tokenData.
        auto credential = std::make_shared<DezevCredentialProto>();
        credential->setUseToken(token);
        if (token) {
            auto keys = std::make_shared<DezevCredentialTokenProto>();
            keys->setAccessKeyId(S(id));
            keys->setAccessKeySecret(S(secret));
            keys->setSecurityToken(S(""));
            credential->setTokenData(keys->encode());
        }
        return credential->encode();
    }

    std::shared_ptr<RequestHeaderProto> header(bool token = false) {
        auto h = std::make_shared<RequestHeaderProto>();
        h->setUser(S("tester"));
        h->setNsName(S("ns1"));
        h->setCredentialsData(credentialData(token));
        h->setQorEndpoint(S(endpoint));
        h->setUseSLD(true);
        h->setRetryCount(1);
        return h;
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
        // buffer points into body and result is a local whose address the request carries, so both
        // must stay alive until put returns.
        r->buffer = body.data();
        r->size = static_cast<int64_t>(body.size());
        r->context = context();
        QorPutResult result;
        r->result = &result;
        auto done = main->getCacheService()->getFsBackend()->put(r);
        // A failed put ends the calling test with the backend's message, or an empty one when it
        // has none.
        ASSERT_EQ(done->code, 0) << (done->message ? *done->message : "");
    }

    std::shared_ptr<InodeInfo> inode(const std::string& key, int64_t size,
                                     const std::string& fileId = "f1") {
        auto i = std::make_shared<InodeInfo>();
        i->fileName = S("vnf://ns1/" + key);
        // The file id is the stem of blocklet ids, so the default gives f1-0, f1-1 and so on.
        i->fileId = S(fileId);
        i->size = size;
        return i;
    }

    template <class Context = CacheReadContext>
    std::shared_ptr<Context> readContext(const std::string& key, int64_t size,
                                         const std::string& fileId = "f1") {
        auto c = std::make_shared<Context>(main, S("/" + key), inode(key, size, fileId), header(),
                                           false);
        // init is checked with EXPECT, so a context whose init failed is still handed back to the
        // caller.
        EXPECT_EQ(c->init(), 0);
        return c;
    }

    // The next `times` GETs of keys under `prefix` are answered `status` (with `body`), or, with
    // status 0, served after `delayMs`.
    void faultGets(const std::string& prefix, int status, int delayMs, int times = 1,
                   const std::string& body = "", const std::string& errorCode = "") {
        FaultRule rule;
        rule.method = "GET";
        // The prefix is a store key without the bucket, such as prefix/obj.
        rule.key_prefix = prefix;
        rule.status = status;
        rule.delay_ms = delayMs;
        rule.times = times;
        rule.body = body;
        rule.error_code = errorCode;
        server->controls().Inject(rule);
    }

    // GET requests of the store on keys that begin with `prefix`.
    size_t gets(const std::string& prefix = "prefix/") {
        size_t n = 0;
        for (const auto& e : server->controls().Journal()) {
            // rfind from position 0 matches only at the start, so this is a starts-with test; the
            // default prefix counts every GET under the namespace's prefix.
            if (e.method == "GET" && e.key.rfind(prefix, 0) == 0) ++n;
        }
        return n;
    }

    TempDir dir;
    std::unique_ptr<QorStoreServer> server;
    bool started = false;
    std::string endpoint;
    std::shared_ptr<LibclientMain> owner;
    std::shared_ptr<LibclientMain> main;
    std::shared_ptr<NamespaceManager> manager;
    std::shared_ptr<LibQorMain> root;
};

}  // namespace kestrun::testing
