// The local-replica policy writer of HOT and WARM block-mode files: pieces into the block cache,
// the cache's local replicas up to the object store, and the blocklet reports.

#include "modes/vnf/local_replica_policy_writer.h"

#include <algorithm>
#include <sstream>

#include "client/blocklet_cache_io.h"
#include "client/cache_connector.h"
#include "client/libclient_main.h"
#include "client/libclient_options.h"
#include "client/namespace_connector.h"
#include "client/namespace_manager.h"
#include "client/replica_writer.h"
#include "common/error_msg.h"
#include "common/generated/request_header_proto.h"
#include "common/inode_info.h"
#include "common/kestrun_log_message.h"
#include "common/str_util.h"
#include "modes/vnf/block_qor_upload_task.h"
#include "modes/vnf/block_qor_upload_task_group.h"
#include "modes/vnf/block_write_context.h"
#include "modes/vnf/block_writer_calls.h"
#include "modes/vnf/lib_vnf_main.h"
#include "modes/vnf/qor_replica_writer.h"

namespace {

// The blocklet length, 8 MiB (2^23 bytes). Because it is a power of two, write can find a boundary
// with a mask, and it also bounds every piece: offset plus length may not pass it.
constexpr int64_t kLocalReplicaBlockletSize = 8388608;

std::string localReplicaPrinted(const std::shared_ptr<InodeInfo>& status) {
    if (!status) return "<null>";
    std::ostringstream os;
    status->print(os);
    return os.str();
}

// Completes the call with the given error and returns the -1 that the writer's operations report.
template <typename Call>
int localReplicaRefuse(const std::shared_ptr<Call>& call, int32_t code, const std::string& text) {
    call->processError(code, std::make_shared<std::string>(text));
    return -1;
}

}  // namespace

// The base class is built first, so its libclientMain is already set when options is read from it.
// A context that is not a BlockModeWriteContext leaves fileStatus empty, and a missing request
// header leaves nsName empty; init rejects both.
LocalReplicaPolicyWriter::LocalReplicaPolicyWriter(std::shared_ptr<LibVnfMain> root,
                                                   std::shared_ptr<LibclientWriteContext> context)
    : PolicyWriter(root ? root->getLibclientMain() : nullptr, std::move(context)),
      vnfMain(std::move(root)),
      options(libclientMain ? libclientMain->getLibclientOptions() : nullptr),
      storageClass(S("")) {
    if (auto block = std::dynamic_pointer_cast<BlockModeWriteContext>(writeContext)) {
        fileStatus = block->inode;
    }
    if (writeContext && writeContext->requestHeader) {
        nsName = writeContext->requestHeader->getNsName();
    }
    if (options) {
        // Passed to the upload group as its pending-task limit; without options the field's
        // default of 10 stays.
        maxPendingTasks = options->get(&LibclientSettings::qorUploadMaxPendingTasksPerStream);
    }
}

LocalReplicaPolicyWriter::~LocalReplicaPolicyWriter() = default;

// The object-store client is set up before the cache writer, and the group exists only when that
// set-up succeeded. A failed set-up does not stop the cache writer being made and opened, but init
// then returns -1, and write, flush and close refuse because group is null.
int LocalReplicaPolicyWriter::init() {
    if (!fileStatus || !writeContext || !writeContext->requestHeader || !libclientMain) {
        KLOG(WARNING) << "Local replica policy writer needs the write context of a block-mode file";
        return -1;
    }
    const int32_t policy = fileStatus->storagePolicy;
    // Refuses storage policies 1, 2, 3 and 9; every other value goes on.
    if (policy == 1 || policy == 2 || policy == 3 || policy == 9) {
        KLOG(WARNING) << "Bug: local replica policy writer only accepts WARM or HOT policy";
        return -1;
    }
    storageClass = S("");
    compressionType = fileStatus->compressionType;
    const int setUp = kestrun::modes::vnf::initBlockQorClient(
        libclientMain, nsName, writeContext->requestHeader, bucket, keyPrefix, requestOptions);
    if (setUp == 0) {
        KVLOG(99) << "Start to initialize upload task group for "
                  << localReplicaPrinted(fileStatus);
        group = std::make_shared<BlockQorUploadTaskGroup>(vnfMain, requestOptions, keyPrefix,
                                                          bucket, storageClass, compressionType,
                                                          maxPendingTasks);
    }
    // The cache connector is reached through the namespace connector chosen by the request
    // header's connector pointer; a missing manager, connector or cache connector all end in the
    // same failure.
    auto manager = libclientMain->getNamespaceManager();
    NamespaceConnector* connector =
        manager ? manager->getNamespaceConnectorPtr(nsName,
                                                    writeContext->requestHeader->getConnectorPtr())
                : nullptr;
    auto cacheConnector = connector ? connector->getCacheConnector() : nullptr;
    if (!cacheConnector) {
        KLOG(WARNING) << "No block cache for namespace " << StrUtil::orNull(nsName) << " to write "
                      << localReplicaPrinted(fileStatus);
        return -1;
    }
    auto context = std::make_shared<WriteCacheContext>();
    context->inode = fileStatus;
    context->nsMode = writeContext->getNsMode();
    context->requestHeader = writeContext->requestHeader;
    context->client = libclientMain->getClient();
    // The cache takes the replica kind from this writer's localReplicaPolicy, which is the base
    // class default LOCAL_TRANSIENT unless something sets it.
    context->kind = localReplicaPolicy;
    if (options) {
        context->memoryCache = options->get(&LibclientSettings::ramCacheEnable) != 0;
        context->tempDataDirs = options->getDataDirs();
    }
    cacheWriter = cacheConnector->createOnWriteCacheWriter(context);
    if (!cacheWriter) {
        KLOG(WARNING) << "The block cache of namespace " << StrUtil::orNull(nsName)
                      << " has no cache-on-write writer for " << localReplicaPrinted(fileStatus);
        return -1;
    }
    if (cacheWriter->init() != 0) {
        KLOG(WARNING) << "Failed to initialize cache writer for "
                      << localReplicaPrinted(fileStatus);
        return -1;
    }
    closed = false;
    KLOG(INFO) << "Local policy replica writer initialized for " << localReplicaPrinted(fileStatus);
    return setUp == 0 ? 0 : -1;
}

