// The staged multipart writer and the blocklet writer backend against the local Qor store: the
// size table for both writers read back through the read context, directory fail-over, the bound
// on unfinished part uploads, a failing part, and the writer choice.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>

#include "backend/handle_ctx.h"
#include "client/crc64.h"
#include "common/generated/clt_flush_multipart_upload_reply_proto.h"
#include "common/generated/flush_info_proto.h"
#include "common/generated/part_info_proto.h"
#include "common/generated/part_list_proto.h"
#include "modes/qor/cache_common_writer.h"
#include "modes/qor/cache_qor_upload_task_group.h"
#include "modes/qor/cache_recoverable_writer.h"
#include "modes/qor/cache_recoverable_writer_impl.h"
#include "modes/qor/cache_write_context.h"
#include "modes/qor/cache_writer_core.h"
#include "modes/qor/halvex_writer_qor_impl.h"
#include "modes/qor/tests/qor_writer_fixture.h"

namespace kestrun::qor_writer_test {
namespace {

class StagedWriterTest : public QorWriterFixture {};

TEST_F(StagedWriterTest, SizeTableReadsBackThroughTheReadPathForBothWriters) {
    startRuntime();
    const size_t sizes[] = {0, 1, kPart, kPart + 1, 3 * kPart};
    for (bool flushable : {false, true}) {
        for (size_t size : sizes) {
            SCOPED_TRACE((flushable ? "recoverable " : "staged ") + std::to_string(size));
            server_->controls().ClearJournal();
            const std::string key =
                std::string("size/") + (flushable ? "r" : "s") + "/" + std::to_string(size);
            const std::string data = pattern(size, static_cast<uint32_t>(size) + flushable);
            HalvexWriterQorImpl writer(root_);
            auto context = makeContext(key, flushable);
            auto handle = std::make_shared<HandleCtx>();
            ASSERT_EQ(writer.init(context, handle), 0) << (handle->message ? *handle->message : "");
            ASSERT_TRUE(context->backendUrl);
            EXPECT_EQ(*context->backendUrl, url(key));
            EXPECT_EQ(flushable,
                      !!std::dynamic_pointer_cast<CacheRecoverableWriter>(writer.getWriter()));

            auto wrote = writeAll(writer, data, flushable);
            ASSERT_TRUE(wrote.completed);
            ASSERT_EQ(wrote.code, 0) << wrote.message;
            auto close = closeCall();
            writer.close(close);
            auto closed = resultOf(close);
            ASSERT_TRUE(closed.completed);
            ASSERT_EQ(closed.code, 0) << closed.message;
            writer.cleanUp();

            EXPECT_TRUE(readBack(key) == data) << "bytes differ";
            EXPECT_EQ(storeCrc64(key), std::to_string(CRC64::CalcCRC(0, data.data(), data.size())));
            // One put below 8 MiB; from 8 MiB one upload with a part per started 8 MiB.
            const size_t parts = (size + kPart - 1) / kPart;
            EXPECT_EQ(countRequests("POST", "uploads"), size >= kPart ? 1u : 0u);
            EXPECT_EQ(countRequests("PUT", "partNumber"), size >= kPart ? parts : 0u);
            EXPECT_TRUE(filesIn(tempDir_).empty());
            EXPECT_TRUE(keysBelow("stage/").empty());
        }
    }
}

TEST_F(StagedWriterTest, PartFilesFallOverToAWritableDirectory) {
    const std::string blocked = dir_ + "/blocked";
    std::ofstream(blocked) << "a file where a directory should be";
    startRuntime({blocked, tempDir_});
    // Whichever directory the clock picks first, every part lands in the writable one.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const std::string key = "failover/" + std::to_string(round);
        CacheCommonWriter writer(root_);
        ASSERT_EQ(writer.init(makeContext(key), std::make_shared<HandleCtx>()), 0);
        const std::string data = pattern(kPart + 5, round);
        chunks_ = {data.substr(0, kPart), data.substr(kPart)};
        for (const auto& chunk : chunks_) {
            auto call = writeCall(chunk);
            writer.write(call);
            ASSERT_EQ(resultOf(call).code, 0) << resultOf(call).message;
            EXPECT_EQ(writer.core().getPartFilePath()->rfind(tempDir_, 0), 0u);
        }
        auto close = closeCall();
        writer.close(close);
        ASSERT_EQ(resultOf(close).code, 0) << resultOf(close).message;
        writer.cleanUp();
        EXPECT_TRUE(getObject(key) == data);
    }
}

TEST_F(StagedWriterTest, NoWritableDirectoryFailsTheWriteAndTheWriterStaysFailed) {
    const std::string blocked = dir_ + "/blocked";
    std::ofstream(blocked) << "x";
    startRuntime({blocked, blocked + "2/none"});
    CacheCommonWriter writer(root_);
    ASSERT_EQ(writer.init(makeContext("nowhere"), std::make_shared<HandleCtx>()), 0);
    auto first = writeCall("abc");
    writer.write(first);
    auto r = resultOf(first);
    EXPECT_EQ(r.code, 23009);
    EXPECT_EQ(r.message.rfind("Failed to open any temp file for  qor://bkt/nowhere, maybe disk "
                              "error. Please check local path or config, such as ",
                              0),
              0u)
        << r.message;
    auto second = writeCall("abc");
    writer.write(second);
    EXPECT_EQ(resultOf(second).message, "Writer has already failed");
    auto close = closeCall();
    writer.close(close);
    EXPECT_EQ(resultOf(close).code, 23009);
    EXPECT_FALSE(exists("nowhere"));
}

TEST_F(StagedWriterTest, UnfinishedPartsStayWithinTheBound) {
    startRuntime({}, "\"client.qor.upload.max-pending-tasks-per-stream\": \"1\"");
    // Each part upload takes a while, so the writer outruns the uploads.
    kestrun::testing::FaultRule slow;
    slow.method = "PUT";
    slow.query_param = "partNumber";
    slow.delay_ms = 300;
    slow.times = 10;
    server_->controls().Inject(slow);

    CacheCommonWriter writer(root_);
    ASSERT_EQ(writer.init(makeContext("bounded"), std::make_shared<HandleCtx>()), 0);
    const std::string data = pattern(4 * kPart, 7);
    const auto start = std::chrono::steady_clock::now();
    for (size_t at = 0; at < data.size(); at += kPart) {
        chunks_.push_back(data.substr(at, kPart));
        auto call = writeCall(chunks_.back());
        writer.write(call);
        ASSERT_EQ(resultOf(call).code, 0);
        EXPECT_LE(writer.core().getTaskGroup()->getUnfinishedTasks(), 1);
    }
    // The fourth part could start only after two of the earlier ones had finished.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(550));
    auto close = closeCall();
    writer.close(close);
    ASSERT_EQ(resultOf(close).code, 0) << resultOf(close).message;
    writer.cleanUp();
    EXPECT_TRUE(getObject("bounded") == data);
}

TEST_F(StagedWriterTest, AFailingPartIsReportedAndItsUploadAborted) {
    startRuntime();
    kestrun::testing::FaultRule broken;
    broken.method = "PUT";
    broken.query_param = "partNumber";
    broken.status = 500;
    broken.error_code = "InternalError";
    broken.times = 1000;
    server_->controls().Inject(broken);

    CacheCommonWriter writer(root_);
    ASSERT_EQ(writer.init(makeContext("broken"), std::make_shared<HandleCtx>()), 0);
    const std::string data = pattern(2 * kPart + 10, 3);
    CallResult failure;
    for (size_t at = 0; at < data.size() && failure.code == 0;) {
        const size_t n = std::min(kPart, data.size() - at);
        chunks_.push_back(data.substr(at, n));
        auto call = writeCall(chunks_.back());
        writer.write(call);
        failure = resultOf(call);
        at += n;
    }
    if (failure.code == 0) {
        auto close = closeCall();
        writer.close(close);
        failure = resultOf(close);
    }
    EXPECT_TRUE(failure.completed);
    EXPECT_NE(failure.code, 0);
    EXPECT_TRUE(writer.core().hasFailed());
    // The upload is aborted: no upload is left behind in the store.
    EXPECT_GE(countRequests("DELETE", "uploadId"), 1u);
    // Parts still uploading were waited for before the abort: no part request ends after it.
    const auto journal = server_->controls().Journal();
    const auto abort = std::find_if(journal.begin(), journal.end(), [](const auto& e) {
        return e.method == "DELETE" && e.HasQuery("uploadId");
    });
    EXPECT_TRUE(std::none_of(abort, journal.end(), [](const auto& e) {
        return e.method == "PUT" && e.HasQuery("partNumber");
    }));
    auto later = writeCall("more");
    writer.write(later);
    EXPECT_EQ(resultOf(later).message, "Writer has already failed");
    // Part files whose upload failed stay until clean-up.
    EXPECT_FALSE(filesIn(tempDir_).empty());
    writer.cleanUp();
    EXPECT_TRUE(filesIn(tempDir_).empty());
    EXPECT_FALSE(exists("broken"));
}

TEST_F(StagedWriterTest, FlushMultipartUploadDirectUploadAndFlush) {
    startRuntime();
    CacheCommonWriter writer(root_);
    ASSERT_EQ(writer.init(makeContext("multi"), std::make_shared<HandleCtx>()), 0);
    // Before any write: no upload id and no parts.
    auto none = writeCall("");
    writer.flushMultipartUpload(none);
    auto empty = kestrun::protocol::type::CltFlushMultipartUploadReplyProto::fromData(
        S(resultOf(none).reply));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->getUploadId(), nullptr);

