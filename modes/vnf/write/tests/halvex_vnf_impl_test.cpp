// The block-mode SDK stream reader and writer: files written through HalvexWriterVnfImpl are read
// back byte-equal through HalvexReaderVnfImpl (plain and encrypted chains), the open-stream counts
// of the runtime's metrics service, and calls made without a chain.

#include <gtest/gtest.h>

#include "backend/handle_ctx.h"
#include "client/client_metrics_service.h"
#include "client/libclient_main.h"
#include "common/error_msg.h"
#include "modes/vnf/block_common_reader.h"
#include "modes/vnf/block_common_writer.h"
#include "modes/vnf/block_crypto_reader.h"
#include "modes/vnf/block_crypto_writer.h"
#include "modes/vnf/halvex_vnf_impl.h"
#include "modes/vnf/read/tests/block_kms_fixture.h"
#include "modes/vnf/write/tests/block_write_fixture.h"

namespace kestrun::testing {
namespace halvex_vnf_impl_test {

// One MiB in bytes, the piece size used for writing.
constexpr int64_t kMiB = 1048576;

// Tests the SDK stream classes over the block chains, on a rig set up for the block KMS so
// encrypted policies can be written and read.
class HalvexVnfImplTest : public BlockWriteTest {
  protected:
    // The metrics service is installed only to count open streams; it is never started.
    HalvexVnfImplTest() : BlockWriteTest(blockKmsConfig()) {
        // Counted, never started: no report thread.
        rig.main->setMetricsService(
            std::make_shared<ClientMetricsService>(ClientMetricsServiceSettings{}));
    }
    // One BlockKms is shared by every test in the suite and released after the last one.
    static void SetUpTestSuite() { gBlockKms = std::make_unique<BlockKms>(); }
    static void TearDownTestSuite() { gBlockKms.reset(); }

