#pragma once

// BlockQorUploadTaskGroup: runs the blocklet uploads of one block-mode file being written. The
// writer hands it each staged blocklet by name; the group wraps it in a task, queues it on the
// backend service's upload pool and returns, so uploading overlaps with writing. It bounds the
// unfinished blocklets of its file (polling every 10 ms; after 60 seconds over the bound the
// blocklet is uploaded on the caller's thread) and lets the writer wait for every blocklet (600
// seconds per blocklet at most). Those waits go through `clock` (BlockUploadClock).
//
// A name may be submitted again (a partial blocklet stored at a flush, later complete). Before the
// new task is made, the earlier upload of that name is dropped when it has not started, or waited
// for when it runs, so an older body never lands after a newer one.
//
// After a failed upload the wait drops the tasks that have not started and waits for the running
// ones, so the writer reports with no upload of its file left running.
//
// The group must be owned by a shared pointer: each task holds it weakly.
//
// Threading: only the writer's thread submits, counts, waits and reads `tasks`; the tasks report
// from the pool's threads under `mutex` (finished names) and through the atomic `failed`.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "common/string_ptr.h"
#include "modes/vnf/block_upload_clock.h"

class BlockQorUploadTask;
class ClientCallBase;
class LibVnfMain;
class QorRequestOptions;

class BlockQorUploadTaskGroup : public std::enable_shared_from_this<BlockQorUploadTaskGroup> {
  public:
    static constexpr int32_t kWaitTimeoutCode = 24006;

    using TaskMap = std::unordered_map<StringPtr, std::shared_ptr<BlockQorUploadTask>,
                                       StringPtrKeyHash, StringPtrKeyEqual>;

    // The key root comes before the bucket. An empty storage class sends no storage-class header.
    BlockQorUploadTaskGroup(std::shared_ptr<LibVnfMain> vnfMain,
                            std::shared_ptr<QorRequestOptions> requestOptions, StringPtr keyRoot,
                            StringPtr bucket, StringPtr storageClass, int32_t compressionType,
                            int32_t maxPendingTasks);

    // Makes and queues the upload of one blocklet; returns once it is queued or, after the
    // bound's time-out, run.
    void submitTask(const StringPtr& localPath, const StringPtr& blockletName, int64_t offset,
                    int64_t length, bool deleteAfterUpload);
    // 0 when the latest task of every name finished successfully; -1 after a failure or a
    // time-out, reported on the call when there is one.
    int waitForTasksComplete(const std::shared_ptr<ClientCallBase>& call);
    int getUnfinishedTasks();

    bool isFailed() const { return failed.load(std::memory_order_acquire); }

    std::shared_ptr<LibVnfMain> vnfMain;
    std::shared_ptr<QorRequestOptions> requestOptions;
    StringPtr keyRoot;
    StringPtr bucket;
    StringPtr storageClass;
    int32_t compressionType = 0;
    // The latest task of every name submitted.
    TaskMap tasks;
    std::unordered_map<StringPtr, bool, StringPtrKeyHash, StringPtrKeyEqual> finishedNames;
    std::mutex mutex;
    std::atomic<bool> failed{false};
    int32_t maxPendingTasks;
    // How long a submission waits over the bound before it uploads on the caller's thread, and
    // how long one wait for a blocklet lasts; settable for tests.
    std::chrono::milliseconds submitWaitLimit{60000};
    std::chrono::milliseconds taskWaitLimit{600000};
    static constexpr int64_t kPollMs = 10;
    // Time, sleeps and waits; the process's BlockUploadClock when the group was made.
    std::shared_ptr<BlockUploadClock> clock = BlockUploadClock::current();

  private:
    // Drops the task when it has not started; otherwise waits for it. False after a time-out.
    bool dropOrAwait(const std::shared_ptr<BlockQorUploadTask>& task, const char* why);
};
