#pragma once

// Block-mode files for the read-path tests: a runtime on the fake namespace service with the local
// Qor store behind namespace "blk" (and "root" at the bucket root, "nokeys" without keys), and
// files whose blocklet objects the test writes itself, raw or as zstd frames (a frame only where
// it saves 20 %, as the writers store them), plain or already encrypted by the caller.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "client/blocklet_stream_calls.h"
#include "client/concurrency_manager.h"
#include "client/libclient_read_context.h"
#include "client/memory_buffer_manager.h"
#include "common/generated/crypto_policy_proto.h"
#include "common/inode_info.h"
#include "common/zstd_compressor.h"
#include "modes/vnf/block_common_reader.h"
#include "modes/vnf/block_read_context.h"
#include "modes/vnf/call/block/tests/block_call_rig.h"

namespace kestrun::testing {

inline BlockRigSettings blockReadSettings(const std::string& extraConfig = "") {
    BlockRigSettings s;
    s.namespaces = {
        {"blk", "qor://bkt.{store}/data", pt::NamespaceMode::BLOCK_MODE, "AKID", "secret"},
        {"root", "qor://bkt.{store}/", pt::NamespaceMode::BLOCK_MODE, "AKID", "secret"},
        {"nokeys", "qor://bkt.{store}/data", pt::NamespaceMode::BLOCK_MODE, "", ""},
    };
    s.clientConfig = "client.qor.retry = 1\n" + extraConfig;
    return s;
}

// The file's plain bytes: even blocklets a compressible pattern, odd ones random bytes (which no
// frame would shrink), so a ZSTD file holds both stored forms.
inline std::string blockSourceBytes(int64_t size, uint32_t seed = 7) {
    std::string bytes(static_cast<size_t>(size), '\0');
    std::mt19937 random(seed);
    for (int64_t i = 0; i < size; ++i) {
        const bool noisy = (i / kBlockletSize) % 2 == 1;
        bytes[static_cast<size_t>(i)] = noisy ? static_cast<char>(random() & 0xff)
                                              : static_cast<char>((i % 251) ^ ((i / 4096) & 0x0f));
    }
    return bytes;
}

class BlockReadTest : public ::testing::Test {
  protected:
    explicit BlockReadTest(const std::string& extraConfig = "")
        : rig(blockReadSettings(extraConfig)) {
        rig.store->store().CreateBucket("bkt");
        rig.main->setBufferManager(std::make_shared<MemoryBufferManager>(int64_t{1} << 30, 0.9f));
        auto permits = std::make_shared<ConcurrencyManager>(4, S("FlushLocal"));
        permits->start();
        rig.main->setFlushLocalConcurrencyManager(permits);
    }

    void putObject(const std::string& key, const std::string& body) {
        std::unique_ptr<ObjectWriter> writer;
        ASSERT_TRUE(rig.store->store().BeginWrite("bkt", &writer).ok());
        ASSERT_TRUE(writer->Write(body.data(), body.size()).ok());
        ASSERT_TRUE(rig.store->store().CommitWrite("bkt", key, *writer, {}, false, nullptr).ok());
    }

    // Stores `stored` (the bytes as the writers hand them on: plain or ciphertext) as the blocklet
    // objects of file `id` under `dir`; frames where ZSTD saves 20 %. Returns how many frames.
    int storeBlocklets(const std::string& dir, const std::string& id, const std::string& stored,
                       int32_t compression) {
        int frames = 0;
        const int64_t size = static_cast<int64_t>(stored.size());
        for (int64_t i = 0; i * kBlockletSize < size; ++i) {
            const int64_t length = std::min(kBlockletSize, size - i * kBlockletSize);
            std::string body =
                stored.substr(static_cast<size_t>(i * kBlockletSize), static_cast<size_t>(length));
            if (compression == kBlockCompressionZstd) {
                std::string frame(ZstdCompressor::getCompressedSize(length), '\0');
                uint64_t framed = 0;
                if (ZstdCompressor::compress(frame.data(), frame.size(), &framed, body.data(),
                                             body.size()) == 0 &&
                    framed * 10 <= static_cast<uint64_t>(length) * 8) {
                    frame.resize(framed);
                    body = frame;
                    ++frames;
                }
            }
            putObject(dir + id + "-" + std::to_string(i), body);
        }
        return frames;
    }

