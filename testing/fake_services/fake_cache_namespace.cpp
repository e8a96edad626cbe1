/*
 * Serves the namespace service's distributed-cache methods from an in-memory model. install routes
 * six method numbers to free functions in fakecachens, each holding a raw pointer to one shared
 * State. Every handler decodes and verifies its request before it takes State::mutex, and the
 * test-facing setters and accessors take the same mutex. Blocklet reports fill a blob-id/index map
 * that location queries read back. File ids come from one per-name counter shared by the
 * data-cache open and the atomic-cache file lists, and metadata-sync and atomic-cache tasks take
 * their ids from one task counter and follow the scripts the setters store.
 */
#include "testing/fake_services/fake_cache_namespace.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "common/generated/add_blocklet_info_list_proto.h"
#include "common/generated/add_blocklet_info_proto.h"
#include "common/generated/filelet_status_list_proto.h"
#include "common/generated/filelet_status_proto.h"
#include "common/generated/inode_status_proto.h"
#include "common/generated/nss_add_blocklet_request_proto.h"
#include "common/generated/nss_async_meta_sync_reply_proto.h"
#include "common/generated/nss_async_meta_sync_request_proto.h"
#include "common/generated/nss_atomic_cache_reply_proto.h"
#include "common/generated/nss_atomic_cache_request_proto.h"
#include "common/generated/nss_data_cache_filelet_open_reply_proto.h"
#include "common/generated/nss_data_cache_filelet_open_request_proto.h"
#include "common/generated/nss_get_blocklet_reply_proto.h"
#include "common/generated/nss_get_blocklet_request_proto.h"
#include "common/generated/nss_proxy_nodes_reply_proto.h"
#include "common/generated/nss_proxy_nodes_request_proto.h"
#include "common/generated/simple_blocklet_info_list_proto.h"
#include "common/generated/simple_blocklet_info_proto.h"
#include "common/string_ptr.h"

namespace kestrun::testing {

namespace pt = kestrun::protocol::type;

struct FakeCacheNamespace::State {
    // Reported copies of one blocklet: the locations in first-report order without duplicates, and
    // the compression of the latest accepted report.
    struct Blocklet {
        std::vector<std::string> locations;
        pt::CompressionType compression = pt::CompressionType::NONE;
    };
    struct MetaSync {
        // Progress calls answered so far for one metadata-sync task; compared with syncRounds to
        // decide when the task finishes.
        int32_t progressAsked = 0;
    };

    mutable std::mutex mutex;
    // Outer key is the blob id before the last dash of a blocklet id, inner key its numeric index;
    // filled by accepted reports and by seedLocations.
    std::map<std::string, std::map<int64_t, Blocklet>> blocklets;  // blob id -> index -> copies
    std::vector<std::string> proxyNodes;
    std::map<std::string, std::string> fileIds;  // file name -> id
    // Counter behind fileIdLocked, so the first name seen gets "1000", the next "1001".
    uint64_t nextFileId = 1000;
    // Shared by metadata-sync and atomic-cache tasks, so "sync-1" followed by an atomic init gives
    // "atomic-2"; no two tasks of either kind get the same number.
    uint64_t nextTask = 1;
    int32_t syncRounds = 0, syncDirs = 0, syncFiles = 0;
    std::map<std::string, MetaSync> metaSyncs;
    // atomicWaits is how many next-batch calls per task answer metaSyncFinished false; batchSize
    // is the names per list per batch, kept at least 1 by setAtomicCacheScript.
    int32_t atomicWaits = 0, batchSize = 100;
    std::vector<std::string> firstList, secondList;
    std::map<std::string, FakeAtomicCacheTask> atomicTasks;
    // Next-batch calls seen per task id, counted before the wait check; entries are never removed.
    std::map<std::string, int32_t> atomicWaited;
    int64_t atomicFileSize = 0;
    FakeAtomicCacheFaults atomicFaults;

