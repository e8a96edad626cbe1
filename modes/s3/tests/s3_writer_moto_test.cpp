// The S3 cache-mode writer end to end against moto_server: files of 0, 1, 8 MiB, 8 MiB + 1 and
// 30 MiB read back by digest, a direct upload closed, a multipart flush with writing after it, a
// short flushed part that the store refuses at completion, a writer cleaned up without close, the
// part files on disk, a writer without temporary directories, and registration with the
// namespace service under the write context's header.

#include <sys/stat.h>

#include <chrono>

#include "common/generated/clt_flush_multipart_upload_reply_proto.h"
#include "common/generated/clt_qor_write_close_response_proto.h"
#include "common/generated/filelet_status_proto.h"
#include "common/generated/inode_status_proto.h"
#include "common/generated/nss_filelet_create_request_proto.h"
#include "common/generated/part_list_proto.h"
#include "modes/qor/cache_qor_upload_task.h"
#include "modes/qor/cache_qor_upload_task_group.h"
#include "modes/qor/cache_writer_core.h"
#include "modes/s3/halvex_writer_s3_impl.h"
#include "modes/s3/s3_cache_common_writer.h"
#include "modes/s3/tests/s3_stream_rig.h"

namespace kestrun::s3_stream_test {
namespace {

using kestrun::modes::s3::HalvexWriterS3Impl;
using kestrun::modes::s3::S3CacheCommonWriter;
using kestrun::testing::digestOf;
using kestrun::testing::patternBytes;

// Each test runs only when the moto_server fixture reports ready and is skipped otherwise. A test
// builds its own S3StreamRig, initializes one writer (HalvexWriterS3Impl or S3CacheCommonWriter)
// with the rig's write context for a key, and drives it with the rig's write, flush, directUpload
// or close calls. It then inspects the store, open multipart uploads and part files through the
// same rig. The calls go in order: init, then writes and flushes, then close, then cleanUp; one
// test calls cleanUp with no close at all. Each call answers through S3StreamRig::outcomeOf, whose
// completed, code, message and reply fields the tests check.
class S3WriterMotoTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // GTEST_SKIP in SetUp stops the test body from running, so no test reaches the rig without
        // a live server.
        if (!moto().ready()) GTEST_SKIP() << "moto_server is not available";
    }
};

TEST_F(S3WriterMotoTest, SizesReadBackByDigest) {
    S3StreamRig rig;
    // The cases are an empty object, one byte, exactly one part, one byte past a part boundary,
    // and 30 MiB. With 8 MiB parts, 30 MiB is three full parts plus a 6 MiB last part.
    const std::vector<size_t> sizes = {0, 1, kPart, kPart + 1, 30 * kMiB};
    for (size_t size : sizes) {
        SCOPED_TRACE("size " + std::to_string(size));
        const std::string key = "size-" + std::to_string(size);
        // The second argument is size + 7, so it differs for each size (8 for the one-byte file).
        const std::string data = patternBytes(size, size + 7);
        // A new writer for each size, because each writer is initialized once and cleaned up at
        // the end of its iteration.
        HalvexWriterS3Impl writer(rig.root);
        auto context = rig.writeContext(key);
        ASSERT_EQ(writer.init(context, std::make_shared<HandleCtx>()), 0);
        // init fills the context's backendUrl with the rig's URL for this key.
        EXPECT_EQ(*context->backendUrl, rig.url(key));
        auto wrote = rig.writeAll(writer, data);
        ASSERT_EQ(wrote.code, 0) << wrote.message;
        auto close = rig.closeCall();
        writer.close(close);
        auto closed = S3StreamRig::outcomeOf(close);
        // completed is checked before code so that a call that never answered is not read as a
        // success.
        ASSERT_TRUE(closed.completed);
        ASSERT_EQ(closed.code, 0) << closed.message;
        auto reply =
            kestrun::protocol::type::CltQorWriteCloseResponseProto::fromData(S(closed.reply));
        ASSERT_TRUE(reply);
        // An etag comes back for every size, including the empty object.
        EXPECT_TRUE(reply->getEtag() && !reply->getEtag()->empty());
        writer.cleanUp();
        // rig.get reads the object back from the store, independently of the writer.
        const std::string back = rig.get(key);
        EXPECT_EQ(back.size(), size);
        EXPECT_EQ(digestOf(back), digestOf(data));
        // Every part file went once its bytes were in the store.
        EXPECT_TRUE(rig.s3PartFiles().empty());
    }
    // Across all five sizes, whether written in one part or many, no multipart upload is left
    // open.
    EXPECT_EQ(rig.openUploads(), 0u);
}

