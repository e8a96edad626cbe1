// The data checksum writer under the common writer: checksum objects hold one CRC per 512 file
// bytes whatever the write sizes, an empty file stores none, a failed checksum PUT fails the close
// before the finalize, and an unusable staging directory is passed over.

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "backend/handle_ctx.h"
#include "modes/vnf/block_common_writer.h"
#include "modes/vnf/data_checksum_writer.h"
#include "modes/vnf/write/tests/block_write_fixture.h"

namespace kestrun::testing {
namespace checksum_writer_test {

class ChecksumWriterTest : public BlockWriteTest {
  protected:
    std::shared_ptr<BlockCommonWriter> openWriter(const std::shared_ptr<InodeInfo>& info) {
        auto writer = std::make_shared<BlockCommonWriter>(rig.root);
        auto handle = std::make_shared<HandleCtx>();
        EXPECT_EQ(writer->init(writeContext(info), handle), 0)
            << (handle->message ? *handle->message : "");
        return writer;
    }

    std::string object(const std::string& key) {
        ObjectMeta meta;
        UniqueFd fd;
        if (!rig.store->store().Open("bkt", key, &meta, &fd).ok()) return "<missing>";
        std::string body(static_cast<size_t>(meta.size), '\0');
        if (::pread(fd.get(), body.data(), body.size(), 0) != meta.size) return "<unreadable>";
        return body;
    }

    // The checksum object a file of these bytes must have: header, then big-endian CRC-32C of
    // every 512 bytes.
    static std::string expectedObject(const std::string& bytes) {
        std::string out("\x00\x01\x02\x00\x00\x02\x00", 7);
        for (size_t at = 0; at < bytes.size(); at += 512) {
            const uint32_t crc =
                blockWriteCrc32c(bytes.data() + at, std::min<size_t>(512, bytes.size() - at));
            for (int shift = 24; shift >= 0; shift -= 8)
                out.push_back(static_cast<char>(crc >> shift));
        }
        return out;
    }
};

TEST_F(ChecksumWriterTest, OneCrcPer512FileBytesWhateverTheWrites) {
    struct Case {
        const char* id;
        std::vector<int64_t> writes;
    };
    const Case cases[] = {
        {"7001", {1000, 1000, 48}},      // chunks complete across writes
        {"7002", {1, 510, 1, 1, 1023}},  // odd tails everywhere
        {"7003", {512, 512, 7}},         // aligned writes, a short last chunk
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        int64_t total = 0;
        for (int64_t n : c.writes) total += n;
        const std::string bytes = blockSourceBytes(total, 17);
        auto writer = openWriter(createFile(c.id));
        int64_t at = 0;
        for (int64_t n : c.writes) {
            ASSERT_EQ(write(*writer, bytes.data() + at, n).code, 0);
            at += n;
        }
        ASSERT_EQ(close(*writer).code, 0);
        writer->cleanUp();
        EXPECT_TRUE(object("data/" + std::string(c.id) + ".meta.0") == expectedObject(bytes));
    }
}

TEST_F(ChecksumWriterTest, EmptyFileStoresNoChecksumObject) {
    auto writer = openWriter(createFile("7011"));
    ASSERT_EQ(close(*writer).code, 0);
    writer->cleanUp();
    EXPECT_TRUE(journal("PUT", "data/7011").empty());
    EXPECT_EQ(rig.model.entry("vnf://blk/dir/f7011")->state, pt::FsState::Finalized);
}

TEST_F(ChecksumWriterTest, FailedChecksumPutFailsTheCloseBeforeTheFinalize) {
    auto writer = openWriter(createFile("7021"));
    ASSERT_EQ(write(*writer, "some bytes", 10).code, 0);
    rig.store->controls().Inject(
        {"PUT", "bkt", "data/7021.meta.0", "", 403, "AccessDenied", "", 0, 1});
    auto closed = close(*writer);
    EXPECT_EQ(closed.code, DataChecksumWriter::kFailureCode);
    EXPECT_EQ(closed.message.rfind("Failed to upload checksum file to QOR: ", 0), 0u)
        << closed.message;
    EXPECT_EQ(rig.model.entry("vnf://blk/dir/f7021")->state, pt::FsState::Creating);
    writer->cleanUp();
    EXPECT_EQ(stagedFiles(), 0u);
}

TEST_F(ChecksumWriterTest, UnusableStagingDirectoryIsPassedOver) {
    // A plain file where a directory is expected, first in the list.
    const std::string notADir = staging / "not-a-dir";
    std::ofstream(notADir) << "x";
    rig.main->getLibclientOptions()->setDataDirs(
        std::make_shared<StringPtrList>(StringPtrList{S(notADir), S(staging.str())}));
    for (const char* id : {"7031", "7032"}) {
        auto writer = openWriter(createFile(id));
        ASSERT_EQ(write(*writer, "abc", 3).code, 0);
        ASSERT_EQ(close(*writer).code, 0);
        writer->cleanUp();
        EXPECT_TRUE(object("data/" + std::string(id) + ".meta.0") == expectedObject("abc"));
    }
}

}  // namespace checksum_writer_test
}  // namespace kestrun::testing