    // The stable id of a file name. Caller holds the mutex.
    std::string fileIdLocked(const std::string& name) {
        // emplace inserts the empty placeholder only when the name is new, so the counter advances
        // once per distinct name: "a" gives "1000", "b" "1001", "a" again "1000".
        auto [it, added] = fileIds.emplace(name, "");
        if (added) {
            it->second = std::to_string(nextFileId++);
        }
        return it->second;
    }
};

namespace fakecachens {

using State = FakeCacheNamespace::State;

FakeOutcome refuse(int32_t code, std::string text) {
    return FakeOutcome::failure(code, std::move(text));
}

// Null with `*fail` set when the body does not verify (23007) or has no header: 23007 when header
// data is present but does not decode, 23002 when it is absent.
template <typename Proto>
std::shared_ptr<Proto> decode(const std::string& body, FakeOutcome* fail) {
    auto request = Proto::fromData(S(body));
    if (!request) {
        *fail = refuse(23007, "request buffer failed verification");
        return nullptr;
    }
    if (!request->getRequestHeader()) {
        *fail = refuse(request->getRequestHeaderData() ? 23007 : 23002, "request without header");
        return nullptr;
    }
    return request;
}

// "blob-index" split at the last dash; false when the index is not a number.
bool splitBlockletId(const std::string& id, std::string* blob, int64_t* index) {
    // The last dash splits, so "abc-def-12" gives blob "abc-def" and index 12. Rejected: no dash,
    // a leading dash ("-5"), a trailing dash ("abc-"), a non-digit suffix ("a-1x") and more than
    // 18 digits, which keeps stoll below the int64 limit.
    const size_t dash = id.rfind('-');
    if (dash == std::string::npos || dash == 0 || dash + 1 == id.size() || dash + 19 < id.size() ||
        id.find_first_not_of("0123456789", dash + 1) != std::string::npos) {
        return false;
    }
    *blob = id.substr(0, dash);
    *index = std::stoll(id.substr(dash + 1));
    return true;
}

// Records the locations of a report that the model (if any) accepted.
FakeOutcome recordReport(State& s, const FakeService::Handler& inner, const ReceivedCall& call) {
    // The whole report is decoded and every id checked before the wrapped handler runs, so one bad
    // id refuses the report without the model ever seeing it.
    FakeOutcome fail;
    auto request = decode<pt::NssAddBlockletRequestProto>(call.body, &fail);
    if (!request) {
        return fail;
    }
    auto list = request->getAddBlocklets();
    if (!list || !list->getAddBlockletInfos()) {
        return refuse(request->getAddBlockletsData() ? 23007 : 23000, "bad blocklet list");
    }
    std::vector<std::tuple<std::string, int64_t, std::string, pt::CompressionType>> reported;
    for (const auto& info : *list->getAddBlockletInfos()) {
        std::string blob;
        int64_t index = 0;
        if (!info->getBlockletId() || !splitBlockletId(*info->getBlockletId(), &blob, &index)) {
            return refuse(23000, "bad blocklet id");
        }
        reported.emplace_back(blob, index, info->getLocation() ? *info->getLocation() : "",
                              info->getCompressionType());
    }
    // The wrapped handler runs without the mutex held; with no wrapped handler the report counts
    // as accepted with an empty reply.
    FakeOutcome out = inner ? inner(call) : FakeOutcome::reply("");
    // A refusal from the wrapped handler is passed through unchanged and nothing is recorded.
    if (out.errorCode != 0) {
        return out;
    }
    std::lock_guard<std::mutex> lock(s.mutex);
    for (const auto& [blob, index, location, compression] : reported) {
        // operator[] creates the blocklet when absent, so even a report with an empty location
        // leaves an entry carrying its compression.
        auto& b = s.blocklets[blob][index];
        // A location already listed is not added again; the compression is overwritten by every
        // accepted report.
        if (!location.empty() &&
            std::find(b.locations.begin(), b.locations.end(), location) == b.locations.end()) {
            b.locations.push_back(location);
        }
        b.compression = compression;
    }
    return out;
}

FakeOutcome askBlocklets(State& s, const ReceivedCall& call) {
    FakeOutcome fail;
    auto request = decode<pt::NssGetBlockletRequestProto>(call.body, &fail);
    if (!request) {
        return fail;
    }
    const int32_t start = request->getStartIndex();
    const int32_t end = request->getEndIndex();
    // Needs an inode id and 0 <= start <= end with at most 100000 entries; start == end gives an
    // empty list.
    if (!request->getInodeId() || start < 0 || end < start || end - start > 100000) {
        return refuse(23000, "bad blocklet window");
    }
    auto list = std::make_shared<std::vector<pt::SimpleBlockletInfoProtoPtr>>();
    std::lock_guard<std::mutex> lock(s.mutex);
    const auto file = s.blocklets.find(*request->getInodeId());
    // One entry per index of [start, end), whether cached or not: a window 3..5 gives entries for
    // 3 and 4, and an index without copies gets empty locations and the default compression.
    for (int32_t i = start; i < end; ++i) {
        auto info = std::make_shared<pt::SimpleBlockletInfoProto>();
        std::string joined;
        if (file != s.blocklets.end()) {
            auto b = file->second.find(i);
            if (b != file->second.end()) {
                for (const auto& l : b->second.locations) {
                    // Joins with ";" and no trailing separator: ["a#1", "b#2"] gives "a#1;b#2".
                    joined += (joined.empty() ? "" : ";") + l;
                }
                info->setCompressionType(b->second.compression);
            }
        }
        info->setLocations(S(joined));
        list->push_back(info);
    }
    pt::SimpleBlockletInfoListProto infos;
    infos.setBlocklets(list);
    pt::NssGetBlockletReplyProto reply;
    reply.setBlockletsData(infos.encode());
    return FakeOutcome::reply(*reply.encode());
}

FakeOutcome proxyNodes(State& s, const ReceivedCall& call) {
    FakeOutcome fail;
    if (!decode<pt::NssProxyNodesRequestProto>(call.body, &fail)) {
        return fail;
    }
    std::string joined;
    {
        // Only the copy of the node list happens under the mutex; encoding the reply does not need
        // it.
        std::lock_guard<std::mutex> lock(s.mutex);
        for (const auto& n : s.proxyNodes) {
            joined += (joined.empty() ? "" : ";") + n;
        }
    }
    pt::NssProxyNodesReplyProto reply;
    reply.setNodes(S(joined));
    return FakeOutcome::reply(*reply.encode());
}

FakeOutcome dataCacheOpen(State& s, const ReceivedCall& call) {
    FakeOutcome fail;
    auto request = decode<pt::NssDataCacheFileletOpenRequestProto>(call.body, &fail);
    if (!request) {
        return fail;
    }
    // The status is optional in the decoded request, so both it and its inode are checked before
    // use.
    auto status = request->getStatus();
    auto inode = status ? status->getInode() : nullptr;
    if (!request->getFileName() || request->getFileName()->empty() || !inode) {
        // 23007 when status data is present but did not give an inode, 23000 when the name or the
        // status is missing.
        return refuse(request->getStatusData() ? 23007 : 23000, "open without name or status");
    }
    std::string id;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        // The id is keyed by the request's file name, not the inode's own name, and the batch
        // lists of the atomic cache use the same map.
        id = s.fileIdLocked(*request->getFileName());
    }
    // The reply carries the request's inode back unchanged except for the file id.
    inode->setFileId(S(id));
    pt::FileletStatusProto out;
    out.setInodeData(inode->encode());
    pt::NssDataCacheFileletOpenReplyProto reply;
    reply.setStatusData(out.encode());
    return FakeOutcome::reply(*reply.encode());
}

FakeOutcome metaSync(State& s, const ReceivedCall& call) {
    FakeOutcome fail;
    auto request = decode<pt::NssAsyncMetaSyncRequestProto>(call.body, &fail);
    if (!request) {
        return fail;
    }
    const std::string op = request->getOperation() ? *request->getOperation() : "";
    std::lock_guard<std::mutex> lock(s.mutex);
    pt::NssAsyncMetaSyncReplyProto reply;
    if (op == "add") {
        if (!request->getPath() || request->getPath()->empty()) {
            return refuse(23000, "metadata sync without path");
        }
        // Bounds the tasks still running; a finished task is erased, so its slot is freed.
        if (s.metaSyncs.size() >= FakeCacheNamespace::kMaxTasks) {
            return refuse(23000, "too many metadata sync tasks");
        }
        const std::string id = "sync-" + std::to_string(s.nextTask++);
        s.metaSyncs[id] = {};
        reply.setTaskId(S(id));
    } else if (op == "progress") {
        auto it = request->getTaskId() ? s.metaSyncs.find(*request->getTaskId()) : s.metaSyncs.end();
        if (it == s.metaSyncs.end()) {
            return refuse(25002, "no such metadata sync task");
        }
        // With syncRounds 2 the first two progress calls answer running with half counts (7 dirs
        // shows 3), the third answers finished with full counts and erases the task, and a fourth
        // gets 25002.
        const bool finished = ++it->second.progressAsked > s.syncRounds;
        reply.setFinished(finished);
        reply.setSyncedDirCount(finished ? s.syncDirs : s.syncDirs / 2);
        reply.setSyncedFileCount(finished ? s.syncFiles : s.syncFiles / 2);
        if (finished) {
            s.metaSyncs.erase(it);
        }
    } else {
        return refuse(23000, "unknown metadata sync operation");
    }
    return FakeOutcome::reply(*reply.encode());
}

// Entries [cursor, cursor + size) of `names` as a FileletStatusList; `next` -1 at the end. A
// cursor of -1 (the list was done) gives an empty list. Caller holds the mutex.
std::string batchOf(State& s, const std::vector<std::string>& names, int32_t cursor, int32_t size,
                    int32_t* next) {
    auto files = std::make_shared<std::vector<pt::FileletStatusProtoPtr>>();
    // A cursor of -1 starts at the end, giving an empty batch. With 250 names and size 100, cursor
    // 0 gives [0, 100) and next 100, and cursor 200 gives [200, 250) and next -1.
    const size_t begin = cursor < 0 ? names.size() : static_cast<size_t>(cursor);
    const size_t end = std::min(names.size(), begin + size);
    for (size_t i = begin; i < end; ++i) {
        auto inode = std::make_shared<pt::InodeStatusProto>();
        inode->setFileName(S(names[i]));
        inode->setType(pt::FileletType::File);
        inode->setSize(s.atomicFileSize);
        inode->setFileId(S(s.fileIdLocked(names[i])));
        auto status = std::make_shared<pt::FileletStatusProto>();
        status->setInodeData(inode->encode());
        files->push_back(status);
    }
    *next = end >= names.size() ? -1 : static_cast<int32_t>(end);
    pt::FileletStatusListProto list;
    list.setFiles(files);
    return *list.encode();
}

FakeOutcome atomicCache(State& s, const ReceivedCall& call) {
    FakeOutcome fail;
    auto request = decode<pt::NssAtomicCacheRequestProto>(call.body, &fail);
    if (!request) {
        return fail;
    }
    const int32_t op = request->getOperation();
    std::lock_guard<std::mutex> lock(s.mutex);
    // The scripted fault is checked before any other validation, so it refuses its phase even for
    // an unknown task or a missing path.
    if (op == s.atomicFaults.failPhase) {
        return refuse(s.atomicFaults.failCode, "scripted atomic cache failure");
    }
    pt::NssAtomicCacheReplyProto reply;
    if (op == 0) {
        if (!request->getPath() || request->getPath()->empty()) {
            return refuse(23000, "atomic cache without path");
        }
        // Tasks are never removed from atomicTasks, even when completed or aborted, so the bound
        // limits the inits over the model's whole life.
        if (s.atomicTasks.size() >= FakeCacheNamespace::kMaxTasks) {
            return refuse(23000, "too many atomic cache tasks");
        }
        const std::string id = "atomic-" + std::to_string(s.nextTask++);
        s.atomicTasks[id] = {id, *request->getPath()};
        reply.setTaskId(S(id));
        return FakeOutcome::reply(*reply.encode());
    }
    // Every operation except init names an existing task that is neither completed nor aborted.
    auto it = request->getTaskId() ? s.atomicTasks.find(*request->getTaskId())
                                   : s.atomicTasks.end();
    if (it == s.atomicTasks.end()) {
        return refuse(25002, "no such atomic cache task");
    }
    FakeAtomicCacheTask& task = it->second;
    if (task.completed || task.aborted) {
        return refuse(23000, "atomic cache task already ended");
    }
    switch (op) {
        case 1: {
            const int32_t first = request->getFirstCursor();
            const int32_t second = request->getSecondCursor();
            auto valid = [](int32_t cursor, const std::vector<std::string>& list) {
                // A cursor may equal the list size (an empty batch) or be -1; anything else
                // outside 0..size is refused.
                return cursor == -1 || (cursor >= 0 && static_cast<size_t>(cursor) <= list.size());
            };
            if (!valid(first, s.firstList) || !valid(second, s.secondList)) {
                return refuse(23000, "cursor outside the lists");
            }
            // Counted for every answered next-batch step, waiting ones included.
            ++task.nextBatches;
            // With atomicWaits 2 the first two next-batch calls of a task answer false and the
            // third starts sending batches.
            if (s.atomicWaited[task.taskId]++ < s.atomicWaits) {
                reply.setMetaSyncFinished(false);
                return FakeOutcome::reply(*reply.encode());
            }
            reply.setMetaSyncFinished(true);
            int32_t nextFirst = 0, nextSecond = 0;
            const std::string firstBatch = batchOf(s, s.firstList, first, s.batchSize, &nextFirst);
            const std::string secondBatch =
                batchOf(s, s.secondList, second, s.batchSize, &nextSecond);
            // An omitted list leaves its batch out of the reply while its next cursor is still set
            // below.
            if (!s.atomicFaults.omitFirstBatch) reply.setFirstBatchData(S(firstBatch));
            if (!s.atomicFaults.omitSecondBatch) reply.setSecondBatchData(S(secondBatch));
            reply.setFirstNextCursor(nextFirst);
            reply.setSecondNextCursor(nextSecond);
            return FakeOutcome::reply(*reply.encode());
        }
        case 2:
            // Completion and abort are only recorded; any later call on the task is refused with
            // 23000.
            task.completed = true;
            return FakeOutcome::reply(*reply.encode());
        case 3:
            task.aborted = true;
            return FakeOutcome::reply(*reply.encode());
        default:
            return refuse(23000, "unknown atomic cache operation");
    }
}

}  // namespace fakecachens

