// Storage partition: status report, inner status of blocklets and containers, and the access
// diagnosis that rebuilds missing access rows from the blocklet index.

#include "cache-provider/local/local_partition_impl.h"
#include "common/generated/blocklet_container_info_proto.h"
#include "common/generated/blocklet_inner_status_proto.h"
#include "common/generated/sts_container_status_reply_proto.h"
#include "common/json_data.h"
#include "common/kestrun_log_message.h"
#include "common/kestrun_time.h"
#include "common/kestrun_util.h"

using namespace kestrun::protocol::type;

// Every value is written as a string. Total capacity is the slot statistics' high watermark, which
// is the high ratio times the configured capacity, not the raw capacity. Before init() there is no
// access manager, so the eviction time is empty and the count is "0".
void LocalStoragePartitionManager::Impl::toJson(JsonData& json) {
    json.put("directory", dataDir ? *dataDir : "");
    json.put("partitionId", std::to_string(partitionId.load()));
    json.put("storageType", "Disk");
    json.put("totalCapacity", std::to_string(slotStatistics->highWatermark));
    json.put("usedCapacity", std::to_string(slotStatistics->usedBytes()));
    StringPtr last = accessManager ? accessManager->getLastEvictionTime() : nullptr;
    json.put("lastEvictionTime", last ? *last : "");
    json.put("totalEvictionCount",
             std::to_string(accessManager ? accessManager->getEvictionCount() : 0));
}

// Holding diagnosisMutex keeps two diagnosis runs from interleaving their running totals. Clearing
// diagnosisPending at the end stops tick() from starting the diagnosis again.
void LocalStoragePartitionManager::Impl::accessDiagnosis() {
    KLOG(INFO) << logPrefix << "Start scanning all blocklets for blocklet access diagnosis";
    std::lock_guard<std::mutex> guard(diagnosisMutex);
    KestrunTime watch;
    uint64_t total = 0;
    int64_t size = 0;
    StringPtr currentFilelet;
    StringPtr currentNs;
    forEachIndexPage("LB_", [&](const StringPtrList& keys, const StringPtrList& values) {
        total += keys.size();
        for (size_t i = 0; i < keys.size(); ++i) {
            KVLOG(99) << "accessDiagnosis " << *keys[i];
            // substr(3) strips the "LB_" prefix to get the blocklet id. Keys without a value, or
            // whose blocklet id maps to no filelet, add to the total but to no filelet.
            StringPtr fileletId = KestrunUtil::blockletId2BlobId(S(keys[i]->substr(3)));
            if (!values[i] || !fileletId) {
                continue;
            }
            auto entries = parseBlockletIndex(keys[i], values[i]);
            if (!entries) {
                continue;
            }
            // The running size is flushed only when the filelet id changes. One filelet's
            // blocklets are summed together only while their keys come one after another. For
            // LB_f-0, LB_f-1, LB_g-0, the size of f's two slots is fixed when g-0 arrives.
            if (currentFilelet && *currentFilelet != *fileletId) {
                accessManager->fixAccessInfo(currentNs, currentFilelet, size);
                size = 0;
            }
            // Only the first entry of each blocklet is counted, so replicas add no size. An entry
            // whose type is not a known one adds 0, because slotSizeOf returns 0 for it.
            const auto& first = entries->front();
            currentNs = first->getNsName();
            currentFilelet = fileletId;
            size += slotSizeOf(typeIndexOf(first->getContainerType()));
        }
    });
    // The last filelet is never followed by a change of id, so it is flushed here.
    if (currentFilelet) {
        accessManager->fixAccessInfo(currentNs, currentFilelet, size);
    }
    diagnosisPending = false;
    KLOG(INFO) << logPrefix << "Finished blocklet access diagnosis with total blocklet number "
               << total << ", dur " << watch.elapsed2();
}

// Appends one status per index entry, so a blocklet with two replicas gives two statuses; `out` is
// never cleared. A null filelet id leaves `out` unchanged. The access info is read once for the
// whole filelet. If that read throws, every status reports the access as not recorded and a create
// time of -1.
void LocalStoragePartitionManager::getBlockletsInnerStatus(
    const StringPtr& fileletId, std::vector<BlockletInnerStatusProtoPtr>& out) {
    Impl& p = *impl_;
    if (!fileletId) {
        return;
    }
    StringPtrList keys, values;
    p.listFileletKeys(fileletId, keys, values);
    bool exists = false;
    int64_t createTime = -1;
    try {
        p.accessManager->getAccessInfo(fileletId, exists, createTime);
    } catch (const std::exception& e) {
        KLOG(WARNING) << p.logPrefix << "Failed to read access info of " << *fileletId << ": "
                      << e.what();
    }
    for (size_t i = 0; i < keys.size(); ++i) {
        auto entries = p.parseBlockletIndex(keys[i], values[i]);
        if (!entries) {
            continue;
        }
        for (const auto& entry : *entries) {
            auto status = std::make_shared<BlockletInnerStatusProto>();
            status->setBlockletId(S(keys[i]->substr(3)));
            status->setContainerId(entry->getContainerId());
            status->setContainerPath(p.getFullPath(entry->getContainerId()));
            status->setSlot(entry->getSlot());
            status->setLength(entry->getLength());
            status->setState(entry->getState());
            status->setNsName(entry->getNsName());
            status->setPartitionId(static_cast<int32_t>(p.partitionId.load()));
            status->setAccessRecorded(exists);
            status->setCreateTime(createTime);
            out.push_back(status);
        }
    }
}

// Returns null when the LC_ record is missing, cannot be read or cannot be parsed. The slots field
// is the record's bitmask of used slots, the same value that init() counts with popcount.
StsContainerStatusReplyProtoPtr LocalStoragePartitionManager::getContainerInnerStatus(
    int64_t containerId) {
    Impl& p = *impl_;
    StringPtr value;
    if (p.indexDb->get(Impl::getContainerIdKey(containerId), value) != 0 || !value) {
        return nullptr;
    }
    auto info = BlockletContainerInfoProto::fromData(value);
    if (!info) {
        return nullptr;
    }
    StringPtr path = p.getFullPath(containerId);
    KVLOG(99) << "Got container " << containerId << ", path " << *path << ", slots "
              << info->getSlots();
    auto reply = std::make_shared<StsContainerStatusReplyProto>();
    reply->setContainerPath(path);
    reply->setSlots(info->getSlots());
    reply->setContainerType(info->getContainerType());
    return reply;
}
