/*
 * Runs a fake cache node inside the test process. The constructor prepares a private data
 * directory and opens a LocalStoragePartitionManager over it with the partition timer off. It then
 * installs the storage, transfer and batch-cache handlers on the shared State and starts serving
 * both RPC services. Each service entry point turns its call into a ReceivedCall and passes it to
 * FakeService::serve. State keeps the partition, per-call-id transmits and counters behind one
 * mutex. registerTransmit turns a transmit's finished blocklets into a partition registration plus
 * an encoded BlockletPartitionInfos reply, and seedBlocklets reuses that path to plant data
 * without RPC.
 */
#include "testing/cache_node/fake_cache_node.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

#include "common/generated/blocklet_partition_info_proto.h"
#include "common/generated/blocklet_partition_infos_proto.h"
#include "common/generated/blocklet_register_info_proto.h"
#include "common/generated/blocklet_register_infos_proto.h"
#include "common/kestrun_time.h"
#include "common/proto/kestrun_rpc_storage.pb.h"
#include "common/proto/transfer_file.pb.h"
#include "client/reading_slot.h"
#include "rpc/controller.h"
#include "testing/cache_node/fake_cache_node_state.h"

namespace kestrun::testing {

namespace pt = kestrun::protocol::type;

namespace {

template <typename Request>
ReceivedCall nodeCall(const Request* request, rpc::Controller* cntl) {
    ReceivedCall call;
    call.method = request->method();
    call.hasCallId = request->has_callid();
    call.callId = request->callid();
    call.body = cntl->request_attachment().to_string();
    return call;
}

// Adapts the storage service's single entry point to the node: the reply message is not touched
// here, and `done` goes on to serve with the call.
class NodeStorageService : public dozurovera::StorageService {
  public:
    explicit NodeStorageService(FakeService* node) : node_(node) {}
    void storageRpcCall(google::protobuf::RpcController* controller,
                        const dozurovera::StorageRequest* request, dozurovera::StorageReply*,
                        google::protobuf::Closure* done) override {
        // The cast relies on the server handing out rpc::Controller objects; the request body is
        // read from that controller's attachment.
        auto* cntl = static_cast<rpc::Controller*>(controller);
        node_->serve(cntl, nodeCall(request, cntl), done);
    }

  private:
    FakeService* node_;
};

// The same adapter for the transfer service's entry point.
class NodeTransferService : public dozurovera::TransferService {
  public:
    explicit NodeTransferService(FakeService* node) : node_(node) {}
    void z4iTransferCall(google::protobuf::RpcController* controller,
                         const dozurovera::TransferRequest* request, dozurovera::TransferReply*,
                         google::protobuf::Closure* done) override {
        auto* cntl = static_cast<rpc::Controller*>(controller);
        node_->serve(cntl, nodeCall(request, cntl), done);
    }

  private:
    FakeService* node_;
};

// Creates `dir` 0700 when missing; an existing one must be a directory of ours, not a symlink.
void makePrivateDir(const std::string& dir) {
    // EEXIST is tolerated so an existing path can be reused; the lstat check below decides whether
    // it is acceptable.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        throw std::runtime_error("cannot create data directory " + dir);
    }
    struct stat st;
    // lstat does not follow links, so a symlink at the path fails S_ISDIR; the owner must also be
    // the effective user.
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
        throw std::runtime_error("data directory is not a directory of ours: " + dir);
    }
    ::chmod(dir.c_str(), 0700);
}

}  // namespace

std::string FakeCacheNode::State::newTmpPath() {
    // The pid and the counter make the name unique within the process; the caller holds the mutex
    // because tmpCounter is shared. Example: pid 4242 and counter 6 give
    // <tmp>/fake-transmit-4242-7.
    return *partition->getTmpPath() + "/fake-transmit-" + std::to_string(::getpid()) + "-" +
           std::to_string(++tmpCounter);
}

std::string FakeCacheNode::State::rewritePath(const std::string& path, FakePathFault fault) {
    const auto slash = path.rfind('/');
    // No rewrite happens without a fault, or for a path with no directory part or directly under
    // the root, since the DotDot form needs a parent directory name.
    if (fault == FakePathFault::None || slash == std::string::npos || slash == 0) {
        return path;
    }
    if (fault == FakePathFault::DotDot) {
        const std::string dir = path.substr(0, slash);
        // Example: "/data/tmp/c1" gives dir "/data/tmp" and last "tmp", so the result is
        // "/data/tmp/../tmp/c1", which names the same file.
        const std::string last = dir.substr(dir.rfind('/') + 1);
        return dir + "/../" + last + path.substr(slash);
    }
    std::string link;
    {
        // Only the counter is taken under the mutex, which is not recursive, so callers must not
        // already hold it.
        std::lock_guard<std::mutex> lock(mutex);
        link = options.dataDir + "/fault-link-" + std::to_string(++tmpCounter);
    }
    // If the link cannot be made, the original path is returned and the fault has no effect.
    if (::symlink(path.c_str(), link.c_str()) != 0) {
        return path;
    }
    return link;
}

