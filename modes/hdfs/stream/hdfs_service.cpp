// The HDFS mode's service object.

#include "modes/hdfs/stream/hdfs_service.h"

#include <atomic>
#include <mutex>
#include <string>

#include "backend/fs_backend.h"
#include "client/client_backend_service.h"
#include "client/fixed_thread_pool.h"
#include "client/libclient_main.h"
#include "client/libclient_options.h"
#include "common/kestrun_log_message.h"
#include "modes/hdfs/lib_hdfs_main.h"

namespace kestrun::modes::hdfs {

// Holds what the service shares between its calls: the runtime, its options, the backend router
// and the lazily made download pool. The pool is an atomic shared pointer so that, once made,
// getDownloadThreadPool can read it without taking poolMutex; the mutex only serializes its
// creation.
class HdfsService::Impl {
  public:
    // If no pool was ever requested, the load gives null and nothing is stopped.
    ~Impl() {
        // Stops the workers and joins them before the pool is released.
        if (auto pool = downloadPool.load()) pool->stop();
    }

    std::shared_ptr<LibHdfsMain> main;
    std::shared_ptr<FsBackend> fsBackend;
    std::shared_ptr<LibclientOptions> options;
    std::mutex poolMutex;
    std::atomic<std::shared_ptr<FixedThreadPool>> downloadPool;
};

HdfsService::HdfsService(std::shared_ptr<LibHdfsMain> main) : impl(std::make_shared<Impl>()) {
    // With no runtime the options stay null: both support checks then answer false, and the pool
    // falls back to 5 threads and a queue of 5.
    impl->options = main ? main->getLibclientOptions() : nullptr;
    auto backends = main ? main->getCacheService() : nullptr;
    // The runtime's router carries the built backends; a bare one could route nothing.
    impl->fsBackend = backends ? backends->getFsBackend() : std::make_shared<FsBackend>();
    // The runtime is moved in only after its last use above; moving it first would leave those
    // calls on a null pointer.
    impl->main = std::move(main);
}

HdfsService::~HdfsService() = default;

void HdfsService::stop() { KVLOG(99) << "stop HdfsService"; }

std::shared_ptr<FsBackend> HdfsService::getFsBackend() const { return impl->fsBackend; }

bool HdfsService::supportHdfs() const {
    return impl->options && impl->options->get(&LibclientSettings::dataCacheEnable);
}

bool HdfsService::supportMetadataHdfs() const {
    // The address is checked first, so the meta-cache flag alone cannot turn metadata support on.
    if (!impl->options || !impl->options->get(&LibclientSettings::namespaceRpcAddress)) {
        return false;
    }
    return impl->options->get(&LibclientSettings::metaCacheEnable);
}

std::shared_ptr<FixedThreadPool> HdfsService::getDownloadThreadPool() {
    // This is the fast path once the pool exists. The acquire load pairs with the release store
    // below, so a caller that sees the pointer also sees a started pool.
    if (auto existing = impl->downloadPool.load(std::memory_order_acquire)) return existing;
    std::lock_guard<std::mutex> lock(impl->poolMutex);
    // Checked again under the lock: two threads that both missed the first load would otherwise
    // each build and start a pool, and one of those pools would be overwritten.
    if (auto existing = impl->downloadPool.load(std::memory_order_acquire)) return existing;
    const int32_t threads =
        impl->options ? impl->options->get(&LibclientSettings::qorDownloadThreadConcurrency) : 5;
    const int32_t queue =
        impl->options ? impl->options->get(&LibclientSettings::qorDownloadQueueSize) : 5;
    auto made = std::make_shared<FixedThreadPool>(std::make_shared<std::string>("QorDownload"),
                                                  threads, queue);
    // The pool is started before it is published, so no caller is handed a pool whose workers are
    // not yet running.
    made->start();
    impl->downloadPool.store(made, std::memory_order_release);
    return made;
}

}  // namespace kestrun::modes::hdfs
