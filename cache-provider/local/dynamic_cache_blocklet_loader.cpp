/*
 * Turns lists of load orders into locally cached blocklets, one list at a time, on a single
 * background thread. submitTask queues a list on the Impl pool. For each order, process reads the
 * byte range through the loader's FsBackend, writes it into the next 8 MiB slot of the container
 * held in writers_, and appends a register record. A container is registered with the storage
 * manager once its offset passes the last slot, and any container still open is registered after
 * the list finishes. setStorageManager swaps the storage manager under managerMutex_. Each
 * container remembers the manager that gave its directory, so a container left over from a
 * replaced manager is dropped rather than registered.
 */
#include "cache-provider/local/dynamic_cache_blocklet_loader.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "backend/backend_requests.h"
#include "backend/backend_streams.h"
#include "backend/fs_backend.h"
#include "backend/handle_ctx.h"
#include "backend/hdfs_backend.h"
#include "backend/qor_backend.h"
#include "backend/s3_backend.h"
#include "cache-provider/local/local_storage_manager.h"
#include "client/blocklet_buffer.h"
#include "client/blocklet_writer.h"
#include "client/mc_thread_pool.h"
#include "common/file_id_hash.h"
#include "common/generated/blocklet_register_info_proto.h"
#include "common/generated/blocklet_register_infos_proto.h"
#include "common/kestrun_log_message.h"
#include "common/kestrun_time.h"

using kestrun::protocol::type::BlockletRegisterInfoProto;
using kestrun::protocol::type::BlockletRegisterInfoProtoPtr;
using kestrun::protocol::type::BlockletRegisterInfosProto;
using kestrun::protocol::type::BlockletRegisterInfosProtoPtr;
using kestrun::protocol::type::LocalReplicaPolicy;

namespace {
// Bytes reserved per order in a container. An order longer than this is refused, and every order
// advances the container offset by this much, whatever its length.
constexpr int64_t kLoaderSlot = 8388608;
// Last offset a slot may start at. Offsets run 0, 8388608, and so on; after the sixteenth order
// the offset is 134217728, which exceeds this, so a container is registered holding 16 slots.
constexpr int64_t kLoaderContainerLast = 134217727;
const char* loaderText(const StringPtr& text) { return text ? text->c_str() : "<null>"; }

// Builds the backend used when the constructor gets none: one FsBackend with QOR, S3 and HDFS
// backends attached, the QOR and S3 ones with matching retry, timeout and rename-concurrency
// settings.
std::shared_ptr<FsBackend> makeLoaderBackend() {
    auto backend = std::make_shared<FsBackend>();
    BackendConf qor;
    qor.retryCount = 5;
    qor.timeout = 30000;
    qor.connectionTimeout = 3000;
    qor.renameConcurrency = 5;
    backend->setQorBackend(std::make_shared<QorBackend>(qor));
    S3BackendConf s3;
    s3.retryCount = 5;
    s3.timeout = 30000;
    s3.idleTimeout = 30000;
    s3.connectionTimeout = 3000;
    s3.renameConcurrency = 5;
    backend->setS3Backend(std::make_shared<S3Backend>(s3));
    backend->setHdfsBackend(std::make_shared<HdfsBackend>());
    return backend;
}

// The data directory of a container: <data dir>/<tmp dir>/<container file>.
StringPtr loaderDataDirOf(const StringPtr& containerPath) {
    // Strips the last two path components. "/data/tmp/b1_5" gives "/data", and "/tmp/b1_5" gives
    // "", which becomes "/". A null path, or one with fewer than two slashes, yields null, and
    // callers then skip blacklisting.
    std::string path = containerPath ? *containerPath : std::string();
    for (int i = 0; i < 2; ++i) {
        const size_t slash = path.find_last_of('/');
        if (slash == std::string::npos) {
            return nullptr;
        }
        path.resize(slash);
    }
    return std::make_shared<std::string>(path.empty() ? "/" : path);
}
}  // namespace

// One container being filled: the file and its writer, the offset where the next slot starts, and
// the register records of the slots already written, which are handed to registerBlocklets at
// registration.
struct LoaderContainer {
    std::weak_ptr<LocalStorageManager> owner;  // the manager whose directory holds it
    StringPtr containerPath;
    std::shared_ptr<BlockletWriter> containerWriter;
    int64_t offset = 0;
    BlockletRegisterInfosProtoPtr registerInfos;
};

// Worker pool fixed at one thread, so lists are processed one at a time in queue order. The thread
// count given to the loader is not used.
class DynamicCacheBlockletLoader::Impl : public MCThreadPool<DynamicCacheTask> {
  public:
    Impl(std::shared_ptr<LocalStorageManager> manager, std::shared_ptr<FsBackend> backend)
        : MCThreadPool<DynamicCacheTask>(std::make_shared<std::string>("BlockletCacher"), 1),
          storageManager_(std::move(manager)),
          fsBackend_(backend ? std::move(backend) : makeLoaderBackend()),
          writers_(1) {}
    ~Impl() override { stop(); }