    const std::string a = pattern(3 * kMiB, 1), b = pattern(2 * kMiB, 2);
    for (const std::string* piece : {&a, &b}) {
        auto w = writeCall(*piece);
        writer.write(w);
        ASSERT_EQ(resultOf(w).code, 0);
        auto f = writeCall("");
        writer.flushMultipartUpload(f);
        ASSERT_EQ(resultOf(f).code, 0) << resultOf(f).message;
        if (piece == &b) {
            auto reply = kestrun::protocol::type::CltFlushMultipartUploadReplyProto::fromData(
                S(resultOf(f).reply));
            ASSERT_TRUE(reply && reply->getUploadId());
            auto parts = reply->getPartList();
            ASSERT_TRUE(parts && parts->getParts());
            ASSERT_EQ(parts->getParts()->size(), 2u);
            EXPECT_EQ((*parts->getParts())[1]->getPartSize(), static_cast<int64_t>(b.size()));
        }
    }
    auto flush = flushCall();
    writer.flush(flush);
    EXPECT_EQ(resultOf(flush).code, 28000);
    EXPECT_EQ(resultOf(flush).message, "Flush not supported");
    auto close = closeCall();
    writer.close(close);
    ASSERT_EQ(resultOf(close).code, 0) << resultOf(close).message;
    writer.cleanUp();
    EXPECT_TRUE(getObject("multi") == a + b);

