/*
 * Builds, runs and stops the client runtime. LibclientMain is a process-wide singleton whose
 * constructor creates a LibclientMainImpl holding the options and a KestrunClient. runImpl runs
 * doInit and then doRun, and sets a different exit code for each failure. doRunImpl creates the
 * services in a fixed order from one settings snapshot and starts most of them. doStopImpl stops
 * and releases them, then shuts the main log down, doing so at most once. The setters replace
 * single services on the impl.
 */
#include "client/libclient_main.h"

#include "client/cache_connector_plugin.h"
#include "client/client_backend_service.h"
#include "client/client_metrics_service.h"
#include "client/client_metrics_system.h"
#include "client/client_support.h"
#include "client/concurrency_manager.h"
#include "client/crypto_key_service.h"
#include "client/kestrun_client.h"
#include "client/libclient_options.h"
#include "client/memory_buffer_manager.h"
#include "client/namespace_manager.h"
#include "client/vornel_metrics_reporter.h"
#include "common/generated/message_support.h"
#include "common/kestrun_arguments.h"
#include "common/kestrun_log_message.h"
#include "common/kestrun_logging.h"
#include "common/kestrun_tmpfile_cleaner.h"
#include "common/sync_logger.h"

// Created on the first getInstance call under _instanceMtx; nothing in this file resets it.
std::shared_ptr<LibclientMain> LibclientMain::_instance;
std::mutex LibclientMain::_instanceMtx;

namespace {

// A start-up record: to the synchronous log and, once the main log is up, to it as well.
void startupRecord(const char* file, int line, const std::string& text) {
    // The synchronous logger is written first because the main log may not exist yet during
    // start-up.
    SyncLogger::getInstance()->log(file, line, KLOG_SEVERITY_INFO, text);
    if (KestrunLogging::_instance != nullptr) {
        KestrunLogMessage(file, line, KLOG_SEVERITY_INFO).stream() << text;
    }
}

}  // namespace

LibclientMainImpl::LibclientMainImpl(std::shared_ptr<LibclientMain> main,
                                     std::shared_ptr<LibclientOptions> options)
    : KestrunMainBaseImpl(options),
      _libclientMain(std::move(main)),
      _libclientOptions(std::move(options)) {}

// Stops the services if no stop has run yet. Exceptions are caught and logged, so none leaves the
// destructor.
LibclientMainImpl::~LibclientMainImpl() {
    if (!_stopped) {
        try {
            doStopImpl();
        } catch (const std::exception& e) {
            KLOG(ERROR) << "doStop() failed, due to:" << e.what();
        }
    }
}

// An init failure skips the run step entirely; both failures pass true to checkAndSetExitCode.
void LibclientMainImpl::runImpl() {
    if (!doInit()) {
        checkAndSetExitCode(kExitInitRefused, true);
        return;
    }
    if (!doRun()) {
        checkAndSetExitCode(kExitMainFailed, true);
    }
}

// Always true, so this class adds no reason for init to be refused.
bool LibclientMainImpl::doInitImpl() { return true; }

void LibclientMainImpl::initSafeLog() {
    SyncLogger::initWith(__FILE__, __LINE__, _libclientOptions->program, false);
}

