// The object-store replica writer of block-mode files: staging, uploads and the blocklet report.

#include "modes/vnf/qor_replica_writer.h"

#include <chrono>
#include <sstream>

#include "client/blocklet_writer.h"
#include "client/libclient_main.h"
#include "client/libclient_options.h"
#include "common/error_msg.h"
#include "common/file_util.h"
#include "common/generated/request_header_proto.h"
#include "common/inode_info.h"
#include "common/kestrun_log_message.h"
#include "common/str_util.h"
#include "modes/vnf/block_qor_upload_task.h"
#include "modes/vnf/block_qor_upload_task_group.h"
#include "modes/vnf/block_staging.h"
#include "modes/vnf/block_write_context.h"
#include "modes/vnf/block_writer_calls.h"
#include "modes/vnf/blocklet_report.h"
#include "modes/vnf/lib_vnf_main.h"
#include "modes/vnf/namespace_store_access.h"

namespace {

std::string replicaPrinted(const std::shared_ptr<InodeInfo>& status) {
    if (!status) return "<null>";
    std::ostringstream os;
    status->print(os);
    return os.str();
}

}  // namespace

// The serial taken here goes into every staging file name along with the blocklet id. A context
// that is not a BlockModeWriteContext leaves fileStatus empty, which init refuses. Without client
// options there are no staging directories, and the pending-task limit keeps its default.
QorReplicaWriter::QorReplicaWriter(std::shared_ptr<LibVnfMain> root,
                                   std::shared_ptr<LibclientWriteContext> context)
    : host(S("qor")),
      vnfMain(std::move(root)),
      libclientMain(vnfMain ? vnfMain->getLibclientMain() : nullptr),
      writeContext(std::move(context)),
      serial(kestrun::modes::vnf::nextBlockStagingSerial()) {
    if (auto block = std::dynamic_pointer_cast<BlockModeWriteContext>(writeContext)) {
        fileStatus = block->inode;
    }
    if (writeContext && writeContext->requestHeader) {
        nsName = writeContext->requestHeader->getNsName();
    }
    if (auto options = vnfMain ? vnfMain->getLibclientOptions() : nullptr) {
        tempDirs = options->getDataDirs();
        maxPendingTasks = options->get(&LibclientSettings::qorUploadMaxPendingTasksPerStream);
    }
}

// Destruction runs clean-up; the cleaned flag makes that a no-op if clean-up already ran.
QorReplicaWriter::~QorReplicaWriter() { cleanUp(); }

// Maps a storage policy to the object-store class given to the upload group; any other policy
// gives an empty class.
std::string QorReplicaWriter::storageClassOf(int32_t storagePolicy) {
    switch (storagePolicy) {
        case 1:
            return "Archive";
        case 2:
            return "IA";
        case 9:
            return "ColdArchive";
        default:
            return "";
    }
}

// closed is cleared only when the object-store client is ready and the group exists, so a writer
// whose init failed refuses every later write, flush and close.
int QorReplicaWriter::init() {
    if (!writeContext || writeContext->getNsMode() != BlockWriteContext::kBlockMode ||
        !fileStatus) {
        KLOG(WARNING) << "Qor replica writer needs the write context of a block-mode file";
        return -1;
    }
    storageClass = S(storageClassOf(fileStatus->storagePolicy));
    if (fileStatus->storagePolicy == 1 || fileStatus->storagePolicy == 9) {
        KLOG(INFO) << "Start to write file " << StrUtil::orNull(fileStatus->fileName) << " with "
                   << (fileStatus->storagePolicy == 1 ? "ARCHIVE" : "COLD_ARCHIVE") << " policy";
    }
    compressionType = fileStatus->compressionType;
    const int result = initQorClient();
    if (result == 0) {
        group = std::make_shared<BlockQorUploadTaskGroup>(vnfMain, requestOptions, keyPrefix,
                                                          bucket, storageClass, compressionType,
                                                          maxPendingTasks);
        // Only a writer that can store what it is given takes calls.
        closed = false;
    }
    KLOG(INFO) << "Qor replica writer intialized for " << replicaPrinted(fileStatus);
    return result;
}

int QorReplicaWriter::initQorClient() {
    return kestrun::modes::vnf::initBlockQorClient(
        libclientMain, nsName, writeContext->requestHeader, bucket, keyPrefix, requestOptions);
}