// Each step is skipped when there is nothing to undo (fd -1 or empty path), so this works on a
// transmit that is only partly set up.
void FakeCacheNode::State::discard(FakeTransmit& t) {
    if (t.fd >= 0) {
        ::close(t.fd);
        t.fd = -1;
    }
    if (!t.path.empty()) {
        ::unlink(t.path.c_str());
    }
}

void FakeCacheNode::State::dropIdleLocked() {
    const auto now = std::chrono::steady_clock::now();
    // erase returns the next element, so the iterator advances only in the else branch. Example:
    // with transferIdle 60 s, a transmit last used 61 s ago is closed, unlinked and dropped.
    for (auto it = transmits.begin(); it != transmits.end();) {
        if (now - it->second.lastUsed > options.transferIdle) {
            discard(it->second);
            it = transmits.erase(it);
        } else {
            ++it;
        }
    }
}

std::string FakeCacheNode::State::partitionInfos(
    const std::vector<std::pair<std::string, int64_t>>& blocklets) const {
    // Builds one info per pair, all tagged with the node's partitionType option, and returns the
    // encoded list.
    auto list = std::make_shared<std::vector<pt::BlockletPartitionInfoProtoPtr>>();
    for (const auto& [id, size] : blocklets) {
        auto info = std::make_shared<pt::BlockletPartitionInfoProto>();
        info->setBlockletId(S(id));
        info->setPartitionTag(S(options.partitionType));
        info->setSize(size);
        list->push_back(info);
    }
    pt::BlockletPartitionInfosProto infos;
    infos.setInfos(list);
    return *infos.encode();
}

std::string FakeCacheNode::State::registerTransmit(FakeTransmit& t, int32_t& code) {
    code = 0;
    // The write descriptor is closed before anything else, so no fd stays open on a container that
    // is handed to the partition or removed.
    if (t.fd >= 0) {
        ::close(t.fd);
        t.fd = -1;
    }
    // With no finished blocklets, the container is removed and "" comes back with code 0; callers
    // tell empty from refused by the code.
    if (t.done.empty()) {
        discard(t);
        return "";
    }
    auto infos = std::make_shared<std::vector<pt::BlockletRegisterInfoProtoPtr>>();
    std::vector<std::pair<std::string, int64_t>> registered;
    for (const auto& b : t.done) {
        auto info = std::make_shared<pt::BlockletRegisterInfoProto>();
        info->setBlockletId(S(b.id));
        info->setThumbnail(S(b.thumbnail));
        info->setSize(b.size);
        infos->push_back(info);
        // Only id and size are kept for the reply; the thumbnails go only into the registration.
        registered.emplace_back(b.id, b.size);
    }
    auto request = std::make_shared<pt::BlockletRegisterInfosProto>();
    request->setPath(S(t.path));
    request->setReplicaPolicy(pt::LocalReplicaPolicy::LOCAL_TRANSIENT);
    request->setInfos(infos);
    // Any non-zero result counts as a refusal.
    if (partition->registerBlocklets(S(t.nsName), request) != 0) {
        code = -1;
        discard(t);  // the partition removes a refused file itself; this covers the rest
        return "";
    }
    t.path.clear();  // the container now belongs to the partition
    return partitionInfos(registered);
}

FakeCacheNode::FakeCacheNode(FakeCacheNodeOptions options) : state_(std::make_shared<State>()) {
    if (options.dataDir.empty()) {
        throw std::invalid_argument("FakeCacheNode needs a data directory");
    }
    // The directory must exist before the partition's init opens it.
    makePrivateDir(options.dataDir);
    state_->options = options;
    // A startTime of 0 means now in milliseconds; the value reaches clients through the cluster
    // view.
    state_->startTime = options.startTime != 0 ? options.startTime : KestrunTime::currentTimeMillis();
    PartitionTuning tuning;
    // With the timer off, several nodes can share one process.
    tuning.startTimer = false;
    state_->partition = std::make_unique<LocalStoragePartitionManager>(
        S(options.dataDir), options.capacity, 0.9, 0.7, 0, tuning);
    if (state_->partition->init() != 0) {
        throw std::runtime_error("cache node partition failed to open " + options.dataDir);
    }
    state_->partition->setPartitionId(options.partitionId);
    state_->partition->start();
    FakeClusterView view;
    view.startTime = state_->startTime;
    setView(view);
    // Handlers are installed before the server starts, so no call arrives at an empty handler
    // table.
    installHandlers();
    std::vector<std::unique_ptr<google::protobuf::Service>> services;
    services.push_back(std::make_unique<NodeStorageService>(this));
    services.push_back(std::make_unique<NodeTransferService>(this));
    startWithServices(std::move(services), options.port);
}

