// The recoverable writer's flush: the unstaged bytes of the open part become a partition object of
// the staging area, and the manifest is rewritten there.

#include <string>

#include "backend/handle_ctx.h"
#include "backend/qor_op_context.h"
#include "client/blocklet_buffer.h"
#include "client/blocklet_reader.h"
#include "client/blocklet_stream_calls.h"
#include "client/namespace_manager.h"
#include "common/kestrun_log_message.h"
#include "common/kestrun_url.h"
#include "common/secret_mask.h"
#include "modes/qor/cache_qor_upload_task_group.h"
#include "modes/qor/cache_recoverable_writer_impl.h"
#include "modes/qor/cache_write_context.h"
#include "modes/qor/flush_staging_manifest.h"
#include "modes/qor/flush_staging_paths.h"
#include "modes/qor/lib_qor_main.h"
#include "qor/qor_records.h"

namespace {

std::shared_ptr<KestrunUrl> below(const KestrunUrl& base, const std::string& name) {
    return flush_staging::childUrlOf(base, name);
}

}  // namespace

// The file's cache-mode URL comes from the namespace manager, and the op context it hands back is
// ignored. The result is null when there is no manager or the URL is null or invalid.
std::shared_ptr<KestrunUrl> CacheRecoverableWriter::Impl::getFlushStagingUrl(
    const std::string& stagingDir) {
    std::shared_ptr<QorOpContext> unused;
    auto manager = main->getNamespaceManager();
    auto fileUrl =
        manager ? manager->formatCacheModeUrl(filePath, context->requestHeader, unused) : nullptr;
    if (!fileUrl || !fileUrl->isValid()) {
        KLOG(WARNING) << "Failed to parse url for path " << (filePath ? *filePath : std::string());
        return nullptr;
    }
    return flush_staging::stagingUrlOf(*fileUrl, stagingDir);
}

std::shared_ptr<QorFlushPart> CacheRecoverableWriter::Impl::getQorFlushPartition() {
    // Each call replaces `flushPart` with a fresh record for the current counters. `stagingUrl`
    // must already be set.
    flushPart = std::make_shared<QorFlushPart>();
    flushPart->setPartNum(static_cast<int32_t>(partCounter));
    flushPart->setPartitionNum(static_cast<int32_t>(partitionNumber));
    // A dash between the two numbers: "1-12" and "11-2" are different objects.
    auto url =
        below(*stagingUrl, std::to_string(partCounter) + "-" + std::to_string(partitionNumber));
    KVLOG(99) << "Start writing to qor path " << url->getPath();
    flushPart->setPartPartitionPath(url);
    return flushPart;
}

std::shared_ptr<KestrunUrl> CacheRecoverableWriter::Impl::getManifestFile() {
    // The manifest always has the same name under the staging URL, so each update overwrites the
    // previous one.
    auto url = below(*stagingUrl, flush_staging::kManifestName);
    KVLOG(99) << "Start writing to manifest file " << url->getPath();
    return url;
}