TEST_F(S3WriterMotoTest, DirectUploadThenCloseSendsNothingMore) {
    S3StreamRig rig;
    S3CacheCommonWriter writer(rig.root);
    ASSERT_EQ(writer.init(rig.writeContext("direct"), std::make_shared<HandleCtx>()), 0);
    auto put = rig.writeCall("the whole object");
    // directUpload stores the call's whole buffer as the object in one request.
    writer.directUpload(put);
    auto uploaded = S3StreamRig::outcomeOf(put);
    ASSERT_EQ(uploaded.code, 0) << uploaded.message;
    auto close = rig.closeCall();
    // close after a finished direct upload still succeeds and returns an etag.
    writer.close(close);
    auto closed = S3StreamRig::outcomeOf(close);
    ASSERT_EQ(closed.code, 0) << closed.message;
    auto reply = kestrun::protocol::type::CltQorWriteCloseResponseProto::fromData(S(closed.reply));
    ASSERT_TRUE(reply && reply->getEtag());
    // The stored object is exactly the directly uploaded bytes, so close did not replace it.
    EXPECT_EQ(rig.get("direct"), "the whole object");
    writer.cleanUp();
}

TEST_F(S3WriterMotoTest, FlushMultipartUploadThenMoreWritesThenClose) {
    S3StreamRig rig;
    S3CacheCommonWriter writer(rig.root);
    ASSERT_EQ(writer.init(rig.writeContext("flushed"), std::make_shared<HandleCtx>()), 0);

    // Nothing written yet: no upload, no parts.
    auto empty = rig.writeCall("");
    // A flush with nothing buffered succeeds, and its reply carries no upload id because no upload
    // was started.
    writer.flushMultipartUpload(empty);
    auto none = S3StreamRig::outcomeOf(empty);
    ASSERT_EQ(none.code, 0) << none.message;
    auto noneReply = pt::CltFlushMultipartUploadReplyProto::fromData(S(none.reply));
    ASSERT_TRUE(noneReply);
    EXPECT_FALSE(noneReply->getUploadId());

    const std::string first = patternBytes(3 * kMiB, 1);
    // 3 MiB stays under one 8 MiB part, so until the flush it sits only in the open part.
    ASSERT_EQ(rig.writeAll(writer, first).code, 0);
    auto flush = rig.writeCall("");
    // The flush turns the buffered 3 MiB into part 1 even though the part is short, which starts
    // the multipart upload.
    writer.flushMultipartUpload(flush);
    auto flushed = S3StreamRig::outcomeOf(flush);
    ASSERT_EQ(flushed.code, 0) << flushed.message;
    auto reply = pt::CltFlushMultipartUploadReplyProto::fromData(S(flushed.reply));
    ASSERT_TRUE(reply && reply->getUploadId());
    // The id in the reply is the one the writer core holds, so later parts join the same upload.
    EXPECT_EQ(*reply->getUploadId(), *writer.core().getUploadId());
    auto parts = pt::PartListProto::fromData(reply->getPartListData());
    ASSERT_TRUE(parts && parts->getParts());
    ASSERT_EQ(parts->getParts()->size(), 1u);
    EXPECT_EQ(parts->getParts()->at(0)->getPartNumber(), 1);
    EXPECT_EQ(parts->getParts()->at(0)->getPartSize(), static_cast<int64_t>(3 * kMiB));

    const std::string rest = patternBytes(9 * kMiB, 2);
    // After the flush a new part starts, so 9 MiB becomes an 8 MiB part 2 and a 1 MiB part 3
    // uploaded at close.
    ASSERT_EQ(rig.writeAll(writer, rest).code, 0);
    auto close = rig.closeCall();
    writer.close(close);
    auto closed = S3StreamRig::outcomeOf(close);
    ASSERT_EQ(closed.code, 0) << closed.message;
    // Parts 1 (3 MiB), 2 (8 MiB) and 3 (1 MiB) in order.
    EXPECT_EQ(digestOf(rig.get("flushed")), digestOf(first + rest));
    // Completion closes the upload, so none is left open.
    EXPECT_EQ(rig.openUploads(), 0u);
    writer.cleanUp();
}

