// The blocklet uploads of one block-mode file: submission under a bound, resubmission of a name,
// and the wait for all of them.

#include "modes/vnf/block_qor_upload_task_group.h"

#include "client/client_backend_service.h"
#include "client/client_call_base.h"
#include "client/fixed_thread_pool.h"
#include "client/libclient_main.h"
#include "common/error_msg.h"
#include "common/kestrun_log_message.h"
#include "common/str_util.h"
#include "modes/vnf/block_qor_upload_task.h"
#include "modes/vnf/lib_vnf_main.h"

BlockQorUploadTaskGroup::BlockQorUploadTaskGroup(std::shared_ptr<LibVnfMain> vnfMain,
                                                 std::shared_ptr<QorRequestOptions> requestOptions,
                                                 StringPtr keyRoot, StringPtr bucket,
                                                 StringPtr storageClass, int32_t compressionType,
                                                 int32_t maxPendingTasks)
    : vnfMain(std::move(vnfMain)),
      requestOptions(std::move(requestOptions)),
      keyRoot(std::move(keyRoot)),
      bucket(std::move(bucket)),
      storageClass(std::move(storageClass)),
      compressionType(compressionType),
      maxPendingTasks(maxPendingTasks) {}

// A name counts once: `submitTask` erases a resubmitted name's mark before adding its new task.
// Example: 5 tasks with 3 marked names gives 2.
int BlockQorUploadTaskGroup::getUnfinishedTasks() {
    size_t done;
    {
        std::lock_guard<std::mutex> lock(mutex);
        done = finishedNames.size();
    }
    return static_cast<int>(tasks.size()) - static_cast<int>(done);
}

// Returns true when the task was already finished or is dropped here. It returns false only when
// the one wait of `taskWaitLimit` returns true and the task is still unfinished; the task is then
// left running.
bool BlockQorUploadTaskGroup::dropOrAwait(const std::shared_ptr<BlockQorUploadTask>& task,
                                          const char* why) {
    if (task->finished.load(std::memory_order_acquire)) return true;
    task->cancelled.store(true);
    // `claim` races with `doRun`'s claim, and exactly one of them wins. If this side wins, `doRun`
    // returns at its first check.
    if (task->claim()) {
        // Never started: it ends here without touching the store. It is not a failure of the
        // file: the failed flag stays as it is.
        task->errorCode = ErrorCode::kInternalServerError;
        task->errorMessage = std::make_shared<std::string>(why);
        task->finished.store(true, std::memory_order_release);
        {
            std::lock_guard<std::mutex> lock(mutex);
            finishedNames[task->blockletName] = true;
        }
        task->waiter->notify();
        return true;
    }
    // `doRun` owns the task, so the group waits at most one `taskWaitLimit` for it to finish.
    if (!task->finished.load(std::memory_order_acquire) &&
        clock->waitMs(*task->waiter, taskWaitLimit.count()) &&
        !task->finished.load(std::memory_order_acquire)) {
        KLOG(WARNING) << "Blocklet " << StrUtil::orNull(task->blockletName)
                      << " is still uploading: " << why;
        return false;
    }
    return true;
}

// A null name is stored as the empty name. An earlier task under the same name is dropped or
// waited for once. Its finished mark is erased, so the name counts as unfinished again, and the
// map then holds only the new task.
void BlockQorUploadTaskGroup::submitTask(const StringPtr& localPath, const StringPtr& blockletName,
                                         int64_t offset, int64_t length, bool deleteAfterUpload) {
    const StringPtr name = blockletName ? blockletName : S("");
    if (auto earlier = tasks.find(name); earlier != tasks.end()) {
        dropOrAwait(earlier->second, "Blocklet upload superseded by a newer one");
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        finishedNames.erase(name);
    }
    auto task = std::make_shared<BlockQorUploadTask>(
        localPath, name, offset, length, compressionType, shared_from_this(), deleteAfterUpload);
    tasks[name] = task;
    KVLOG(99) << "Submit qor upload task for " << *name << ", offset " << offset << ", length "
              << length;

    // The new task itself counts as unfinished. Example: with `maxPendingTasks` 4 and five
    // unfinished tasks, the loop polls every `kPollMs`. Once `submitWaitLimit` passes, the task
    // runs on this thread instead of in the pool.
    const int64_t start = clock->nowMs();
    bool waited = false;
    while (getUnfinishedTasks() > maxPendingTasks) {
        if (clock->nowMs() - start > submitWaitLimit.count()) {
            KLOG(INFO) << "Wait for async upload timeout, will do sync upload for blocklet "
                       << *name;
            if (!task->cancelled.load()) task->doRun();
            return;
        }
        clock->sleepMs(kPollMs);
        waited = true;
    }
    if (waited) {
        KLOG(INFO) << "Unfinished upload task number exceeds max number " << maxPendingTasks
                   << ", waited for " << clock->nowMs() - start << "ms before uploading blocklet "
                   << *name;
    }
    // Without a backend service, the upload also runs on the calling thread.
    std::shared_ptr<ClientBackendService> service = vnfMain ? vnfMain->getCacheService() : nullptr;
    if (!service) {
        task->doRun();
        return;
    }
    service->getUploadThreadPool()->submit(task);
}

// Returns 0 when every task finished without an error code. On the first time-out, or the first
// failed task, it reports through `call` when one is given and returns −1.
int BlockQorUploadTaskGroup::waitForTasksComplete(const std::shared_ptr<ClientCallBase>& call) {
    for (const auto& [name, task] : tasks) {
        // A task that finished before the wait began is not waited for, but its result is checked
        // like any other. A wait round that passes the limit is a time-out.
        if (!task->finished.load(std::memory_order_acquire) &&
            clock->waitMs(*task->waiter, taskWaitLimit.count()) &&
            !task->finished.load(std::memory_order_acquire)) {
            KLOG(WARNING) << "Wait upload timeout for blocklet " << *name;
            if (call) {
                call->processError(kWaitTimeoutCode,
                                   std::make_shared<std::string>("Wait upload timeout"));
            }
            return -1;
        }
        if (task->errorCode != 0) {
            KLOG(WARNING) << "Task failed for blocklet " << *name << ", error "
                          << StrUtil::orNull(task->errorMessage);
            const int32_t code = task->errorCode;
            const StringPtr message = task->errorMessage;
            // Drops each task that has not started, and gives a running one one more wait. The
            // failed task itself returns at once, since it is finished. The error is reported only
            // after this loop.
            for (const auto& [other, rest] : tasks) {
                dropOrAwait(rest, "Blocklet upload dropped after another blocklet failed");
            }
            if (call) call->processError(code, message);
            return -1;
        }
        KVLOG(99) << "Task completed for blocklet " << *name;
    }
    return 0;
}
