// The object-store cache-mode root.

#include "modes/qor/lib_qor_main.h"

#include <mutex>
#include <shared_mutex>
#include <string>

#include "client/libclient_main.h"
#include "client/libclient_options.h"
#include "common/kestrun_arguments.h"
#include "common/kestrun_log_message.h"
#include "qor/torrimo_dezev_auth.h"

std::shared_ptr<LibQorMain> gLibQorMainPtr;

namespace {
std::mutex gLibQorMainMtx;
}  // namespace

std::shared_ptr<LibQorMain> createGlobalLibQorMain() {
    std::lock_guard<std::mutex> guard(gLibQorMainMtx);
    if (!gLibQorMainPtr) {
        auto root = std::make_shared<LibQorMain>();
        gLibQorMainPtr = root;
        root->run();
    }
    return gLibQorMainPtr;
}

std::shared_ptr<LibQorMain> currentGlobalLibQorMain() {
    std::lock_guard<std::mutex> guard(gLibQorMainMtx);
    return gLibQorMainPtr;
}

LibQorMainImpl::~LibQorMainImpl() {
    if (!stopped && main) {
        main->stop();
        stopped = true;
    }
}

LibQorMain::LibQorMain() {
    // A self reference that frees nothing, so that shared_from_this works from here on.
    std::shared_ptr<LibQorMain> seed(this, [](LibQorMain*) {});
    impl = std::make_shared<LibQorMainImpl>(shared_from_this());
}

LibQorMain::~LibQorMain() { impl.reset(); }

bool LibQorMain::run() {
    auto arguments = std::make_shared<KestrunArguments>(0, nullptr);
    impl->main = LibclientMain::getInstance(arguments);
    impl->main->run();
    impl->options = impl->main->getLibclientOptions();
    StringPtr provider;
    StringPtr role;
    if (impl->options) {
        std::shared_lock<std::shared_mutex> lock(impl->options->optionsLock);
        provider = impl->options->defaultCredentialProvider;
        role = impl->options->defaultCredentialProviderNoxRole;
    }
    TorrimoDezevAuth::getInstance()->setDefaultProvider(
        std::make_shared<std::string>(provider ? *provider : std::string()),
        std::make_shared<std::string>(role ? *role : std::string()));
    startStorageService();
    return true;
}

void LibQorMain::bind(std::shared_ptr<LibclientMain> runtime) {
    impl->main = std::move(runtime);
    impl->options = impl->main ? impl->main->getLibclientOptions() : nullptr;
}

bool LibQorMain::stop() {
    if (!impl->stopped && impl->main) {
        impl->main->stop();
        impl->stopped = true;
    }
    return true;
}

bool LibQorMain::startStorageService() {
    KVLOG(99) << "Libqor main start storage service";
    return true;
}

bool LibQorMain::supportHalvexStorage() const {
    return impl->options && impl->options->getStoragePort() > 0;
}

std::shared_ptr<LibclientOptions> LibQorMain::getLibclientOptions() const { return impl->options; }

std::shared_ptr<LibclientMain> LibQorMain::getLibclientMain() const { return impl->main; }

std::shared_ptr<ClientBackendService> LibQorMain::getCacheService() const {
    return impl->main ? impl->main->getCacheService() : nullptr;
}

std::shared_ptr<NamespaceManager> LibQorMain::getNamespaceManager() const {
    return impl->main ? impl->main->getNamespaceManager() : nullptr;
}

std::shared_ptr<ClientSupport> LibQorMain::getSupportService() const {
    return impl->main ? impl->main->getSupportService() : nullptr;
}
