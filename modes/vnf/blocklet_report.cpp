// The blocklet report to the namespace service, shared by the block-mode writers.

#include "modes/vnf/blocklet_report.h"

#include "client/simple_client2_nss_call.h"
#include "common/generated/add_blocklet_info_list_proto.h"
#include "common/generated/add_blocklet_info_proto.h"
#include "common/generated/nss_add_blocklet_request_proto.h"
#include "common/generated/request_header_proto.h"
#include "common/kestrun_log_message.h"
#include "common/str_util.h"
#include "modes/vnf/block_qor_upload_task.h"
#include "modes/vnf/block_qor_upload_task_group.h"

namespace kestrun::modes::vnf {

namespace pt = kestrun::protocol::type;

namespace {

// Namespace-service method id that the report is sent under; sendBlockletReport passes it to the
// call frame.
constexpr int32_t kAddBlockletsMethod = 1006;

}  // namespace

// Every record is marked backed, and compressionType is used only when compressed is true, so
// compressed false with type 1 still gives NONE.
pt::AddBlockletInfoProtoPtr blockletInfo(const StringPtr& id, int64_t size, bool compressed,
                                         int32_t compressionType) {
    auto info = std::make_shared<pt::AddBlockletInfoProto>();
    info->setBlockletId(id);
    info->setSize(size);
    info->setBacked(true);
    info->setCompressionType(compressed ? static_cast<pt::CompressionType>(compressionType)
                                        : pt::CompressionType::NONE);
    return info;
}

BlockletInfoList blockletInfosFromTasks(const BlockQorUploadTaskGroup& group, bool verbose) {
    BlockletInfoList infos;
    // One record per task in the table's iteration order, from the task's blocklet name, length
    // and compression. An empty table gives an empty list, which sendBlockletReport turns into no
    // request.
    for (const auto& [name, task] : group.tasks) {
        infos.push_back(blockletInfo(task->blockletName, task->length, task->compressed,
                                     task->compressionType));
        if (verbose) {
            KVLOG(99) << "Add blocklet " << StrUtil::orNull(task->blockletName) << ", size "
                      << task->length << ", compression type "
                      << (task->compressed && task->compressionType == 1 ? "ZSTD" : "NONE")
                      << ", backed 1";
        }
    }
    return infos;
}

std::shared_ptr<ClientCallBase> sendBlockletReport(const std::shared_ptr<LibclientMain>& main,
                                                   const pt::RequestHeaderProtoPtr& header,
                                                   const BlockletInfoList& infos,
                                                   const StringPtr& fileName,
                                                   const char* announce) {
    // With nothing to report, no request is sent and the caller gets null instead of a finished
    // call, so it must check before reading the outcome.
    if (infos.empty()) return nullptr;
    auto list = std::make_shared<pt::AddBlockletInfoListProto>();
    // The list is copied into the message, so the caller's vector is left unchanged.
    list->setAddBlockletInfos(std::make_shared<BlockletInfoList>(infos));
    auto message = std::make_shared<pt::NssAddBlockletRequestProto>();
    message->setRequestHeaderData(header->encode());
    message->setAddBlockletsData(list->encode());
    auto request = std::make_shared<SimpleRequest>(message);
    auto call = std::make_shared<SimpleClient2NssCall>(main, request, kAddBlockletsMethod);
    KLOG(INFO) << announce << StrUtil::orNull(fileName) << ", total blocklets " << infos.size();
    // execute only starts the exchange. The wait blocks this thread until a reply or an error has
    // completed the call, so the returned call already carries its code and message.
    call->execute();
    call->_waiter.wait();
    return call;
}

}  // namespace kestrun::modes::vnf
