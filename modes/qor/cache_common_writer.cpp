// The staged multipart writer.

#include "modes/qor/cache_common_writer.h"

#include "backend/handle_ctx.h"
#include "client/blocklet_stream_calls.h"
#include "common/generated/clt_flush_multipart_upload_reply_proto.h"
#include "common/generated/clt_qor_direct_upload_response_proto.h"
#include "common/generated/part_info_proto.h"
#include "common/generated/part_list_proto.h"
#include "common/kestrun_log_message.h"
#include "modes/qor/cache_qor_upload_task_group.h"
#include "modes/qor/cache_writer_core.h"

namespace pt = kestrun::protocol::type;

namespace {

// data is cleared first, so a null call or request yields length 0 with null data.
uint64_t writeBufferOf(const std::shared_ptr<ClientCallBase>& call, const char*& data) {
    data = nullptr;
    const auto& request = call ? call->getClientRequest() : nullptr;
    return request ? request->getWriteBuffer(data) : 0;
}

}  // namespace

// Holds the staged multipart logic on top of CacheWriterCore, whose constructors it inherits.
class CacheCommonWriter::Impl : public CacheWriterCore {
  public:
    using CacheWriterCore::CacheWriterCore;

    // A missing file path becomes an empty string, and a missing part path becomes a placeholder.
    std::string openFailureMessage() const override {
        return "Failed to open any temp file for  " + (filePath ? *filePath : std::string()) +
               ", maybe disk error. Please check local path or config, such as " +
               (partFilePath ? *partFilePath : std::string("<no temporary directory>"));
    }

    int init(std::shared_ptr<LibclientWriteContext> writeContext,
             std::shared_ptr<HandleCtx> handle) override {
        // A writer whose init failed refuses every later call instead of using what it lacks.
        splitAcrossParts = true;
        // The || short-circuits, so initBuffer is not tried when initFile fails; either failure
        // marks the writer failed.
        if (initFile(writeContext, handle, "") != 0 || initBuffer(handle) != 0) {
            failed = true;
            return -1;
        }
        return 0;
    }

    void write(std::shared_ptr<BlockletWriterWriteCall> call) override {
        const char* data = nullptr;
        const uint64_t length = writeBufferOf(call, data);
        bool handedOver = false;
        // A nonzero result returns with no reply, leaving the call to stageWrite, since each call
        // is completed once.
        if (stageWrite(call, data, length, true, handedOver) != 0) return;
        KVLOG(99) << "Cache mode writer write " << length << "bytes to " << shownUrl(url);
        replyEmpty(call);
    }

    // Closes and submits any open part file, waits for every upload task, then replies with the
    // upload id and the part list.
    void flushMultipartUpload(std::shared_ptr<BlockletWriterWriteCall> call) override {
        if (failed) {
            failCall(call, ErrorCode::kLocalFileWriteError, "Writer has already failed");
            return;
        }
        if (partWriter) {
            if (closePartFile(call) != 0) return;
            if (!tryToInitUploadId(call)) return;
            submitTask();
        }
        KVLOG(99) << "Cache mode writer flush multipart upload to " << shownUrl(url);
        // If waiting fails, the writer is marked failed and the upload aborted, and this method
        // sends no reply of its own.
        if (taskGroup->waitForTasksComplete(call) != 0) {
            failed = true;
            abortUpload();
            return;
        }
        QorPartInfoList parts;
        if (collectParts(call, &parts) != 0) return;
        auto list = std::make_shared<pt::PartListProto>();
        auto items = std::make_shared<std::vector<pt::PartInfoProtoPtr>>();
        for (const auto& part : parts) {
            auto item = std::make_shared<pt::PartInfoProto>();
            item->setPartNumber(part->getPartNum());
            item->setPartSize(part->getPartSize());
            // A part with no etag is sent with an empty one.
            item->setEtag(part->getPartEtag() ? part->getPartEtag()
                                              : std::make_shared<std::string>());
            items->push_back(item);
        }
        list->setParts(items);
        auto reply = std::make_shared<pt::CltFlushMultipartUploadReplyProto>();
        if (uploadId) reply->setUploadId(uploadId);
        reply->setPartListData(list->encode());
        call->processReply(reply->encode());
    }

    void directUpload(std::shared_ptr<BlockletWriterWriteCall> call) override {
        if (failed) {
            failCall(call, ErrorCode::kLocalFileWriteError, "Writer has already failed");
            return;
        }
        // An append over an empty base is still allowed, since there is no existing content to
        // replace.
        if (append && appendBase > 0) {
            // One put of the buffer would replace the present content instead of adding to it.
            failCall(call, ErrorCode::kOperationNotSupported,
                     "Direct upload cannot append to " + (filePath ? *filePath : std::string()),
                     false);
            return;
        }
        KVLOG(99) << "Cache mode writer direct upload to " << shownUrl(url);
        const char* data = nullptr;
        const uint64_t length = writeBufferOf(call, data);
        // The whole buffer goes in one put; the etag and version id in the reply come from
        // putResult, not from result.
        HandleCtxPtr result = putObject(url, data, static_cast<int64_t>(length), true);
        if (result->code != 0) {
            failCall(call, result->code, result->message);
            return;
        }
        directUploaded = true;
        KVLOG(99) << "Cache mode writer direct uploaded " << length << "bytes to " << shownUrl(url);
        auto reply = std::make_shared<pt::CltQorDirectUploadResponseProto>();
        if (result->requestId) reply->setRequestId(result->requestId);
        if (putResult.getEtag()) reply->setEtag(putResult.getEtag());
        if (putResult.getVersionId()) reply->setVersionId(putResult.getVersionId());
        call->processReply(reply->encode());
    }

    // Flush is always refused; a null call is ignored.
    void flush(std::shared_ptr<BlockletWriterFlushCall> call) override {
        if (call) {
            call->processError(ErrorCode::kOperationNotSupported,
                               std::make_shared<std::string>("Flush not supported"));
        }
    }

    void close(std::shared_ptr<BlockletWriterFinalizeCall> call) override {
        // A nonzero result returns with no reply of its own.
        if (makeAndRegister(call) != 0) return;
        replyClose(call, requestId);
    }
};

// Builds the Impl and delegates, so the forwarding base and impl share the same object.
CacheCommonWriter::CacheCommonWriter(std::shared_ptr<LibQorMain> main)
    : CacheCommonWriter(std::make_shared<Impl>(std::move(main))) {}
CacheCommonWriter::CacheCommonWriter(std::shared_ptr<Impl> made)
    : CacheForwardingWriter(made), impl(std::move(made)) {}
CacheCommonWriter::~CacheCommonWriter() = default;

// Both accessors expose the Impl only as its CacheWriterCore base.
const CacheWriterCore& CacheCommonWriter::core() const { return *impl; }
CacheWriterCore& CacheCommonWriter::mutableCore() { return *impl; }
void CacheCommonWriter::setBufferWaitSeconds(int32_t seconds) {
    impl->setBufferWaitSeconds(seconds);
}
