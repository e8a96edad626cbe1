// AtomicCacheExecutor against the fake namespace service's cache methods (atomic-cache task with
// its batches, cursors and metadata-sync waits; window locations) and two fake cache nodes: the
// phases each request sends, in order and with which cursors, what the nodes were asked to
// cache, and the result a failure leaves.

#include "cache-provider/dist/atomic_cache_executor.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "backend/handle_ctx.h"
#include "cache-provider/dist/call/cache_ns_calls.h"
#include "cache-provider/dist/tests/dist_test_support.h"
#include "client/client_call_base.h"
#include "common/generated/clt_atomic_cache_request_proto.h"
#include "common/generated/nss_atomic_cache_request_proto.h"
#include "testing/cache_node/fake_cache_node.h"
#include "testing/cache_node/tests/cache_test_dir.h"
#include "testing/fake_services/fake_cache_namespace.h"
#include "testing/fake_services/fake_services.h"

namespace kestrun::testing::dist {
namespace atomic_cache_executor_test {

namespace pt = kestrun::protocol::type;
using std::chrono::milliseconds;

// One request of the task as the namespace service received it.
struct Step {
    // The request's operation (phase). Cases write {0} or {2} and leave both cursors at 0, so a
    // phase-0 or phase-2 request matches only when its recorded cursors are 0 as well.
    int32_t phase;
    int32_t first = 0;
    int32_t second = 0;
    // All three fields must match, so EXPECT_EQ on two vectors of steps checks the order, the
    // phases and every cursor.
    bool operator==(const Step& o) const {
        return phase == o.phase && first == o.first && second == o.second;
    }
};

// Lets gtest print a mismatched step as, for example, "(1 -1 4)".
std::ostream& operator<<(std::ostream& os, const Step& s) {
    return os << "(" << s.phase << " " << s.first << " " << s.second << ")";
}

class AtomicCacheExecutorTest : public ::testing::Test {
  protected:
    // The model is installed on the fake namespace service before the connector is made. The
    // connector is then given the two cluster addresses directly, so the executor sends its add
    // requests to these two fake nodes.
    void SetUp() override {
        model.install(nss);
        model.setAtomicCacheFileSize(1048576);
        cluster = std::make_unique<FakeCacheCluster>(dir.str(), 2);
        connector = makeConnector(nss.address(), "");
        auto nodes = std::make_shared<StringPtrList>();
        for (const auto& a : cluster->addresses()) nodes->push_back(S(a));
        connector->updateNodes(nodes);
    }

    // Both nodes' loaders write into the shared `cached` set, so the lock is needed. The loader
    // returns true for every item, so only `failAdds` makes a node's work fail.
    FakeBatchCacheScript recording() {
        FakeBatchCacheScript script;
        script.loader = [this](const FakeBatchCacheItem& item) {
            std::lock_guard<std::mutex> lock(mutex);
            cached.insert(item.fileName);
            return true;
        };
        return script;
    }

    // Each run sends a recursive request for /data with replica 1. Its settings record each sleep
    // instead of waiting, so retry and metadata pauses cost no real time and can be compared
    // afterwards. Progress lines are collected into `output`.
    std::shared_ptr<HandleCtx> run(bool dataCache) {
        auto request = std::make_shared<pt::CltAtomicCacheRequestProto>();
        request->setRequestHeaderData(
            ClientCallBase::make_request_header_data(S("alice"), S("ns1")));
        request->setPath(S("/data"));
        request->setRecursive(true);
        request->setDataCache(dataCache);
        request->setReplica(1);
        CacheExecutorSettings s;
        s.sleep = [this](milliseconds d) {
            std::lock_guard<std::mutex> lock(mutex);
            sleeps.push_back(d);
        };
        s.progressOut = [this](const std::string& line) {
            std::lock_guard<std::mutex> lock(mutex);
            output += line;
        };
        return AtomicCacheExecutor(connector, request, s).execute();
    }

