// The backend service: backends built once, transfer pools made on first use.

#include "client/client_backend_service.h"

#include <atomic>
#include <mutex>

#include "backend/fs_backend.h"
#include "backend/hdfs_backend.h"
#include "backend/qor_backend.h"
#include "backend/qor_op_context.h"
#include "backend/s3_backend.h"
#include "client/client_rename_lock.h"
#include "client/fixed_thread_pool.h"
#include "client/libclient_main.h"
#include "client/libclient_options.h"
#include "common/kestrun_log_message.h"

// Holds what the constructor builds and the two pool slots; the outer class reaches it through a
// shared pointer and only forwards to it.
class ClientBackendService::Impl {
  public:
    // One lazily made pool: its thread name, the settings members read for its thread count and
    // queue size, the log prefix, and the mutex and atomic pointer that make creation happen once.
    // The two name fields keep only pointers, so they must outlive the slot, as the string
    // literals below do.
    struct PoolSlot {
        const char* name;
        int32_t LibclientSettings::*threads;
        int32_t LibclientSettings::*queue;
        const char* record;
        std::mutex mutex;
        std::atomic<std::shared_ptr<FixedThreadPool>> pool;
    };

    explicit Impl(std::shared_ptr<LibclientMain> runtime) : main(std::move(runtime)) {
        options = main->getLibclientOptions();
        // Both backends read the same retry, timeout and rename-concurrency settings, and each
        // gets its own rename lock factory made from the same runtime.
        BackendConf conf;
        conf.retryCount = options->get(&LibclientSettings::qorRetry);
        conf.timeout = options->get(&LibclientSettings::qorTimeoutMs);
        conf.connectionTimeout = options->get(&LibclientSettings::qorConnectionTimeoutMs);
        conf.renameConcurrency = options->get(&LibclientSettings::renameConcurrency);
        conf.renameLockFactory = makeClientRenameLockFactory(main);
        // The object-store backend is built before the router so that it exists when the router is
        // handed it.
        qorBackend = std::make_shared<QorBackend>(conf);
        fsBackend = std::make_shared<FsBackend>();
        fsBackend->setQorBackend(qorBackend);

        S3BackendConf s3;
        s3.retryCount = options->get(&LibclientSettings::qorRetry);
        s3.timeout = options->get(&LibclientSettings::qorTimeoutMs);
        // The S3 idle timeout is set from the same request timeout setting as s3.timeout.
        s3.idleTimeout = options->get(&LibclientSettings::qorTimeoutMs);
        s3.connectionTimeout = options->get(&LibclientSettings::qorConnectionTimeoutMs);
        s3.renameConcurrency = options->get(&LibclientSettings::renameConcurrency);
        s3.renameGuardLockFactory = makeClientRenameLockFactory(main);
        fsBackend->setS3Backend(std::make_shared<S3Backend>(s3));
        fsBackend->setHdfsBackend(std::make_shared<HdfsBackend>());
    }

    // Double-checked creation: the lock-free load serves every call after the first, and the
    // second load under the mutex catches a pool another thread published between the first load
    // and taking the lock, so each slot builds at most one pool. The thread and queue settings are
    // read only here, at creation.
    std::shared_ptr<FixedThreadPool> pool(PoolSlot& slot) {
        if (auto existing = slot.pool.load(std::memory_order_acquire)) return existing;
        std::lock_guard<std::mutex> lock(slot.mutex);
        if (auto existing = slot.pool.load(std::memory_order_acquire)) return existing;
        const int32_t threads = options->get(slot.threads);
        const int32_t queue = options->get(slot.queue);
        KVLOG(99) << slot.record << threads << ", queue size " << queue;
        auto made = std::make_shared<FixedThreadPool>(std::make_shared<std::string>(slot.name),
                                                      threads, queue);
        // The pool is started before it is stored, so a caller that sees the pointer never gets an
        // unstarted pool; the release store pairs with the acquire loads above.
        made->start();
        made->detach();
        slot.pool.store(made, std::memory_order_release);
        return made;
    }

    std::shared_ptr<LibclientMain> main;
    std::shared_ptr<QorBackend> qorBackend;
    std::shared_ptr<FsBackend> fsBackend;
    std::shared_ptr<LibclientOptions> options;
    // The two empty braces value-initialize the mutex and the atomic pointer, leaving the pool
    // null until first use.
    PoolSlot upload{"QorUpload",
                    &LibclientSettings::qorUploadThreadConcurrency,
                    &LibclientSettings::qorUploadQueueSize,
                    "Start upload thread pool, threads ",
                    {},
                    {}};
    PoolSlot download{"QorDownload",
                      &LibclientSettings::qorDownloadThreadConcurrency,
                      &LibclientSettings::qorDownloadQueueSize,
                      "Start download thread pool, threads ",
                      {},
                      {}};
};

ClientBackendService::ClientBackendService(std::shared_ptr<LibclientMain> main)
    : impl(std::make_shared<Impl>(std::move(main))) {}

ClientBackendService::~ClientBackendService() = default;

void ClientBackendService::stop() { KVLOG(99) << "stop ClientBackendService"; }

std::shared_ptr<FsBackend> ClientBackendService::getFsBackend() const { return impl->fsBackend; }

std::shared_ptr<QorBackend> ClientBackendService::getQorBackend() const { return impl->qorBackend; }

std::shared_ptr<FixedThreadPool> ClientBackendService::getUploadThreadPool() {
    return impl->pool(impl->upload);
}

std::shared_ptr<FixedThreadPool> ClientBackendService::getDownloadThreadPool() {
    return impl->pool(impl->download);
}

bool ClientBackendService::supportCache() const {
    return impl->options->get(&LibclientSettings::dataCacheEnable);
}

bool ClientBackendService::supportMetadataCache() const {
    if (!impl->options->get(&LibclientSettings::namespaceRpcAddress)) return false;
    return impl->options->get(&LibclientSettings::metaCacheEnable);
}