    void process(DynamicCacheTask task) override;
    int readFromBackend(const DynamicCacheBlockletInfo& order);
    int initContainerWriter(const DynamicCacheBlockletInfo& order);
    // 0, or kRegisterFailed after the slot was emptied (and its container deleted).
    int registerSlot(size_t slot);
    // Empties the slot and deletes its unregistered container.
    void discardSlot(size_t slot);
    // Picks the writer slot by hashing the backend path, so with writers_ sized 1 every order
    // lands in slot 0. A null path hashes as the empty string.
    size_t slotOf(const DynamicCacheBlockletInfo& order) const {
        const std::string path = order.backendPath ? *order.backendPath : std::string();
        return static_cast<size_t>(kestrun::fileIdHash(path) % writers_.size());
    }
    // Takes a copy of the current manager under managerMutex_, since setStorageManager may swap it
    // from another thread. Callers keep the returned pointer for the rest of their step.
    std::shared_ptr<LocalStorageManager> manager() {
        std::lock_guard<std::mutex> lock(managerMutex_);
        return storageManager_;
    }

    std::mutex managerMutex_;
    std::shared_ptr<LocalStorageManager> storageManager_;
    std::shared_ptr<FsBackend> fsBackend_;
    std::vector<std::shared_ptr<LoaderContainer>> writers_;
    // Count of lists finished. It is bumped on every return path of process, including null lists
    // and failures.
    std::atomic<int64_t> processed_{0};
};

void DynamicCacheBlockletLoader::Impl::process(DynamicCacheTask task) {
    // A null list counts as processed and does nothing.
    if (!task) {
        ++processed_;
        return;
    }
    // Builds the id string only when verbose level 99 is on.
    if (FLAGS_v >= 99) {
        std::string ids;
        for (const auto& order : *task) {
            ids += std::string(loaderText(order ? order->blockletId : nullptr)) + ",";
        }
        KVLOG(99) << "Start cache blocklets " << ids;
    }
    // Orders load in list order. The first failure, including a null order, ends the list: later
    // orders stay unread, and any open container stays in its slot for the next list to register.
    for (const auto& order : *task) {
        const int rc = order ? readFromBackend(*order) : -1;
        if (rc != 0) {
            KLOG(WARNING) << "Failed to cache blocklet "
                          << loaderText(order ? order->blockletId : nullptr) << " for "
                          << loaderText(order ? order->backendPath : nullptr);
            ++processed_;
            return;
        }
    }
    // Registers every container still open once the whole list has loaded, so a part-filled
    // container is registered now rather than waiting for more orders.
    for (size_t slot = 0; slot < writers_.size(); ++slot) {
        if (writers_[slot] && registerSlot(slot) != 0) {
            KLOG(WARNING) << "Failed to close blocklets";
            ++processed_;
            return;
        }
    }
    KVLOG(99) << "Successfuly register blocklets of " << task->size() << " orders";
    ++processed_;
}

int DynamicCacheBlockletLoader::Impl::registerSlot(size_t slot) {
    // The slot is emptied before registering, so on success or failure the next order opens a
    // fresh container.
    auto writer = writers_[slot];
    writers_[slot].reset();
    auto storage = manager();
    if (writer->containerWriter) {
        writer->containerWriter->close();
    }
    // A null manager counts as a failed registration, and a negative partition is the manager's
    // refusal. Either way the container file is unlinked, and an already missing file is not
    // reported.
    const int64_t partition =
        storage ? storage->registerBlocklets(std::make_shared<std::string>("_default_local_ns"),
                                             writer->registerInfos)
                : -1;
    if (partition < 0) {
        KLOG(WARNING) << "Failed to register blocklets for " << loaderText(writer->containerPath);
        if (writer->containerPath && ::unlink(writer->containerPath->c_str()) != 0 &&
            errno != ENOENT) {
            KLOG(WARNING) << "Failed to remove unregistered container " << *writer->containerPath;
        }
        return kRegisterFailed;
    }
    KVLOG(99) << "Successfully register " << loaderText(writer->containerPath) << ", partition "
              << partition;
    return 0;
}

// Unlike a refused registration, this removes the file through the writer's closeDelete and only
// when a writer is open.
void DynamicCacheBlockletLoader::Impl::discardSlot(size_t slot) {
    auto writer = writers_[slot];
    writers_[slot].reset();
    if (writer && writer->containerWriter) {
        KLOG(WARNING) << "Dropping unregistered container " << loaderText(writer->containerPath);
        writer->containerWriter->closeDelete();
    }
}