bool LibclientMainImpl::doRunImpl() {
    // The settings are copied once as a value and used for every service built below.
    const LibclientSettings settings = _libclientOptions->snapshot();
    // Received messages are bounded by the RPC body size from the start, also those decoded
    // before any RPC client exists.
    if (settings.rpcBodySize > 0) {
        kestrun::protocol::type::setMaxMessageSize(static_cast<uint64_t>(settings.rpcBodySize));
    }
    // Only the backend service is started here. Support, metrics, namespace manager and
    // flush-local permits are started by startStorageService; the crypto key service and buffer
    // manager are not started in this method.
    _backendService = std::make_shared<ClientBackendService>(_libclientMain);
    _backendService->start();
    _supportService = std::make_shared<ClientSupport>(_libclientMain);

    ClientMetricsServiceSettings metrics;
    metrics.reportPeriodSeconds = settings.metricsReportPeriodSecond;
    // The quota is looked up at every report (it is built after the metrics service).
    std::weak_ptr<LibclientMain> weakMain = _libclientMain;
    // The lambda holds the main weakly, so the metrics service does not keep the runtime alive. It
    // returns null once the main is gone or has no buffer manager.
    metrics.bufferManager = [weakMain]() -> std::shared_ptr<MemoryBufferManager> {
        auto main = weakMain.lock();
        return main ? main->getBufferManager() : nullptr;
    };
    _metricsService = std::make_shared<ClientMetricsService>(std::move(metrics));

    _namespaceManager = std::make_shared<NamespaceManager>(_libclientMain);
    _cryptoKeyService = std::make_shared<CryptoKeyService>(_libclientMain);
    _bufferManager = std::make_shared<MemoryBufferManager>(settings.memoryBufferSizeMax,
                                                           settings.memoryBufferSizeWatermark);
    _flushLocalConcurrencyManager = std::make_shared<ConcurrencyManager>(
        settings.flushLocalMaxThreads, std::make_shared<std::string>("FlushLocal"));
    // Runs after every service it starts has been created. A service that is null is skipped,
    // except the support service, whose absence is logged as fatal.
    startStorageService();

    if (_libclientOptions->tmpfileCleanerEnabled) {
        KLOG(INFO) << " Enabled Tmpfile Cleaner Thread.";
        _tmpfileCleaner = new KestrunTmpfileCleaner(_libclientOptions);
        _tmpfileCleaner->start();
    } else {
        KLOG(INFO) << " Disabled Tmpfile Cleaner Thread.";
    }

    startupRecord(__FILE__, __LINE__,
                  std::string("Client Service Metrics System Start: metrics enable = ") +
                      (_libclientOptions->metricsEnabled ? "true" : "false"));
    // Built after all services, then the metrics system is initialised. This method always returns
    // true, so kExitMainFailed never comes from it.
    _metricsReporter = std::make_shared<VornelMetricsReporter>(_libclientOptions->metricsEnabled);
    ClientMetricsSystem::getInstance()->initMetrics();
    return true;
}

// Also reached through LibclientMain::startStorageService, and always returns true. The cache
// connector plugins named local and dist are loaded before the namespace manager starts.
bool LibclientMainImpl::startStorageService() {
    KVLOG(99) << "Libclient main start storage service";
    if (_supportService == nullptr) {
        KLOG(FATAL) << "_supportService == nullptr";
    } else {
        _supportService->start();
    }
    if (_metricsService) {
        _metricsService->start();
    }
    auto names = std::make_shared<std::vector<StringPtr>>();
    names->push_back(std::make_shared<std::string>("local"));
    names->push_back(std::make_shared<std::string>("dist"));
    CacheConnectorPluginRegistry::instance().load(names, nullptr);
    if (_namespaceManager) {
        _namespaceManager->start();
    }
    if (_flushLocalConcurrencyManager) {
        _flushLocalConcurrencyManager->start();
    }
    KVLOG(99) << "Successfully started storage service";
    return true;
}

// Guarded by _stopped, so a second stop, or the destructor after an explicit stop, does nothing.
// The main log is deleted only after the services stop, so their shutdown can still write to it.
void LibclientMainImpl::doStopImpl() {
    if (_stopped) {
        return;
    }
    stopServices();
    if (KestrunLogging::_instance != nullptr) {
        KestrunLogging::_instance->logShutdown();
        delete KestrunLogging::_instance;
        KestrunLogging::_instance = nullptr;
    }
    _stopped = true;
}

// Each service is stopped and then released, so its accessor returns null afterwards. The support
// service, buffer manager, metrics reporter and client are kept.
void LibclientMainImpl::stopServices() {
    if (_backendService) {
        _backendService->stop();
        _backendService.reset();
    }
    if (_namespaceManager) {
        _namespaceManager->stop();
        _namespaceManager.reset();
    }
    if (_metricsService) {
        _metricsService->stop();
        _metricsService.reset();
    }
    if (_cryptoKeyService) {
        _cryptoKeyService->stop();
        _cryptoKeyService.reset();
    }
    if (_flushLocalConcurrencyManager) {
        _flushLocalConcurrencyManager->stop();
        _flushLocalConcurrencyManager.reset();
    }
}

LibclientMain::LibclientMain(std::shared_ptr<KestrunArguments> arguments) {
    if (!arguments) {
        // A null argument set is replaced by an empty one, with argc 0 and no argv.
        arguments = std::make_shared<KestrunArguments>(0, nullptr);
    }
    auto options = std::make_shared<LibclientOptions>(std::move(arguments));
    // A handle to this object that owns nothing: services and calls hold the runtime through it.
    std::shared_ptr<KestrunMainBase> seed(this, [](KestrunMainBase*) {});
    auto self = std::static_pointer_cast<LibclientMain>(shared_from_this());
    auto impl = std::make_shared<LibclientMainImpl>(self, options);
    // Taken before the options are parsed: program name, arguments and the storage port -1.
    impl->_client = std::make_shared<KestrunClient>();
    impl->_client->setOptions(std::make_shared<std::string>(options->toString()));
    setImpl(impl);
}

