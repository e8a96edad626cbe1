#pragma once

// CacheQorUploadTaskGroup: runs the part uploads of one multipart upload. A writer hands it each
// local part file as it becomes ready; the group wraps it in a task, queues it on the process's
// upload pool and returns, so uploading overlaps with writing. It bounds the unfinished parts of
// its file (polling every 10 ms; after 60 seconds over the bound the part is uploaded on the
// caller's thread) and lets the writer wait for every part (600 seconds per part at most).
//
// The group must be owned by a shared pointer: each task holds it weakly.
//
// Threading: only the owner's thread submits, counts and waits; the tasks report from the pool's
// threads under `mutex` (finished parts) and through the atomic `failed`.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "common/string_ptr.h"

class CacheQorUploadTask;
class ClientCallBase;
class LibQorMain;
class QorOpContext;

class CacheQorUploadTaskGroup : public std::enable_shared_from_this<CacheQorUploadTaskGroup> {
  public:
    static constexpr int32_t kWaitTimeoutCode = 24006;

    CacheQorUploadTaskGroup(std::shared_ptr<LibQorMain> main, std::shared_ptr<QorOpContext> context,
                            StringPtr url, int32_t maxUnfinishedTasks);

    int getUnfinishedTasks();
    // Makes and queues one task; returns once it is queued or, after the bound's time-out, run.
    void submitTask(const StringPtr& localPath, int64_t offset, bool deleteAfterUpload,
                    int32_t partNumber, int64_t length, const StringPtr& uploadId);
    // The writers' form: the whole file from offset 0, deleted once uploaded.
    void submitTask(const StringPtr& localPath, int32_t partNumber, int64_t length,
                    const StringPtr& uploadId);
    // 0 when every task has finished and none of those waited for failed; -1 after a failure or
    // a time-out, reported on the call when there is one. After a failed part the tasks that
    // have not started are dropped and those still uploading are waited for, so the caller can
    // abort the upload with no part upload left running.
    int waitForTasksComplete(const std::shared_ptr<ClientCallBase>& call);

    bool isFailed() const { return failed.load(std::memory_order_acquire); }
    // The first finished task, in submission order, that carries a failure code; null when none.
    std::shared_ptr<CacheQorUploadTask> firstFailedTask() const;

    std::shared_ptr<LibQorMain> main;
    std::shared_ptr<QorOpContext> opContext;
    StringPtr url;
    std::vector<std::shared_ptr<CacheQorUploadTask>> tasks;
    std::unordered_map<int32_t, bool> finishedParts;
    std::mutex mutex;
    std::atomic<bool> failed{false};
    int32_t maxUnfinishedTasks;
    // How long a submission waits over the bound before it uploads on the caller's thread, and
    // how long one wait for a part lasts; settable for tests.
    std::chrono::milliseconds submitWaitLimit{60000};
    std::chrono::milliseconds partWaitLimit{600000};
    // When set, the one open descriptor of the local file that every part reads its range from,
    // instead of opening the task's path again: a caller that checked the file it opened uploads
    // that file, whatever the path names later. Closed when the last holder (the group, or a part
    // still running after a failed wait) lets go.
    std::shared_ptr<const int> sourceFile;
    // How long a task waits for IO-buffer quota for its part.
    int32_t bufferWaitSeconds = 30;
    // How often a submission over the bound looks for room again.
    std::chrono::milliseconds pollInterval{10};
    // The store's name in log lines ("qor", "s3").
    const char* label = "qor";

    // Drops the tasks that have not started and waits (a part wait at most each) for those still
    // uploading; afterwards no task of the group runs unless a wait ran out.
    void dropOrAwaitUnfinished();
};