// Each accepted piece goes to the cache at once and the call is answered; uploads start only when
// the running total reaches a multiple of 8 MiB, at flush or at close.
int LocalReplicaPolicyWriter::write(const std::shared_ptr<ClientWriteBlockletCall>& call) {
    // A writer whose object-store set-up failed has no group: it cannot store what it is given.
    if (closed || failed || !group) {
        return localReplicaRefuse(call, ErrorCode::kLocalFileWriteError,
                                  "Writer has been closed or failed");
    }
    // A failed group fails the writer for good. The first finished task that carries an error
    // gives the call its code and message.
    if (group->isFailed()) {
        failed = true;
        for (const auto& [name, task] : group->tasks) {
            if (task->finished.load(std::memory_order_acquire) && task->errorCode != 0) {
                call->processError(task->errorCode, task->errorMessage);
                return -1;
            }
        }
        // The failed upload was replaced by a later one of its blocklet: still a failure.
        return localReplicaRefuse(call, ErrorCode::kQorFail, "An earlier blocklet upload failed");
    }
    // Checks the piece against its own blocklet only: a negative length or offset, no data for a
    // non-empty piece, or an end past 8 MiB. Example: offset 8388000 with length 1000 ends at
    // 8389000 and is refused.
    if (call->length < 0 || (call->length > 0 && (!call->buffer || !call->buffer->data)) ||
        call->offset < 0 || call->offset + call->length > kLocalReplicaBlockletSize) {
        return localReplicaRefuse(call, ErrorCode::kInvalidArguments, "Invalid blocklet piece");
    }
    // An empty piece is answered without touching the cache or the byte count.
    if (call->length == 0) {
        call->processReply(nullptr);
        return 0;
    }
    auto request = std::make_shared<CacheWriteRequest>();
    request->blockletId = call->blockletId;
    request->length = call->length;
    request->buffer = call->buffer;
    request->offset = call->offset;
    // Tells the cache the blocklet is complete when this piece ends exactly at 8 MiB, for example
    // offset 6291456 with length 2097152.
    request->lastPiece = call->offset + call->length == kLocalReplicaBlockletSize;
    // A piece the cache refuses fails only this call; failed is not set, so later pieces are still
    // taken.
    if (cacheWriter->write(request) != 0) {
        return localReplicaRefuse(call, ErrorCode::kLocalFileWriteError,
                                  "Failed to write to local replica");
    }
    writtenBytes += call->length;
    // writtenBytes counts bytes over the whole file, so the mask catches each multiple of 8 MiB:
    // totals of 8388608 or 16777216 submit, 12582912 does not.
    if ((writtenBytes & (kLocalReplicaBlockletSize - 1)) == 0) submitTask();
    call->processReply(nullptr);
    return 0;
}

// Uploads the local replica the cache writer reports, using its path, offset and length; the last
// argument is true when the cache no longer writes that replica.
void LocalReplicaPolicyWriter::submitTask() {
    auto replica = cacheWriter ? cacheWriter->getLocalBlockletReplica() : nullptr;
    if (!replica) return;  // nothing changed since the last submission
    group->submitTask(replica->path, replica->blockletId, replica->offset, replica->length,
                      !replica->writing);
}