    static std::shared_ptr<InodeInfo> inode(const std::string& id, int64_t size,
                                            int32_t compression = 0,
                                            const std::string& ns = "blk") {
        auto info = std::make_shared<InodeInfo>();
        info->fileId = S(id);
        info->size = size;
        info->fileName = S("vnf://" + ns + "/dir/f" + id);
        info->compressionType = compression;
        info->state = 2;  // finalized
        info->storagePolicy = 4;
        return info;
    }

    std::shared_ptr<BlockReadContext> context(const std::shared_ptr<InodeInfo>& info,
                                              const std::string& ns = "blk") {
        return std::make_shared<BlockReadContext>(rig.root, info->fileName, info, false, true,
                                                  false, rig.header(ns));
    }

    // A reader over a fresh context; the test fails when init does.
    std::shared_ptr<BlockCommonReader> openReader(const std::shared_ptr<InodeInfo>& info) {
        auto reader = std::make_shared<BlockCommonReader>(rig.root);
        auto handle = std::make_shared<HandleCtx>();
        EXPECT_EQ(reader->init(context(info), handle), 0)
            << (handle->message ? *handle->message : "");
        return reader;
    }

    // One read call into `out` (sized to the length); returns the call's code.
    struct Outcome {
        int32_t code = -99;
        std::string message;
        int outcomes = 0;
    };
    Outcome call(BlockAbstractReader& reader, bool random, int64_t offset, int64_t length,
                 std::string& out, const std::string& ns = "blk") {
        auto request = BlockRig::raw("", rig.header(ns));
        auto c = std::make_shared<BlockletReaderReadCall>(rig.main, request);
        out.assign(static_cast<size_t>(std::max<int64_t>(length, 0)), '\0');
        c->offset = offset;
        c->length = length;
        c->destination = out.data();
        c->randomRead = random;
        if (random) {
            reader.randomRead(c);
        } else {
            reader.read(c);
        }
        EXPECT_FALSE(c->_waiter.wait_for(60)) << "the read did not complete";
        Outcome o;
        o.code = request->_errorCode;
        o.message = request->_errorMsg ? *request->_errorMsg : "";
        o.outcomes = request->outcomes.load();
        return o;
    }

    // Reads the whole file sequentially in pieces of the reader's buffer size and compares.
    void readSequentially(BlockAbstractReader& reader, const std::string& expected, int64_t piece) {
        const int64_t size = static_cast<int64_t>(expected.size());
        std::string out;
        for (int64_t offset = 0; offset < size; offset += piece) {
            const int64_t length = std::min(piece, size - offset);
            auto o = call(reader, false, offset, length, out);
            ASSERT_EQ(o.code, 0) << "offset " << offset << ": " << o.message;
            ASSERT_EQ(o.outcomes, 1);
            ASSERT_TRUE(std::memcmp(out.data(), expected.data() + offset, length) == 0)
                << "bytes differ in the piece at " << offset;
        }
    }

    // Random reads at odd offsets, several across blocklet boundaries.
    void readRandomly(BlockAbstractReader& reader, const std::string& expected) {
        const int64_t size = static_cast<int64_t>(expected.size());
        std::vector<std::pair<int64_t, int64_t>> ranges = {{0, std::min<int64_t>(size, 1)},
                                                           {size, 0}};
        if (size > 3) ranges.push_back({1, size - 2});
        for (int64_t edge = kBlockletSize; edge < size; edge += kBlockletSize) {
            const int64_t from = std::max<int64_t>(edge - 4097, 0);
            ranges.push_back({from, std::min<int64_t>(size - from, 12345)});
        }
        if (size > kBlockletSize * 2) ranges.push_back({kBlockletSize - 3, kBlockletSize + 7});
        std::string out;
        for (const auto& [offset, length] : ranges) {
            auto o = call(reader, true, offset, length, out);
            ASSERT_EQ(o.code, 0) << "range " << offset << "~" << length << ": " << o.message;
            ASSERT_EQ(o.outcomes, 1);
            ASSERT_TRUE(std::memcmp(out.data(), expected.data() + offset, length) == 0)
                << "bytes differ in the range " << offset << "~" << length;
        }
    }

    size_t gets(const std::string& keyPrefix) const {
        size_t n = 0;
        for (const auto& e : rig.store->controls().Journal()) {
            if (e.method == "GET" && e.key.rfind(keyPrefix, 0) == 0) ++n;
        }
        return n;
    }

    BlockRig rig;
};

}  // namespace kestrun::testing
