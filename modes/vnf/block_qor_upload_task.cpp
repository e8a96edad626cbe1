// One blocklet upload of a block-mode file.

#include "modes/vnf/block_qor_upload_task.h"

#include <string>

#include "client/blocklet_buffer.h"
#include "client/blocklet_reader.h"
#include "client/libclient_main.h"
#include "client/memory_buffer_manager.h"
#include "common/error_msg.h"
#include "common/file_util.h"
#include "common/kestrun_log_message.h"
#include "common/kestrun_util.h"
#include "common/str_util.h"
#include "common/zstd_compressor.h"
#include "modes/vnf/block_qor_upload_task_group.h"
#include "modes/vnf/lib_vnf_main.h"
#include "qor/call/qor_object_calls.h"
#include "qor/qor_status.h"

namespace {

// The only compression codes `doRun` accepts. Any other value fails the task with
// `kInvalidArguments`.
constexpr int32_t kUploadCompressionNone = 0;
constexpr int32_t kUploadCompressionZstd = 1;

}  // namespace

// The waiter is created here, so it exists before the task can be submitted to a pool or dropped
// by its group.
BlockQorUploadTask::BlockQorUploadTask(StringPtr localPath, StringPtr blockletName, int64_t offset,
                                       int64_t length, int32_t compressionType,
                                       const std::shared_ptr<BlockQorUploadTaskGroup>& group,
                                       bool deleteAfterUpload)
    : group(group),
      localPath(std::move(localPath)),
      blockletName(std::move(blockletName)),
      offset(offset),
      length(length),
      compressionType(compressionType),
      deleteAfterUpload(deleteAfterUpload),
      waiter(std::make_shared<SyncWaiter<bool>>()) {}

// Records the code and message, then reports the task to the group as failed.
void BlockQorUploadTask::fail(int32_t code, const std::string& text,
                              const std::shared_ptr<BlockQorUploadTaskGroup>& owner) {
    errorCode = code;
    errorMessage = std::make_shared<std::string>(text);
    finish(false, owner);
}

