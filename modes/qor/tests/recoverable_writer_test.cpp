// The recoverable writer against the local Qor store: what each flush stages and records, the
// CRC-64 check at close, the staging directory rule and the flush's transport settings.

#include <gtest/gtest.h>

#include "backend/handle_ctx.h"
#include "backend/qor_op_context.h"
#include "client/crc64.h"
#include "common/json_data.h"
#include "common/kestrun_url.h"
#include "modes/qor/cache_recoverable_writer.h"
#include "modes/qor/cache_recoverable_writer_impl.h"
#include "modes/qor/cache_write_context.h"
#include "modes/qor/flush_staging_manifest.h"
#include "modes/qor/tests/qor_writer_fixture.h"

namespace kestrun::qor_writer_test {
namespace {

class RecoverableWriterTest : public QorWriterFixture {
  protected:
    void SetUp() override {
        QorWriterFixture::SetUp();
        startRuntime();
    }
    std::shared_ptr<CacheRecoverableWriter> open(const std::string& key,
                                                 const std::string& staging = "/stage") {
        auto writer = std::make_shared<CacheRecoverableWriter>(root_);
        auto handle = std::make_shared<HandleCtx>();
        EXPECT_EQ(writer->init(makeContext(key, true, staging), handle), 0)
            << (handle->message ? *handle->message : "");
        return writer;
    }
    CallResult write(CacheRecoverableWriter& writer, const std::string& data) {
        chunks_.push_back(data);
        auto call = writeCall(chunks_.back());
        writer.write(call);
        return resultOf(call);
    }
    CallResult flush(CacheRecoverableWriter& writer) {
        auto call = flushCall();
        writer.flush(call);
        return resultOf(call);
    }
    CallResult close(CacheRecoverableWriter& writer) {
        auto call = closeCall();
        writer.close(call);
        return resultOf(call);
    }
    FlushStagingManifest manifest(const std::string& stagingKey) {
        auto doc = std::make_shared<JsonData>();
        doc->setJson(getObject(stagingKey + "/manifest.json"));
        return FlushStagingManifest(doc);
    }
};

TEST_F(RecoverableWriterTest, FlushesStagePartitionsAndRecordTheManifest) {
    auto writer = open("data/a.txt");
    const std::string staging = "stage/data/a.txt";

    ASSERT_EQ(flush(*writer).code, 0);
    auto first = manifest(staging);
    EXPECT_EQ(*first.getFlushPartId(), "0");
    EXPECT_EQ(*first.getCheckSum(), "0");
    EXPECT_EQ(first.getParts(), nullptr);

    const std::string a = pattern(100, 1), b = pattern(50, 2);
    ASSERT_EQ(write(*writer, a).code, 0);
    ASSERT_EQ(flush(*writer).code, 0);
    ASSERT_EQ(write(*writer, b).code, 0);
    ASSERT_EQ(flush(*writer).code, 0);
    ASSERT_EQ(flush(*writer).code, 0);  // nothing new: the same manifest again
    EXPECT_EQ(getObject(staging + "/1-1"), a);
    EXPECT_EQ(getObject(staging + "/1-2"), b);
    auto second = manifest(staging);
    EXPECT_EQ(*second.getFlushPartId(), "1");
    EXPECT_EQ(*second.getCheckSum(), std::to_string(CRC64::CalcCRC(0, (a + b).data(), 150)));
    EXPECT_EQ(*second.getPartPartitionPath(S("1"), S("1")), "/stage/data/a.txt/1-1");
    EXPECT_EQ(*second.getPartPartitionPath(S("1"), S("2")), "/stage/data/a.txt/1-2");
    EXPECT_EQ(*second.getUploadId(), "");

    // Filling part 1: the flush stages nothing and records the uploaded part.
    const std::string rest = pattern(kPart - 150, 3);
    ASSERT_EQ(write(*writer, rest).code, 0);
    ASSERT_EQ(flush(*writer).code, 0);
    auto third = manifest(staging);
    EXPECT_EQ(*third.getFlushPartId(), "1");
    EXPECT_FALSE(third.getUploadId()->empty());
    EXPECT_FALSE(third.getPartEtag(S("1"))->empty());
    EXPECT_EQ(third.getPartitions(S("1")), nullptr);

    const std::string tail = pattern(10, 4);
    ASSERT_EQ(write(*writer, tail).code, 0);
    ASSERT_EQ(flush(*writer).code, 0);
    auto fourth = manifest(staging);
    EXPECT_EQ(*fourth.getFlushPartId(), "2");
    EXPECT_EQ(getObject(staging + "/2-1"), tail);
    EXPECT_EQ(*fourth.getPartPartitionPath(S("2"), S("1")), "/stage/data/a.txt/2-1");

    ASSERT_EQ(close(*writer).code, 0);
    writer->cleanUp();
    EXPECT_TRUE(getObject("data/a.txt") == a + b + rest + tail);
    EXPECT_TRUE(keysBelow("stage/").empty());
}

TEST_F(RecoverableWriterTest, ACrcMismatchFailsTheCloseAndKeepsTheStagingArea) {
    auto writer = open("crc/file");
    ASSERT_EQ(write(*writer, "recoverable bytes").code, 0);
    ASSERT_EQ(flush(*writer).code, 0);
    writer->getImpl()->crc ^= 1;  // the store will disagree
    auto closed = close(*writer);
    EXPECT_EQ(closed.code, 23009);
    EXPECT_EQ(closed.message, "Failed to check crc64");
    EXPECT_TRUE(exists("stage/crc/file/manifest.json"));
    EXPECT_EQ(getObject("stage/crc/file/1-1"), "recoverable bytes");
    EXPECT_EQ(close(*writer).message, "Writer has already failed");
}

TEST_F(RecoverableWriterTest, StagingDirectoryMustNameADirectory) {
    for (const char* refused : {"", "/", "//"}) {
        SCOPED_TRACE(refused);
        CacheRecoverableWriter writer(root_);
        auto handle = std::make_shared<HandleCtx>();
        EXPECT_EQ(writer.init(makeContext("f", true, refused), handle), -1);
        EXPECT_EQ(handle->code, -1);
    }
    for (const char* accepted : {"stage", "/stage", "/stage/", "stage/"}) {
        SCOPED_TRACE(accepted);
        auto writer = open("f", accepted);
        EXPECT_EQ(writer->getImpl()->stagingUrl->getPath(), "/stage/f");
    }
}

TEST_F(RecoverableWriterTest, AFlushNeverTurnsHttpsOffAndALocalFailureStillFlushes) {
    auto writer = open("flags/file");
    // A write past the part size fails the writer; a flush still stages what was written.
    ASSERT_EQ(write(*writer, "kept").code, 0);
    EXPECT_EQ(write(*writer, std::string(kPart, 'x')).code, 23000);
    ASSERT_EQ(flush(*writer).code, 0);
    EXPECT_EQ(getObject("stage/flags/file/1-1"), "kept");
    EXPECT_EQ(close(*writer).message, "Writer has already failed");

    auto https = open("flags/https");
    https->getImpl()->opContext->setEnableHttps(true);
    auto call = flushCall();  // carries enableHttps false
    https->flush(call);
    EXPECT_TRUE(resultOf(call).completed);
    EXPECT_TRUE(https->getImpl()->opContext->getEnableHttps());
    EXPECT_EQ(https->getImpl()->opContext->getRetryCount(), 1);
}

}  // namespace
}  // namespace kestrun::qor_writer_test