namespace kestrun::modes::vnf {

// bucket, keyPrefix and requestOptions are set only after every check passes, so a -1 leaves the
// caller's values as they were. The data directory becomes the key prefix.
int initBlockQorClient(const std::shared_ptr<LibclientMain>& main, const StringPtr& nsName,
                       const kestrun::protocol::type::RequestHeaderProtoPtr& header,
                       StringPtr& bucket, StringPtr& keyPrefix,
                       std::shared_ptr<QorRequestOptions>& requestOptions) {
    NamespaceStore store;
    std::string message;
    if (NamespaceStoreAccess::resolve(main, nsName, header, store, message) != 0) {
        KLOG(WARNING) << "Cannot find namespace " << StrUtil::orNull(nsName) << ": " << message;
        return -1;
    }
    if (StrUtil::isEmpty(store.bucket) || StrUtil::isEmpty(store.dataDir)) {
        KLOG(WARNING) << "Invalid read path found being not able to parse "
                      << StrUtil::orNull(nsName);
        return -1;
    }
    bucket = store.bucket;
    keyPrefix = store.dataDir;
    requestOptions = NamespaceStoreAccess::makeOptions(main, store);
    return requestOptions ? 0 : -1;
}

}  // namespace kestrun::modes::vnf

// Staging names are built from the serial and the blocklet id, so blockletId must be set before
// this runs.
int QorReplicaWriter::openStagingFile() {
    const size_t n = tempDirs ? tempDirs->size() : 0;
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    const std::string name = kestrun::modes::vnf::blockStagingName(
        "vnf" + std::to_string(serial) + "-" + StrUtil::orNull(blockletId));
    // The directory index passed in is the current time in milliseconds modulo the number of
    // directories: with 3 directories at 1000 ms it is 1, and with none it is 0.
    if (kestrun::modes::vnf::openBlockStagingFile(tempDirs, n ? static_cast<size_t>(now) % n : 0,
                                                  name, tempWriter, tempPath) < 0) {
        KLOG(WARNING) << "Failed to open any temp file for " << replicaPrinted(fileStatus);
        return -1;
    }
    KVLOG(1) << "Start to write local temp file " << *tempPath;
    // A submittedFill of -1 differs from every fill, so the first submitTask of a new blocklet
    // always submits.
    blockletFill = 0;
    submittedFill = -1;
    return 0;
}

// With markFailed the refusal sticks: once failed is set, every later write and flush is refused.
template <typename Call>
int QorReplicaWriter::refuse(const std::shared_ptr<Call>& call, int32_t code,
                             const std::string& message, bool markFailed) {
    if (markFailed) failed = true;
    call->processError(code, std::make_shared<std::string>(message));
    return -1;
}

// Pieces arrive in order, one blocklet at a time. The first non-empty piece opens a staging file
// for its id, later pieces must continue it, and a blocklet that reaches kBlockletSize is closed
// and submitted.
int QorReplicaWriter::write(const std::shared_ptr<ClientWriteBlockletCall>& call) {
    if (closed || failed || !group) {
        return refuse(call, ErrorCode::kLocalFileWriteError, "Writer has been closed or failed",
                      false);
    }
    // A failed group fails the writer for good; the first finished task with an error gives the
    // call its code and message.
    if (group->isFailed()) {
        for (const auto& [name, task] : group->tasks) {
            if (task->finished.load(std::memory_order_acquire) && task->errorCode != 0) {
                failed = true;
                call->processError(task->errorCode, task->errorMessage);
                return -1;
            }
        }
        // The failed upload was replaced by a later one of its blocklet: still a failure.
        return refuse(call, ErrorCode::kQorFail, "An earlier blocklet upload failed", true);
    }
    const int64_t length = call->length;
    const StringPtr& id = call->blockletId;
    // The id becomes part of the staging file name, so an empty id, a slash or a NUL byte is
    // refused. So are a negative length and missing data for a non-empty piece.
    if (StrUtil::isEmpty(id) || id->find('/') != std::string::npos ||
        id->find('\0') != std::string::npos || length < 0 ||
        (length > 0 && (!call->buffer || !call->buffer->data))) {
        return refuse(call, ErrorCode::kInvalidArguments, "Invalid blocklet piece", true);
    }
    // An empty piece is answered before any staging file is opened.
    if (length == 0) {
        call->processReply(nullptr);
        return 0;
    }
    if (!tempWriter) {
        blockletId = id;
        blockletOpen = true;
        if (openStagingFile() != 0) {
            return refuse(
                call, ErrorCode::kLocalFileWriteError,
                "Failed to open local path " + StrUtil::orNull(tempPath) + ", maybe disk error",
                true);
        }
    } else if (*id != *blockletId || call->offset != blockletFill) {
        // Pieces continue the open blocklet; anything else would put bytes at the wrong place.
        return refuse(call, ErrorCode::kInvalidArguments,
                      "Piece of " + *id + " at " + std::to_string(call->offset) +
                          " does not continue blocklet " + *blockletId + " at " +
                          std::to_string(blockletFill),
                      true);
    }
    // Example: with 4096 bytes staged, a piece of kBlockletSize bytes would end 4096 bytes past
    // the blocklet and is refused.
    if (blockletFill + length > kBlockletSize) {
        return refuse(call, ErrorCode::kInvalidArguments, "Buffer exceeds blocklet size", true);
    }
    if (length > 0 && tempWriter->write(call->buffer->data, static_cast<uint64_t>(length)) != 0) {
        return refuse(call, ErrorCode::kLocalFileWriteError,
                      "Failed to write local path " + *tempPath + ", maybe disk error", true);
    }
    blockletFill += length;
    // A full blocklet is closed and submitted as complete. The fill is reset only after
    // submitTask, which reads it as the upload length.
    if (blockletFill == kBlockletSize) {
        if (tempWriter->close() != 0) {
            return refuse(call, ErrorCode::kLocalFileWriteError,
                          "Failed to close local path " + *tempPath + ", maybe disk error", true);
        }
        tempWriter.reset();
        blockletOpen = false;
        submitTask();
        blockletFill = 0;
    }
    KVLOG(99) << "Client direct writer writes " << length << " bytes to "
              << StrUtil::orNull(tempPath) << " for blocklet " << *id;
    call->processReply(nullptr);
    return 0;
}

