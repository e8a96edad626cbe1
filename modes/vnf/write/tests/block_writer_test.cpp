// The block-mode writer chain (common blocklet writer, cold policy, object-store replica writer,
// checksum writer) against the fake namespace service and the local Qor store: files written in
// the mount's pieces are read back byte-equal by the block reader, their blocklets are reported
// and finalized, and their checksum objects give the file's CRC.

#include <gtest/gtest.h>

#include "backend/handle_ctx.h"
#include "common/error_msg.h"
#include "common/generated/clt_file_checksum_reply_proto.h"
#include "common/generated/clt_file_checksum_request_proto.h"
#include "modes/vnf/block_common_writer.h"
#include "modes/vnf/block_writer_calls.h"
#include "modes/vnf/call/block/block_checksum_call.h"
#include "modes/vnf/policy_writer.h"
#include "modes/vnf/write/tests/block_write_fixture.h"

namespace kestrun::testing {
namespace block_writer_test {

// One MiB in bytes; the pieces handed to the writer are mostly this size.
constexpr int64_t kMiB = 1048576;
// 128 MiB (128 × 1048576): the span each checksum object covers, and the block size the checksum
// request asks for.
constexpr int64_t kSpan = 134217728;

// Drives a BlockCommonWriter built from the rig's root and checks each finished file through the
// fake namespace service, the store's request journal, the block reader and the checksum call.
class BlockRoundTripTest : public BlockWriteTest {
  protected:
    // Fails the test, printing the handle's message, when init does not return 0, but still hands
    // back the writer so later checks fail on their own terms.
    std::shared_ptr<BlockCommonWriter> openWriter(const std::shared_ptr<InodeInfo>& info) {
        auto writer = std::make_shared<BlockCommonWriter>(rig.root);
        auto handle = std::make_shared<HandleCtx>();
        EXPECT_EQ(writer->init(writeContext(info), handle), 0)
            << (handle->message ? *handle->message : "");
        return writer;
    }

    // The checksum objects of file `id` as the file's CRC-32C.
    uint32_t storedChecksumCrc(const std::string& id, int64_t size) {
        // Builds a checksum request for the file's path and runs it through clBlockChecksumCall.
        // The CRC comes back as the reply's composite CRC, and the file size from the reply is
        // checked as well.
        auto m = std::make_shared<pt::CltFileChecksumRequestProto>();
        m->setPath(S("vnf://blk/dir/f" + id));
        m->setAlgorithm(1);
        // Matches kSpan, the span the writer cuts its checksum objects at.
        m->setBlockSize(kSpan);
        auto h = rig.header("blk");
        m->setRequestHeaderData(h->encode());
        auto request = BlockRig::raw(*m->encode(), h);
        auto call = std::make_shared<kestrun::modes::vnf::clBlockChecksumCall>(rig.root, request);
        call->execute();
        EXPECT_EQ(request->_errorCode, 0) << (request->_errorMsg ? *request->_errorMsg : "");
        auto reply =
            request->_data ? pt::CltFileChecksumReplyProto::fromData(request->_data) : nullptr;
        // With no reply an expectation has already failed; returning 0 makes the caller's
        // comparison fail too, except for an empty file.
        if (!reply) return 0;
        EXPECT_EQ(reply->getFileSize(), size);
        return static_cast<uint32_t>(reply->getCompositeCrc());
    }