int DynamicCacheBlockletLoader::Impl::readFromBackend(const DynamicCacheBlockletInfo& order) {
    // Refuses negative offsets, negative lengths and lengths above one slot, so every accepted
    // order fits in one slot.
    if (order.length < 0 || order.length > kLoaderSlot || order.offset < 0) {
        KLOG(WARNING) << "Refused load order of " << order.length << " bytes at " << order.offset
                      << " for " << loaderText(order.blockletId);
        return -1;
    }
    auto request = std::make_shared<BeOpenRequest>();
    request->path = order.backendPath;
    request->context = order.opContext;
    BackendFileInputStreamPtr stream;
    // No open is attempted for a null path. A null response, a nonzero code or a null stream fails
    // the order.
    auto opened = order.backendPath ? fsBackend_->open(request, stream) : nullptr;
    if (!opened || opened->code != 0 || !stream) {
        KLOG(WARNING) << "Failed to open input stream for " << loaderText(order.backendPath);
        return -1;
    }
    // Allocates at least one byte so a zero-length order still has a buffer. Such an order is not
    // written but still takes a slot and a record of size 0.
    MallocBlockletBuffer buffer(order.length, std::max<int64_t>(order.length, 1));
    if (!buffer.data) {
        KLOG(WARNING) << "Failed to get blocklet " << loaderText(order.blockletId)
                      << ", error: out of memory";
        return -1;
    }
    auto read =
        stream->readFully(static_cast<long>(order.offset), reinterpret_cast<char*>(buffer.data),
                          static_cast<int>(order.length));
    if (!read || read->code != 0) {
        KLOG(WARNING) << "Failed to get blocklet " << loaderText(order.blockletId) << ", error: "
                      << (read && read->message ? *read->message : std::string("<null>"));
        return -1;
    }
    const size_t slot = slotOf(order);
    if (writers_[slot] && writers_[slot]->owner.lock() != manager()) {
        // Left by a failed list under a manager that has been shut down since: no partition
        // of the current one owns its directory, so it could never be registered.
        discardSlot(slot);
    }
    // Opens a new container when the slot is empty. A failure there fails the order with nothing
    // written.
    if (!writers_[slot] && initContainerWriter(order) != 0) {
        return -1;
    }
    auto& writer = *writers_[slot];
    // Writes the data at the slot's start offset. On failure the container's data directory is
    // blacklisted with the manager, and the container stays in its slot with its offset unchanged.
    if (order.length > 0 &&
        writer.containerWriter->write(buffer.data, writer.offset,
                                      static_cast<uint64_t>(order.length)) != 0) {
        KLOG(WARNING) << "Failed to write local path " << loaderText(writer.containerPath);
        if (auto storage = manager()) {
            if (auto dir = loaderDataDirOf(writer.containerPath)) {
                storage->addBlacklistPath(dir);
            }
        }
        return -1;
    }
    // The thumbnail stored in the record is the first min(length, 100) bytes of the blocklet.
    auto thumbnail =
        std::make_shared<std::string>(reinterpret_cast<const char*>(buffer.data),
                                      static_cast<size_t>(std::min<int64_t>(order.length, 100)));
    // Advances by a whole slot regardless of length: a 1 MiB order at offset 0 leaves the next
    // slot at 8388608.
    writer.offset += kLoaderSlot;
    auto record = std::make_shared<BlockletRegisterInfoProto>();
    record->setBlockletId(order.blockletId);
    record->setThumbnail(thumbnail);
    record->setSize(order.length);
    // Copies the current record list, appends the new record and sets the copy back, rather than
    // changing the list in place.
    auto list = writer.registerInfos->getInfos();
    auto updated = list ? std::make_shared<std::vector<BlockletRegisterInfoProtoPtr>>(*list)
                        : std::make_shared<std::vector<BlockletRegisterInfoProtoPtr>>();
    updated->push_back(record);
    writer.registerInfos->setInfos(updated);
    // A container whose next slot would start beyond kLoaderContainerLast is full and is
    // registered now; the registration result becomes this order's result.
    if (writer.offset > kLoaderContainerLast) {
        return registerSlot(slot);
    }
    return 0;
}