    CacheCommonWriter direct(root_);
    ASSERT_EQ(direct.init(makeContext("direct"), std::make_shared<HandleCtx>()), 0);
    auto up = writeCall("whole object");
    direct.directUpload(up);
    ASSERT_EQ(resultOf(up).code, 0);
    server_->controls().ClearJournal();
    auto closeDirect = closeCall();
    direct.close(closeDirect);
    ASSERT_EQ(resultOf(closeDirect).code, 0);
    EXPECT_EQ(countRequests("PUT", ""), 0u);
    EXPECT_EQ(getObject("direct"), "whole object");
}

TEST_F(StagedWriterTest, WriterChoiceAndContextRefusal) {
    startRuntime();
    HalvexWriterQorImpl writer(root_);
    EXPECT_EQ(writer.init(std::make_shared<LibclientWriteContext>(S("x"), nullptr),
                          std::make_shared<HandleCtx>()),
              -1);
    EXPECT_FALSE(writer.getWriter());
    // A call on a backend without a writer is refused, not left waiting.
    auto call = writeCall("x");
    writer.write(call);
    EXPECT_TRUE(resultOf(call).completed);
    EXPECT_NE(resultOf(call).code, 0);

    auto plain = makeContext("choice");
    plain->flushInfo = std::make_shared<kestrun::protocol::type::FlushInfoProto>();
    ASSERT_EQ(writer.init(plain, std::make_shared<HandleCtx>()), 0);
    EXPECT_TRUE(std::dynamic_pointer_cast<CacheCommonWriter>(writer.getWriter()));
    writer.cleanUp();
    writer.cleanUp();
    EXPECT_FALSE(writer.getWriter());

    // The recoverable writer answers the two calls it has no use for.
    CacheRecoverableWriter recoverable(root_);
    ASSERT_EQ(recoverable.init(makeContext("r", true), std::make_shared<HandleCtx>()), 0);
    auto multipart = writeCall("");
    recoverable.flushMultipartUpload(multipart);
    EXPECT_EQ(resultOf(multipart).code, 28000);
    auto direct = writeCall("x");
    recoverable.directUpload(direct);
    EXPECT_EQ(resultOf(direct).code, 28000);
}

}  // namespace
}  // namespace kestrun::qor_writer_test