FakeCacheNamespace::FakeCacheNamespace() : state_(std::make_shared<State>()) {}

void FakeCacheNamespace::install(FakeNamespaceService& service) {
    // The handlers keep a raw pointer to the State that state_ owns, so the service must not call
    // them after this model is destroyed.
    State* s = state_.get();
    // The existing 1006 handler is read before it is replaced, so recordReport can call it first
    // and record only what it accepts.
    FakeService::Handler inner = service.handler(1006);
    service.setHandler(1006, [s, inner](const ReceivedCall& call) {
        return fakecachens::recordReport(*s, inner, call);
    });
    service.setHandler(1005,
                       [s](const ReceivedCall& call) { return fakecachens::askBlocklets(*s, call); });
    service.setHandler(2011,
                       [s](const ReceivedCall& call) { return fakecachens::proxyNodes(*s, call); });
    service.setHandler(3019,
                       [s](const ReceivedCall& call) { return fakecachens::dataCacheOpen(*s, call); });
    service.setHandler(3023,
                       [s](const ReceivedCall& call) { return fakecachens::metaSync(*s, call); });
    service.setHandler(3024,
                       [s](const ReceivedCall& call) { return fakecachens::atomicCache(*s, call); });
}

std::vector<std::string> FakeCacheNamespace::locations(const std::string& blobId,
                                                       int64_t index) const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    auto file = state_->blocklets.find(blobId);
    if (file == state_->blocklets.end()) {
        return {};
    }
    auto b = file->second.find(index);
    // Returns a copy, so callers see a snapshot that later reports do not change.
    return b == file->second.end() ? std::vector<std::string>{} : b->second.locations;
}

