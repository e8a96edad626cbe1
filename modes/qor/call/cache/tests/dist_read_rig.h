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
#include "modes/qor/halvex_reader_qor_impl.h"
#include "modes/qor/halvex_reader_qor_impl_detail.h"
#include "testing/fake_services/fake_cache_namespace.h"

namespace kestrun::testing::distread {

constexpr int64_t kBlocklet = 8388608;

inline std::string bytesOf(size_t n, uint64_t seed) {
    std::string out(n, '\0');
    uint64_t x = seed | 1;
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        out[i] = static_cast<char>(x);
    }
    return out;
}

// Lower-case hex MD5, the store's ETag of a single-part object.
inline std::string md5Hex(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), digest, &n, EVP_md5(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < n; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

class DistReadCall : public BlockletReaderReadCall {
  public:
    explicit DistReadCall(std::shared_ptr<LibclientMain> main)
        : BlockletReaderReadCall(std::move(main), S("ns1"), StringPtr()) {}
    void processReply(StringPtr) override { code = 0; }
    void processError(int32_t c, StringPtr m) override {
        code = c;
        message = m ? *m : "";
    }
    int32_t code = -99;
    std::string message;
};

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

    std::shared_ptr<InodeInfo> open(const std::string& key) {
        auto message = std::make_shared<pt::NssCacheFileletOpenRequestProto>();
        message->setPath(S("vnf://ns1/" + key));
        message->setAttrFlag2(false);
        message->setAttrFlag3(false);
        auto call = rig.run<clCacheOpenObjectCall4Fuse>(CallRig::request(message, rig.header()));
        EXPECT_EQ(CallRig::code(call), 0) << CallRig::message(call);
        auto status = pt::FileletStatusProto::fromData(CallRig::data(call));
        auto proto = status ? status->getInode() : nullptr;
        if (!proto) return nullptr;
        auto inode = std::make_shared<InodeInfo>();
        inode->fileName = proto->getFileName();
        inode->fileId = proto->getFileId();
        inode->size = proto->getSize();
        inode->mtime = proto->getModificationTime();
        return inode;
    }

    std::shared_ptr<HalvexReaderQorImpl> reader(const std::shared_ptr<InodeInfo>& inode,
                                                const std::string& key) {
        auto context =
            std::make_shared<CacheReadContext>(rig.main, S("/" + key), inode, rig.header(), false);
        EXPECT_EQ(context->init(), 0);
        auto made = std::make_shared<HalvexReaderQorImpl>(rig.root);
        auto handle = std::make_shared<HandleCtx>();
        EXPECT_EQ(made->init(context, handle), 0) << (handle->message ? *handle->message : "");
        return made;
    }

    // Reads bytes [from, to) of the file into `out` (sized to the file) in the reader's buffer
    // size (sequential) or 3 MiB pieces (positional); false after a failed piece.
    bool readRange(HalvexReaderQorImpl& reader, std::string& out, int64_t from, int64_t to,
                   bool random) {
        // A reader without a read buffer (a small file read by slicelet) is asked for the whole
        // range at once.
        int64_t piece = random ? (3 << 20) : reader.implementation()->bufferSize;
        if (piece <= 0) piece = std::max<int64_t>(to - from, 1);
        for (int64_t off = from; off < to; off += piece) {
            auto call = std::make_shared<DistReadCall>(rig.main);
            call->offset = off;
            call->length = std::min(piece, to - off);
            call->destination = out.data() + off;
            random ? reader.randomRead(call) : reader.read(call);
            if (call->code != 0) {
                ADD_FAILURE() << "read at " << off << ": " << call->code << " " << call->message;
                return false;
            }
        }
        return true;
    }

    std::string readAll(HalvexReaderQorImpl& reader, int64_t size, bool random) {
        std::string out(static_cast<size_t>(size), '\x11');
        readRange(reader, out, 0, size, random);
        return out;
    }

    std::string storeEtag(const std::string& key) {
        ObjectMeta meta;
        EXPECT_TRUE(rig.store->store().Head("bkt", "prefix/" + key, &meta).ok());
        return meta.etag;
    }

    // The blocklets the store was asked for since journal entry `mark` (from the Range headers
    // of its GETs of the key; a GET without a range counts as every blocklet of the file).
    std::set<int64_t> backendBlocklets(const std::string& key, size_t mark, int64_t blocklets) {
        std::set<int64_t> out;
        const auto journal = rig.store->controls().Journal();
        for (size_t i = mark; i < journal.size(); ++i) {
            const auto& e = journal[i];
            if (e.method != "GET" || e.key != "prefix/" + key) continue;
            bool ranged = false;
            for (const auto& [name, value] : e.headers) {
                std::string lower = name;
                std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
                if (lower != "range" || value.rfind("bytes=", 0) != 0) continue;
                ranged = true;
                const int64_t firstByte = std::strtoll(value.c_str() + 6, nullptr, 10);
                const auto dash = value.find('-');
                const int64_t lastByte = std::strtoll(value.c_str() + dash + 1, nullptr, 10);
                for (int64_t b = firstByte / kBlocklet; b <= lastByte / kBlocklet; ++b) {
                    out.insert(b);
                }
            }
            if (!ranged) {
                for (int64_t b = 0; b < blocklets; ++b) out.insert(b);
            }
        }
        return out;
    }

    size_t journalMark() const { return rig.store->controls().Journal().size(); }

    FakeCacheNamespace cacheNs;  // outlives the service's calls
    CallRig rig;
    std::shared_ptr<DistCacheConnector> cache;
};

}  // namespace kestrun::testing::distread
