// Batch-cache handler of FakeCacheNode (storage method 2014): "add" and "progress" commands
// answered from the node's FakeBatchCacheScript.

#include "common/generated/cache_blocklet_batch_list_proto.h"
#include "common/generated/cache_blocklet_batch_proto.h"
#include "common/generated/filelet_status_proto.h"
#include "common/generated/inode_status_proto.h"
#include "common/generated/request_header_proto.h"
#include "common/generated/sts_batch_cache_filelet_reply_proto.h"
#include "common/generated/sts_batch_cache_filelet_request_proto.h"
#include "testing/cache_node/fake_cache_node_state.h"

namespace kestrun::testing {

namespace pt = kestrun::protocol::type;

namespace {

// The work items of an "add": its files whole, then the ranges of its blocklet batches. False
// when an entry carries no file name.
bool batchItems(pt::StsBatchCacheFileletRequestProto& request,
                std::vector<FakeBatchCacheItem>& items) {
    // Walks status, then inode, then file name, giving null at any missing link so one check
    // covers them all.
    auto nameOf = [](const pt::FileletStatusProtoPtr& status) -> StringPtr {
        auto inode = status ? status->getInode() : nullptr;
        return inode ? inode->getFileName() : nullptr;
    };
    // Whole files come first, each as offset 0 and length -1, then the batch ranges; this is the
    // order in which the loader sees them.
    if (request.getFiles()) {
        for (const auto& f : *request.getFiles()) {
            StringPtr name = nameOf(f);
            if (!name || name->empty()) {
                return false;
            }
            items.push_back({*name, 0, -1});
        }
    }
    // The data flag decides whether the batch list is read; a flag that is set with no list fails
    // the whole add.
    if (request.getBlockletBatchesData()) {
        auto list = request.getBlockletBatches();
        if (!list || !list->getBatches()) {
            return false;
        }
        for (const auto& b : *list->getBatches()) {
            StringPtr name = nameOf(b->getFileletStatus());
            // A zero length passes; a negative offset or length rejects the whole request.
            if (!name || name->empty() || b->getOffset() < 0 || b->getLength() < 0) {
                return false;
            }
            items.push_back({*name, b->getOffset(), b->getLength()});
        }
    }
    return true;
}

// Validates the body and header, then handles "add" or "progress" against the script and the open
// batches; any other command is a kBadRequest.
FakeOutcome batchCache(FakeCacheNode::State& st, const ReceivedCall& call) {
    auto request = pt::StsBatchCacheFileletRequestProto::fromData(S(call.body));
    if (!request) {
        return FakeOutcome::failure(FakeCacheNode::kUndecodable, "request body does not verify");
    }
    if (!request->getRequestHeader()) {
        return FakeOutcome::failure(FakeCacheNode::kNoHeader, "request without header");
    }
    const std::string cmd = request->getCmd() ? *request->getCmd() : "";
    pt::StsBatchCacheFileletReplyProto reply;
    if (cmd == "add") {
        std::vector<FakeBatchCacheItem> items;
        // An add that decodes but carries neither files nor batches still fails with kBadRequest.
        if (!batchItems(*request, items) || items.empty()) {
            return FakeOutcome::failure(FakeCacheNode::kBadRequest, "batch without valid items");
        }
        std::function<bool(const FakeBatchCacheItem&)> loader;
        std::string id;
        {
            std::lock_guard<std::mutex> lock(st.mutex);
            // Scripted failures are consumed only by adds that passed validation, so malformed
            // adds do not use them up.
            if (st.batchScript.failAdds > 0) {
                --st.batchScript.failAdds;
                return FakeOutcome::failure(st.batchScript.failCode, "scripted add failure");
            }
            if (st.batches.size() >= kFakeMaxBatches) {
                return FakeOutcome::failure(FakeCacheNode::kBadRequest, "too many open batches");
            }
            loader = st.batchScript.loader;
            // Ids run "batch-1", "batch-2", ... and are never reused.
            id = "batch-" + std::to_string(st.nextBatch++);
            // The batch is registered before the loader runs, so a poll during loading finds it
            // with zero counts.
            st.batches[id] = {};
        }
        FakeCacheNode::State::Batch counts;
        if (loader) {
            // Run outside the lock: a loader may seed the node.
            for (const auto& item : items) {
                // Each item increments exactly one of the two counts.
                ++(loader(item) ? counts.finished : counts.failed);
            }
        }
        {
            std::lock_guard<std::mutex> lock(st.mutex);
            auto& b = st.batches[id];
            b.finished = counts.finished;
            b.failed = counts.failed;
        }
        reply.setBatchId(S(id));
        return FakeOutcome::reply(*reply.encode());
    }
    if (cmd != "progress") {
        return FakeOutcome::failure(FakeCacheNode::kBadRequest, "unknown batch command");
    }
    // The rest of progress runs under the lock, so polls on the node are serialised.
    std::lock_guard<std::mutex> lock(st.mutex);
    if (st.batchScript.failProgresses > 0) {
        --st.batchScript.failProgresses;
        return FakeOutcome::failure(st.batchScript.failCode, "scripted progress failure");
    }
    auto it = request->getBatchId() ? st.batches.find(*request->getBatchId()) : st.batches.end();
    if (it == st.batches.end()) {
        return FakeOutcome::failure(FakeCacheNode::kNotHeld, "no such batch");
    }
    const FakeBatchCacheScript& script = st.batchScript;
    // polled counts polls. Example: with runningRounds 2, polls 1 and 2 report status 1, poll 3
    // reports finalState and removes the batch, and a fourth poll gets kNotHeld.
    const bool running = it->second.polled++ < script.runningRounds;
    const int32_t finished = script.loader ? it->second.finished : script.finishCount;
    const int32_t failed = script.loader ? it->second.failed : script.failedCount;
    reply.setBatchId(S(it->first));
    reply.setStatus(running ? 1 : script.finalState);
    // While running, counts are halved with integer division, so finished 5 shows as 2.
    reply.setFinishCount(running ? finished / 2 : finished);
    reply.setFailedCount(running ? failed / 2 : failed);
    if (!running) {
        st.batches.erase(it);
    }
    return FakeOutcome::reply(*reply.encode());
}

}  // namespace

void installBatchCacheHandler(FakeService& service, FakeCacheNode::State& state) {
    FakeCacheNode::State* st = &state;
    // The handler keeps a raw pointer to State, so it must not run after the node's state is gone.
    service.setHandler(2014, [st](const ReceivedCall& call) { return batchCache(*st, call); });
}

}  // namespace kestrun::testing