// Pushes the replica written so far, waits for every upload and sends the flush report; the writer
// stays open.
int LocalReplicaPolicyWriter::flush(const std::shared_ptr<ClientFlushBlockletWriterCall>& call) {
    if (closed || failed || !group) {
        return localReplicaRefuse(call, ErrorCode::kLocalFileWriteError,
                                  "Writer has been closed or failed");
    }
    submitTask();
    return waitAndReport(call, false);
}

// A writer that is still closed, because init never reached the cache writer, answers close with
// success. Otherwise the last replica is submitted and the close report sent before the cache
// writer is closed, so a failed wait or report returns -1 and leaves the cache writer open.
int LocalReplicaPolicyWriter::close(const std::shared_ptr<ClientCloseBlockletWriterCall>& call) {
    if (closed) {
        call->processReply(nullptr);
        return 0;
    }
    if (failed) {
        return localReplicaRefuse(call, ErrorCode::kLocalFileWriteError,
                                  "Writer has already failed");
    }
    if (!group) {
        return localReplicaRefuse(call, ErrorCode::kLocalFileWriteError,
                                  "Writer has been closed or failed");
    }
    KVLOG(99) << "Start close local replica policy writer for " << localReplicaPrinted(fileStatus);
    submitTask();
    if (waitAndReport(call, true) != 0) return -1;
    cacheWriter->close();
    return 0;
}

// Works on a copy of the task map, and expects ids made of the file id, a dash and the blocklet
// index. Example: 20971520 written bytes give fileId-0 and fileId-1 of 8388608 bytes and fileId-2
// of 4194304; each must match a task of exactly that length.
bool LocalReplicaPolicyWriter::closeList(const std::shared_ptr<ClientCallBase>& call,
                                         kestrun::modes::vnf::BlockletInfoList& infos) {
    KVLOG(99) << "Start blocklet report to namespace for " << localReplicaPrinted(fileStatus);
    // A file with nothing written gives an empty list, which waitAndReport still sends.
    if (writtenBytes == 0) {
        KVLOG(99) << "No blocklet to report to namespace for path "
                  << StrUtil::orNull(fileStatus->fileName);
        return true;
    }
    const auto tasks = group->tasks;
    for (int64_t g = 0; g * kLocalReplicaBlockletSize < writtenBytes; ++g) {
        const auto id = S(StrUtil::orNull(fileStatus->fileId) + "-" + std::to_string(g));
        const int64_t size =
            std::min(kLocalReplicaBlockletSize, writtenBytes - g * kLocalReplicaBlockletSize);
        auto found = tasks.find(id);
        // A blocklet the store does not hold whole must not be reported as backed: readers
        // would look for it there.
        if (found == tasks.end() || found->second->length != size) {
            const std::string text = found == tasks.end()
                                         ? "Failed to find qor upload task for " + *id
                                         : "Blocklet " + *id + " was stored with " +
                                               std::to_string(found->second->length) + " of its " +
                                               std::to_string(size) + " bytes";
            KLOG(ERROR) << text;
            call->processError(ErrorCode::kInternalServerError,
                               std::make_shared<std::string>(text));
            return false;
        }
        const auto& task = found->second;
        infos.push_back(
            kestrun::modes::vnf::blockletInfo(id, size, task->compressed, task->compressionType));
    }
    return true;
}

// Waits first, so the report names only uploads that have ended. Flush lists the group's tasks as
// they stand; close uses the full check in closeList.
int LocalReplicaPolicyWriter::waitAndReport(const std::shared_ptr<ClientCallBase>& call,
                                            bool closing) {
    if (group->waitForTasksComplete(call) != 0) return -1;
    kestrun::modes::vnf::BlockletInfoList infos;
    if (closing) {
        if (!closeList(call, infos)) return -1;
    } else {
        KVLOG(99) << "Start flush blocklet report to namespace for "
                  << localReplicaPrinted(fileStatus);
        infos = kestrun::modes::vnf::blockletInfosFromTasks(*group, true);
    }
    auto report = kestrun::modes::vnf::sendBlockletReport(
        libclientMain, writeContext->requestHeader, infos, fileStatus->fileName,
        closing ? "Start sending add blocklet request to namespace for path "
                : "Start sending add backend blocklet request to namespace for path ");
    // A null report counts as success and the call is answered; a report with a non-zero code is
    // handed to the call as its error.
    if (report && kestrun::modes::vnf::callCode(*report) != 0) {
        if (closing) {
            KLOG(WARNING) << "Failed to report to blocklet location for "
                          << StrUtil::orNull(fileStatus->fileId);
        }
        call->processError(report);
        return -1;
    }
    call->processReply(nullptr);
    return 0;
}

// Only the cache writer's clean-up runs; a writer whose init never made one does nothing.
void LocalReplicaPolicyWriter::cleanUp() {
    if (cacheWriter) cacheWriter->cleanUp();
}
