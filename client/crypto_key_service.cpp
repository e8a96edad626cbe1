/*
 * Builds the encryption-key provider once per service from a process-wide factory slot that a
 * mutex guards. setProviderFactory fills that slot. A service constructed later copies the factory
 * under the lock and then calls it outside the lock with the client options.
 */
#include "client/crypto_key_service.h"

#include <mutex>

#include "client/libclient_main.h"
#include "client/libclient_options.h"
#include "common/kestrun_log_message.h"
#include "common/str_util.h"

namespace {

// Function-local statics are built on first use, so the lock and the slot exist before any caller
// of setProviderFactory reaches them.
std::mutex& factoryMutex() {
    static std::mutex mutex;
    return mutex;
}

CryptoKeyService::ProviderFactory& installedFactory() {
    static CryptoKeyService::ProviderFactory factory;
    return factory;
}

}  // namespace

struct CryptoKeyService::Impl {
    std::shared_ptr<LibclientMain> main;
    std::shared_ptr<CryptoKeyProvider> keyProvider;
};

CryptoKeyService::CryptoKeyService(std::shared_ptr<LibclientMain> main)
    : impl(std::make_shared<Impl>()) {
    impl->main = std::move(main);
    auto options = impl->main ? impl->main->getLibclientOptions() : nullptr;
    if (!options) {
        return;
    }
    StringPtr type = options->getCryptoProviderType();
    if (StrUtil::isEmpty(type)) {
        return;
    }
    ProviderFactory factory;
    {
        std::lock_guard<std::mutex> lock(factoryMutex());
        // The factory is copied so that it runs without the lock held. A factory that itself calls
        // setProviderFactory therefore cannot deadlock here.
        factory = installedFactory();
    }
    if (!factory) {
        KLOG(WARNING) << "Crypto provider type " << *type
                      << " is configured but this program has no crypto key provider";
        return;
    }
    // A factory may return null, in which case the service holds no provider.
    impl->keyProvider = factory(options);
}

CryptoKeyService::~CryptoKeyService() = default;

void CryptoKeyService::stop() { KVLOG(99) << "stop CryptoKeyService"; }

std::shared_ptr<CryptoKeyProvider> CryptoKeyService::getCryptoKeyProvider() const {
    return impl->keyProvider;
}

void CryptoKeyService::setProviderFactory(ProviderFactory factory) {
    std::lock_guard<std::mutex> lock(factoryMutex());
    installedFactory() = std::move(factory);
}