TEST_F(S3WriterMotoTest, AShortFlushedPartFailsTheCompletionAndTheUploadIsAborted) {
    S3StreamRig rig;
    S3CacheCommonWriter writer(rig.root);
    ASSERT_EQ(writer.init(rig.writeContext("short"), std::make_shared<HandleCtx>()), 0);
    // This is 26 bytes, which the flush below makes into part 1.
    ASSERT_EQ(rig.writeAll(writer, "only a hundred bytes or so").code, 0);
    auto flush = rig.writeCall("");
    writer.flushMultipartUpload(flush);
    // The flush itself succeeds; the store rejects the short part only when the upload is
    // completed.
    ASSERT_EQ(S3StreamRig::outcomeOf(flush).code, 0);
    // These 4096 bytes become part 2 at close. S3 requires every part except the last to be at
    // least 5 MiB, so part 1 makes the completion fail.
    ASSERT_EQ(rig.writeAll(writer, patternBytes(4096, 3)).code, 0);
    auto close = rig.closeCall();
    writer.close(close);
    auto closed = S3StreamRig::outcomeOf(close);
    // The close does answer, but with a non-zero code.
    ASSERT_TRUE(closed.completed);
    EXPECT_NE(closed.code, 0);
    // The failure sticks in the core, so the later write below is refused without touching the
    // store.
    EXPECT_TRUE(writer.core().hasFailed());
    // The failed upload is aborted rather than left open.
    EXPECT_EQ(rig.openUploads(), 0u);
    EXPECT_EQ(rig.get("short"), "<missing>");
    auto again = rig.writeCall("x");
    writer.write(again);
    EXPECT_EQ(S3StreamRig::outcomeOf(again).message, "Writer has already failed");
    writer.cleanUp();
}

TEST_F(S3WriterMotoTest, CleanUpWithoutCloseAbortsTheUploadAndDeletesTheOpenPart) {
    S3StreamRig rig;
    HalvexWriterS3Impl writer(rig.root);
    ASSERT_EQ(writer.init(rig.writeContext("dropped"), std::make_shared<HandleCtx>()), 0);
    // One full part fills and starts the upload; the other 2 MiB stays in an open part file on
    // disk.
    ASSERT_EQ(rig.writeAll(writer, patternBytes(kPart + 2 * kMiB, 4)).code, 0);
    ASSERT_EQ(rig.openUploads(), 1u);
    ASSERT_EQ(rig.s3PartFiles().size() >= 1, true);
    // cleanUp with no close both aborts the open upload and removes the part file.
    writer.cleanUp();
    EXPECT_EQ(rig.openUploads(), 0u);
    EXPECT_TRUE(rig.s3PartFiles().empty());
    EXPECT_EQ(rig.get("dropped"), "<missing>");
    // After cleanUp the wrapper holds no inner writer.
    EXPECT_FALSE(writer.getWriter());
}

TEST_F(S3WriterMotoTest, PartFilesArePrivateAndNamedAfterTheObject) {
    S3StreamRig rig;
    S3CacheCommonWriter writer(rig.root);
    ASSERT_EQ(writer.init(rig.writeContext("named"), std::make_shared<HandleCtx>()), 0);
    // Even three bytes create part file 0 on disk before anything is sent.
    ASSERT_EQ(rig.writeAll(writer, "abc").code, 0);
    auto files = rig.s3PartFiles();
    ASSERT_EQ(files.size(), 1u);
    // The name prefix is "s3-write-", then std::hash of the object URL, then "-". The hash is
    // taken in the same process as the writer's, so the two values match.
    const std::string expected =
        "s3-write-" + std::to_string(std::hash<std::string>{}(rig.url("named"))) + "-";
    EXPECT_EQ(files[0].rfind(expected, 0), 0u) << files[0];
    // The suffix is the part index, here 0 for the first part.
    EXPECT_EQ(files[0].substr(files[0].size() - 2), "-0");
    struct stat st {};
    ASSERT_EQ(stat((rig.partsDir + "/" + files[0]).c_str(), &st), 0);
    // Mode 0600 gives the owner read and write only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto close = rig.closeCall();
    writer.close(close);
    ASSERT_EQ(S3StreamRig::outcomeOf(close).code, 0);
    // Once the part is stored by close, its file is removed.
    EXPECT_TRUE(rig.s3PartFiles().empty());
    EXPECT_EQ(rig.get("named"), "abc");
}

