#pragma once

// A fake distributed-cache node for tests: one rpc::Server on 127.0.0.1 carrying the storage
// service and the transfer service, over a LocalStoragePartitionManager of its own (own data
// directory, no timer), so several nodes live in one process.
//
// It is a FakeService: every call is journalled by method id (storage ids 1001.., transfer ids
// 3..8) and scripts and `always` outcomes win over the built-in handlers, which gives the fault
// switches (error codes, delays past a deadline, empty, undecodable or compressed replies).
// `down` stops listening and closes the connections; `up` listens again on the same port.
//
// The built-in handlers verify every request body and answer a bad one with an error code:
// kUndecodable for a body that does not verify (or a transmit frame whose footer lies), kNoHeader
// for a request without header, kBadRequest for values out of range, kNotHeld for a blocklet or
// slicelet the node does not hold. Transmit state is kept per call id, bounded in number and
// dropped on close or when idle; its tmp containers live in the partition's tmp directory.
//
// Threads: handlers run on the server's threads; the test API may be used from any thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testing/fake_services/fake_services.h"

class LocalStoragePartitionManager;

namespace kestrun::testing {

struct FakeCacheNodeOptions {
    std::string dataDir;              // created 0700 when missing
    std::string partitionType = "11"; // tag of the partition infos: "11" allows short circuit
    int64_t partitionId = 1;          // small: read locks carry it as a 32-bit number
    int64_t capacity = int64_t{4} << 30;
    int port = 0;                     // 0 picks a free port
    int downloadDelayMs = 0;          // added to every download (5, 7) answer
    size_t maxTransfers = 64;         // open transmit call ids at once
    std::chrono::milliseconds transferIdle = std::chrono::seconds(60);
    int64_t startTime = 0;            // start time the connect replies carry; 0: now in ms
};

// One work item of a batch-cache "add" (2014): a whole file, or a range of one.
struct FakeBatchCacheItem {
    std::string fileName;
    int64_t offset = 0;
    int64_t length = -1;  // -1: the whole file
};

// How the node answers batch-cache calls (2014): "add" hands out a batch id (and runs `loader`,
// when set, on each item); "progress" reports the running state 1 `runningRounds` times, then
// `finalState` (0 done, -1 failed) with the counts: the loader's successes and failures when
// there is a loader, else `finishCount` and `failedCount`. The first `failAdds` valid "add" calls
// and the first `failProgresses` valid "progress" calls are refused with `failCode` (a refused
// progress leaves its batch as it was).
struct FakeBatchCacheScript {
    int32_t runningRounds = 0;
    int32_t finalState = 0;
    int32_t finishCount = 0;
    int32_t failedCount = 0;
    std::function<bool(const FakeBatchCacheItem&)> loader;
    int32_t failAdds = 0;
    int32_t failProgresses = 0;
    int32_t failCode = 23001;
};

// One journalled call with its body decoded: what a test asserts on.
struct FakeNodeCall {
    int32_t method = 0;
    uint64_t callId = 0;
    bool decoded = false;         // the body verified as the method's request
    std::string nsName;           // of the request header, when there is one
    std::vector<std::string> ids; // blocklet ids (3, 5, 7, 2005, 2010, 2009), file names (2014:
                                  // its files, then the file of each blocklet range)
    std::string path;             // 2009 container, 2012 directory, 3 file path, 8 file name
    int64_t offset = -1;          // 3, 5, 7, 8
    int64_t length = -1;
    bool flushedOnRead = false;   // 3
    std::string command;          // 2014 "add"/"progress"
};

// A path the node hands out rewritten, as a broken or hostile node would: with a ".." component
// that leads back to the same place, or through a symlink the node made in its data directory.
enum class FakePathFault { None, DotDot, Symlink };

// Faults of one node besides the scripts of FakeService (error codes, delays, lost, empty,
// undecodable or compressed replies) and down/up.
struct FakeNodeFaults {
    FakePathFault writeDir = FakePathFault::None;  // the 2011 reply
    FakePathFault lockPath = FakePathFault::None;  // the container path of 2010 and 2005 locks
};

class FakeCacheNode : public FakeService {
  public:
    static constexpr int32_t kBadRequest = 23000;
    static constexpr int32_t kNoHeader = 23002;
    static constexpr int32_t kUndecodable = 23007;
    static constexpr int32_t kNotHeld = 25002;

    explicit FakeCacheNode(FakeCacheNodeOptions options);
    ~FakeCacheNode() override;

    const FakeCacheNodeOptions& options() const;
    int64_t startTime() const;
    LocalStoragePartitionManager& partition();

    // Writes the blocklets (id, bytes) into one container and registers it. False when refused.
    bool seedBlocklets(const std::vector<std::pair<std::string, std::string>>& blocklets,
                       const std::string& nsName = "ns1");
    // A slicelet served by method 8: the bytes of (fileName, etag); a request without etag asks
    // for the empty one.
    void seedSlicelet(const std::string& fileName, const std::string& etag, std::string bytes);
    // The bytes the node holds for a blocklet, or nothing.
    std::optional<std::string> blocklet(const std::string& blockletId);
    // The journal (FakeService::received) with each body decoded.
    std::vector<FakeNodeCall> journal() const;
    // Transmit call ids with open state.
    size_t openTransfers() const;
    void setBatchCacheScript(FakeBatchCacheScript script);
    void setFaults(FakeNodeFaults faults);
    // Batch-cache commands with open state (dropped once they report done or failed).
    size_t openBatches() const;

    struct State;

  private:
    void installHandlers();
    std::shared_ptr<State> state_;
};

// N nodes in one process, each with its own data directory below `root`.
class FakeCacheCluster {
  public:
    FakeCacheCluster(const std::string& root, int nodes, FakeCacheNodeOptions base = {});
    size_t size() const { return nodes_.size(); }
    FakeCacheNode& node(size_t i) { return *nodes_.at(i); }
    std::vector<std::string> addresses() const;
    // Seeds each blocklet on the nodes listed for it (indexes into the cluster).
    bool seed(const std::string& blockletId, const std::string& bytes,
              const std::vector<size_t>& nodes);

  private:
    std::vector<std::unique_ptr<FakeCacheNode>> nodes_;
};

}  // namespace kestrun::testing