    std::shared_ptr<ClientMetricsService> metrics() { return rig.main->getMetricsService(); }
};

TEST_F(HalvexVnfImplTest, RoundTripThroughTheStreamAdapters) {
    ASSERT_TRUE(metrics());
    struct Case {
        const char* id;
        // Suites 0 and 1 give crypto policies through blockPolicy; -1 leaves the file unencrypted.
        int suite;  // -1: no crypto policy
        int64_t size;
        int32_t compression;
    };
    const Case cases[] = {
        {"901", -1, 2 * kBlockletSize + 9, kBlockCompressionZstd},
        {"902", 0, kBlockletSize + 1, kBlockCompressionNone},
        {"903", 1, 5 * kMiB, kBlockCompressionZstd},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const std::string plain = blockSourceBytes(c.size, 21);
        // Counts are compared with this baseline rather than with zero, since the counter is
        // shared across cases.
        const int64_t outputs = metrics()->openOutputStreams();
        auto info = createFile(c.id, c.compression);
        if (c.suite >= 0) info->cryptoPolicy = blockPolicy(c.suite);
        HalvexWriterVnfImpl writer(rig.root);
        auto handle = std::make_shared<HandleCtx>();
        ASSERT_EQ(writer.init(writeContext(info), handle), 0)
            << (handle->message ? *handle->message : "");
        // init counts the stream as open.
        EXPECT_EQ(metrics()->openOutputStreams(), outputs + 1);
        // The chain is a BlockCryptoWriter exactly when the file has a crypto policy, and a plain
        // BlockCommonWriter otherwise.
        const bool crypto = std::dynamic_pointer_cast<BlockCryptoWriter>(writer.chain()) != nullptr;
        EXPECT_EQ(crypto, c.suite >= 0);
        EXPECT_EQ(std::dynamic_pointer_cast<BlockCommonWriter>(writer.chain()) != nullptr, !crypto);
        // The two upload hooks of the object-store modes leave the call alone.
        auto request = BlockRig::raw("", rig.header("blk"));
        auto untouched = std::make_shared<BlockletWriterWriteCall>(rig.main, request);
        writer.flushMultipartUpload(untouched);
        writer.directUpload(untouched);
        // Neither hook sends an outcome on the call.
        EXPECT_EQ(request->outcomes.load(), 0);

        // Exposes the SDK writer as a BlockAbstractWriter so the fixture's writeAll and close
        // helpers can drive it. Its init does nothing because the wrapped writer is already
        // initialized.
        struct Adapter : BlockAbstractWriter {
            explicit Adapter(HalvexWriterVnfImpl& w) : w(w) {}
            int init(const std::shared_ptr<LibclientWriteContext>&,
                     const std::shared_ptr<HandleCtx>&) override {
                return 0;
            }
            void write(const std::shared_ptr<BlockletWriterWriteCall>& call) override {
                w.write(call);
            }
            void flush(const std::shared_ptr<BlockletWriterFlushCall>& call) override {
                w.flush(call);
            }
            void close(const std::shared_ptr<BlockletWriterFinalizeCall>& call) override {
                w.close(call);
            }
            void cleanUp() override { w.cleanUp(); }
            HalvexWriterVnfImpl& w;
        } through(writer);
        writeAll(through, plain, kMiB);
        ASSERT_EQ(close(through).code, 0);
        // A successful close does not lower the count; only cleanUp does.
        EXPECT_EQ(metrics()->openOutputStreams(), outputs + 1) << "counted down at clean-up only";
        writer.cleanUp();
        // A second cleanUp must not count the stream down again; the check below requires it to
        // return exactly to the baseline.
        writer.cleanUp();
        EXPECT_EQ(metrics()->openOutputStreams(), outputs);
        // After cleanUp the stream is gone, so a write is refused with kStreamNotCreated.
        EXPECT_EQ(write(through, "x", 1).code, ErrorCode::kStreamNotCreated);

        const int64_t inputs = metrics()->openInputStreams();
        auto readInfo = inode(c.id, c.size, c.compression);
        if (c.suite >= 0) readInfo->cryptoPolicy = blockPolicy(c.suite);
        HalvexReaderVnfImpl reader(rig.root);
        auto readHandle = std::make_shared<HandleCtx>();
        // init counts an input stream as open, and the reader gets a crypto chain only when the
        // file has a policy.
        ASSERT_EQ(reader.init(context(readInfo), readHandle), 0);
        EXPECT_EQ(metrics()->openInputStreams(), inputs + 1);
        EXPECT_EQ(std::dynamic_pointer_cast<BlockCryptoReader>(reader.chain()) != nullptr,
                  c.suite >= 0);
        // The native reader holds any mode's reader through the base.
        HalvexReaderImpl& base = reader;
        // Lets the fixture's read helpers drive the SDK reader through the BlockAbstractReader
        // interface; init is a no-op.
        struct ReadAdapter : BlockAbstractReader {
            explicit ReadAdapter(HalvexReaderImpl& r) : r(r) {}
            int init(std::shared_ptr<LibclientReadContext>, std::shared_ptr<HandleCtx>) override {
                return 0;
            }
            void randomRead(std::shared_ptr<BlockletReaderReadCall> call) override {
                r.randomRead(call);
            }
            void read(std::shared_ptr<BlockletReaderReadCall> call) override { r.read(call); }
            void close() override { r.close(); }
            HalvexReaderImpl& r;
        } readThrough(base);
        readSequentially(readThrough, plain, kDefaultReadBufferSize);
        readRandomly(readThrough, plain);
        base.close();
        // As with the writer, a second close must not count down again.
        base.close();
        EXPECT_EQ(metrics()->openInputStreams(), inputs);
        std::string out;
        // A read after close is refused with kStreamNotCreated.
        EXPECT_EQ(call(readThrough, true, 0, 1, out).code, ErrorCode::kStreamNotCreated);
    }
}

TEST_F(HalvexVnfImplTest, FailedInitIsCountedAndBalanced) {
    // A context the chain cannot take fails its init; the stream still counts until released.
    const int64_t inputs = metrics()->openInputStreams();
    HalvexReaderVnfImpl reader(rig.root);
    auto handle = std::make_shared<HandleCtx>();
    // A null read context makes init fail, but the stream was counted anyway and stays counted
    // until close.
    EXPECT_EQ(reader.init(nullptr, handle), -1);
    EXPECT_EQ(handle->code, -1);
    EXPECT_EQ(metrics()->openInputStreams(), inputs + 1);
    reader.close();
    EXPECT_EQ(metrics()->openInputStreams(), inputs);

    const int64_t outputs = metrics()->openOutputStreams();
    HalvexWriterVnfImpl writer(rig.root);
    auto writeHandle = std::make_shared<HandleCtx>();
    // An empty write context fails the same way; the output count goes back down only at cleanUp.
    EXPECT_EQ(writer.init(std::make_shared<LibclientWriteContext>(), writeHandle), -1);
    EXPECT_EQ(writeHandle->code, -1);
    EXPECT_EQ(metrics()->openOutputStreams(), outputs + 1);
    writer.cleanUp();
    EXPECT_EQ(metrics()->openOutputStreams(), outputs);
}

}  // namespace halvex_vnf_impl_test
}  // namespace kestrun::testing