TEST_F(S3WriterMotoTest, NoTemporaryDirectoryIsRefusedAtTheFirstPartFile) {
    // The rig's tempDirs option leaves the writer with no usable temporary directory, as the
    // message checked below shows.
    S3StreamRig rig({.tempDirs = {"-"}});
    S3CacheCommonWriter writer(rig.root);
    ASSERT_EQ(writer.init(rig.writeContext("nowhere"), std::make_shared<HandleCtx>()), 0);
    auto write = rig.writeCall("abc");
    // init succeeds; the failure shows up only when the first write needs a part file.
    writer.write(write);
    auto r = S3StreamRig::outcomeOf(write);
    EXPECT_EQ(r.code, 23009);
    EXPECT_NE(r.message.find("<no temporary directory>"), std::string::npos) << r.message;
    auto close = rig.closeCall();
    writer.close(close);
    // close reports the same code as the failed write, and no object is stored.
    EXPECT_EQ(S3StreamRig::outcomeOf(close).code, 23009);
    EXPECT_EQ(rig.get("nowhere"), "<missing>");
}

TEST_F(S3WriterMotoTest, APartLimitOfZeroUploadsOnTheCallersThreadAfterTheWait) {
    // With maxPendingTasks of 0, no part upload can be queued on the task group.
    S3StreamRig rig({.maxPendingTasks = 0});
    S3CacheCommonWriter writer(rig.root);
    ASSERT_EQ(writer.init(rig.writeContext("inline"), std::make_shared<HandleCtx>()), 0);
    auto group = writer.core().getTaskGroup();
    // Each submission waits up to 50 ms, polling every 1 ms, and then runs the upload on the
    // writing thread.
    group->submitWaitLimit = std::chrono::milliseconds(50);
    group->pollInterval = std::chrono::milliseconds(1);
    const std::string data = patternBytes(2 * kPart, 5);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(rig.writeAll(writer, data).code, 0);
    // Each full part was uploaded before the write that filled it returned.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
    // Every task has finished by the time the writes return, because each upload ran on the
    // caller's thread.
    for (const auto& task : group->tasks) EXPECT_TRUE(task->finished.load());
    auto close = rig.closeCall();
    writer.close(close);
    ASSERT_EQ(S3StreamRig::outcomeOf(close).code, 0);
    EXPECT_EQ(digestOf(rig.get("inline")), digestOf(data));
}

TEST_F(S3WriterMotoTest, CloseRegistersTheFileUnderTheWriteContextsHeader) {
    // withService and metaCache make close register the file with the fake namespace service.
    S3StreamRig rig({.withService = true, .metaCache = true});
    // Every finalize request gets an empty success reply from the fake.
    rig.calls.nss->always(kNssCacheFinalize, kestrun::testing::FakeOutcome::reply(""));
    S3CacheCommonWriter writer(rig.root);
    ASSERT_EQ(writer.init(rig.writeContext("registered"), std::make_shared<HandleCtx>()), 0);
    ASSERT_EQ(rig.writeAll(writer, "0123456789").code, 0);
    auto close = rig.closeCall();
    writer.close(close);
    auto closed = S3StreamRig::outcomeOf(close);
    ASSERT_EQ(closed.code, 0) << closed.message;
    auto sent = rig.calls.nss->received(kNssCacheFinalize);
    // Exactly one registration is sent for the close.
    ASSERT_EQ(sent.size(), 1u);
    auto message = pt::NssFileletCreateRequestProto::fromData(S(sent[0].body));
    ASSERT_TRUE(message && message->getPath());
    // The path is made from the context's namespace ns1 and the key.
    EXPECT_EQ(*message->getPath(), "vnf://ns1/registered");
    auto header = pt::RequestHeaderProto::fromData(message->getRequestHeaderData());
    ASSERT_TRUE(header && header->getUser() && header->getNsName());
    // The user and namespace come from the write context's request header.
    EXPECT_EQ(*header->getUser(), "tester");
    EXPECT_EQ(*header->getNsName(), "ns1");
    auto status = pt::FileletStatusProto::fromData(message->getStatusData());
    ASSERT_TRUE(status && status->getInode());
    // The registered inode size equals the 10 bytes written.
    EXPECT_EQ(status->getInode()->getSize(), 10);

    // The same close with the registration refused fails with the service's answer.
    rig.calls.nss->always(kNssCacheFinalize, kestrun::testing::FakeOutcome::failure(25016, "no"));
    S3CacheCommonWriter refused(rig.root);
    ASSERT_EQ(refused.init(rig.writeContext("refused"), std::make_shared<HandleCtx>()), 0);
    ASSERT_EQ(rig.writeAll(refused, "x").code, 0);
    auto second = rig.closeCall();
    refused.close(second);
    // close returns the service's code unchanged.
    EXPECT_EQ(S3StreamRig::outcomeOf(second).code, 25016);
}

}  // namespace
}  // namespace kestrun::s3_stream_test
