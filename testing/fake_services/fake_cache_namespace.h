#pragma once

// The namespace service's distributed-cache methods, installed on a FakeNamespaceService beside
// (or without) a FakeBlockNamespace:
//   1006  blocklet reports: after the model's own handling (when installed), the location of each
//         reported blocklet is kept by blob id and index ("addr#type" of the report)
//   1005  blocklet locations of a window (reported or seeded): exactly end - start SimpleBlockletInfo entries,
//         locations "addr#type;..." (empty when not cached) and the reported compression
//   2011  proxy nodes: the configured list, ";"-separated
//   3019  data-cache open: the status back with a file id that is stable per file name
//   3023  metadata sync: "add" starts a task, "progress" reports running for the scripted rounds,
//         then finished, with the scripted counts
//   3024  atomic cache: init hands out a task id; next batch answers metaSyncFinished false the
//         scripted number of times, then the two file lists in batches with cursors (-1 at the
//         end; a list whose cursor is -1 answers empty); complete and abort are recorded
// Every request is verified (23007 when it does not verify, 23002 without header, 23000 for bad
// values, 25002 for an unknown task); tasks are bounded in number.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "testing/fake_services/fake_services.h"

namespace kestrun::testing {

struct FakeAtomicCacheTask {
    std::string taskId;
    std::string path;
    int32_t nextBatches = 0;  // next-batch steps answered
    bool completed = false;
    bool aborted = false;
};

// Faults of the atomic-cache method: every request of phase `failPhase` (0 open, 1 next batch,
// 2 complete, 3 abort; -1 none) is refused with `failCode`; a batch reply may leave out either
// list.
struct FakeAtomicCacheFaults {
    int32_t failPhase = -1;
    int32_t failCode = 23001;
    bool omitFirstBatch = false;
    bool omitSecondBatch = false;
};

class FakeCacheNamespace {
  public:
    static constexpr size_t kMaxTasks = 1024;

    FakeCacheNamespace();
    // Makes this model the handler of 1005, 1006 (wrapping the handler already there), 2011,
    // 3019, 3023 and 3024. The model must outlive the service's calls.
    void install(FakeNamespaceService& service);

    // Reported locations of blocklet `index` of blob `blobId`, in report order.
    std::vector<std::string> locations(const std::string& blobId, int64_t index) const;
    // Sets the locations of blocklet `index` of `blobId` ("addr#type" each), as if reported.
    void seedLocations(const std::string& blobId, int64_t index, std::vector<std::string> locations);
    void setProxyNodes(std::vector<std::string> nodes);
    // Progress of later metadata-sync tasks: running `rounds` times, then finished with the counts.
    void setMetaSyncScript(int32_t rounds, int32_t dirs, int32_t files);
    // Atomic cache: metaSyncFinished false `waits` times per task, then the two lists (file
    // names) in batches of `batchSize`.
    void setAtomicCacheScript(int32_t waits, std::vector<std::string> first,
                              std::vector<std::string> second, int32_t batchSize);
    // Every file of the atomic-cache lists has this size (0 by default), type file and the
    // file id the data-cache open gives its name.
    void setAtomicCacheFileSize(int64_t size);
    void setAtomicCacheFaults(FakeAtomicCacheFaults faults);
    std::vector<FakeAtomicCacheTask> atomicCacheTasks() const;

    struct State;

  private:
    std::shared_ptr<State> state_;
};

}  // namespace kestrun::testing