// `claim` comes first, so a task its group already dropped returns without touching the file or
// the store. If the group is gone, only the waiter is woken: `finished` stays unset, since no
// group is left to record the name.
void BlockQorUploadTask::doRun() {
    if (!claim()) return;
    auto owner = group.lock();
    if (!owner) {
        KLOG(INFO) << "Task group has already been released, just abort this task";
        errorCode = ErrorCode::kInternalServerError;
        errorMessage = std::make_shared<std::string>("Task group has already been released");
        waiter->notify();
        return;
    }
    const std::string name = StrUtil::orNull(blockletName);
    const std::string path = StrUtil::orNull(localPath);
    KVLOG(99) << "Start to upload blocklet " << name;

    BlockletReader reader;
    if (!localPath || reader.open(localPath) != 0) {
        KLOG(WARNING) << "Failed to open local file " << path << " for upload";
        fail(ErrorCode::kLocalFileReadError, "Failed to open local file for upload " + path, owner);
        return;
    }
    std::shared_ptr<MallocBufferRef> buffer;
    // A buffer is requested only for a length in [0, INT32_MAX], waiting up to
    // `kBufferWaitSeconds`. Any other length leaves `buffer` null, and the task fails with the
    // allocation message.
    if (length >= 0 && length <= INT32_MAX) {
        if (auto runtime = owner->vnfMain ? owner->vnfMain->getLibclientMain() : nullptr) {
            if (auto manager = runtime->getBufferManager()) {
                buffer =
                    manager->allocateMallocBuffer(static_cast<int32_t>(length), kBufferWaitSeconds);
            }
        }
    }
    // A zero-length buffer may have no data pointer. That case is accepted here.
    if (!buffer || !buffer->buffer || (length > 0 && !buffer->buffer->data)) {
        KLOG(WARNING) << "Failed to allocate buffer for upload " << name;
        fail(ErrorCode::kLocalFileReadError, "Failed to allocate buffer for upload " + name, owner);
        return;
    }
    char* data = reinterpret_cast<char*>(buffer->buffer->data);
    // A length of 0 skips the read, and `got` is 0, which matches.
    const int64_t got =
        length > 0 ? reader.read(data, offset, static_cast<uint64_t>(length)) : int64_t{0};
    // A negative read result is stored as size 0. `got` still differs from `length`, so the task
    // fails below.
    buffer->buffer->size = got < 0 ? 0 : got;
    reader.close();
    if (got != length) {
        KLOG(WARNING) << "Failed to read local file " << path << " for upload " << name
                      << ", expected length " << length << ", actual length " << got;
        fail(ErrorCode::kLocalFileReadError, "Failed to read local file for upload " + path, owner);
        return;
    }

    const char* body = data;
    uint64_t bodyLength = static_cast<uint64_t>(got);
    std::string frame;
    // Compresses into a frame sized by `getCompressedSize`, and keeps the frame only when it is at
    // most 80 % of the raw bytes. Example: for 8388608 bytes the limit is 6710886.4, so a
    // 7000000-byte frame is discarded and a 6000000-byte frame is sent. If compression fails, the
    // raw bytes are sent.
    if (compressionType == kUploadCompressionZstd) {
        frame.resize(ZstdCompressor::getCompressedSize(static_cast<uint64_t>(got)));
        uint64_t framed = 0;
        if (ZstdCompressor::compress(frame.data(), frame.size(), &framed, data,
                                     static_cast<uint64_t>(got)) != 0) {
            KLOG(WARNING) << "Failed to compress blocklet " << name;
        } else if (static_cast<double>(framed) > 0.8 * static_cast<double>(got)) {
            KLOG(INFO) << "Compressed data is larger than 80% of original size, will not "
                          "compress blocklet "
                       << name;
        } else {
            body = frame.data();
            bodyLength = framed;
            compressed = true;
        }
    } else if (compressionType != kUploadCompressionNone) {
        KLOG(ERROR) << "Invalid compression type " << compressionType;
        fail(ErrorCode::kInvalidArguments, "Invalid compression type", owner);
        return;
    }

    // An empty key root would store the blocklet at the bucket's root, among other files' data.
    const StringPtr key = KestrunUtil::getQorKey(owner->keyRoot, blockletName);
    // An empty blocklet name would give an object key that names no blocklet, so it fails the same
    // way a null key does.
    if (!key || !blockletName || blockletName->empty()) {
        KLOG(WARNING) << "No object key for blocklet " << name << " under key root "
                      << StrUtil::orNull(owner->keyRoot);
        fail(ErrorCode::kInvalidArguments, "No object key for blocklet " + name, owner);
        return;
    }
    PutObjectCall put(owner->requestOptions);
    put.getRequest()->setBucket(owner->bucket);
    put.getRequest()->setObject(key);
    put.getRequest()->setBody(body, bodyLength);
    put.getRequest()->setStorageClass(owner->storageClass);
    const QorStatusPtr status = put.execute();
    // The code comes from the status, or is `kInternalServerError` when there is none. The message
    // falls back to a fixed text.
    if (!status || status->code != 0) {
        KLOG(WARNING) << "Failed to upload blocklet " << name << " to QOR";
        errorCode = status ? status->code : ErrorCode::kInternalServerError;
        errorMessage =
            status && status->message ? status->message : std::make_shared<std::string>("Qor fail");
        finish(false, owner);
        return;
    }
    // Counts the bytes actually sent: the frame's length when compressed, otherwise the raw
    // length.
    uploadLength = static_cast<int64_t>(bodyLength);
    // Reached only after a successful PUT. Every failure returned earlier, so its local file
    // stays.
    if (deleteAfterUpload) {
        KVLOG(99) << "Delete local part file " << path << " after upload";
        FileUtil::deleteFile(localPath->c_str());
    }
    KVLOG(99) << "Successfully upload blocklet " << name << ", length " << got << ", upload length "
              << bodyLength << ", compressed " << (compressed ? 1 : 0);
    finish(true, owner);
}

// `finished` is stored before the group's mark, and the waiter is notified last, so a woken waiter
// sees the task finished. The failed flag is only ever set, never cleared here.
void BlockQorUploadTask::finish(bool ok, const std::shared_ptr<BlockQorUploadTaskGroup>& owner) {
    finished.store(true, std::memory_order_release);
    if (owner) {
        {
            std::lock_guard<std::mutex> lock(owner->mutex);
            owner->finishedNames[blockletName] = true;
        }
        if (!ok) owner->failed.store(true, std::memory_order_release);
    }
    waiter->notify();
}
