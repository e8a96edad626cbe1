#pragma once

// Block-mode files written through the writer chain for the write-path tests: the read fixture's
// runtime (fake namespace service, local Qor store behind namespace "blk"), file entries made in
// the fake's model, and the stream calls the block-mode mount would send.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "client/blocklet_stream_calls.h"
#include "common/tests/temp_dir.h"
#include "modes/vnf/block_abstract_writer.h"
#include "modes/vnf/block_write_context.h"
#include "modes/vnf/read/tests/block_read_fixture.h"

namespace kestrun::testing {

// CRC-32C, bit by bit: a reference that shares nothing with the client's CRC code.
inline uint32_t blockWriteCrc32c(const char* data, size_t length) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < length; ++i) {
        crc ^= static_cast<uint8_t>(data[i]);
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0x82F63B78u & (0u - (crc & 1u)));
    }
    return ~crc;
}

class BlockWriteTest : public BlockReadTest {
  protected:
    explicit BlockWriteTest(const std::string& extraConfig = "") : BlockReadTest(extraConfig) {
        rig.main->getLibclientOptions()->setDataDirs(
            std::make_shared<StringPtrList>(StringPtrList{S(staging.str())}));
        FakeBlockEntry dir;
        dir.uri = "vnf://blk/dir";
        dir.type = pt::FileletType::Directory;
        rig.model.put(dir);
    }

    // A file being written in the fake's model, and its status as the writer gets it.
    std::shared_ptr<InodeInfo> createFile(const std::string& id, int32_t compression = 0,
                                          int32_t policy = 3) {
        FakeBlockEntry e;
        e.uri = "vnf://blk/dir/f" + id;
        e.fileId = id;
        e.state = pt::FsState::Creating;
        e.compression = static_cast<pt::CompressionType>(compression);
        EXPECT_EQ(rig.model.put(e), 0);
        auto info = inode(id, 0, compression);
        info->state = 1;
        info->storagePolicy = policy;
        return info;
    }

    std::shared_ptr<BlockWriteContext> writeContext(const std::shared_ptr<InodeInfo>& info) {
        return std::make_shared<BlockWriteContext>(info->fileName, rig.header("blk"), info);
    }

    struct Outcome {
        int32_t code = -99;
        std::string message;
        int outcomes = 0;
    };

    template <typename Call>
    Outcome outcomeOf(const std::shared_ptr<Call>& call,
                      const std::shared_ptr<CountingRequest>& request) {
        EXPECT_FALSE(call->_waiter.wait_for(120)) << "the call did not complete";
        Outcome o;
        o.code = request->_errorCode;
        o.message = request->_errorMsg ? *request->_errorMsg : "";
        o.outcomes = request->outcomes.load();
        return o;
    }

    Outcome write(BlockAbstractWriter& writer, const char* data, int64_t length) {
        auto request = BlockRig::raw("", rig.header("blk"));
        request->_buffer = const_cast<char*>(data);
        request->_bufferLength = static_cast<uint64_t>(length);
        auto call = std::make_shared<BlockletWriterWriteCall>(rig.main, request);
        writer.write(call);
        return outcomeOf(call, request);
    }

    Outcome flush(BlockAbstractWriter& writer) {
        auto request = BlockRig::raw("", rig.header("blk"));
        auto call = std::make_shared<BlockletWriterFlushCall>(rig.main, request);
        writer.flush(call);
        return outcomeOf(call, request);
    }

    Outcome close(BlockAbstractWriter& writer) {
        auto request = BlockRig::raw("", rig.header("blk"));
        auto call = std::make_shared<BlockletWriterFinalizeCall>(rig.main, request);
        writer.close(call);
        return outcomeOf(call, request);
    }

    // Writes `bytes` in pieces of `piece` bytes; the test fails at the first failed write.
    void writeAll(BlockAbstractWriter& writer, const std::string& bytes, int64_t piece,
                  int64_t from = 0) {
        for (int64_t at = from; at < static_cast<int64_t>(bytes.size()); at += piece) {
            const int64_t length = std::min<int64_t>(piece, bytes.size() - at);
            auto o = write(writer, bytes.data() + at, length);
            ASSERT_EQ(o.code, 0) << "write at " << at << ": " << o.message;
            ASSERT_EQ(o.outcomes, 1);
        }
    }

    // Files left in the staging directory.
    size_t stagedFiles() const {
        size_t n = 0;
        for (const auto& e : std::filesystem::directory_iterator(staging.path())) {
            if (e.path().filename().string().rfind("qor-write-", 0) == 0) ++n;
        }
        return n;
    }

    std::vector<JournalEntry> journal(const std::string& method, const std::string& prefix) {
        std::vector<JournalEntry> out;
        for (const auto& e : rig.store->controls().Journal()) {
            if (e.method == method && e.key.rfind(prefix, 0) == 0) out.push_back(e);
        }
        return out;
    }

    TempDir staging;
};

}  // namespace kestrun::testing
