#pragma once

// BlockQorUploadTask: stores one staged blocklet of a block-mode file as one object. It reads the
// blocklet's bytes from its local part file (opened without following a symbolic link) into a
// buffer of the process's quota (waiting at most 30 seconds), compresses them with zstd when the
// file asks for it and the frame is at most 80 % of the bytes, and PUTs the object at the group's
// key root joined with the blocklet's name. It records its outcome (code and message, whether the
// object is compressed, how many bytes were sent) and reports to its group, which it holds only
// weakly: a task whose group is gone ends with 23001 without uploading.
//
// The local part file of a task that deletes after upload goes only once its object is stored; a
// file whose upload failed stays for the writer's clean-up.
//
// Threading: `doRun` runs once, on an upload-pool worker or on the submitting thread, and does
// nothing when the group dropped the task first (see `claim`). The outcome fields are written
// before `finished` and the group's marks; the group and the writers read them only after the
// waiter was signalled or `finished` is seen set.

#include <atomic>
#include <cstdint>
#include <memory>

#include "client/runnable.h"
#include "client/sync_waiter.h"
#include "common/string_ptr.h"

class BlockQorUploadTaskGroup;

class BlockQorUploadTask : public Runnable {
  public:
    static constexpr int32_t kBufferWaitSeconds = 30;

    BlockQorUploadTask(StringPtr localPath, StringPtr blockletName, int64_t offset, int64_t length,
                       int32_t compressionType,
                       const std::shared_ptr<BlockQorUploadTaskGroup>& group,
                       bool deleteAfterUpload);
    ~BlockQorUploadTask() override = default;

    void doRun() override;
    // True for the one caller that takes the task: `doRun` takes it before it uploads, and the
    // group takes a task it drops, so a dropped task never runs and a running one is never
    // dropped.
    bool claim() { return !claimed.exchange(true, std::memory_order_acq_rel); }
    // Records the outcome with the group (finished name, failed flag) and wakes the waiter.
    void finish(bool ok, const std::shared_ptr<BlockQorUploadTaskGroup>& owner);

    std::weak_ptr<BlockQorUploadTaskGroup> group;
    StringPtr localPath;
    StringPtr blockletName;
    int64_t offset = 0;
    int64_t length = 0;
    int32_t compressionType = 0;
    int32_t errorCode = 0;
    StringPtr errorMessage;
    bool compressed = false;
    // Bytes of the stored object (the frame's length when compressed).
    int64_t uploadLength = 0;
    std::atomic<bool> finished{false};
    bool deleteAfterUpload = false;
    std::shared_ptr<SyncWaiter<bool>> waiter;

  private:
    std::atomic<bool> claimed{false};

    void fail(int32_t code, const std::string& text,
              const std::shared_ptr<BlockQorUploadTaskGroup>& owner);
};
