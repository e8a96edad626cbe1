// What the staged multipart writer and the recoverable writer share: the part files, the
// multipart upload and the making of the object at close.

#include "modes/qor/cache_writer_core.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <mutex>

#include "backend/backend_requests.h"
#include "backend/fs_backend.h"
#include "backend/handle_ctx.h"
#include "backend/qor_op_context.h"
#include "client/blocklet_buffer.h"
#include "client/blocklet_reader.h"
#include "client/blocklet_stream_calls.h"
#include "client/blocklet_writer.h"
#include "client/client_backend_service.h"
#include "client/libclient_main.h"
#include "client/libclient_options.h"
#include "client/memory_buffer_manager.h"
#include "client/namespace_manager.h"
#include "common/file_util.h"
#include "common/generated/clt_qor_write_close_response_proto.h"
#include "common/inode_info.h"
#include "common/kestrun_log_message.h"
#include "common/kestrun_time.h"
#include "common/kestrun_url.h"
#include "common/kestrun_util.h"
#include "common/secret_mask.h"
#include "common/staging_owner.h"
#include "common/str_util.h"
#include "modes/qor/cache_qor_upload_task.h"
#include "modes/qor/cache_qor_upload_task_group.h"
#include "modes/qor/cache_write_context.h"
#include "modes/qor/lib_qor_main.h"
#include "modes/qor/staging_leftovers.h"
#include "rpc/iobuf.h"

