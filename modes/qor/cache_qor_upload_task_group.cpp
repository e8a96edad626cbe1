// The part uploads of one multipart upload: submission under a bound and the wait for all parts.

#include "modes/qor/cache_qor_upload_task_group.h"

#include <thread>

#include "client/client_backend_service.h"
#include "client/client_call_base.h"
#include "client/fixed_thread_pool.h"
#include "common/error_msg.h"
#include "common/kestrun_log_message.h"
#include "modes/qor/cache_qor_upload_task.h"
#include "modes/qor/lib_qor_main.h"

namespace {

// Waiting submissions of the whole process; every fifth one is logged.
std::atomic<int64_t> gWaitedSubmissions{0};

int64_t elapsedMs(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
}

}  // namespace

CacheQorUploadTaskGroup::CacheQorUploadTaskGroup(std::shared_ptr<LibQorMain> main,
                                                 std::shared_ptr<QorOpContext> context,
                                                 StringPtr url, int32_t maxUnfinishedTasks)
    : main(std::move(main)),
      opContext(std::move(context)),
      url(std::move(url)),
      maxUnfinishedTasks(maxUnfinishedTasks) {}

// Unfinished tasks are the submitted tasks minus the part numbers marked finished. For example, 5
// tasks with 3 marked gives 2. `tasks` is read without the lock because only the owner's thread
// changes it.
int CacheQorUploadTaskGroup::getUnfinishedTasks() {
    size_t done;
    {
        std::lock_guard<std::mutex> lock(mutex);
        done = finishedParts.size();
    }
    return static_cast<int>(tasks.size()) - static_cast<int>(done);
}

void CacheQorUploadTaskGroup::submitTask(const StringPtr& localPath, int32_t partNumber,
                                         int64_t length, const StringPtr& uploadId) {
    submitTask(localPath, 0, true, partNumber, length, uploadId);
}

void CacheQorUploadTaskGroup::submitTask(const StringPtr& localPath, int64_t offset,
                                         bool deleteAfterUpload, int32_t partNumber, int64_t length,
                                         const StringPtr& uploadId) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Clears any mark left by an earlier task with the same part number, so the new task is
        // not counted as already finished.
        finishedParts.erase(partNumber);
    }
    auto task = std::make_shared<CacheQorUploadTask>(
        localPath, offset, deleteAfterUpload, partNumber, length, uploadId, shared_from_this());
    tasks.push_back(task);
    KVLOG(99) << "Submit " << label << " upload task for part number " << partNumber << ", length " << length;

    const auto start = std::chrono::steady_clock::now();
    bool waited = false;
    // The new task is already in `tasks`, so it counts against the bound. For example, with a
    // bound of 4 and 5 unfinished tasks including this one, the submission waits.
    while (maxUnfinishedTasks < getUnfinishedTasks()) {
        if (std::chrono::steady_clock::now() - start > submitWaitLimit) {
            KLOG(INFO) << "Wait for async upload timeout, will do sync upload for part number "
                       << partNumber;
            // Once the wait passes the limit, the part runs on this thread unless it was
            // cancelled. `doRun`'s claim still stops it if the group dropped it.
            if (!task->cancelled.load()) task->doRun();
            return;
        }
        std::this_thread::sleep_for(pollInterval);
        waited = true;
    }
    // `fetch_add` returns the earlier value, so the 1st, 6th, 11th and so on of the process's
    // waiting submissions are logged.
    if (waited && gWaitedSubmissions.fetch_add(1) % 5 == 0) {
        KLOG(INFO) << "Unfinished upload task number exceeds max number " << maxUnfinishedTasks
                   << ", waited for " << elapsedMs(start) << "ms before uploading part number "
                   << partNumber;
    }
    // Queued on the pool; the method returns without waiting for the upload.
    main->getCacheService()->getUploadThreadPool()->submit(task);
}

int CacheQorUploadTaskGroup::waitForTasksComplete(const std::shared_ptr<ClientCallBase>& call) {
    // Tasks are checked in submission order, and the method returns at the first failure or
    // time-out.
    for (const auto& task : tasks) {
        // A task that has not finished (or was dropped because the group went away) signals its
        // waiter once; a wait round that passes the limit is a time-out. A task that finished
        // before the wait began is not waited for, but its result is checked like any other.
        if (!task->finished.load(std::memory_order_acquire) &&
            task->waiter->wait_for(partWaitLimit)) {
            // The second load separates a task that finished during the wait from one still
            // unfinished after it. Only the latter is reported, as kWaitTimeoutCode.
            if (!task->finished.load(std::memory_order_acquire)) {
                KLOG(WARNING) << "Wait upload timeout for part number " << task->partNumber;
                if (call) {
                    call->processError(kWaitTimeoutCode,
                                       std::make_shared<std::string>("Wait upload timeout"));
                }
                return -1;
            }
        }
        // A failure stops the remaining tasks before it is reported, so no part upload is left
        // running when the caller sees -1.
        if (task->code != 0) {
            KLOG(WARNING) << "Task failed for part number " << task->partNumber << ", error "
                          << (task->message ? *task->message : std::string("<null>"));
            dropOrAwaitUnfinished();
            if (call) call->processError(task->code, task->message);
            return -1;
        }
        KVLOG(99) << "Task completed for part number " << task->partNumber;
    }
    return 0;
}

void CacheQorUploadTaskGroup::dropOrAwaitUnfinished() {
    for (const auto& task : tasks) {
        if (task->finished.load(std::memory_order_acquire)) continue;
        // Setting `cancelled` keeps the caller-thread fallback in `submitTask` from starting the
        // task.
        task->cancelled.store(true);
        // Winning the claim means `doRun` never starts, so the group records the failure itself.
        // `finish` marks the part and sets `failed`.
        if (task->claim()) {
            task->code = ErrorCode::kInternalServerError;
            task->message = std::make_shared<std::string>(
                "Part upload dropped after another part of the file failed");
            task->finish(false, shared_from_this());
            continue;
        }
        // Losing the claim means `doRun` is running, so the group waits one part wait for it.
        if (!task->finished.load(std::memory_order_acquire) &&
            task->waiter->wait_for(partWaitLimit) &&
            !task->finished.load(std::memory_order_acquire)) {
            KLOG(WARNING) << "Part number " << task->partNumber
                          << " is still uploading after another part failed";
        }
    }
}

std::shared_ptr<CacheQorUploadTask> CacheQorUploadTaskGroup::firstFailedTask() const {
    for (const auto& task : tasks) {
        // Only finished tasks count. A task that ended because its group was gone carries a code
        // but never sets `finished`, so it is not returned.
        if (task->finished.load(std::memory_order_acquire) && task->code != 0) return task;
    }
    return nullptr;
}
