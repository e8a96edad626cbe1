// The block-mode root.

#include "modes/vnf/lib_vnf_main.h"

#include <cstdlib>
#include <shared_mutex>
#include <string>

#include "client/crypto_key_service.h"
#include "client/libclient_main.h"
#include "client/libclient_options.h"
#include "common/kestrun_arguments.h"
#include "common/kestrun_log_message.h"
#include "modes/vnf/inode_id_client.h"
#include "qor/torrimo_dezev_auth.h"

// The process-wide root, made by obtainLibVnfMain and read or set only under gLibVnfMainMtx.
std::shared_ptr<LibVnfMain> gLibVnfMainPtr;
std::mutex gLibVnfMainMtx;

namespace {

// Runs at most once: stopped is set before anything stops, so stop, the exit hook and the
// destructor may all call it. A runtime given through bind is left running; only a runtime this
// root started itself is stopped.
void stopImpl(LibVnfMainImpl& impl) {
    if (impl.stopped) return;
    impl.stopped = true;
    if (impl.keyService) {
        impl.keyService->stop();
        impl.keyService.reset();
    }
    if (impl.main && !impl.bound) impl.main->stop();
}

}  // namespace

// Stops first, then releases the id client, the key service, the runtime and the options, in that
// order.
LibVnfMainImpl::~LibVnfMainImpl() {
    stopImpl(*this);
    idClient.reset();
    keyService.reset();
    main.reset();
    options.reset();
}

LibVnfMain::LibVnfMain() {
    // A self reference that frees nothing, so that shared_from_this works from here on and never
    // keeps the root alive.
    std::shared_ptr<LibVnfMain> seed(this, [](LibVnfMain*) {});
    // This self handle is kept in impl and later given to the id client in makeServices.
    impl = std::make_shared<LibVnfMainImpl>(shared_from_this());
}

LibVnfMain::~LibVnfMain() { impl.reset(); }

// Starts the runtime from empty arguments. It then sets the default credential provider and role,
// passing empty strings when the options or values are missing, and only then makes the services.
bool LibVnfMain::run() {
    auto arguments = std::make_shared<KestrunArguments>(0, nullptr);
    impl->main = LibclientMain::getInstance(arguments);
    impl->main->run();
    impl->options = impl->main->getLibclientOptions();
    StringPtr provider;
    StringPtr role;
    if (impl->options) {
        // The two values are read under the options' shared lock, so they come from the same state
        // of the options.
        std::shared_lock<std::shared_mutex> lock(impl->options->optionsLock);
        provider = impl->options->defaultCredentialProvider;
        role = impl->options->defaultCredentialProviderNoxRole;
    }
    TorrimoDezevAuth::getInstance()->setDefaultProvider(
        std::make_shared<std::string>(provider ? *provider : std::string()),
        std::make_shared<std::string>(role ? *role : std::string()));
    makeServices();
    KVLOG(99) << "Libvnf main start storage service";
    return true;
}

// Takes a runtime that already runs. bound keeps stop from stopping it. A null runtime leaves the
// options and the key service null.
void LibVnfMain::bind(std::shared_ptr<LibclientMain> runtime) {
    impl->main = std::move(runtime);
    impl->options = impl->main ? impl->main->getLibclientOptions() : nullptr;
    impl->bound = true;
    makeServices();
}

void LibVnfMain::makeServices() {
    // The key service needs a runtime and is null without one. The id client always gets the
    // non-owning self handle.
    impl->keyService = impl->main ? std::make_shared<CryptoKeyService>(impl->main) : nullptr;
    impl->idClient = std::make_shared<kestrun::modes::vnf::InodeIdClient>(impl->self);
}

bool LibVnfMain::stop() {
    stopImpl(*impl);
    return true;
}

bool LibVnfMain::supportHalvexStorage() const {
    // Storage is supported only when the options name a storage port above 0.
    return impl->options && impl->options->getStoragePort() > 0;
}

std::shared_ptr<LibclientMain> LibVnfMain::getLibclientMain() const { return impl->main; }

std::shared_ptr<LibclientOptions> LibVnfMain::getLibclientOptions() const { return impl->options; }

std::shared_ptr<CryptoKeyService> LibVnfMain::getCryptoKeyService() const {
    return impl->keyService;
}

std::shared_ptr<kestrun::modes::vnf::InodeIdClient> LibVnfMain::getInodeIdClient() const {
    return impl->idClient;
}

std::shared_ptr<ClientBackendService> LibVnfMain::getCacheService() const {
    return impl->main ? impl->main->getCacheService() : nullptr;
}

std::shared_ptr<NamespaceManager> LibVnfMain::getNamespaceManager() const {
    return impl->main ? impl->main->getNamespaceManager() : nullptr;
}

std::shared_ptr<ClientSupport> LibVnfMain::getSupportService() const {
    return impl->main ? impl->main->getSupportService() : nullptr;
}

namespace kestrun::modes::vnf {

// The first caller creates and runs the root while holding the lock, so concurrent first callers
// wait and all get the same root.
std::shared_ptr<LibVnfMain> obtainLibVnfMain() {
    std::lock_guard<std::mutex> lock(gLibVnfMainMtx);
    if (!gLibVnfMainPtr) {
        auto root = std::make_shared<LibVnfMain>();
        gLibVnfMainPtr = root;
        root->run();
        // Registered after the runtime's start-up, so it runs before the statics that start-up
        // made (loggers, the runtime's own) are destroyed; the root's destructor then finds it
        // stopped and touches nothing.
        static bool registered = false;
        if (!registered) {
            registered = true;
            // The hook copies the pointer under the lock and calls stop outside it. The root then
            // stays alive through the stop even if the global is cleared meanwhile.
            std::atexit([] {
                std::shared_ptr<LibVnfMain> last;
                {
                    std::lock_guard<std::mutex> guard(gLibVnfMainMtx);
                    last = gLibVnfMainPtr;
                }
                if (last) last->stop();
            });
        }
    }
    return gLibVnfMainPtr;
}

}  // namespace kestrun::modes::vnf
