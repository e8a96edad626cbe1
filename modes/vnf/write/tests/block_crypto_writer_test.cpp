// The encrypting block-mode writer over the common writer: the stored objects hold the ciphertext
// made from known vectors (AES-256-CTR and SM4-CTR, raw and as zstd frames), the decrypting reader
// gives the plaintext back, the checksums are those of the stored bytes, the caller's buffer keeps
// its plaintext, and the set-ups it refuses.

#include <gtest/gtest.h>
#include <unistd.h>

#include "backend/handle_ctx.h"
#include "common/error_msg.h"
#include "modes/vnf/block_common_writer.h"
#include "modes/vnf/block_crypto_reader.h"
#include "modes/vnf/block_crypto_writer.h"
#include "modes/vnf/read/tests/block_kms_fixture.h"
#include "modes/vnf/write/tests/block_write_fixture.h"

namespace kestrun::testing {
namespace block_crypto_writer_test {

// The piece size, in bytes, that writeAll uses in both tests that write data, and the size of the
// refused write in the keystream test.
constexpr int64_t kMiB = 1048576;

// This fixture builds its runtime from blockKmsConfig(), so the writer and the reader in these
// tests can fetch the policy's key from the shared gBlockKms.
class BlockCryptoWriterTest : public BlockWriteTest {
  protected:
    BlockCryptoWriterTest() : BlockWriteTest(blockKmsConfig()) {}
    // gBlockKms is created once, before the first test of the suite, and is reset after the last
    // one, so no other suite sees it.
    static void SetUpTestSuite() { gBlockKms = std::make_unique<BlockKms>(); }
    static void TearDownTestSuite() { gBlockKms.reset(); }

