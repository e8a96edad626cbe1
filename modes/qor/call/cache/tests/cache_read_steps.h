#pragma once

// Steps of the object-store reader's read-path tests over a block cache, on a CallRig whose
// namespace serves the cache methods: open a file as the cache-mode open does, make a reader for
// it, read it whole or by range through the reader, and see which blocklets the store served.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>

#include "backend/handle_ctx.h"
#include "client/blocklet_stream_calls.h"
#include "client/libclient_read_context.h"
#include "common/generated/filelet_status_proto.h"
#include "common/generated/inode_status_proto.h"
#include "common/generated/nss_cache_filelet_open_request_proto.h"
#include "common/inode_info.h"
#include "modes/qor/call/cache/tests/cache_call_rig.h"
#include "modes/qor/halvex_reader_qor_impl.h"
#include "modes/qor/halvex_reader_qor_impl_detail.h"

namespace kestrun::testing::cacheread {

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

class CacheReadCall : public BlockletReaderReadCall {
  public:
    explicit CacheReadCall(std::shared_ptr<LibclientMain> main)
        : BlockletReaderReadCall(std::move(main), S("ns1"), StringPtr()) {}
    void processReply(StringPtr) override { code = 0; }
    void processError(int32_t c, StringPtr m) override {
        code = c;
        message = m ? *m : "";
    }
    int32_t code = -99;
    std::string message;
};

// The steps, on the rig's main, namespace service and store.
struct CacheReadSteps {
    explicit CacheReadSteps(CallRig& rig) : rig(rig) {}

    std::shared_ptr<InodeInfo> open(const std::string& ns, const std::string& key) {
        auto message = std::make_shared<pt::NssCacheFileletOpenRequestProto>();
        message->setPath(S("vnf://" + ns + "/" + key));
        message->setAttrFlag2(false);
        message->setAttrFlag3(false);
        auto call = rig.run<clCacheOpenObjectCall4Fuse>(CallRig::request(message, rig.header(ns)));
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
            auto call = std::make_shared<CacheReadCall>(rig.main);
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

    // The store's GETs of the key.
    size_t gets(const std::string& key) const {
        size_t n = 0;
        for (const auto& e : rig.store->controls().Journal()) {
            if (e.method == "GET" && e.key == "prefix/" + key) ++n;
        }
        return n;
    }

    CallRig& rig;
};

}  // namespace kestrun::testing::cacheread
