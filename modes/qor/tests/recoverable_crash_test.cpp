// Crash simulation: a child process writes through the recoverable writer and flushes; the test
// kills it after N flushes, rebuilds the object from the staging manifest the way the recover
// call does, and compares the bytes and the CRC-64 with what the child had flushed.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "backend/backend_requests.h"
#include "backend/fs_backend.h"
#include "backend/handle_ctx.h"
#include "backend/qor_op_context.h"
#include "client/client_backend_service.h"
#include "client/crc64.h"
#include "client/libclient_main.h"
#include "common/json_data.h"
#include "common/staging_owner.h"
#include "modes/qor/cache_recoverable_writer.h"
#include "modes/qor/cache_recoverable_writer_impl.h"
#include "modes/qor/cache_write_context.h"
#include "modes/qor/flush_staging_manifest.h"
#include "modes/qor/tests/qor_writer_fixture.h"
#include "qor/qor_records.h"

extern char** environ;

namespace kestrun::qor_writer_test {
namespace {

constexpr size_t kPiece = 2 * 1048576;  // divides the 8 MiB part
constexpr int kPieces = 12;
constexpr int kFlushesBeforeKill = 7;  // part 1 uploaded, part 2 in three partitions
constexpr const char* kKey = "crash/file";

std::string childData() { return pattern(kPiece * kPieces, 99); }

class RecoverableCrashTest : public QorWriterFixture {};

// The child's side: runs only when the parent starts it.
TEST_F(RecoverableCrashTest, ChildWritesAndFlushes) {
    const char* progressFd = getenv("QOR_WRITER_CHILD_FD");
    if (!progressFd || !getenv("QOR_WRITER_CHILD_ENDPOINT")) GTEST_SKIP() << "child only";
    startRuntime();
    CacheRecoverableWriter writer(root_);
    ASSERT_EQ(writer.init(makeContext(kKey, true), std::make_shared<HandleCtx>()), 0);
    const std::string data = childData();
    const int fd = atoi(progressFd);
    for (int i = 0; i < kPieces; ++i) {
        const std::string piece = data.substr(i * kPiece, kPiece);
        auto call = writeCall(piece);
        writer.write(call);
        ASSERT_EQ(resultOf(call).code, 0);
        auto flush = flushCall();
        writer.flush(flush);
        ASSERT_EQ(resultOf(flush).code, 0) << resultOf(flush).message;
        const std::string line = std::to_string((i + 1) * kPiece) + "\n";
        ASSERT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    }
    pause();  // waits for the kill
}

TEST_F(RecoverableCrashTest, ObjectIsRebuiltFromTheManifestAfterTheWriterWasKilled) {
    if (getenv("QOR_WRITER_CHILD_FD")) GTEST_SKIP() << "parent only";
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const std::string endpointVar = "QOR_WRITER_CHILD_ENDPOINT=" + endpoint();
    const std::string fdVar = "QOR_WRITER_CHILD_FD=" + std::to_string(pipeFds[1]);
    const std::string dirVar = "QOR_WRITER_CHILD_DIR=" + dir_ + "/child";
    std::vector<std::string> env = {endpointVar, fdVar, dirVar};
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = "/proc/self/exe";
    std::string filter = "--gtest_filter=RecoverableCrashTest.ChildWritesAndFlushes";
    char* argv[] = {exe.data(), filter.data(), nullptr};
    pid_t child = 0;
    ASSERT_EQ(posix_spawn(&child, exe.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    close(pipeFds[1]);

    // Kill the writer right after its N-th flush was acknowledged.
    FILE* progress = fdopen(pipeFds[0], "r");
    size_t flushed = 0;
    char line[64];
    for (int seen = 0; seen < kFlushesBeforeKill && fgets(line, sizeof line, progress); ++seen) {
        flushed = std::strtoull(line, nullptr, 10);
    }
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    fclose(progress);
    ASSERT_EQ(flushed, kFlushesBeforeKill * kPiece);
    // The killed writer's local part file is still in its temporary directory.
    EXPECT_FALSE(filesIn(dir_ + "/child/parts").empty());
    ASSERT_FALSE(exists(kKey));
    // A starting process's sweep removes the ended writer's local part files, but a recoverable
    // file's upload is never recorded for abort: the rebuild below still finds its staging.
    StagingSweepResult swept = sweepDeadStagingOwners(
        {dir_ + "/child/parts"}, [](const std::string& path, const std::string&) {
            ADD_FAILURE() << "a recoverable upload was recorded in " << path;
            return false;
        });
    EXPECT_EQ(swept.deadOwners, 1);
    EXPECT_TRUE(filesIn(dir_ + "/child/parts").empty());

    // Rebuild as the recover call does: uploaded parts by ETag, then the partitions of the part
    // in progress, in partition order.
    startRuntime();
    auto doc = std::make_shared<JsonData>();
    doc->setJson(getObject("stage/crash/file/manifest.json"));
    FlushStagingManifest manifest(doc);
    const int flushPartId = std::stoi(*manifest.getFlushPartId());
    const StringPtr uploadId = manifest.getUploadId();
    ASSERT_FALSE(uploadId->empty());
    auto context = makeContext(kKey);
    CacheRecoverableWriter probe(root_);
    ASSERT_EQ(probe.init(makeContext("probe", true), std::make_shared<HandleCtx>()), 0);
    const QorOpContextPtr opContext = probe.getImpl()->opContext;
    auto backend = runtime_->getCacheService()->getFsBackend();
    auto parts = std::make_shared<QorPartInfoList>();
    int part = 1;
    for (; part <= flushPartId; ++part) {
        StringPtr etag = manifest.getPartEtag(S(std::to_string(part)));
        if (!etag || etag->empty()) break;
        auto info = std::make_shared<QorPartInfo>();
        info->setPartNum(part);
        info->setPartEtag(etag);
        parts->push_back(info);
    }
    std::string inProgress;
    for (int k = 1;; ++k) {
        StringPtr path =
            manifest.getPartPartitionPath(S(std::to_string(flushPartId)), S(std::to_string(k)));
        if (!path || path->empty()) break;
        inProgress += getObject(path->substr(1));
    }
    ASSERT_EQ(part, flushPartId);
    StringPtr etag;
    auto upload = std::make_shared<BeUploadPartRequest>();
    upload->path = S(url(kKey));
    upload->uploadId = uploadId;
    upload->buffer = inProgress.data();
    upload->size = static_cast<int64_t>(inProgress.size());
    upload->partNumber = flushPartId;
    upload->etag = &etag;
    upload->context = opContext;
    ASSERT_EQ(backend->uploadPart(upload)->code, 0);
    auto last = std::make_shared<QorPartInfo>();
    last->setPartNum(flushPartId);
    last->setPartEtag(etag);
    parts->push_back(last);
    QorPutResult result;
    auto complete = std::make_shared<BeCompleteUploadRequest>();
    complete->path = S(url(kKey));
    complete->uploadId = uploadId;
    complete->parts = parts;
    complete->result = &result;
    complete->context = opContext;
    ASSERT_EQ(backend->completeUpload(complete)->code, 0);

    const std::string expected = childData().substr(0, flushed);
    EXPECT_TRUE(getObject(kKey) == expected) << "rebuilt bytes differ";
    const std::string crc = std::to_string(CRC64::CalcCRC(0, expected.data(), expected.size()));
    EXPECT_EQ(*manifest.getCheckSum(), crc);
    EXPECT_EQ(storeCrc64(kKey), crc);
}

}  // namespace
}  // namespace kestrun::qor_writer_test