// setImpl stores the same impl in two members; both are reset so that this object drops every
// reference it holds to the impl and its services.
LibclientMain::~LibclientMain() {
    _impl.reset();
    impl.reset();
}

// Only the first caller's arguments build the instance; the arguments of later calls are ignored.
std::shared_ptr<LibclientMain> LibclientMain::getInstance(
    std::shared_ptr<KestrunArguments> arguments) {
    std::lock_guard<std::mutex> lock(_instanceMtx);
    if (!_instance) {
        _instance = std::make_shared<LibclientMain>(std::move(arguments));
    }
    return _instance;
}

// _impl keeps the LibclientMainImpl type that the accessors here need, and the same pointer is
// also stored in impl.
void LibclientMain::setImpl(std::shared_ptr<LibclientMainImpl> newImpl) {
    _impl = newImpl;
    impl = std::move(newImpl);
}

// This and every accessor below return null when no impl is set.
std::shared_ptr<LibclientOptions> LibclientMain::getLibclientOptions() const {
    return _impl ? _impl->_libclientOptions : nullptr;
}

std::shared_ptr<ClientBackendService> LibclientMain::getCacheService() const {
    return _impl ? _impl->_backendService : nullptr;
}

std::shared_ptr<ClientSupport> LibclientMain::getSupportService() const {
    return _impl ? _impl->_supportService : nullptr;
}

std::shared_ptr<ClientMetricsService> LibclientMain::getMetricsService() const {
    return _impl ? _impl->_metricsService : nullptr;
}

std::shared_ptr<KestrunClient> LibclientMain::getClient() const {
    return _impl ? _impl->_client : nullptr;
}

std::shared_ptr<VornelMetricsReporter> LibclientMain::getMetricsReporter() const {
    return _impl ? _impl->_metricsReporter : nullptr;
}

std::shared_ptr<ConcurrencyManager> LibclientMain::getFlushLocalConcurrencyManager() const {
    return _impl ? _impl->_flushLocalConcurrencyManager : nullptr;
}

std::shared_ptr<NamespaceManager> LibclientMain::getNamespaceManager() const {
    return _impl ? _impl->_namespaceManager : nullptr;
}

std::shared_ptr<CryptoKeyService> LibclientMain::getCryptoKeyService() const {
    return _impl ? _impl->_cryptoKeyService : nullptr;
}

std::shared_ptr<MemoryBufferManager> LibclientMain::getBufferManager() const {
    return _impl ? _impl->_bufferManager : nullptr;
}

// This call and the setters below use _impl without a check; the constructor always sets it.
bool LibclientMain::startStorageService() { return _impl->startStorageService(); }

// Storage support means a positive storage RPC port. With no options, or a port of 0 or -1, the
// result is false.
bool LibclientMain::supportHalvexStorage() const {
    auto options = getLibclientOptions();
    return options && options->get(&LibclientSettings::storageRpcPort) > 0;
}

// Replacing a service neither starts nor stops the old or the new one.
void LibclientMain::setNamespaceManager(std::shared_ptr<NamespaceManager> manager) {
    _impl->_namespaceManager = std::move(manager);
}

void LibclientMain::setCacheService(std::shared_ptr<ClientBackendService> service) {
    _impl->_backendService = std::move(service);
}

void LibclientMain::setBufferManager(std::shared_ptr<MemoryBufferManager> manager) {
    _impl->_bufferManager = std::move(manager);
}

void LibclientMain::setMetricsService(std::shared_ptr<ClientMetricsService> service) {
    _impl->_metricsService = std::move(service);
}

void LibclientMain::setFlushLocalConcurrencyManager(std::shared_ptr<ConcurrencyManager> permits) {
    _impl->_flushLocalConcurrencyManager = std::move(permits);
}

void LibclientMain::setSupportService(std::shared_ptr<ClientSupport> support) {
    _impl->_supportService = std::move(support);
}

void LibclientMain::setMetricsReporter(std::shared_ptr<VornelMetricsReporter> reporter) {
    _impl->_metricsReporter = std::move(reporter);
}
