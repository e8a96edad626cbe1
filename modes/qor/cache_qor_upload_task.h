#pragma once

// CacheQorUploadTask: uploads one local part file (or one range of a local file) as one part of a
// multipart upload. It reads the bytes (from its group's open source file when the group has one,
// else from its path, opened without following a symbolic link) into a heap buffer taken from the
// process's IO-buffer quota (waiting at most 30 seconds), sends them with FsBackend::uploadPart,
// records the outcome (code and message, or the part's number, size and ETag) and reports to its
// group, which it holds only weakly: a task whose group is gone ends without uploading.
//
// The local file of a task that deletes after upload is removed only once its part has been
// uploaded; a file whose upload failed stays for the writer's clean-up.
//
// Threading: `doRun` runs once, on an upload-pool worker or on the submitting thread, and does
// nothing when the group dropped the task first (see `claim`). The outcome
// fields are written before `finished` and the group's marks; the group reads them only after the
// waiter was signalled or `finished` is seen set.

#include <atomic>
#include <cstdint>
#include <memory>

#include "client/runnable.h"
#include "client/sync_waiter.h"
#include "common/string_ptr.h"

class CacheQorUploadTaskGroup;
class QorPartInfo;

class CacheQorUploadTask : public Runnable {
  public:
    static constexpr int32_t kBufferWaitSeconds = 30;

    CacheQorUploadTask(StringPtr localPath, int64_t offset, bool deleteAfterUpload,
                       int32_t partNumber, int64_t length, StringPtr uploadId,
                       const std::shared_ptr<CacheQorUploadTaskGroup>& group);
    ~CacheQorUploadTask() override = default;

    void doRun() override;
    // True for the one caller that takes the task: `doRun` takes it before it uploads, and the
    // group takes a task it drops, so a dropped task never runs and a running one is never
    // dropped.
    bool claim() { return !claimed.exchange(true, std::memory_order_acq_rel); }
    // Reports the outcome to the group and wakes the waiter.
    void finish(bool success, const std::shared_ptr<CacheQorUploadTaskGroup>& group);

    std::weak_ptr<CacheQorUploadTaskGroup> group;
    StringPtr localPath;
    int64_t offset = 0;
    bool deleteAfterUpload = true;
    int32_t partNumber = 0;
    int64_t length = 0;
    StringPtr uploadId;
    int32_t code = 0;
    StringPtr message;
    std::shared_ptr<QorPartInfo> partInfo;
    std::atomic<bool> finished{false};
    std::shared_ptr<SyncWaiter<bool>> waiter;

  private:
    std::atomic<bool> claimed{false};

    void fail(int32_t failure, const std::string& text,
              const std::shared_ptr<CacheQorUploadTaskGroup>& owner);
};
