// One part upload of a multipart upload.

#include "modes/qor/cache_qor_upload_task.h"

#include <string>

#include "backend/backend_requests.h"
#include "backend/fs_backend.h"
#include "backend/handle_ctx.h"
#include "client/blocklet_buffer.h"
#include "client/blocklet_reader.h"
#include "client/client_backend_service.h"
#include "client/libclient_main.h"
#include "client/memory_buffer_manager.h"
#include "common/error_msg.h"
#include "common/file_util.h"
#include "common/kestrun_log_message.h"
#include "common/secret_mask.h"
#include "common/str_util.h"
#include "modes/qor/cache_qor_upload_task_group.h"
#include "modes/qor/lib_qor_main.h"
#include "qor/qor_records.h"

namespace {

std::string urlOf(const StringPtr& s) { return s ? maskUrlUserInfo(*s) : std::string("<null>"); }

}  // namespace

// The group is kept only as a weak pointer, and each task gets its own waiter, which it signals
// once its outcome is settled.
CacheQorUploadTask::CacheQorUploadTask(StringPtr localPath, int64_t offset, bool deleteAfterUpload,
                                       int32_t partNumber, int64_t length, StringPtr uploadId,
                                       const std::shared_ptr<CacheQorUploadTaskGroup>& group)
    : group(group),
      localPath(std::move(localPath)),
      offset(offset),
      deleteAfterUpload(deleteAfterUpload),
      partNumber(partNumber),
      length(length),
      uploadId(std::move(uploadId)),
      waiter(std::make_shared<SyncWaiter<bool>>()) {}

// Sets code and message before `finish`, so they are written before `finished` and the group's
// marks, which is the order the group's readers rely on.
void CacheQorUploadTask::fail(int32_t failure, const std::string& text,
                              const std::shared_ptr<CacheQorUploadTaskGroup>& owner) {
    code = failure;
    message = std::make_shared<std::string>(text);
    finish(false, owner);
}

void CacheQorUploadTask::doRun() {
    // A task the group already dropped was claimed and reported by the group, so it returns here
    // without touching any outcome field.
    if (!claim()) return;
    auto owner = group.lock();
    // With no group there is nothing to report to: code and message are set and the waiter is
    // woken, but `finished` stays false and no part is marked.
    if (!owner) {
        KLOG(INFO) << "Task group has already been released, just abort this task";
        code = ErrorCode::kInternalServerError;
        message = std::make_shared<std::string>("Task group has already been released");
        waiter->notify();
        return;
    }
    KVLOG(99) << "Upload part  " << partNumber << " of " << urlOf(owner->url) << ", upload id "
              << StrUtil::orNull(uploadId);
    const std::string path = StrUtil::orNull(localPath);
    // A null upload id fails the part before any file is opened or any buffer is taken.
    if (!uploadId) {
        const std::string text = "Failed to upload part, uploadId could not be null.";
        KLOG(WARNING) << text;
        fail(ErrorCode::kInvalidArguments, text, owner);
        return;
    }
    BlockletReader reader;
    const std::shared_ptr<const int> source = owner->sourceFile;
    // When the group has a source file, the path is neither checked nor opened. Without one, a
    // null path or a failed open is a local read error.
    if (!source && (!localPath || reader.open(localPath) != 0)) {
        const std::string text = "Failed to open local file " + path + " for upload";
        KLOG(WARNING) << text;
        fail(ErrorCode::kLocalFileReadError, text, owner);
        return;
    }
    std::shared_ptr<MallocBufferRef> buffer;
    // Only lengths from 0 to INT32_MAX get a buffer, because the manager takes an int32_t. A
    // negative or larger length leaves `buffer` null and fails just below.
    if (length >= 0 && length <= INT32_MAX) {
        if (auto runtime = owner->main->getLibclientMain()) {
            if (auto manager = runtime->getBufferManager()) {
                buffer = manager->allocateMallocBuffer(static_cast<int32_t>(length),
                                                       owner->bufferWaitSeconds);
            }
        }
    }
    // A zero-length part may have a null data pointer. Any other length needs real memory.
    if (!buffer || !buffer->buffer || (length > 0 && !buffer->buffer->data)) {
        const std::string text = "Failed to allocate buffer for upload local part file " + path;
        KLOG(WARNING) << text;
        fail(ErrorCode::kLocalFileReadError, text, owner);
        return;
    }
    char* data = reinterpret_cast<char*>(buffer->buffer->data);
    int64_t got = 0;
    // For length 0 nothing is read, `got` stays 0 and matches `length`, so an empty part is still
    // uploaded.
    if (length > 0) {
        got = source ? FileUtil::readFile(*source, data, offset, static_cast<uint64_t>(length))
                     : reader.read(data, offset, static_cast<uint64_t>(length));
    }
    // Records the bytes actually read, clamped to 0 when the read returned an error.
    buffer->buffer->size = got < 0 ? 0 : got;
    // Any short or failed read fails the part. For example, length 5 MiB with got 3 MiB is a
    // failure, and nothing is sent.
    if (got != length) {
        KLOG(WARNING) << "Failed to read local file " << path << " for upload part " << partNumber
                      << ", expected length " << length << ", actual length " << got;
        reader.close();
        fail(ErrorCode::kLocalFileReadError, "Failed to read local file " + path + " for upload",
             owner);
        return;
    }
    reader.close();

    StringPtr etag;
    auto request = std::make_shared<BeUploadPartRequest>();
    request->path = owner->url;
    request->uploadId = uploadId;
    request->buffer = data;
    request->size = got;
    request->partNumber = partNumber;
    // `uploadPart` fills the local `etag` through this pointer, and the code below copies it into
    // `partInfo`.
    request->etag = &etag;
    request->context = owner->opContext;
    HandleCtxPtr result = owner->main->getCacheService()->getFsBackend()->uploadPart(request);
    // A null result counts as an internal server error. A missing message is replaced by a fixed
    // text.
    if (!result || result->code != 0) {
        KLOG(WARNING) << "Failed to upload " << path << " to " << owner->label;
        code = result ? result->code : ErrorCode::kInternalServerError;
        message = result && result->message ? result->message
                                            : std::make_shared<std::string>("Upload part failed");
        finish(false, owner);
        return;
    }
    // The part is in the store now; only then does its local copy go.
    if (deleteAfterUpload) FileUtil::deleteFile(localPath->c_str());
    // The part's record exists only after a successful upload. Its size is `got`, which equals
    // `length` at this point.
    auto info = std::make_shared<QorPartInfo>();
    info->setPartNum(partNumber);
    info->setPartSize(got);
    info->setPartEtag(etag);
    partInfo = std::move(info);
    KVLOG(99) << "Successfully upload part " << partNumber << " of " << urlOf(owner->url)
              << ", upload id " << *uploadId << ", length " << got;
    finish(true, owner);
}

void CacheQorUploadTask::finish(bool success,
                                const std::shared_ptr<CacheQorUploadTaskGroup>& owner) {
    // A release store that pairs with the group's acquire loads: whoever sees `finished` set also
    // sees code, message and partInfo.
    finished.store(true, std::memory_order_release);
    if (owner) {
        {
            std::lock_guard<std::mutex> lock(owner->mutex);
            // The mark under the group's mutex is what `getUnfinishedTasks` counts. `failed` is
            // only ever set, never cleared.
            owner->finishedParts[partNumber] = true;
        }
        if (!success) owner->failed.store(true, std::memory_order_release);
    }
    // The waiter is woken last, so a woken waiter finds `finished` and the marks already in place.
    waiter->notify();
}