    // Everything a finished file must show: the fake's entry, its blocklet list against the
    // store's objects, the bytes read back, the checksum, no staging file left.
    void expectStored(const std::string& id, const std::string& bytes, int32_t compression) {
        // Checks run in this order: the entry is finalized with the right size, the blocklet list
        // matches the size, then the reader and the checksum see the same bytes.
        const int64_t size = static_cast<int64_t>(bytes.size());
        auto entry = rig.model.entry("vnf://blk/dir/f" + id);
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->state, pt::FsState::Finalized);
        EXPECT_EQ(entry->size, size);
        const auto blocklets = rig.model.blocklets("vnf://blk/dir/f" + id);
        // One blocklet per started kBlockletSize; an empty file has none.
        ASSERT_EQ(blocklets.size(),
                  static_cast<size_t>((size + kBlockletSize - 1) / kBlockletSize));
        for (const auto& b : blocklets) {
            // The index is the number after the last '-' of the blocklet id; for example "16-2"
            // gives 2.
            const int64_t index = std::stoll(b.id.substr(b.id.rfind('-') + 1));
            // Every blocklet but the last is full, and the last holds the remainder. With 8 MiB
            // blocklets, a 19 MiB file has 3 MiB at index 2.
            EXPECT_EQ(b.size, std::min(kBlockletSize, size - index * kBlockletSize)) << b.id;
            EXPECT_TRUE(b.backed);
            // Only uncompressed files are pinned to NONE; a zstd file may store any blocklet
            // either way.
            if (compression == kBlockCompressionNone) {
                EXPECT_EQ(b.compression, pt::CompressionType::NONE);
            }
        }
        auto reader = openReader(inode(id, size, compression));
        readSequentially(*reader, bytes, kDefaultReadBufferSize);
        readRandomly(*reader, bytes);
        reader->close();
        EXPECT_EQ(storedChecksumCrc(id, size),
                  size == 0 ? 0u : blockWriteCrc32c(bytes.data(), bytes.size()));
        EXPECT_EQ(stagedFiles(), 0u);
    }
};

// Covers zero bytes, one byte, one short of a blocklet, exactly one, one over, and two blocklets
// plus 3 MiB. Compression alternates so both paths meet each boundary.
TEST_F(BlockRoundTripTest, SizesAroundTheBlockletBoundary) {
    struct Case {
        const char* id;
        int64_t size;
        int32_t compression;
    };
    const Case cases[] = {
        {"11", 0, kBlockCompressionNone},
        {"12", 1, kBlockCompressionZstd},
        {"13", kBlockletSize - 1, kBlockCompressionNone},
        {"14", kBlockletSize, kBlockCompressionZstd},
        {"15", kBlockletSize + 1, kBlockCompressionNone},
        {"16", 2 * kBlockletSize + 3 * kMiB, kBlockCompressionZstd},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        // The second argument selects the source pattern; the same size and pattern give the same
        // bytes for writer and reader.
        const std::string bytes = blockSourceBytes(c.size, 5);
        auto writer = openWriter(createFile(c.id, c.compression));
        // Sends the file in 1 MiB pieces, so most boundary cases end on a short last piece.
        writeAll(*writer, bytes, kMiB);
        auto empty = write(*writer, bytes.data(), 0);
        ASSERT_EQ(empty.code, 0) << "a write of nothing is taken and adds no blocklet";
        // The close is expected to be answered exactly once, which the outcomes count shows.
        auto closed = close(*writer);
        ASSERT_EQ(closed.code, 0) << closed.message;
        EXPECT_EQ(closed.outcomes, 1);
        // cleanUp comes before expectStored, which requires that no staged file is left.
        writer->cleanUp();
        expectStored(c.id, bytes, c.compression);
        // The "-" after the id keeps the ".meta." checksum objects out of this count, so only
        // blocklet PUTs are counted.
        const auto puts = journal("PUT", "data/" + std::string(c.id) + "-");
        EXPECT_EQ(puts.size(), static_cast<size_t>((c.size + kBlockletSize - 1) / kBlockletSize))
            << "each blocklet stored once";
    }
}

TEST_F(BlockRoundTripTest, PartialFlushThenPiecesAcrossBoundaries) {
    // Three full blocklets plus 4321 bytes, so the file ends in a fourth, short blocklet.
    const std::string bytes = blockSourceBytes(3 * kBlockletSize + 4321, 9);
    auto writer = openWriter(createFile("21", kBlockCompressionZstd));
    // An fsync after an odd amount: the blocklet so far is stored and the size reported.
    writeAll(*writer, bytes.substr(0, 3 * kMiB + 100), kMiB);
    auto flushed = flush(*writer);
    ASSERT_EQ(flushed.code, 0) << flushed.message;
    // The flush has already made the fake's entry show the flushed size, before any close.
    EXPECT_EQ(rig.model.entry("vnf://blk/dir/f21")->size, 3 * kMiB + 100);
    EXPECT_EQ(rig.model.blocklets("vnf://blk/dir/f21").size(), 1u);
    // A second flush with nothing written since must still succeed.
    EXPECT_EQ(flush(*writer).code, 0) << "nothing new: answered at once";
    // From here on 1 MiB pieces: every eighth crosses a blocklet boundary.
    writeAll(*writer, bytes, kMiB, 3 * kMiB + 100);
    // The count includes the bytes written before the flush.
    EXPECT_EQ(writer->getWrittenSize(), static_cast<int64_t>(bytes.size()));
    ASSERT_EQ(close(*writer).code, 0);
    writer->cleanUp();
    expectStored("21", bytes, kBlockCompressionZstd);
}

TEST_F(BlockRoundTripTest, ChecksumFilesAreCutAt128MiB) {
    // Just past one span: 128 MiB + 2 MiB + 17 bytes, so the checksum data goes into two objects.
    const int64_t size = kSpan + 2 * kMiB + 17;
    const std::string bytes = blockSourceBytes(size, 13);
    auto writer = openWriter(createFile("31"));
    // Pieces of 3 MiB + 1: chunks and blocklets never line up with the pieces.
    writeAll(*writer, bytes, 3 * kMiB + 1);
    ASSERT_EQ(close(*writer).code, 0);
    writer->cleanUp();
    // Checksum objects share the prefix "data/<id>.meta."; the blocklet objects ("data/31-…") do
    // not match it.
    const auto metas = journal("PUT", "data/31.meta.");
    ASSERT_EQ(metas.size(), 2u);
    // A 7-byte header, then 4 bytes per 512 file bytes: 7 + 4 × 262144 = 1048583 bytes for the
    // first full span.
    EXPECT_EQ(metas[0].body_bytes, 7 + 4 * (kSpan / 512));
    // The remaining 2 MiB + 17 bytes round up to 4097 chunks of 512, so 7 + 4 × 4097 = 16395
    // bytes.
    EXPECT_EQ(metas[1].body_bytes, 7 + 4 * ((size - kSpan + 511) / 512));
    expectStored("31", bytes, kBlockCompressionNone);
}

}  // namespace block_writer_test
}  // namespace kestrun::testing