FakeCacheNode::~FakeCacheNode() {
    // stop() runs before the transmits are discarded, and the partition is stopped last, after
    // every tmp container is gone.
    stop();
    std::lock_guard<std::mutex> lock(state_->mutex);
    for (auto& [id, t] : state_->transmits) {
        State::discard(t);
    }
    state_->transmits.clear();
    state_->partition->stop();
}

void FakeCacheNode::installHandlers() {
    installStorageHandlers(*this, *state_);
    installTransferHandlers(*this, *state_);
    installBatchCacheHandler(*this, *state_);
}

void FakeCacheNode::setBatchCacheScript(FakeBatchCacheScript script) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->batchScript = std::move(script);
}

void FakeCacheNode::setFaults(FakeNodeFaults faults) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->faults = faults;
}

size_t FakeCacheNode::openBatches() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->batches.size();
}

const FakeCacheNodeOptions& FakeCacheNode::options() const { return state_->options; }

int64_t FakeCacheNode::startTime() const { return state_->startTime; }

LocalStoragePartitionManager& FakeCacheNode::partition() { return *state_->partition; }

bool FakeCacheNode::seedBlocklets(const std::vector<std::pair<std::string, std::string>>& blocklets,
                                  const std::string& nsName) {
    // Follows the transmit path without RPC. Blocklet i goes at offset i*kFakeSlotSize, so the
    // third blocklet starts at 2*8388608 = 16777216.
    FakeTransmit t;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        t.path = state_->newTmpPath();
    }
    t.nsName = nsName;
    // O_EXCL and O_NOFOLLOW make the open fail rather than reuse or follow an existing path.
    t.fd = ::open(t.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (t.fd < 0) {
        return false;
    }
    for (size_t i = 0; i < blocklets.size(); ++i) {
        const auto& [id, bytes] = blocklets[i];
        // A blocklet larger than one slot, or a short write, discards the whole container.
        if (static_cast<int64_t>(bytes.size()) > kFakeSlotSize ||
            ::pwrite(t.fd, bytes.data(), bytes.size(), static_cast<off_t>(i) * kFakeSlotSize) !=
                static_cast<ssize_t>(bytes.size())) {
            State::discard(t);
            return false;
        }
        // The thumbnail is the first 16 bytes, or the whole blocklet if it is shorter.
        t.done.push_back({id, static_cast<int64_t>(bytes.size()),
                          bytes.substr(0, kFakeThumbnailBytes)});
    }
    int32_t code = 0;
    state_->registerTransmit(t, code);
    // An empty list returns false even though nothing failed: registerTransmit removes the empty
    // container and leaves code 0.
    return code == 0 && !blocklets.empty();
}

void FakeCacheNode::seedSlicelet(const std::string& fileName, const std::string& etag,
                                 std::string bytes) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // The key "fileName\netag" matches the form the slicelet map documents.
    state_->slicelets[fileName + "\n" + etag] = std::move(bytes);
}

std::optional<std::string> FakeCacheNode::blocklet(const std::string& blockletId) {
    // Once a slot is found, releaseReadLock runs on every path, including a failed open or read.
    auto slot = state_->partition->getBlockletIndexing(S(blockletId));
    if (!slot) {
        return std::nullopt;
    }
    std::string bytes(static_cast<size_t>(slot->getSize()), '\0');
    int fd = ::open(slot->getPath()->c_str(), O_RDONLY | O_CLOEXEC);
    // Reads exactly getSize bytes at the slot's offset within its container; a short or failed
    // read gives nullopt.
    ssize_t got = fd < 0 ? -1 : ::pread(fd, bytes.data(), bytes.size(), slot->getOffset());
    if (fd >= 0) {
        ::close(fd);
    }
    state_->partition->releaseReadLock(slot);
    if (got != static_cast<ssize_t>(bytes.size())) {
        return std::nullopt;
    }
    return bytes;
}

size_t FakeCacheNode::openTransfers() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->transmits.size();
}

FakeCacheCluster::FakeCacheCluster(const std::string& root, int nodes, FakeCacheNodeOptions base) {
    for (int i = 0; i < nodes; ++i) {
        FakeCacheNodeOptions options = base;
        // Node i gets root/node<i> and partition id i+1. Example: three nodes use node0..node2
        // with ids 1..3.
        options.dataDir = root + "/node" + std::to_string(i);
        options.partitionId = i + 1;
        nodes_.push_back(std::make_unique<FakeCacheNode>(options));
    }
}

std::vector<std::string> FakeCacheCluster::addresses() const {
    std::vector<std::string> out;
    for (const auto& n : nodes_) {
        out.push_back(n->address());
    }
    return out;
}

bool FakeCacheCluster::seed(const std::string& blockletId, const std::string& bytes,
                            const std::vector<size_t>& nodes) {
    // Stops at the first node that refuses; earlier nodes keep their copy. node() uses at(), so a
    // bad index throws.
    for (size_t i : nodes) {
        if (!node(i).seedBlocklets({{blockletId, bytes}})) {
            return false;
        }
    }
    return true;
}

}  // namespace kestrun::testing
