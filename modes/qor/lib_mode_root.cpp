// The body shared by the cache modes' library roots.

#include "modes/qor/lib_mode_root.h"

#include <cstdlib>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>

#include "client/libclient_main.h"
#include "client/libclient_options.h"
#include "common/kestrun_arguments.h"
#include "common/kestrun_log_message.h"
#include "qor/torrimo_dezev_auth.h"

// A single mutex serves all root kinds, so the globals of every mode are created under the same
// lock.
std::mutex& libModeRootsMutex() {
    // Never destroyed: an entry may still take it while the process exits.
    static auto* mutex = new std::mutex();
    return *mutex;
}

namespace {

// The release functions already registered with atexit, one per root kind.
void registerOnce(void (*release)()) {
    // Like the set below, it is never freed, so an exit handler can still reach it.
    static std::mutex mutex;
    static std::set<void (*)()>* registered = new std::set<void (*)()>();
    std::lock_guard<std::mutex> guard(mutex);
    // Insert reports new only the first time a function is added, so a second run of a root of the
    // same kind registers nothing.
    if (registered->insert(release).second) std::atexit(release);
}

}  // namespace

LibModeRoot::LibModeRoot(std::shared_ptr<const void> owner, const char* startText,
                         bool setsDefaultProvider)
    : owner(std::move(owner)), startText(startText), setsDefaultProvider(setsDefaultProvider) {}

LibModeRoot::~LibModeRoot() { stop(); }

void LibModeRoot::run(void (*releaseAtExit)()) {
    // The runtime gets empty command-line arguments (argc 0, no argv).
    auto arguments = std::make_shared<KestrunArguments>(0, nullptr);
    main = LibclientMain::getInstance(arguments);
    // Set before the runtime's own run, so stop applies to this runtime even when its start-up
    // fails.
    ran = true;
    main->run();
    // The options are read after run, so getters and the provider below see the runtime's
    // settings.
    options = main->getLibclientOptions();
    if (setsDefaultProvider) setDefaultProvider();
    if (releaseAtExit) registerOnce(releaseAtExit);
    startStorageService();
}

// A missing options object, or a missing field, becomes an empty string before it is passed on.
void LibModeRoot::setDefaultProvider() const {
    StringPtr provider;
    StringPtr role;
    if (options) {
        // A shared lock lets other readers of the options proceed while this one copies the two
        // values.
        std::shared_lock<std::shared_mutex> lock(options->optionsLock);
        provider = options->defaultCredentialProvider;
        role = options->defaultCredentialProviderNoxRole;
    }
    TorrimoDezevAuth::getInstance()->setDefaultProvider(
        std::make_shared<std::string>(provider ? *provider : std::string()),
        std::make_shared<std::string>(role ? *role : std::string()));
}

// Leaves ran false, so stop and the destructor of a bound root leave the runtime running.
void LibModeRoot::bind(std::shared_ptr<LibclientMain> runtime) {
    main = std::move(runtime);
    options = main ? main->getLibclientOptions() : nullptr;
}

void LibModeRoot::stop() {
    // The stopped flag keeps a second stop, or the destructor after an explicit stop, from
    // stopping the runtime again.
    if (ran && !stopped && main) {
        main->stop();
        stopped = true;
    }
}

void LibModeRoot::startStorageService() const { KVLOG(99) << startText; }

// False before run or bind, because options is still empty then.
bool LibModeRoot::supportHalvexStorage() const { return options && options->getStoragePort() > 0; }

std::shared_ptr<ClientBackendService> LibModeRoot::getCacheService() const {
    return main ? main->getCacheService() : nullptr;
}

std::shared_ptr<NamespaceManager> LibModeRoot::getNamespaceManager() const {
    return main ? main->getNamespaceManager() : nullptr;
}

std::shared_ptr<ClientSupport> LibModeRoot::getSupportService() const {
    return main ? main->getSupportService() : nullptr;
}
