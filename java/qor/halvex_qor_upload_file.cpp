// "uploadFile" of HalvexQor: one local file stored as one object by a multipart upload. The file
// is checked before the upload starts; its parts go to a task group on the cache mode's upload
// pool; after the upload has started, a failed part, wait or completion aborts it and reports
// that step's own outcome.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>

#include "backend/qor_op_context.h"
#include "client/namespace_manager.h"
#include "common/error_msg.h"
#include "common/generated/clt_qor_upload_file_request_proto.h"
#include "common/generated/clt_qor_upload_file_response_proto.h"
#include "common/kestrun_logging.h"
#include "common/kestrun_util.h"
#include "java/qor/halvex_qor_class.h"
#include "java/qor/halvex_qor_direct_call.h"
#include "modes/qor/cache_qor_upload_task.h"
#include "modes/qor/cache_qor_upload_task_group.h"
#include "modes/qor/lib_qor_main.h"
#include "qor/call/qor_multipart_calls.h"
#include "qor/qor_records.h"

namespace pt = kestrun::protocol::type;
using kestrun::jni::QorDirectCall;

namespace {

// The same task count is passed to every upload's task group.
constexpr int32_t kUploadFileMaxTasks = 10;

// The regular local file opened once, without following a final symbolic link, and its size;
// null with `problem` set when it cannot be used. The parts read from this descriptor, so the file
// checked here is the file uploaded.
std::shared_ptr<const int> openLocalFile(const std::string& path, int64_t* size,
                                         std::string* problem) {
    if (path.empty()) {
        *problem = "the request has no local file";
        return nullptr;
    }
    // O_NOFOLLOW refuses a final symbolic link. O_NONBLOCK keeps the open from blocking on a FIFO
    // with no writer before fstat can reject it. O_CLOEXEC keeps the descriptor out of child
    // processes.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        *problem = "the local file cannot be opened: " + path;
        return nullptr;
    }
    // The shared pointer owns the descriptor and closes it when the last holder, here or in the
    // task group, lets go; the early return after a failed check closes it the same way.
    std::shared_ptr<const int> file(new int(fd), [](const int* p) {
        ::close(*p);
        delete p;
    });
    struct stat st {};
    // fstat runs on the open descriptor, not on the path, so a file swapped in after the open
    // cannot pass the check in its place.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *problem = "the local file is not a regular file: " + path;
        return nullptr;
    }
    *size = static_cast<int64_t>(st.st_size);
    return file;
}

// Aborts the started upload; its own outcome is only logged.
void abortUpload(const QorRequestOptionsPtr& options, const StringPtr& bucket, const StringPtr& key,
                 const StringPtr& uploadId) {
    AbortMultipartUploadCall abort(options);
    abort.getRequest()->setBucket(bucket);
    abort.getRequest()->setObject(key);
    abort.getRequest()->setUploadId(uploadId);
    // The abort's outcome does not change what the native reports; a null status is logged as code
    // -1.
    QorStatusPtr status = abort.execute();
    if (!status || !status->ok()) {
        KLOG(WARNING) << "Abort of upload " << *uploadId << " of " << *key
                      << " failed: " << (status ? status->code : -1);
    }
}

// The limits are read and written under the mutex. Each upload copies them once when it starts, so
// a later change affects only later uploads.
std::mutex gWaitLimitsMutex;
UploadFileWaitLimits gWaitLimits;

}  // namespace

void setUploadFileWaitLimits(UploadFileWaitLimits limits) {
    std::lock_guard<std::mutex> guard(gWaitLimitsMutex);
    gWaitLimits = limits;
}

UploadFileWaitLimits uploadFileWaitLimits() {
    std::lock_guard<std::mutex> guard(gWaitLimitsMutex);
    return gWaitLimits;
}

