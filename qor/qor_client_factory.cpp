/*
 * Caches one HTTP client per options cache key for the life of the process. A miss builds the
 * client while the lookup lock is still held, so two callers with the same key share one client.
 */
#include "qor/qor_client_factory.h"

#include "common/kestrun_log_message.h"
#include "qor/qor_http_client.h"
#include "qor/qor_request_options.h"

std::shared_ptr<QorClientFactory> QorClientFactory::getInstance() {
    // Built once, on the first call, and released through Destroy.
    static const std::shared_ptr<QorClientFactory> factory(new QorClientFactory(),
                                                           &QorClientFactory::Destroy);
    return factory;
}

std::shared_ptr<QorHttpClient> QorClientFactory::getHttpClient(
    const std::shared_ptr<QorRequestOptions>& options) {
    const auto key = options->getCacheKey();
    std::lock_guard<std::mutex> lock(lookupLock_);
    auto it = clients_.find(*key);
    if (it != clients_.end()) return it->second;
    return initHttpClient(options, *key);
}

std::shared_ptr<QorHttpClient> QorClientFactory::initHttpClient(
    const std::shared_ptr<QorRequestOptions>& options, const std::string& key) {
    // Always taken while getHttpClient holds lookupLock_, so the lock order is lookup, then init.
    std::lock_guard<std::mutex> lock(initLock_);
    KVLOG(99) << "NotFound QorClientCache";
    auto client = std::make_shared<QorHttpClient>(options);
    clients_[key] = client;
    return client;
}

size_t QorClientFactory::size() {
    std::lock_guard<std::mutex> lock(lookupLock_);
    return clients_.size();
}