namespace kestrun::testing {
namespace block_writer_test {

// Reuses openWriter and expectStored; the tests here mostly drive the writer into failures.
class BlockWriterFaultTest : public BlockRoundTripTest {};

TEST_F(BlockWriterFaultTest, StorageClassFollowsThePolicy) {
    struct Case {
        const char* id;
        int32_t policy;
        const char* storageClass;
    };
    // Each case pairs a policy value with the storage class the blocklet PUT must carry; policy 3
    // expects an empty value.
    const Case cases[] = {
        {"41", 1, "Archive"}, {"42", 2, "IA"}, {"43", 3, ""}, {"44", 9, "ColdArchive"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        auto writer = openWriter(createFile(c.id, kBlockCompressionNone, c.policy));
        // A 1000-byte file sent as a single piece, giving one blocklet and one checksum object.
        writeAll(*writer, std::string(1000, 'x'), 1000);
        ASSERT_EQ(close(*writer).code, 0);
        writer->cleanUp();
        const auto puts = journal("PUT", "data/" + std::string(c.id) + "-");
        ASSERT_EQ(puts.size(), 1u);
        EXPECT_EQ(puts[0].Header("x-qor-storage-class"), c.storageClass);
        // The checksum object never carries a storage class.
        const auto metas = journal("PUT", "data/" + std::string(c.id) + ".meta.");
        ASSERT_EQ(metas.size(), 1u);
        EXPECT_EQ(metas[0].Header("x-qor-storage-class"), "");
    }
}

TEST_F(BlockWriterFaultTest, FailedUploadFailsFlushWritesAndCloseWithoutFinalize) {
    auto writer = openWriter(createFile("51"));
    // The store answers the PUT of blocklet 0 with 403 AccessDenied.
    rig.store->controls().Inject({"PUT", "bkt", "data/51-0", "", 403, "AccessDenied", "", 0, 1});
    const std::string bytes = blockSourceBytes(kBlockletSize + kMiB, 3);
    // Exactly one full blocklet is written, so the failing upload is the first and only one.
    writeAll(*writer, bytes.substr(0, kBlockletSize), kMiB);
    auto flushed = flush(*writer);
    EXPECT_NE(flushed.code, 0);
    EXPECT_EQ(flushed.outcomes, 1);
    // The flushed size stays 0 because nothing was stored.
    EXPECT_EQ(writer->getFlushedSize(), 0);
    // The failed upload sticks: later writes are refused and do not count as written.
    auto refused = write(*writer, bytes.data() + kBlockletSize, kMiB);
    EXPECT_NE(refused.code, 0);
    // Still one blocklet: the refused megabyte is not counted as written.
    EXPECT_EQ(writer->getWrittenSize(), kBlockletSize);
    auto closed = close(*writer);
    EXPECT_EQ(closed.code, ErrorCode::kLocalFileWriteError);
    EXPECT_EQ(closed.message, "Writer has already failed");
    // No finalize happened, so the entry stays in Creating and no blocklet was recorded.
    EXPECT_EQ(rig.model.entry("vnf://blk/dir/f51")->state, pt::FsState::Creating);
    EXPECT_TRUE(rig.model.blocklets("vnf://blk/dir/f51").empty());
    writer->cleanUp();
    EXPECT_EQ(stagedFiles(), 0u) << "clean-up removes the staged blocklet";
}

TEST_F(BlockWriterFaultTest, FailedReportFailsTheCloseAndSkipsTheFinalize) {
    auto writer = openWriter(createFile("52"));
    writeAll(*writer, std::string(5000, 'r'), 5000);
    // The fake answers its next 1006 call with error 25002, and the close must pass that code on
    // unchanged.
    rig.nss->script(1006, {FakeOutcome::failure(25002, "File Not Found")});
    auto closed = close(*writer);
    EXPECT_EQ(closed.code, 25002);
    // The failed step comes before the finalize, which is therefore skipped.
    EXPECT_EQ(rig.model.entry("vnf://blk/dir/f52")->state, pt::FsState::Creating);
    writer->cleanUp();
}

TEST_F(BlockWriterFaultTest, CleanUpWithoutCloseRemovesTheOpenBlocklet) {
    auto writer = openWriter(createFile("53"));
    // Three 1 MiB pieces, all inside the first blocklet, so nothing has been uploaded yet.
    writeAll(*writer, std::string(3 * kMiB, 'c'), kMiB);
    EXPECT_EQ(stagedFiles(), 2u) << "the open blocklet and the checksum file";
    writer->cleanUp();
    EXPECT_EQ(stagedFiles(), 0u);
    // The prefix "data/53" matches both blocklet and checksum objects, so neither was stored.
    EXPECT_TRUE(journal("PUT", "data/53").empty());
}

TEST_F(BlockWriterFaultTest, SetUpFailuresRefuseEveryCall) {
    struct Case {
        const char* name;
        bool checksums;
        const char* ns;
        const char* message;
    };
    // "nokeys" has no keys and the header carries none: nothing may be sent unsigned.
    const Case cases[] = {
        {"checksum-writer", true, "nokeys", "Failed to initialize checksum writer"},
        {"replica-writer", false, "nokeys", "Failed to initialize writer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Turning the checksum writer on or off decides which part fails first, and so which
        // message init reports.
        rig.main->getLibclientOptions()->set(&LibclientSettings::vnfChecksumWriterEnable,
                                             c.checksums);
        // File ids are "61" with checksums and "62" without.
        auto info = createFile(std::string("6") + (c.checksums ? "1" : "2"));
        info->fileName = S(std::string("vnf://") + c.ns + "/dir/f" + *info->fileId);
        auto header = rig.header(c.ns);
        // With no credentials in the header and no keys on the namespace, setting up the writer
        // fails.
        header->setCredentialsData(nullptr);
        auto context = std::make_shared<BlockWriteContext>(info->fileName, header, info);
        auto writer = std::make_shared<BlockCommonWriter>(rig.root);
        auto handle = std::make_shared<HandleCtx>();
        // init returns -1, and the handle gets the same code plus a message naming the part that
        // failed.
        EXPECT_EQ(writer->init(context, handle), -1);
        EXPECT_EQ(handle->code, -1);
        EXPECT_EQ(handle->message ? *handle->message : "", c.message);
        // After a failed init, a write is still answered exactly once, with kLocalFileWriteError.
        auto refused = write(*writer, "abc", 3);
        EXPECT_EQ(refused.code, ErrorCode::kLocalFileWriteError);
        EXPECT_EQ(refused.outcomes, 1);
        EXPECT_EQ(close(*writer).code, ErrorCode::kLocalFileWriteError);
        writer->cleanUp();
        EXPECT_EQ(stagedFiles(), 0u);
    }
}

TEST_F(BlockWriterFaultTest, PiecesThatDoNotContinueTheBlockletAreRefused) {
    auto info = createFile("71");
    // Uses the cold policy writer directly, below BlockCommonWriter, so pieces can name any
    // blocklet, offset and length.
    auto policy = std::make_shared<ColdPolicyWriter>(rig.root, writeContext(info));
    ASSERT_EQ(policy->init(), 0);
    auto piece = [&](const std::string& id, int64_t offset, int64_t length) {
        // Static, so the buffers handed out keep pointing at live bytes; no piece asked for is
        // longer than this.
        static const std::string bytes(kBlockletSize, 'p');
        auto call = std::make_shared<ClientWriteBlockletCall>(rig.main, S("blk"));
        call->blockletId = S(id);
        call->offset = offset;
        call->length = length;
        call->buffer = std::make_shared<ProxyBlockletBuffer>(bytes.data(), length);
        const int result = policy->write(call);
        // The return value and the code on the call must agree about success.
        EXPECT_EQ(result == 0, kestrun::modes::vnf::callCode(*call) == 0);
        return kestrun::modes::vnf::callCode(*call);
    };
    EXPECT_EQ(piece("71-0", 0, 7 * kMiB), 0);
    // 7 MiB + 2 MiB runs 1 MiB past an 8 MiB blocklet.
    EXPECT_EQ(piece("71-0", 7 * kMiB, 2 * kMiB), ErrorCode::kInvalidArguments)
        << "past the blocklet's end";
    // A valid one-byte continuation is now refused with a different code: the bad piece failed the
    // whole writer.
    EXPECT_EQ(piece("71-0", 7 * kMiB, 1), ErrorCode::kLocalFileWriteError) << "failed since";
    policy->cleanUp();
    auto other = std::make_shared<ColdPolicyWriter>(rig.root, writeContext(createFile("72")));
    ASSERT_EQ(other->init(), 0);
    policy = other;
    EXPECT_EQ(piece("72-0", 0, 100), 0);
    // The writer holds 100 bytes, so a piece at offset 200 would leave a 100-byte gap.
    EXPECT_EQ(piece("72-0", 200, 100), ErrorCode::kInvalidArguments) << "a hole";
    policy->cleanUp();
    auto third = std::make_shared<ColdPolicyWriter>(rig.root, writeContext(createFile("73")));
    ASSERT_EQ(third->init(), 0);
    policy = third;
    // A blocklet id containing a path component is refused before anything is staged.
    EXPECT_EQ(piece("../73-0", 0, 100), ErrorCode::kInvalidArguments) << "not a staging name";
    policy->cleanUp();
    EXPECT_EQ(stagedFiles(), 0u);
}

}  // namespace block_writer_test
}  // namespace kestrun::testing