jobject JNICALL HalvexQorClass::jni_uploadFile(JNIEnv* env, jobject, jobject request) {
    return kestrun::jni::runDirect(env, [&](QorDirectCall& call) -> jobject {
        auto table = call.decode<pt::CltQorUploadFileRequestProto>(request);
        auto options = call.options(table);
        // The options check comes before anything else reads the table.
        if (!options) return call.reported();
        std::shared_ptr<LibQorMain> root = currentGlobalLibQorMain();
        // A missing global root or namespace manager is reported with kNoBuffer and the text that
        // HalvexCache is not initialized.
        if (!root || !root->getNamespaceManager()) {
            return call.fail(kestrun::jni::kNoBuffer, "HalvexCache is not initialized");
        }
        if (!call.require(table->getBucket(), "bucket") || !call.require(table->getKey(), "path") ||
            !call.require(table->getNamespacePath(), "objectPath")) {
            return call.reported();
        }
        // Bucket and key both lose one leading "/", once, and every step (initiate, parts,
        // complete, abort) names the same object: a key kept with its "/" would start the upload
        // under "/key" while the parts, addressed from the object path, go to "key".
        StringPtr bucket = KestrunUtil::pathToQorPath(table->getBucket());
        StringPtr key = KestrunUtil::pathToQorPath(table->getKey());
        const int64_t partSize = table->getPartSize();
        // A part size of zero or below would never advance the part loop, so it is refused before
        // the file is opened.
        if (partSize <= 0) {
            return call.fail(kestrun::jni::kBadField,
                             "the request's part size is invalid: " + std::to_string(partSize));
        }
        const StringPtr& localPath = table->getLocalPath();
        std::string problem;
        int64_t fileLength = -1;
        std::shared_ptr<const int> localFile =
            openLocalFile(localPath ? *localPath : std::string(), &fileLength, &problem);
        // The file is checked before the upload is initiated, so a bad local file leaves nothing
        // to abort.
        if (!localFile) return call.fail(ErrorCode::kLocalFileReadError, problem);

        std::shared_ptr<QorOpContext> context;
        // The context is built from the object path and the request header; a null context
        // afterwards is the only failure this code checks for.
        root->getNamespaceManager()->formatCacheModeUrl(table->getNamespacePath(),
                                                        table->getRequestHeader(), context);
        if (!context) {
            return call.fail(kestrun::jni::kBadField, "Url error for the path");
        }
        // The context takes the options' endpoint, so the parts go to the same endpoint as the
        // initiate, complete and abort calls.
        context->setEndpoint(options->getEndpoint());
        auto group = std::make_shared<CacheQorUploadTaskGroup>(
            root, context, table->getNamespacePath(), kUploadFileMaxTasks);
        group->sourceFile = localFile;
        const UploadFileWaitLimits limits = uploadFileWaitLimits();
        group->submitWaitLimit = limits.submit;
        group->partWaitLimit = limits.part;
        KVLOG(99) << "uploadFile " << *localPath << " fileLen " << fileLength;

        InitiateMultipartUploadCall init(options);
        init.getRequest()->setBucket(bucket);
        init.getRequest()->setObject(key);
        const StringPtr& storageClass = table->getStorageClass();
        // A storage class is sent only when it is present, non-empty and does not start with a NUL
        // character; otherwise the request keeps its own value.
        if (storageClass && !storageClass->empty() && (*storageClass)[0] != '\0') {
            init.getRequest()->setStorageClass(storageClass);
        }
        QorStatusPtr status = init.execute();
        if (!status || !status->ok()) return call.failStatus(status);
        StringPtr uploadId = init.getResponse()->getUploadId();

        // Parts are numbered from 1. For example, a 10-byte file with 4-byte parts gives offsets
        // 0, 4 and 8, lengths 4, 4 and 2, and parts 1, 2 and 3. An empty file submits no part.
        int32_t partNumber = 1;
        for (int64_t offset = 0; offset < fileLength; offset += partSize, ++partNumber) {
            const int64_t length = std::min(partSize, fileLength - offset);
            group->submitTask(localPath, offset, false, partNumber, length, uploadId);
        }
        // A non-zero return from the wait counts as a failure even when every task looks complete.
        const int waited = group->waitForTasksComplete(nullptr);
        auto parts = std::make_shared<QorPartInfoList>();
        std::shared_ptr<CacheQorUploadTask> failed;
        // Tasks are read in the group's order, stopping at the first one with a non-zero code or
        // no part info. On failure, the parts collected before it are not used.
        for (const auto& task : group->tasks) {
            if (task->code != 0 || !task->partInfo) {
                failed = task;
                break;
            }
            parts->push_back(task->partInfo);
        }
        if (waited != 0 || failed) {
            // When the wait failed and no bad task was found in the list, the group's first failed
            // task is taken instead.
            if (!failed) failed = group->firstFailedTask();
            abortUpload(options, bucket, key, uploadId);
            // A task with its own code reports that code and message. Otherwise, including a task
            // with code 0 but no part info, the wait-timeout code is reported.
            if (failed && failed->code != 0) {
                KLOG(WARNING) << "Complete upload failed due to some part failed to upload to QOR: "
                              << "part " << failed->partNumber << " of " << *key;
                return call.fail(failed->code, failed->message ? *failed->message : std::string());
            }
            return call.fail(CacheQorUploadTaskGroup::kWaitTimeoutCode,
                             "Wait upload timeout for the parts of " + *key);
        }

        CompleteMultipartUploadCall complete(options);
        complete.getRequest()->setBucket(bucket);
        complete.getRequest()->setObject(key);
        complete.getRequest()->setUploadId(uploadId);
        complete.getRequest()->setParts(parts);
        status = complete.execute();
        if (!status || !status->ok()) {
            // A failed completion still aborts the upload before the completion's own status is
            // reported.
            abortUpload(options, bucket, key, uploadId);
            return call.failStatus(status);
        }
        pt::CltQorUploadFileResponseProto reply;
        // The status's request id is used when it is set, and the completion reply's otherwise.
        reply.setRequestId(status->requestId ? status->requestId
                                             : complete.getResponse()->getRequestId());
        reply.setEtag(complete.getResponse()->getEtag());
        reply.setVersionId(complete.getResponse()->getVersionId());
        return call.succeed(reply.encode());
    });
}
