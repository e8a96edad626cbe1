// Part-upload tasks and their group against the local Qor store: the wait's answers, a task that
// outlives its group, a short local file, a range upload that keeps its file, the wait limit, and
// a failed part that ends the others.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <fstream>

#include "backend/backend_requests.h"
#include "backend/fs_backend.h"
#include "backend/handle_ctx.h"
#include "backend/qor_op_context.h"
#include "client/client_backend_service.h"
#include "client/libclient_main.h"
#include "common/error_msg.h"
#include "common/tests/time_scale.h"
#include "modes/qor/cache_qor_upload_task.h"
#include "modes/qor/cache_qor_upload_task_group.h"
#include "modes/qor/cache_recoverable_writer.h"
#include "modes/qor/cache_recoverable_writer_impl.h"
#include "modes/qor/cache_write_context.h"
#include "modes/qor/tests/qor_writer_fixture.h"
#include "qor/qor_records.h"

namespace kestrun::qor_writer_test {
namespace {

class UploadTaskGroupTest : public QorWriterFixture {
  protected:
    void SetUp() override {
        QorWriterFixture::SetUp();
        startRuntime();
        // A writer's operation context reaches the store.
        CacheRecoverableWriter probe(root_);
        ASSERT_EQ(probe.init(makeContext("probe", true), std::make_shared<HandleCtx>()), 0);
        context_ = probe.getImpl()->opContext;
        backend_ = runtime_->getCacheService()->getFsBackend();
    }
    StringPtr initUpload(const std::string& key) {
        StringPtr id;
        auto request = std::make_shared<BeInitUploadRequest>();
        request->path = S(url(key));
        request->uploadId = &id;
        request->context = context_;
        EXPECT_EQ(backend_->initUpload(request)->code, 0);
        return id;
    }
    std::string localFile(const std::string& name, const std::string& content) {
        const std::string path = tempDir_ + "/" + name;
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    std::shared_ptr<CacheQorUploadTaskGroup> group(const std::string& key, int32_t bound = 10) {
        return std::make_shared<CacheQorUploadTaskGroup>(root_, context_, S(url(key)), bound);
    }
    QorOpContextPtr context_;
    std::shared_ptr<FsBackend> backend_;
};

TEST_F(UploadTaskGroupTest, WaitAnswersAndARangeUploadKeepsItsFile) {
    auto empty = group("none");
    EXPECT_EQ(empty->waitForTasksComplete(nullptr), 0);

    const std::string content = pattern(1000, 5);
    const std::string path = localFile("whole", content);
    auto g = group("range");
    const StringPtr id = initUpload("range");
    g->submitTask(S(path), 100, false, 1, 600, id);
    EXPECT_EQ(g->waitForTasksComplete(nullptr), 0);
    EXPECT_EQ(g->waitForTasksComplete(nullptr), 0);  // every task already finished
    const auto& task = g->tasks.front();
    ASSERT_TRUE(task->partInfo);
    EXPECT_EQ(task->partInfo->getPartSize(), 600);
    EXPECT_TRUE(task->partInfo->getPartEtag());
    EXPECT_EQ(filesIn(tempDir_), std::vector<std::string>{"whole"});

    QorPutResult result;
    auto complete = std::make_shared<BeCompleteUploadRequest>();
    complete->path = S(url("range"));
    complete->uploadId = id;
    complete->parts = std::make_shared<QorPartInfoList>(QorPartInfoList{task->partInfo});
    complete->result = &result;
    complete->context = context_;
    ASSERT_EQ(backend_->completeUpload(complete)->code, 0);
    EXPECT_EQ(getObject("range"), content.substr(100, 600));
}

// With a source descriptor the parts read the file that was opened, whatever the path names
// when they run: here another file renamed over it, then a symbolic link to a third.
TEST_F(UploadTaskGroupTest, PartsReadTheOpenSourceFileNotWhatThePathNamesLater) {
    const std::string content = pattern(3000, 7);
    const std::string path = localFile("checked", content);
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::shared_ptr<const int> source(new int(fd), [](const int* p) {
        ::close(*p);
        delete p;
    });
    ASSERT_EQ(::rename(localFile("planted", pattern(3000, 9)).c_str(), path.c_str()), 0);

    auto g = group("source");
    g->sourceFile = source;
    const StringPtr id = initUpload("source");
    g->submitTask(S(path), 0, false, 1, 1000, id);
    ASSERT_EQ(::unlink(path.c_str()), 0);
    ASSERT_EQ(::symlink(localFile("target", pattern(3000, 11)).c_str(), path.c_str()), 0);
    g->submitTask(S(path), 1000, false, 2, 2000, id);
    ASSERT_EQ(g->waitForTasksComplete(nullptr), 0);

    auto parts = std::make_shared<QorPartInfoList>();
    for (const auto& task : g->tasks) parts->push_back(task->partInfo);
    QorPutResult result;
    auto complete = std::make_shared<BeCompleteUploadRequest>();
    complete->path = S(url("source"));
    complete->uploadId = id;
    complete->parts = parts;
    complete->result = &result;
    complete->context = context_;
    ASSERT_EQ(backend_->completeUpload(complete)->code, 0);
    EXPECT_EQ(getObject("source"), content);
}

TEST_F(UploadTaskGroupTest, ShortFilesAndReleasedGroupsUploadNothing) {
    const std::string path = localFile("short", "only ten b");
    auto g = group("short");
    const StringPtr id = initUpload("short");
    g->submitTask(S(path), 1, 20, id);
    // The wait begins only after the task has failed: a failure that finished first is still
    // reported.
    for (int i = 0; i < 1000 && !g->isFailed(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(g->isFailed());
    auto call = writeCall("");
    EXPECT_EQ(g->waitForTasksComplete(call), -1);
    EXPECT_EQ(resultOf(call).code, 23010);
    EXPECT_EQ(resultOf(call).message, "Failed to read local file " + path + " for upload");
    EXPECT_TRUE(g->isFailed());
    // Not uploaded, so the file stays for the writer's clean-up.
    EXPECT_EQ(filesIn(tempDir_), std::vector<std::string>{"short"});

    auto orphan = std::make_shared<CacheQorUploadTask>(S(path), 0, true, 1, 10, id, group("x"));
    server_->controls().ClearJournal();
    orphan->doRun();  // its group is already gone
    EXPECT_EQ(orphan->code, 23001);
    EXPECT_FALSE(orphan->finished.load());
    EXPECT_FALSE(orphan->waiter->wait_for(std::chrono::milliseconds(1)));  // signalled
    EXPECT_EQ(countRequests("PUT", ""), 0u);
    EXPECT_EQ(filesIn(tempDir_), std::vector<std::string>{"short"});
}

TEST_F(UploadTaskGroupTest, AWaitThatRunsOutReportsTheTimeout) {
    kestrun::testing::FaultRule slow;
    slow.method = "PUT";
    slow.query_param = "partNumber";
    slow.delay_ms = 600;
    server_->controls().Inject(slow);
    auto g = group("slow");
    g->partWaitLimit = std::chrono::milliseconds(100);
    g->submitTask(S(localFile("part", "abc")), 1, 3, initUpload("slow"));
    auto call = writeCall("");
    EXPECT_EQ(g->waitForTasksComplete(call), -1);
    EXPECT_EQ(resultOf(call).code, 24006);
    EXPECT_EQ(resultOf(call).message, "Wait upload timeout");
    // The task goes on and finishes by itself.
    g->partWaitLimit = std::chrono::milliseconds(5000);
    EXPECT_EQ(g->waitForTasksComplete(nullptr), 0);
}

TEST_F(UploadTaskGroupTest, AFailedPartEndsTheOtherPartsBeforeTheWaitReturns) {
    kestrun::testing::FaultRule slow;
    slow.method = "PUT";
    slow.query_param = "partNumber";
    slow.delay_ms = kestrun::testing::scaledMs(800);
    server_->controls().Inject(slow);
    auto g = group("broken");
    const StringPtr id = initUpload("broken");
    g->submitTask(S(localFile("short", "ab")), 1, 10, id);  // fails at once: the file is short
    g->submitTask(S(localFile("slow", "abc")), 2, 3, id);   // still uploading when the wait fails
    // A task still in the pool's queue when the failure is seen.
    auto queued =
        std::make_shared<CacheQorUploadTask>(S(localFile("queued", "xyz")), 0, true, 3, 3, id, g);
    g->tasks.push_back(queued);
    // The slow part must be running, not still in the pool's queue, when the wait begins.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (server_->controls().FaultsLeft() > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(server_->controls().FaultsLeft(), 0);

    auto call = writeCall("");
    EXPECT_EQ(g->waitForTasksComplete(call), -1);
    EXPECT_EQ(resultOf(call).code, ErrorCode::kLocalFileReadError);
    // The running part was waited for, so the caller may abort the upload now.
    EXPECT_TRUE(g->tasks[1]->finished.load());
    EXPECT_EQ(g->tasks[1]->code, 0);
    // The queued one was dropped: it is finished as failed and never uploads.
    EXPECT_TRUE(queued->finished.load());
    EXPECT_NE(queued->code, 0);
    queued->doRun();
    EXPECT_EQ(countRequests("PUT", "partNumber"), 1u);
    EXPECT_EQ(g->firstFailedTask(), g->tasks[0]);
}

}  // namespace
}  // namespace kestrun::qor_writer_test