void FakeCacheNamespace::seedLocations(const std::string& blobId, int64_t index,
                                       std::vector<std::string> locations) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // Replaces the locations of that blocklet and leaves its compression as it was.
    state_->blocklets[blobId][index].locations = std::move(locations);
}

void FakeCacheNamespace::setProxyNodes(std::vector<std::string> nodes) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->proxyNodes = std::move(nodes);
}

void FakeCacheNamespace::setMetaSyncScript(int32_t rounds, int32_t dirs, int32_t files) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->syncRounds = rounds;
    state_->syncDirs = dirs;
    state_->syncFiles = files;
}

void FakeCacheNamespace::setAtomicCacheScript(int32_t waits, std::vector<std::string> first,
                                              std::vector<std::string> second, int32_t batchSize) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->atomicWaits = waits;
    state_->firstList = std::move(first);
    state_->secondList = std::move(second);
    // A size below 1 becomes 1; with 0 a batch would never advance its cursor, so a list would
    // never reach -1.
    state_->batchSize = std::max(1, batchSize);
}

void FakeCacheNamespace::setAtomicCacheFileSize(int64_t size) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->atomicFileSize = size;
}

void FakeCacheNamespace::setAtomicCacheFaults(FakeAtomicCacheFaults faults) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->atomicFaults = faults;
}

std::vector<FakeAtomicCacheTask> FakeCacheNamespace::atomicCacheTasks() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    std::vector<FakeAtomicCacheTask> out;
    // Tasks come out in the map's string order of ids, so "atomic-10" precedes "atomic-2".
    for (const auto& [id, task] : state_->atomicTasks) {
        out.push_back(task);
    }
    return out;
}

}  // namespace kestrun::testing