    // Rebuilds the sequence of phases from the bodies the namespace service received, in arrival
    // order. It also checks that every request carries the same path and the recursive flag.
    std::vector<Step> steps() {
        std::vector<Step> out;
        for (const auto& call : nss.received(kNssAtomicCache)) {
            auto r = pt::NssAtomicCacheRequestProto::fromData(S(call.body));
            if (!r) {
                ADD_FAILURE() << "undecodable atomic-cache request";
                continue;
            }
            EXPECT_TRUE(r->getPath() && *r->getPath() == "/data");
            EXPECT_TRUE(r->getRecursive());
            // Only the phase-0 request has no task id. Every later phase must name the task that
            // phase 0 created.
            EXPECT_EQ(r->getTaskId() == nullptr, r->getOperation() == 0);
            out.push_back({r->getOperation(), r->getFirstCursor(), r->getSecondCursor()});
        }
        return out;
    }

    CacheTestDir dir;
    FakeNamespaceService nss;
    FakeCacheNamespace model;
    std::unique_ptr<FakeCacheCluster> cluster;
    std::shared_ptr<DistCacheConnector> connector;
    // Guards `cached`, `sleeps` and `output`, which the callbacks write during a run.
    std::mutex mutex;
    std::set<std::string> cached;
    std::vector<milliseconds> sleeps;
    std::string output;
};

TEST_F(AtomicCacheExecutorTest, PhasesOfATask) {
    using ms = milliseconds;
    // The four pauses a batch waits between its failed add attempts. A case whose adds keep
    // failing expects exactly these, in this order.
    const std::vector<ms> batchWaits = {ms(2000), ms(8000), ms(18000), ms(32000)};
    struct Case {
        const char* name;
        bool dataCache = true;
        int32_t metaWaits = 0;
        std::vector<std::string> incremental{}, files{};
        int32_t batchSize = 10;
        FakeAtomicCacheFaults faults{};
        int32_t failAdds = 0;  // on both nodes
        std::vector<Step> steps{};
        int32_t code = 0;
        std::string message{};
        std::set<std::string> cached{};
        std::vector<ms> sleeps{};
        bool completed = false, aborted = false;
    };
    // Worked example, "cursors copied until both -1" with batch size 2. The request at (0,0) takes
    // a,b and x,y and gets back (2,2). The request at (2,2) takes c and z,w and gets back (-1,4),
    // because the incremental list is used up. The request at (-1,4) takes v. When both cursors
    // are -1, phase 2 follows. With metaWaits 2, the first phase-1 request is repeated twice at
    // the same cursors, with a 2000 ms sleep before each repeat.
    const std::vector<Case> cases = {
        {.name = "no dataCache", .dataCache = false, .files = {"f1"},
         .steps = {{0}, {2}}, .completed = true},
        {.name = "one batch", .incremental = {"i1"}, .files = {"f1", "f2"},
         .steps = {{0}, {1, 0, 0}, {2}}, .cached = {"i1", "f1", "f2"}, .completed = true},
        {.name = "cursors copied until both -1", .incremental = {"a", "b", "c"},
         .files = {"x", "y", "z", "w", "v"}, .batchSize = 2,
         .steps = {{0}, {1, 0, 0}, {1, 2, 2}, {1, -1, 4}, {2}},
         .cached = {"a", "b", "c", "x", "y", "z", "w", "v"}, .completed = true},
        {.name = "metaSynced false twice", .metaWaits = 2, .files = {"f1"},
         .steps = {{0}, {1, 0, 0}, {1, 0, 0}, {1, 0, 0}, {2}}, .cached = {"f1"},
         .sleeps = {ms(2000), ms(2000)}, .completed = true},
        {.name = "empty batch", .steps = {{0}, {1, 0, 0}, {2}}, .completed = true},
        {.name = "failing batch aborts", .files = {"f1"}, .failAdds = 100,
         .steps = {{0}, {1, 0, 0}, {3}}, .code = 23001, .message = "Failed to data cache",
         .sleeps = batchWaits, .aborted = true},
        {.name = "failing abort keeps the batch's failure", .files = {"f1"},
         .faults = {.failPhase = 3, .failCode = 23009}, .failAdds = 100,
         .steps = {{0}, {1, 0, 0}, {3}}, .code = 23001, .message = "Failed to data cache",
         .sleeps = batchWaits},
        {.name = "failing phase 0 sends nothing more", .files = {"f1"},
         .faults = {.failPhase = 0, .failCode = 23009}, .steps = {{0}}, .code = 23009,
         .message = "scripted atomic cache failure"},
        {.name = "failing phase 1 aborts", .files = {"f1"},
         .faults = {.failPhase = 1, .failCode = 23009}, .steps = {{0}, {1, 0, 0}, {3}},
         .code = 23009, .message = "scripted atomic cache failure", .aborted = true},
        {.name = "failing phase 2", .files = {"f1"},
         .faults = {.failPhase = 2, .failCode = 23009}, .steps = {{0}, {1, 0, 0}, {2}},
         .code = 23009, .message = "scripted atomic cache failure", .cached = {"f1"}},
        {.name = "batch without its file list aborts", .files = {"f1"},
         .faults = {.omitSecondBatch = true}, .steps = {{0}, {1, 0, 0}, {3}}, .code = 23001,
         .aborted = true},
    };
    // The model keeps its tasks across cases, so only the received requests, the scripts and the
    // recorded state are reset, and the task count is taken before the run.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        nss.clearReceived();
        model.setAtomicCacheScript(c.metaWaits, c.incremental, c.files, c.batchSize);
        model.setAtomicCacheFaults(c.faults);
        for (size_t i = 0; i < cluster->size(); ++i) {
            FakeBatchCacheScript script = recording();
            script.failAdds = c.failAdds;
            cluster->node(i).setBatchCacheScript(script);
        }
        cached.clear();
        sleeps.clear();
        output.clear();
        const size_t tasksBefore = model.atomicCacheTasks().size();

        auto result = run(c.dataCache);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->code, c.code);
        if (!c.message.empty()) {
            ASSERT_TRUE(result->message);
            EXPECT_EQ(*result->message, c.message);
        }
        EXPECT_EQ(steps(), c.steps);
        EXPECT_EQ(cached, c.cached);
        std::vector<ms> waits;  // progress pauses of the batches left out
        // The remaining pauses are compared in order, so retry and metadata waits must match in
        // number as well as in length.
        for (ms d : sleeps) {
            if (d != ms(500)) waits.push_back(d);
        }
        EXPECT_EQ(waits, c.sleeps);
        auto tasks = model.atomicCacheTasks();
        // A failed phase 0 creates no task, so the task list must be unchanged and the task checks
        // are skipped.
        if (c.faults.failPhase == 0) {
            EXPECT_EQ(tasks.size(), tasksBefore);
            continue;
        }
        ASSERT_EQ(tasks.size(), tasksBefore + 1);
        // Task ids are "atomic-N": the newest is the one with the largest number.
        const FakeAtomicCacheTask* task = nullptr;
        for (const auto& t : tasks) {
            // substr(7) drops the "atomic-" prefix, and the numbers are compared as integers. For
            // example, "atomic-10" beats "atomic-9", which a string comparison would get wrong.
            if (!task || std::stoi(t.taskId.substr(7)) > std::stoi(task->taskId.substr(7))) {
                task = &t;
            }
        }
        EXPECT_EQ(task->completed, c.completed);
        EXPECT_EQ(task->aborted, c.aborted);
        // The progress check runs only when a phase-1 request got a batch with its file list. The
        // first batch's count is the smaller of each list's size and the batch size, added
        // together. For example, 3 incremental files and 5 files with batch size 2 give 2 + 2 = 4,
        // and the "empty batch" case gives 0.
        if (c.dataCache && c.steps.size() > 2 && c.faults.failPhase != 1 &&
            !c.faults.omitSecondBatch) {
            const size_t bs = static_cast<size_t>(c.batchSize);
            const size_t first = std::min(c.incremental.size(), bs) + std::min(c.files.size(), bs);
            EXPECT_NE(output.find("=========Current file batch count " + std::to_string(first) +
                                  "==========\n"),
                      std::string::npos);
        }
    }
}

}  // namespace atomic_cache_executor_test
}  // namespace kestrun::testing::dist