    // The bytes of blocklet object `key` in the store, unframed when it is a zstd frame.
    std::string storedBlocklet(const std::string& key, int64_t length) {
        ObjectMeta meta;
        UniqueFd fd;
        std::string body;
        if (!rig.store->store().Open("bkt", key, &meta, &fd).ok()) return body;
        body.resize(static_cast<size_t>(meta.size));
        // A short read gives "" instead of a partial body, so the comparison fails rather than
        // matching a prefix.
        if (::pread(fd.get(), body.data(), body.size(), 0) != meta.size) return "";
        // A stored size different from the blocklet's length means a zstd frame, which is unpacked
        // into `length` bytes. A stored size equal to `length` is taken to be the raw bytes.
        if (static_cast<int64_t>(body.size()) != length) {
            std::string plain(static_cast<size_t>(length), '\0');
            ZstdCompressor::decompress(plain.data(), plain.size(), body.data(), body.size());
            return plain;
        }
        return body;
    }
};

TEST_F(BlockCryptoWriterTest, StoredBytesAreTheCiphertext) {
    struct Case {
        int suite;
        int64_t size;
        int32_t compression;
    };
    // A size of kBlockletSize + 5 spans two blocklets, the second holding 5 bytes. A size of 3 is
    // a single short blocklet.
    const Case cases[] = {
        {0, kBlockletSize + 5, kBlockCompressionNone},
        {1, kBlockletSize + 5, kBlockCompressionZstd},
        {1, 3, kBlockCompressionNone},
    };
    // The id is pre-incremented, so the cases write files 801, 802 and 803.
    int id = 800;
    for (const auto& c : cases) {
        const std::string name = std::to_string(++id);
        SCOPED_TRACE(name);
        const std::string plain = blockSourceBytes(c.size, static_cast<uint32_t>(id));
        const std::string cipher = blockEncrypt(plain, c.suite);
        auto info = createFile(name, c.compression);
        info->cryptoPolicy = blockPolicy(c.suite);
        auto writer = std::make_shared<BlockCryptoWriter>(
            rig.root, std::make_shared<BlockCommonWriter>(rig.root));
        auto handle = std::make_shared<HandleCtx>();
        ASSERT_EQ(writer->init(writeContext(info), handle), 0)
            << (handle->message ? *handle->message : "");
        // The writer is given a copy of the plaintext, so the check after writeAll can show that
        // encryption did not happen in the caller's memory.
        std::string buffer = plain;
        writeAll(*writer, buffer, kMiB);
        EXPECT_EQ(buffer, plain) << "the caller's buffer keeps its plaintext";
        ASSERT_EQ(close(*writer).code, 0);
        writer->cleanUp();
        // Blocklet i holds bytes [i·kBlockletSize, …) under the key "data/<name>-<i>". For
        // kBlockletSize + 5, blocklet 1 is compared with cipher.substr(kBlockletSize, 5).
        for (int64_t at = 0; at < c.size; at += kBlockletSize) {
            const int64_t length = std::min(kBlockletSize, c.size - at);
            const std::string key = "data/" + name + "-" + std::to_string(at / kBlockletSize);
            // The frame is unpacked before the comparison, so in the zstd case this shows that the
            // ciphertext, not the plaintext, was compressed.
            EXPECT_TRUE(storedBlocklet(key, length) == cipher.substr(at, length)) << key;
        }
        // The reader gets the full size, the same compression and the same policy, and
        // readSequentially checks that it yields the plaintext.
        auto readInfo = inode(name, c.size, c.compression);
        readInfo->cryptoPolicy = blockPolicy(c.suite);
        auto reader = std::make_shared<BlockCryptoReader>(
            rig.root, std::make_shared<BlockCommonReader>(rig.root));
        auto readHandle = std::make_shared<HandleCtx>();
        ASSERT_EQ(reader->init(context(readInfo), readHandle), 0);
        readSequentially(*reader, plain, kDefaultReadBufferSize);
        reader->close();
        EXPECT_EQ(rig.model.entry("vnf://blk/dir/f" + name)->size, c.size);
    }
}

TEST_F(BlockCryptoWriterTest, RefusedWriteDoesNotAdvanceTheKeystream) {
    auto info = createFile("851");
    info->cryptoPolicy = blockPolicy(0);
    auto writer = std::make_shared<BlockCryptoWriter>(
        rig.root, std::make_shared<BlockCommonWriter>(rig.root));
    ASSERT_EQ(writer->init(writeContext(info), std::make_shared<HandleCtx>()), 0);
    // The store answers the PUT of blocklet 0 of file 851 with 403 AccessDenied, so the flush that
    // uploads the first full blocklet fails.
    rig.store->controls().Inject({"PUT", "bkt", "data/851-0", "", 403, "AccessDenied", "", 0, 1});
    writeAll(*writer, std::string(kBlockletSize, 'a'), kMiB);
    EXPECT_NE(flush(*writer).code, 0);
    std::string buffer(kMiB, 'b');
    auto refused = write(*writer, buffer.data(), kMiB);
    // After the failed flush the next write is refused with one outcome. The buffer stays 'b', and
    // the position stays at one blocklet, so the refused MiB was never encrypted or counted.
    EXPECT_NE(refused.code, 0);
    EXPECT_EQ(refused.outcomes, 1);
    EXPECT_EQ(buffer, std::string(kMiB, 'b')) << "no ciphertext left in the caller's buffer";
    EXPECT_EQ(writer->position(), kBlockletSize);
    writer->cleanUp();
}

TEST_F(BlockCryptoWriterTest, RefusedSetUps) {
    struct Case {
        const char* name;
        int suite;
        std::string key;
        bool iv;
        const char* message;
    };
    // The cases are an unknown suite number, a policy without an IV, and a key name that the KMS
    // does not know. Each is expected to fail init with its own message.
    const Case cases[] = {
        {"suite", 7, "mk", true, "Invalid cipher suite"},
        {"no-iv", 0, "mk", false, "Crypto policy has no IV"},
        {"unknown-key", 0, "nokey", true, "Failed to get encrypted key"},
    };
    int id = 860;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto info = createFile(std::to_string(++id));
        info->cryptoPolicy = blockPolicy(c.suite, c.key, c.iv);
        auto writer = std::make_shared<BlockCryptoWriter>(
            rig.root, std::make_shared<BlockCommonWriter>(rig.root));
        auto handle = std::make_shared<HandleCtx>();
        // A refused init reports -1 both as its result and on the handle. A later write then fails
        // with kLocalFileWriteError instead of sending data.
        EXPECT_EQ(writer->init(writeContext(info), handle), -1);
        EXPECT_EQ(handle->code, -1);
        EXPECT_EQ(handle->message ? *handle->message : "", c.message);
        auto refused = write(*writer, "abc", 3);
        EXPECT_EQ(refused.code, ErrorCode::kLocalFileWriteError);
        writer->cleanUp();
    }
    // None of the refused set-ups leaves a "qor-write-" staging file behind.
    EXPECT_EQ(stagedFiles(), 0u);
}

}  // namespace block_crypto_writer_test
}  // namespace kestrun::testing
