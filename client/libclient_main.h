#pragma once

// LibclientMain: the client runtime, one per process. It owns the client options and every
// client service; each entry into the client library obtains it with `getInstance` and runs it,
// and only the first run starts the services (later runs return at once).
//
// Ownership: the runtime hands services and calls a handle to itself that does not own it, so
// nothing it owns keeps it alive; it is owned by `_instance` and the copies `getInstance` gives
// out. Its destructor runs the stop sequence when `stop` never ran.
//
// Threading: `getInstance` builds the one runtime under a mutex; `run` holds the run mutex for the
// whole start-up. Getters take no lock: the fields are written during the run and emptied by stop,
// and callers use them after `run` returned.

#include <memory>
#include <mutex>

#include "common/kestrun_main_base.h"
#include "common/string_ptr.h"

class CacheConnectorPluginRegistry;
class ClientBackendService;
class ClientMetricsService;
class ClientSupport;
class ConcurrencyManager;
class CryptoKeyService;
class KestrunArguments;
class KestrunClient;
class KestrunTmpfileCleaner;
class LibclientMain;
class LibclientOptions;
class MemoryBufferManager;
class NamespaceManager;
class VornelMetricsReporter;

class LibclientMainImpl : public KestrunMainBaseImpl {
  public:
    LibclientMainImpl(std::shared_ptr<LibclientMain> main,
                      std::shared_ptr<LibclientOptions> options);
    ~LibclientMainImpl() override;

    // Initialisation and the start-up steps; unlike the skeleton's default, never stops after.
    void runImpl() override;
    // The second half of start-up: outbox and metrics, cache plug-ins, namespace manager, permits.
    bool startStorageService();

    std::shared_ptr<LibclientMain> _libclientMain;
    std::shared_ptr<LibclientOptions> _libclientOptions;
    // The storage backends and the transfer pools; the first service built.
    std::shared_ptr<ClientBackendService> _backendService;
    std::shared_ptr<ClientSupport> _supportService;
    std::shared_ptr<ClientMetricsService> _metricsService;
    std::shared_ptr<KestrunClient> _client;
    std::shared_ptr<NamespaceManager> _namespaceManager;
    std::shared_ptr<CryptoKeyService> _cryptoKeyService;
    std::shared_ptr<MemoryBufferManager> _bufferManager;
    bool _stopped = false;
    // Owned by nobody: the cleaner lives until the process ends.
    KestrunTmpfileCleaner* _tmpfileCleaner = nullptr;
    std::shared_ptr<VornelMetricsReporter> _metricsReporter;
    // Caps the readers' flush-to-local workers; filled in the storage-service step.
    std::shared_ptr<ConcurrencyManager> _flushLocalConcurrencyManager;

  protected:
    bool doInitImpl() override;
    bool doRunImpl() override;
    void doStopImpl() override;
    void initSafeLog() override;
    bool failureHandlerEnabled() override { return false; }

  private:
    void stopServices();
};

class LibclientMain : public KestrunMainBase {
  public:
    explicit LibclientMain(std::shared_ptr<KestrunArguments> arguments);
    ~LibclientMain() override;

    // The process's runtime, built on the first call from `arguments` (ignored afterwards).
    static std::shared_ptr<LibclientMain> getInstance(std::shared_ptr<KestrunArguments> arguments);

    std::shared_ptr<LibclientOptions> getLibclientOptions() const;
    // The backend service (storage backends and transfer pools).
    std::shared_ptr<ClientBackendService> getCacheService() const;
    std::shared_ptr<ClientSupport> getSupportService() const;
    std::shared_ptr<ClientMetricsService> getMetricsService() const;
    std::shared_ptr<KestrunClient> getClient() const;
    std::shared_ptr<NamespaceManager> getNamespaceManager() const;
    std::shared_ptr<CryptoKeyService> getCryptoKeyService() const;
    std::shared_ptr<MemoryBufferManager> getBufferManager() const;
    std::shared_ptr<VornelMetricsReporter> getMetricsReporter() const;
    std::shared_ptr<ConcurrencyManager> getFlushLocalConcurrencyManager() const;

    bool startStorageService();
    // True when block storage is available ("client.storage.rpc.port" above 0).
    bool supportHalvexStorage() const;

    // For programs and tests that assemble a runtime without running it: puts a namespace
    // manager in place (before any call uses the runtime).
    void setNamespaceManager(std::shared_ptr<NamespaceManager> manager);
    // Likewise for the support outbox and the metrics reporter that heartbeats use.
    void setSupportService(std::shared_ptr<ClientSupport> support);
    void setMetricsReporter(std::shared_ptr<VornelMetricsReporter> reporter);
    // Likewise for the backend service and the buffer quota that readers and writers use.
    void setCacheService(std::shared_ptr<ClientBackendService> service);
    void setBufferManager(std::shared_ptr<MemoryBufferManager> manager);
    void setMetricsService(std::shared_ptr<ClientMetricsService> service);
    void setFlushLocalConcurrencyManager(std::shared_ptr<ConcurrencyManager> permits);

    void setImpl(std::shared_ptr<LibclientMainImpl> impl);

  private:
    std::shared_ptr<LibclientMainImpl> _impl;

    static std::shared_ptr<LibclientMain> _instance;
    static std::mutex _instanceMtx;
};