// Skips a blocklet already submitted at its current fill, so two flushes with no new bytes upload
// it once. The whole staging file is sent from offset 0, and the last argument is true once the
// blocklet is closed.
void QorReplicaWriter::submitTask() {
    if (blockletFill == submittedFill) return;  // uploaded as it is
    submittedFill = blockletFill;
    group->submitTask(tempPath, blockletId, 0, blockletFill, !blockletOpen);
}

// Submits the open blocklet as it stands without closing its staging file, then waits for all
// uploads and reports them; later pieces keep appending to the same file.
int QorReplicaWriter::flush(const std::shared_ptr<ClientFlushBlockletWriterCall>& call) {
    if (closed || failed || !group) {
        return refuse(call, ErrorCode::kLocalFileWriteError, "Writer has been closed or failed",
                      false);
    }
    if (tempWriter) submitTask();
    return storeAndReport(call);
}

// The group check comes first, so a writer whose init failed refuses close even though closed is
// still true.
int QorReplicaWriter::close(const std::shared_ptr<ClientCloseBlockletWriterCall>& call) {
    if (!group) {
        return refuse(call, ErrorCode::kLocalFileWriteError, "Writer has been closed or failed",
                      false);
    }
    if (closed) {
        call->processReply(nullptr);
        return 0;
    }
    if (failed) {
        return refuse(call, ErrorCode::kLocalFileWriteError, "Writer has already failed", false);
    }
    if (tempWriter) {
        if (tempWriter->close() != 0) {
            return refuse(call, ErrorCode::kLocalFileWriteError,
                          "Failed to close local path " + *tempPath + ", maybe disk error", false);
        }
        tempWriter.reset();
        blockletOpen = false;
        submitTask();
    }
    // closed is set only after the report succeeds, so a failed wait or report leaves the writer
    // open, and a later close waits and reports again.
    if (storeAndReport(call) != 0) return -1;
    closed = true;
    return 0;
}

// A failed wait returns -1 without completing the call here. A null report counts as success; a
// report with a non-zero code is passed to the call.
int QorReplicaWriter::storeAndReport(const std::shared_ptr<ClientCallBase>& call) {
    if (group->waitForTasksComplete(call) != 0) return -1;
    auto report = blockletReportToNss();
    if (report && kestrun::modes::vnf::callCode(*report) != 0) {
        call->processError(report);
        return -1;
    }
    call->processReply(nullptr);
    return 0;
}

// Lists every task in the group, for flush and close alike, and sends the list under the file's
// name.
std::shared_ptr<ClientCallBase> QorReplicaWriter::blockletReportToNss() {
    return kestrun::modes::vnf::sendBlockletReport(
        libclientMain, writeContext->requestHeader,
        kestrun::modes::vnf::blockletInfosFromTasks(*group, false), fileStatus->fileName,
        "Start sending add backend blocklet request to namespace for path ");
}

// Runs only once. An open staging file is closed and deleted, then the local path of every task in
// the group is deleted.
void QorReplicaWriter::cleanUp() {
    if (cleaned) return;
    cleaned = true;
    // A blocklet still open was staged but not (or not completely) submitted.
    if (tempWriter) {
        tempWriter->closeDelete();
        tempWriter.reset();
    }
    if (!group) return;
    KVLOG(99) << "Clean up tmp local file " << group->tasks.size();
    for (const auto& [name, task] : group->tasks) {
        if (task->localPath) FileUtil::deleteFile(task->localPath->c_str());
    }
}