namespace {

// The storage classes a write context names by number, in the object store's and S3's words.
struct StorageClassName {
    // The number a CacheWriteContext stores in storageClass.
    int32_t code;
    const char* qor;
    const char* s3;
};
// The four known classes. Any other code falls back to the caller's otherClass text.
constexpr StorageClassName kStorageClasses[] = {
    {1, "Standard", "STANDARD"},
    {2, "IA", "STANDARD_IA"},
    {3, "Archive", "GLACIER"},
    {4, "ColdArchive", "DEEP_ARCHIVE"},
};

// A linear scan of kStorageClasses. A code that is not in the table, such as 0 or 7, returns
// otherClass unchanged; the recoverable writer passes "Standard". s3Names picks the S3 column, so
// code 3 gives "GLACIER" instead of "Archive".
const char* storageClassText(int32_t code, bool s3Names, const char* otherClass) {
    for (const auto& entry : kStorageClasses) {
        if (entry.code == code) return s3Names ? entry.s3 : entry.qor;
    }
    return otherClass;
}

// Creates `path` as a new empty file of this user only; false when it exists (also as a link)
// or cannot be made.
bool createNewFile(const std::string& path) {
    // O_EXCL makes creation fail when the path already exists, and O_NOFOLLOW refuses a symbolic
    // link. The descriptor is closed at once; BlockletWriter then opens the file by path.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

// Guards gFinalizer. setNamespaceFinalizer writes it, and registerWithNamespace reads it when the
// writer has no finalizer of its own.
std::mutex gFinalizerMutex;
CacheWriterCore::NamespaceFinalizer gFinalizer;

}  // namespace

// Masks user info for log lines, or gives "<null>" when there is no URL.
std::string shownUrl(const StringPtr& url) {
    return url ? maskUrlUserInfo(*url) : std::string("<null>");
}

// The default for writers that do not take this call. A null call is ignored.
void CacheAbstractWriter::flushMultipartUpload(std::shared_ptr<BlockletWriterWriteCall> call) {
    if (call) {
        call->processError(ErrorCode::kOperationNotSupported,
                           S("Flush multipart upload not supported"));
    }
}

void CacheAbstractWriter::directUpload(std::shared_ptr<BlockletWriterWriteCall> call) {
    if (call)
        call->processError(ErrorCode::kOperationNotSupported, S("Direct upload not supported"));
}

// Each method passes its arguments unchanged to target.
int CacheForwardingWriter::init(std::shared_ptr<LibclientWriteContext> context,
                                std::shared_ptr<HandleCtx> handle) {
    return target->init(std::move(context), std::move(handle));
}
void CacheForwardingWriter::write(std::shared_ptr<BlockletWriterWriteCall> call) {
    target->write(std::move(call));
}
void CacheForwardingWriter::flushMultipartUpload(std::shared_ptr<BlockletWriterWriteCall> call) {
    target->flushMultipartUpload(std::move(call));
}
void CacheForwardingWriter::directUpload(std::shared_ptr<BlockletWriterWriteCall> call) {
    target->directUpload(std::move(call));
}
void CacheForwardingWriter::flush(std::shared_ptr<BlockletWriterFlushCall> call) {
    target->flush(std::move(call));
}
void CacheForwardingWriter::close(std::shared_ptr<BlockletWriterFinalizeCall> call) {
    target->close(std::move(call));
}
void CacheForwardingWriter::cleanUp() { target->cleanUp(); }

void CacheWriterCore::setNamespaceFinalizer(NamespaceFinalizer finalizer) {
    std::lock_guard<std::mutex> lock(gFinalizerMutex);
    gFinalizer = std::move(finalizer);
}

// tempDirs is never null after construction, so initTempWriter can call size() without a check.
// backend stays null when there is no cache service.
CacheWriterCore::CacheWriterCore(std::shared_ptr<LibQorMain> root) : main(std::move(root)) {
    auto options = main->getLibclientOptions();
    if (options) {
        tempDirs = options->getDataDirs();
        maxPendingTasks = options->get(&LibclientSettings::qorUploadMaxPendingTasksPerStream);
    }
    if (!tempDirs) tempDirs = std::make_shared<StringPtrList>();
    if (auto service = main->getCacheService()) backend = service->getFsBackend();
}

CacheWriterCore::~CacheWriterCore() = default;

// Marks the handle with code -1 and the message. A null handle is ignored.
void CacheWriterCore::setHandleCtx(const std::shared_ptr<HandleCtx>& handle,
                                   const std::string& message) {
    if (!handle) return;
    handle->code = -1;
    handle->message = S(message);
}

// Only a CacheWriteContext is accepted. The path comes from the inode's file name when there is
// one, otherwise from the context path. The namespace manager turns that path into the backend
// URL.
int CacheWriterCore::initFile(const std::shared_ptr<LibclientWriteContext>& writeContext,
                              const std::shared_ptr<HandleCtx>& handle, const char* otherClass) {
    context = std::dynamic_pointer_cast<CacheWriteContext>(writeContext);
    if (!context) {
        KLOG(WARNING) << "Failed to convert context to cache context";
        setHandleCtx(handle, "Failed to convert context to cache context");
        return -1;
    }
    filePath =
        context->inode && context->inode->fileName ? context->inode->fileName : context->path;
    auto manager = main->getNamespaceManager();
    auto backendUrl = manager
                          ? manager->formatCacheModeUrl(filePath, context->requestHeader, opContext)
                          : nullptr;
    if (!backendUrl || !backendUrl->isValid()) {
        KLOG(WARNING) << "Failed to parse url for path " << StrUtil::orNull(filePath);
        setHandleCtx(handle, "Failed to parse url for path");
        return -1;
    }
    // When no operation context was set earlier, one is made with an empty credential.
    if (!opContext) opContext = std::make_shared<QorOpContext>(emptyCredential());
    storageClass = S(storageClassText(context->storageClass, naming.s3StorageClasses, otherClass));
    // A null checksum is stored back into the context as empty text, so the checksum here is never
    // null.
    if (!context->checksum) context->checksum = S("");
    checksum = context->checksum;
    url = S(backendUrl->toString());
    // The process's tag lets a successor find the files of a writer whose process ended.
    partFileStem = std::to_string(std::hash<std::string>{}(*url)) + "-" +
                   std::to_string(static_cast<uint64_t>(currentTimeMillis()));
    // With a URL hash of 42 and a time of 1000 ms, the stem is "42-1000". The default prefix puts
    // the staging part prefix and the process tag before it and ends with "-", and initTempWriter
    // appends the part counter.
    partFilePrefix =
        naming.partPrefix.empty()
            ? S(StagingOwner::kPartPrefix + StagingOwner::tag() + "-" + partFileStem + "-")
            : S(naming.partPrefix + partFileStem + "-");
    // objectKey is the URL's path in store form. initAppend runs last because it reads the
    // context's append flag and inode.
    objectKey = KestrunUtil::pathToQorPath(S(backendUrl->getPath()));
    return initAppend(handle);
}

int CacheWriterCore::initBuffer(const std::shared_ptr<HandleCtx>& handle) {
    // One upload task group per file, limited to maxPendingTasks queued part uploads.
    taskGroup = std::make_shared<CacheQorUploadTaskGroup>(main, opContext, url, maxPendingTasks);
    taskGroup->label = naming.store;
    int32_t granted = 0;
    auto runtime = main->getLibclientMain();
    auto manager = runtime ? runtime->getBufferManager() : nullptr;
    if (manager) {
        // The allocation may wait up to bufferWaitSeconds and may grant less than was asked for.
        bufferToken = manager->allocateBufferToken(context->bufferSize, granted, bufferWaitSeconds);
    }
    if (!bufferToken) {
        KLOG(WARNING) << "Failed to allocate buffer for write";
        setHandleCtx(handle,
                     "Failed to allocate buffer for write because memory exhausted. Perhaps too "
                     "many output streams are created concurrently, try setting "
                     "fs.vnf.cache.write.buffer.size to a smaller value");
        return -1;
    }
    // The granted size is stored back, as the context's comment requires.
    context->bufferSize = granted;
    KVLOG(99) << "Cache mode writer initialized successfully for " << shownUrl(url)
              << ", storageClass " << StrUtil::orNull(storageClass) << ", buffer size " << granted;
    return 0;
}

// setFailed makes later stageWrite and makeAndRegister calls refuse at once. The upload is aborted
// only when abortOnFailure is set. A null message becomes "Unknown error".
void CacheWriterCore::failCall(const std::shared_ptr<ClientCallBase>& call, int32_t code,
                               const StringPtr& message, bool setFailed) {
    if (setFailed) {
        failed = true;
        if (abortOnFailure) abortUpload();
    }
    if (call) call->processError(code, message ? message : S("Unknown error"));
}

void CacheWriterCore::failCall(const std::shared_ptr<ClientCallBase>& call, int32_t code,
                               const std::string& message, bool setFailed) {
    failCall(call, code, S(message), setFailed);
}

// A null result from the backend is reported as kServerLogicError.
void CacheWriterCore::failCall(const std::shared_ptr<ClientCallBase>& call,
                               const HandleCtxPtr& result) {
    if (result) {
        failCall(call, result->code, result->message);
    } else {
        failCall(call, ErrorCode::kServerLogicError, "No result from the store");
    }
}

void CacheWriterCore::replyEmpty(const std::shared_ptr<ClientCallBase>& call) {
    if (call) call->processReply(S(""));
}

// The starting directory is the current time in ms modulo the number of directories, which spreads
// files over the data directories. With failOver every directory is tried once from that start;
// without it only one is tried. With no directories the result is -1.
int CacheWriterCore::initTempWriter(bool failOver) {
    const size_t n = tempDirs->size();
    if (n == 0) return -1;
    const size_t start = static_cast<size_t>(currentTimeMillis()) % n;
    const size_t tries = failOver ? n : 1;
    for (size_t i = 0; i < tries; ++i) {
        const StringPtr& dir = (*tempDirs)[(start + i) % n];
        std::string path =
            (dir ? *dir : std::string()) + "/" + *partFilePrefix + std::to_string(partCounter);
        // The counter advances on every attempt, including failed ones. A file named "-0" moves
        // the counter to 1, and submitTask then sends that file as part 1.
        ++partCounter;
        KVLOG(99) << "Start writing local path " << path;
        if (dir) StagingOwner::claim(*dir);
        partFilePath = S(std::move(path));
        auto writer = std::make_shared<BlockletWriter>();
        // Both the exclusive creation and BlockletWriter's open must succeed. A new part file
        // starts at 0 bytes.
        if (createNewFile(*partFilePath) && writer->open(partFilePath) == 0) {
            partWriter = std::move(writer);
            partBytes = 0;
            return 0;
        }
        KLOG(INFO) << "Failed to open local path " << *partFilePath << ", maybe disk error.";
    }
    return -1;
}

// The checks run in order: the writer already failed, any part upload failed, the base of an
// append not yet carried over, and a buffer too large when splitting is off. Each failure answers
// the call and returns -1.
int CacheWriterCore::stageWrite(const std::shared_ptr<BlockletWriterWriteCall>& call,
                                const char* data, uint64_t length, bool failOver,
                                bool& handedOver) {
    handedOver = false;
    if (failed) {
        failCall(call, ErrorCode::kLocalFileWriteError, "Writer has already failed");
        return -1;
    }
    if (taskGroup->isFailed()) {
        if (auto task = taskGroup->firstFailedTask()) {
            failCall(call, task->code, task->message);
        } else {
            failCall(call, ErrorCode::kLocalFileWriteError, "A part upload of this file failed");
        }
        return -1;
    }
    if (appendPending && carryOverBase(call) != 0) return -1;
    // Without splitAcrossParts, a buffer that would cross a part boundary is refused outright
    // rather than split.
    if (!splitAcrossParts && partBytes + static_cast<int64_t>(length) > kPartSize) {
        failCall(call, ErrorCode::kInvalidArguments, "Buffer exceeds blocklet size");
        return -1;
    }
    // The loop runs at least once, so a write of 0 bytes still opens a part file when none is
    // open. With partBytes at kPartSize minus 10 and 25 bytes to write, 10 bytes fill and submit
    // the part, and the next file gets 15 bytes.
    do {
        if (!partWriter && initTempWriter(failOver) != 0) {
            failCall(call, ErrorCode::kLocalFileWriteError, openFailureMessage());
            return -1;
        }
        const uint64_t take =
            std::min<uint64_t>(length, static_cast<uint64_t>(kPartSize - partBytes));
        if (take > 0 && partWriter->write(data, take) != 0) {
            failCall(call, ErrorCode::kLocalFileWriteError,
                     "Failed to write local path " + *partFilePath + ", maybe disk error");
            return -1;
        }
        partBytes += static_cast<int64_t>(take);
        data += take;
        length -= take;
        if (partBytes == kPartSize) {
            if (closePartFile(call) != 0) return -1;
            // The multipart upload starts only when the first part is full. A file that never
            // fills a part is sent by makeObject as a single put.
            if (!tryToInitUploadId(call)) return -1;
            submitTask();
            partBytes = 0;
            handedOver = true;
        }
    } while (length > 0);
    return 0;
}

// Appending needs the inode's size and ETag. appendPending stays false for a 0-byte base, so the
// new bytes simply replace the file.
int CacheWriterCore::initAppend(const std::shared_ptr<HandleCtx>& handle) {
    append = context->append;
    if (!append) return 0;
    if (!context->inode) {
        KLOG(WARNING) << "No status of " << StrUtil::orNull(filePath) << " to append to";
        setHandleCtx(handle, "Appending needs the status of the file");
        return -1;
    }
    appendBase = context->inode->size;
    appendEtag = context->inode->etag;
    appendPending = appendBase > 0;
    return 0;
}

namespace {

bool sameEtag(const StringPtr& a, const StringPtr& b) {
    // Strips one pair of surrounding quotes and lowercases, so an ETag of "AbC" in quotes and abc
    // compare equal.
    auto bare = [](const StringPtr& s) {
        std::string t = s ? *s : std::string();
        if (t.size() >= 2 && t.front() == '"' && t.back() == '"') t = t.substr(1, t.size() - 2);
        // Listings and heads of one object may spell its ETag in either case.
        for (auto& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return t;
    };
    const std::string x = bare(a), y = bare(b);
    // A side that knows no ETag cannot tell versions apart; the sizes decide then.
    return x.empty() || y.empty() || x == y;
}

}  // namespace

// Reads the current size and ETag, metadata only, and compares them with the values seen at open.
// Any difference fails the call as a change by another writer.
int CacheWriterCore::checkBaseUnchanged(const std::shared_ptr<ClientCallBase>& call) {
    InodeInfo now;
    auto request = std::make_shared<BeGetStatusRequest>();
    request->path = url;
    request->info = &now;
    request->context = opContext;
    request->metaOnly = 1;
    HandleCtxPtr result = backend->getStatus(request);
    if (!result || result->code != 0) {
        KLOG(WARNING) << "Failed to get the status of " << StrUtil::orNull(objectKey)
                      << " to append to";
        failCall(call, result);
        return -1;
    }
    if (now.size != appendBase || !sameEtag(now.etag, appendEtag)) {
        KLOG(WARNING) << "File " << StrUtil::orNull(filePath)
                      << " changed while open for appending: size " << now.size << ", ETag "
                      << StrUtil::orNull(now.etag) << ", expected size " << appendBase << ", ETag "
                      << StrUtil::orNull(appendEtag);
        failCall(call, ErrorCode::kServerLogicError,
                 "File " + StrUtil::orNull(filePath) +
                     " was changed by another writer while it was open for appending");
        return -1;
    }
    // An open that saw no ETag takes the current one, so later checks compare ETags and not only
    // sizes.
    if ((!appendEtag || appendEtag->empty()) && now.etag) appendEtag = now.etag;
    return 0;
}

// A base of 2 whole parts plus 100 bytes has its 2 parts copied server-side as upload parts, in
// chunks of kCopyPartSize. The last 100 bytes are read into the first local part file, so the new
// bytes continue that part.
int CacheWriterCore::carryOverBase(const std::shared_ptr<ClientCallBase>& call) {
    if (checkBaseUnchanged(call) != 0) return -1;
    const int64_t tail = appendBase % kPartSize;
    const int64_t whole = appendBase - tail;
    for (int64_t at = 0; at < whole;) {
        if (!tryToInitUploadId(call)) return -1;
        const int64_t n = std::min(kCopyPartSize, whole - at);
        StringPtr etag;
        auto request = std::make_shared<BeCopyPartRequest>();
        request->path = url;
        request->dstPath = url;
        request->uploadId = uploadId;
        // Copied parts take the lowest part numbers, before any local part file is numbered.
        request->partNumber = static_cast<int32_t>(++partCounter);
        request->rangeStart = at;
        request->rangeEnd = at + n - 1;
        request->etag = &etag;
        request->context = opContext;
        HandleCtxPtr result = backend->copyPart(request);
        if (!result || result->code != 0) {
            KLOG(WARNING) << "Failed to copy bytes " << at << "~" << at + n << " of "
                          << StrUtil::orNull(objectKey) << " into upload " << *uploadId;
            failCall(call, result);
            return -1;
        }
        auto part = std::make_shared<QorPartInfo>();
        part->setPartNum(request->partNumber);
        part->setPartSize(n);
        part->setPartEtag(etag ? etag : S(""));
        copiedParts.push_back(std::move(part));
        at += n;
    }
    if (tail > 0) {
        IOBufPtr bytes;
        auto request = std::make_shared<BeReadRequest>();
        request->path = url;
        request->offset = whole;
        request->length = tail;
        request->data = &bytes;
        request->context = opContext;
        HandleCtxPtr result = backend->read(request);
        if (!result || result->code != 0) {
            KLOG(WARNING) << "Failed to read the end of " << StrUtil::orNull(objectKey)
                          << " to append to";
            failCall(call, result);
            return -1;
        }
        // A short read would leave a gap before the new bytes, so it fails the call.
        const int64_t got = bytes ? static_cast<int64_t>(bytes->size()) : 0;
        if (got != tail) {
            failCall(call, ErrorCode::kServerLogicError,
                     "Read " + std::to_string(got) + " of the last " + std::to_string(tail) +
                         " bytes of " + StrUtil::orNull(filePath) + " to append to");
            return -1;
        }
        // Fail-over is on, so every data directory is tried for the carried-over tail.
        if (!partWriter && initTempWriter(true) != 0) {
            failCall(call, ErrorCode::kLocalFileWriteError, openFailureMessage());
            return -1;
        }
        const std::string content = bytes->to_string();
        if (partWriter->write(content.data(), content.size()) != 0) {
            failCall(call, ErrorCode::kLocalFileWriteError,
                     "Failed to write local path " + *partFilePath + ", maybe disk error");
            return -1;
        }
        partBytes = tail;
    }
    // Copies and reads are of one version only when the file did not change meanwhile.
    if (checkBaseUnchanged(call) != 0) return -1;
    // Cleared only after both checks pass, so a failure here repeats the whole carry-over on the
    // next write.
    appendPending = false;
    return 0;
}

// A missing writer counts as closed. The writer is dropped so the next write opens a new part
// file.
int CacheWriterCore::closePartFile(const std::shared_ptr<ClientCallBase>& call) {
    if (partWriter && partWriter->close() != 0) {
        failCall(
            call, ErrorCode::kLocalFileWriteError,
            "Failed to close local path " + StrUtil::orNull(partFilePath) + ", maybe disk error");
        return -1;
    }
    partWriter.reset();
    return 0;
}

// The first call asks the backend for an upload id. Later calls return true without a request
// while uploadId is set. A successful start is recorded through recordUpload.
bool CacheWriterCore::tryToInitUploadId(const std::shared_ptr<ClientCallBase>& call) {
    if (uploadId) return true;
    uploadId = S("");
    auto request = std::make_shared<BeInitUploadRequest>();
    request->path = url;
    request->uploadId = &uploadId;
    request->context = opContext;
    request->storageClass = storageClass;
    request->checksum = checksum;
    HandleCtxPtr result = backend->initUpload(request);
    if (result && result->code == 0 && uploadId && !uploadId->empty()) {
        recordUpload();
        return true;
    }
    if (!uploadId) uploadId = S("");
    KLOG(WARNING) << "Failed to init upload " << StrUtil::orNull(objectKey);
    if (result && result->code != 0) {
        failCall(call, result->code, result->message);
    } else {
        failCall(call, ErrorCode::kServerLogicError, "The store gave no upload id");
    }
    return false;
}

// The part number is partCounter, which initTempWriter has already moved past the file's own
// suffix.
void CacheWriterCore::submitTask() {
    taskGroup->submitTask(partFilePath, static_cast<int32_t>(partCounter), partBytes, uploadId);
}

// Returns at once when there is no id, or the upload was already aborted or completed.
void CacheWriterCore::abortUpload() {
    // A completed upload is the object now: there is nothing to abort.
    if (!uploadId || uploadId->empty() || uploadAborted || uploadCompleted) return;
    // The flag is set before the request, so an abort is tried at most once even when it fails.
    uploadAborted = true;
    // A part that lands after the abort would leave storage behind at the store.
    if (taskGroup) taskGroup->dropOrAwaitUnfinished();
    auto request = std::make_shared<BeAbortUploadRequest>();
    request->path = url;
    request->uploadId = uploadId;
    request->context = opContext;
    HandleCtxPtr result = backend->abortUpload(request);
    if (!result || result->code != 0) {
        KLOG(WARNING) << "Failed to abort upload " << *uploadId << " of "
                      << StrUtil::orNull(objectKey);
        return;
    }
    // The record goes only after a successful abort; a failed abort leaves it on disk.
    dropUploadRecord();
}

// The record lives beside the part files, named with the staging prefix, the process tag, the file
// stem and the upload suffix.
void CacheWriterCore::recordUpload() {
    // A recoverable file keeps its upload for the recover call: nobody may abort it.
    if (!abortOnFailure || !partFilePath || !opContext) return;
    std::string dir = *partFilePath;
    // Keeps the directory with its slash, so "/d/x/p-3" gives "/d/x/".
    dir = dir.substr(0, dir.rfind('/') + 1);
    std::string path = dir + StagingOwner::kStagePrefix + StagingOwner::tag() + "-" + partFileStem +
                       StagingOwner::kUploadSuffix;
    if (!writeStagingRecord(path, uploadRecordText(*url, *uploadId, *opContext))) {
        KLOG(WARNING) << "Cannot record upload " << *uploadId << " in " << path;
        return;
    }
    uploadRecordPath = S(std::move(path));
}

void CacheWriterCore::dropUploadRecord() {
    if (!uploadRecordPath) return;
    FileUtil::deleteFile(uploadRecordPath->c_str());
    uploadRecordPath.reset();
}

// Copied parts come first, then each task's part info in task order; a task without part info adds
// nothing. A null list only checks the tasks.
int CacheWriterCore::collectParts(const std::shared_ptr<ClientCallBase>& call,
                                  QorPartInfoList* parts) {
    if (parts) parts->insert(parts->end(), copiedParts.begin(), copiedParts.end());
    for (const auto& task : taskGroup->tasks) {
        if (task->code != 0) {
            KLOG(WARNING) << "Complete upload failed due to some part failed to upload to "
                          << naming.store << ": part " << task->partNumber << " of "
                          << StrUtil::orNull(objectKey);
            abortUpload();
            failCall(call, task->code, task->message);
            return -1;
        }
        if (parts && task->partInfo) parts->push_back(task->partInfo);
    }
    return 0;
}

// Waits for every queued part, then completes the upload with all collected parts. A writer that
// never started an upload returns 0 here.
int CacheWriterCore::waitForAllPartUploaded(const std::shared_ptr<ClientCallBase>& call) {
    if (taskGroup->waitForTasksComplete(call) != 0) {
        failed = true;
        if (abortOnFailure) abortUpload();
        return -1;
    }
    auto parts = std::make_shared<QorPartInfoList>();
    if (collectParts(call, parts.get()) != 0) return -1;
    if (!uploadId) return 0;
    if (append && appendBase > 0 && checkBaseUnchanged(call) != 0) return -1;
    auto request = std::make_shared<BeCompleteUploadRequest>();
    request->path = url;
    request->uploadId = uploadId;
    request->parts = parts;
    request->result = &putResult;
    request->context = opContext;
    HandleCtxPtr result = backend->completeUpload(request);
    if (!result || result->code != 0) {
        KLOG(WARNING) << "Failed to complete upload " << StrUtil::orNull(objectKey)
                      << ", upload id " << *uploadId;
        abortUpload();
        failCall(call, result);
        return -1;
    }
    // Marks the upload as completed, so a later abortUpload call does nothing.
    uploadCompleted = true;
    requestId = result->requestId;
    return 0;
}

// A null data pointer is replaced by a static zero byte, so the backend never receives a null
// buffer. The result is never null, so callers read its code without a check.
HandleCtxPtr CacheWriterCore::putObject(const StringPtr& path, const char* data, int64_t length,
                                        bool withAttributes) {
    static const char kNothing = 0;
    auto request = std::make_shared<BePutRequest>();
    request->path = path;
    request->buffer = data ? data : &kNothing;
    request->size = length;
    request->context = opContext;
    if (withAttributes) {
        request->storageClass = storageClass;
        request->checksum = checksum;
    }
    request->result = &putResult;
    HandleCtxPtr result = backend->put(request);
    return result ? result : std::make_shared<HandleCtx>(ErrorCode::kServerLogicError, "No result");
}

// There are three paths: with an upload id, the last part file is submitted and the upload
// completed. With one part file, the file is read back and put whole, so a 10-byte file is one put
// of 10 bytes. With no file and no direct upload, an empty object is put.
int CacheWriterCore::makeObject(const std::shared_ptr<ClientCallBase>& call) {
    // Appending without a new byte: the file stays as it is.
    if (appendPending) return 0;
    if (uploadId && !uploadId->empty()) {
        if (partWriter) {
            if (closePartFile(call) != 0) return -1;
            submitTask();
        }
        return waitForAllPartUploaded(call);
    }
    if (partWriter) {
        if (closePartFile(call) != 0) return -1;
        pendingLocalFile = partFilePath;
        BlockletReader reader;
        if (reader.open(partFilePath) != 0) {
            KLOG(WARNING) << "Failed to open local file " << *partFilePath << " for upload";
            failCall(call, ErrorCode::kLocalFileReadError,
                     "Failed to open local path " + *partFilePath);
            return -1;
        }
        // A part file holds at most kPartSize bytes, so one buffer of that size reads the whole
        // file.
        auto buffer = std::make_shared<MallocBlockletBuffer>(kPartSize, kPartSize);
        const int64_t got = buffer->data ? reader.read(reinterpret_cast<char*>(buffer->data),
                                                       int64_t{0}, static_cast<uint64_t>(kPartSize))
                                         : -1;
        reader.close();
        // got is -1 when the buffer could not be allocated, so that case also fails here.
        if (got != partBytes) {
            KLOG(WARNING) << "Failed to read local file " << *partFilePath
                          << " for upload, expected " << partBytes << " bytes, read " << got;
            failCall(call, ErrorCode::kLocalFileReadError,
                     "Failed to read local file " + *partFilePath + " for upload");
            return -1;
        }
        if (append && appendBase > 0 && checkBaseUnchanged(call) != 0) return -1;
        HandleCtxPtr result =
            putObject(url, reinterpret_cast<const char*>(buffer->data), got, true);
        if (result->code != 0) {
            failCall(call, result->code, result->message);
            return -1;
        }
        // The bytes are in the store: only now does the local copy go.
        FileUtil::deleteFile(pendingLocalFile->c_str());
        pendingLocalFile.reset();
        requestId = result->requestId;
        return 0;
    }
    if (!directUploaded) {
        HandleCtxPtr result = putObject(url, nullptr, 0, true);
        if (result->code != 0) {
            failCall(call, result->code, result->message);
            return -1;
        }
        requestId = result->requestId;
    }
    return 0;
}

// Registers the made object only when the cache service keeps a metadata cache. The writer's own
// finalizer is used first, then the global one. When neither is set the call fails with
// kComponentMissing.
int CacheWriterCore::registerWithNamespace(const std::shared_ptr<ClientCallBase>& call) {
    auto service = main->getCacheService();
    if (!service || !service->supportMetadataCache()) return 0;
    InodeInfo status;
    auto request = std::make_shared<BeGetStatusRequest>();
    request->path = url;
    request->info = &status;
    request->context = opContext;
    request->lsExtended = false;
    request->metaOnly = 1;
    HandleCtxPtr looked = backend->getStatus(request);
    if (!looked || looked->code != 0) {
        // Registering an empty record would publish a wrong size for a file that is complete.
        KLOG(WARNING) << "Failed to get the status of " << StrUtil::orNull(objectKey)
                      << " to register it";
        failCall(call, looked);
        return -1;
    }
    NamespaceFinalizer registration = finalizer;
    if (!registration) {
        std::lock_guard<std::mutex> lock(gFinalizerMutex);
        registration = gFinalizer;
    }
    if (!registration) {
        failCall(call, ErrorCode::kComponentMissing,
                 "No namespace-service finalize is available for " + StrUtil::orNull(filePath));
        return -1;
    }
    StringPtr message;
    const int32_t code = registration(call, filePath, status, message);
    if (code != 0) {
        failCall(call, code, message);
        return -1;
    }
    return 0;
}

// The upload record is dropped only after the object exists, because by then the upload has
// completed or was never started.
int CacheWriterCore::makeAndRegister(const std::shared_ptr<ClientCallBase>& call) {
    if (failed) {
        failCall(call, ErrorCode::kLocalFileWriteError, "Writer has already failed");
        return -1;
    }
    KVLOG(99) << "Cache mode writer close to " << shownUrl(url);
    if (makeObject(call) != 0) return -1;
    dropUploadRecord();
    return registerWithNamespace(call);
}

// The ETag and version come from putResult, which the put or the upload completion filled.
void CacheWriterCore::replyClose(const std::shared_ptr<ClientCallBase>& call,
                                 const StringPtr& request) {
    auto reply = std::make_shared<kestrun::protocol::type::CltQorWriteCloseResponseProto>();
    if (request) reply->setRequestId(request);
    if (putResult.getEtag()) reply->setEtag(putResult.getEtag());
    if (putResult.getVersionId()) reply->setVersionId(putResult.getVersionId());
    // Once closeCompleted is set, cleanUp neither deletes the part file nor aborts the upload.
    closeCompleted = true;
    call->processReply(reply->encode());
}

// With abortOnFailure off, as for the recoverable writer, the open part file and the upload are
// kept. Local files of finished tasks marked for deletion are removed in every case, as is a
// single-put file still waiting to be deleted.
void CacheWriterCore::cleanUp() {
    if (abortOnFailure && !closeCompleted) {
        // A writer dropped before its close completed leaves neither a part file nor an open
        // upload behind.
        if (partWriter) {
            partWriter->closeDelete();
            partWriter.reset();
        }
        abortUpload();
    }
    if (taskGroup) {
        for (const auto& task : taskGroup->tasks) {
            if (task->deleteAfterUpload && task->localPath) {
                FileUtil::deleteFile(task->localPath->c_str());
            }
        }
    }
    if (pendingLocalFile) {
        FileUtil::deleteFile(pendingLocalFile->c_str());
        pendingLocalFile.reset();
    }
}