void CacheRecoverableWriter::Impl::flush(std::shared_ptr<BlockletWriterFlushCall> call) {
    const ObjectStoreRequestSettings& settings = call->settings;
    // The request settings go onto the op context before any request of this flush is made.
    opContext->setUseSLD(settings.useSLD);
    // A flush may turn https on for the file's later requests, never off.
    opContext->setEnableHttps(opContext->getEnableHttps() || settings.enableHttps);
    opContext->setRetryCount(settings.retryCount);
    opContext->setTimeout(settings.requestTimeoutMs);
    // The idle timeout is taken from the request timeout, not from a separate setting.
    opContext->setIdleTimeout(settings.requestTimeoutMs);
    opContext->setConnectionTimeout(settings.connectionTimeoutMs);

    // Only the bytes after the staged prefix are sent. For example, with 10 MiB written and 4 MiB
    // staged, 6 MiB is read from offset 4 MiB.
    const int64_t unstaged = partBytes - stagedBytes;
    if (partWriter && unstaged > 0) {
        const std::string path = *partFilePath;
        BlockletReader reader;
        // A local open or read failure is reported on the call but does not set `failed`, unlike a
        // failed store request.
        if (reader.open(partFilePath) != 0) {
            KLOG(WARNING) << "Failed to open local file " << path << " for upload";
            call->processError(ErrorCode::kLocalFileReadError,
                               S("Failed to open local file " + path + " for upload"));
            return;
        }
        // The buffer is exactly the unstaged size. If its data is null the read counts as -1 and
        // the flush fails.
        MallocBlockletBuffer buffer(unstaged, unstaged);
        const int64_t got = buffer.data ? reader.read(reinterpret_cast<char*>(buffer.data),
                                                      stagedBytes, static_cast<uint64_t>(unstaged))
                                        : -1;
        reader.close();
        if (got != unstaged) {
            KLOG(WARNING) << "Failed to read local file " << path << " for upload";
            call->processError(ErrorCode::kLocalFileReadError,
                               S("Failed to read local file " + path + " for upload"));
            return;
        }
        auto partition = getQorFlushPartition();
        const StringPtr partitionUrl = S(partition->getPartPartitionPath()->toString());
        HandleCtxPtr result =
            putObject(partitionUrl, reinterpret_cast<const char*>(buffer.data), got, true);
        // A failed partition upload leaves `stagedBytes` and `partitionNumber` unchanged.
        if (result->code != 0) {
            failed = true;
            call->processError(result->code, result->message);
            return;
        }
        // Both counters move only after the object is stored, so the next flush reads from the new
        // end and names a new object. For example, part 3 goes from "3-0" to "3-1".
        stagedBytes += got;
        ++partitionNumber;
        // Named in the manifest at once, so that a later manifest names it even when this
        // flush's manifest update fails.
        manifest->setPartPartitionPath(S(std::to_string(partition->getPartNum())),
                                       S(std::to_string(partition->getPartitionNum())),
                                       S(partition->getPartPartitionPath()->getPath()));
        flushPart.reset();
        KVLOG(99) << "Cache mode writer flush " << got << " bytes to "
                  << maskUrlUserInfo(*partitionUrl);
    } else {
        KVLOG(99) << "Cache mode writer no bytes to flush.";
    }
    // The manifest is rewritten even when no bytes were flushed, and the empty reply is sent only
    // after it succeeds.
    if (updateManifest(call) != 0) {
        failed = true;
        return;
    }
    replyEmpty(call);
}

int CacheRecoverableWriter::Impl::updateManifest(
    const std::shared_ptr<BlockletWriterFlushCall>& call) {
    // Waits for every submitted part first, so the manifest's ETags cover them all. A failed part
    // stops the remaining uploads.
    if (taskGroup->waitForTasksComplete(call) != 0) return -1;
    QorPartInfoList parts;
    if (collectParts(call, &parts) != 0) return -1;
    for (const auto& part : parts) {
        // A part with no ETag is written to the manifest with an empty one.
        manifest->setPartEtag(S(std::to_string(part->getPartNum())),
                              part->getPartEtag() ? part->getPartEtag() : S(""));
    }
    if (uploadId) manifest->setUploadId(S(*uploadId));
    // The manifest records the current part counter and the running checksum, both as decimal
    // strings.
    manifest->setFlushPartId(S(std::to_string(partCounter)));
    manifest->setCheckSum(S(std::to_string(crc)));
    auto manifestUrl = getManifestFile();
    const StringPtr body = manifest->toString();
    HandleCtxPtr result = putObject(S(manifestUrl->toString()), body->data(),
                                    static_cast<int64_t>(body->size()), false);
    // Sets `failed` and reports on the call. `flush` then sets `failed` again and returns without
    // a reply.
    if (result->code != 0) {
        failed = true;
        KLOG(WARNING) << "Failed to upload the manifest file to QOR";
        call->processError(result->code, result->message);
        return -1;
    }
    return 0;
}