// Asks the manager for a write directory chosen by blocklet id. A null manager or a null or empty
// answer leaves the slot empty and fails.
int DynamicCacheBlockletLoader::Impl::initContainerWriter(const DynamicCacheBlockletInfo& order) {
    const size_t slot = slotOf(order);
    KVLOG(99) << "Init local blocklet writer " << loaderText(order.blockletId);
    auto storage = manager();
    StringPtr dir = storage ? storage->getWriteDir(order.blockletId) : nullptr;
    if (!dir || dir->empty()) {
        KLOG(WARNING) << "Failed to get write dir for " << loaderText(order.blockletId) << " for "
                      << loaderText(order.backendPath);
        writers_[slot].reset();
        return -1;
    }
    KVLOG(99) << "Get write dir " << *dir << " from storage service for "
              << loaderText(order.blockletId);
    auto writer = std::make_shared<LoaderContainer>();
    // The container name is <dir>/<blockletId>_<current millis>: directory "/d/tmp" and id "b1" at
    // millis 5000 give "/d/tmp/b1_5000".
    std::string path = *dir;
    if (path.back() != '/') {
        path.push_back('/');
    }
    path += loaderText(order.blockletId);
    path += '_';
    path += std::to_string(KestrunTime::currentTimeMillis());
    writer->containerPath = std::make_shared<std::string>(path);
    writer->containerWriter = std::make_shared<BlockletWriter>();
    // A failed open blacklists the data root found by stripping two components from the container
    // path.
    if (writer->containerWriter->openNew(writer->containerPath) != 0) {
        KLOG(WARNING) << "Failed to open local container file " << path;
        if (auto d = loaderDataDirOf(writer->containerPath)) {
            storage->addBlacklistPath(d);
        }
        writers_[slot].reset();
        return -1;
    }
    // The owner is recorded so readFromBackend can tell, after a manager swap, that this container
    // belongs to the old manager.
    writer->owner = storage;
    writer->registerInfos = std::make_shared<BlockletRegisterInfosProto>();
    writer->registerInfos->setPath(writer->containerPath);
    writer->registerInfos->setReplicaPolicy(LocalReplicaPolicy::LOCAL_TRANSIENT);
    KVLOG(99) << "Start to write local container file " << path;
    writer->offset = 0;
    writers_[slot] = writer;
    return 0;
}

// The loader.

DynamicCacheBlockletLoader* DynamicCacheBlockletLoader::_cacheLoader = nullptr;
std::mutex DynamicCacheBlockletLoader::_instanceMtx;

// The first call builds, initialises and starts the loader under _instanceMtx. Later calls only
// replace its storage manager, and their thread count is ignored.
DynamicCacheBlockletLoader* DynamicCacheBlockletLoader::getOrCreateDynamicCacheBlockletLoader(
    std::shared_ptr<LocalStorageManager> storageManager, int32_t threadNum) {
    std::lock_guard<std::mutex> guard(_instanceMtx);
    if (_cacheLoader == nullptr) {
        _cacheLoader = new DynamicCacheBlockletLoader(storageManager, threadNum);
        _cacheLoader->init();
        _cacheLoader->start();
    } else {
        _cacheLoader->setStorageManager(std::move(storageManager));
    }
    return _cacheLoader;
}

DynamicCacheBlockletLoader::DynamicCacheBlockletLoader(
    std::shared_ptr<LocalStorageManager> storageManager, int32_t,
    std::shared_ptr<FsBackend> backend)
    : impl_(std::make_shared<Impl>(std::move(storageManager), std::move(backend))) {}

DynamicCacheBlockletLoader::~DynamicCacheBlockletLoader() { impl_->stop(); }

int DynamicCacheBlockletLoader::init() {
    KLOG(INFO) << "Init dynamic blocklet cacher with 1";
    return 0;
}

void DynamicCacheBlockletLoader::start() { impl_->start(); }

void DynamicCacheBlockletLoader::submitTask(const DynamicCacheTask& task) { impl_->push(task); }

void DynamicCacheBlockletLoader::stop() { impl_->stop(); }

// Polls the queue once a second; an empty queue stops the pool and returns 0. The timeout is
// checked only after each sleep, so even a timeout of 0 sleeps once.
int DynamicCacheBlockletLoader::wait(int64_t timeoutMs) {
    const int64_t start = KestrunTime::currentTimeMillis();
    for (;;) {
        if (impl_->getQueueSize() == 0) {
            impl_->stop();
            return 0;
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
        if (KestrunTime::currentTimeMillis() - start > timeoutMs) {
            KLOG(WARNING) << "Wait timeout";
            return -1;
        }
    }
}

// Registers open containers in slot order and stops at the first refusal, leaving any later slots
// open.
int DynamicCacheBlockletLoader::close() {
    for (size_t slot = 0; slot < impl_->writers_.size(); ++slot) {
        if (impl_->writers_[slot] && impl_->registerSlot(slot) != 0) {
            return kRegisterFailed;
        }
    }
    return 0;
}

int64_t DynamicCacheBlockletLoader::processedTasks() const { return impl_->processed_.load(); }

// Swaps the manager under the same mutex manager() reads it with. A container made under the old
// manager is dropped when the next order maps to its slot.
void DynamicCacheBlockletLoader::setStorageManager(
    std::shared_ptr<LocalStorageManager> storageManager) {
    std::lock_guard<std::mutex> lock(impl_->managerMutex_);
    impl_->storageManager_ = std::move(storageManager);
}
