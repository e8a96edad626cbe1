// The object-store cache-mode root.

#include "modes/qor/lib_qor_main.h"

#include "modes/qor/lib_mode_root.h"

// Stays empty until createGlobalLibQorMain first runs.
std::shared_ptr<LibQorMain> gLibQorMainPtr;

namespace {
// Drops the global's share; when it was the last one, the root's destructor stops the runtime.
void releaseQorRootAtExit() { gLibQorMainPtr.reset(); }

}  // namespace

// The check, the creation and the run all happen under the shared roots mutex. A concurrent caller
// therefore waits and then gets the same, already running root.
std::shared_ptr<LibQorMain> createGlobalLibQorMain() {
    std::lock_guard<std::mutex> guard(libModeRootsMutex());
    if (!gLibQorMainPtr) {
        auto root = std::make_shared<LibQorMain>();
        // Published before run, but other threads can read it only after the lock is released,
        // once run has finished.
        gLibQorMainPtr = root;
        root->run();
    }
    return gLibQorMainPtr;
}

std::shared_ptr<LibQorMain> currentGlobalLibQorMain() {
    std::lock_guard<std::mutex> guard(libModeRootsMutex());
    return gLibQorMainPtr;
}

// The default root sets the default credential provider and registers releaseQorRootAtExit.
LibQorMain::LibQorMain()
    : LibQorMain("Libqor main start storage service", true, &releaseQorRootAtExit) {}

LibQorMain::LibQorMain(const char* startText, bool setsDefaultProvider, void (*releaseAtExit)())
    : releaseAtExit(releaseAtExit) {
    // A self reference that frees nothing, so that shared_from_this works from here on.
    std::shared_ptr<LibQorMain> seed(this, [](LibQorMain*) {});
    // The body's owner field holds the share from shared_from_this, which keeps the seed's control
    // block alive after the seed itself goes out of scope.
    impl = std::make_shared<LibModeRoot>(shared_from_this(), startText, setsDefaultProvider);
}

// Releasing the body first runs its destructor, which stops the runtime when this root ran it.
LibQorMain::~LibQorMain() { impl.reset(); }

bool LibQorMain::run() {
    impl->run(releaseAtExit);
    return true;
}

void LibQorMain::bind(std::shared_ptr<LibclientMain> runtime) { impl->bind(std::move(runtime)); }

// Stops at most once per root, however often it is called.
bool LibQorMain::stop() {
    impl->stop();
    return true;
}

bool LibQorMain::startStorageService() {
    impl->startStorageService();
    return true;
}

bool LibQorMain::supportHalvexStorage() const { return impl->supportHalvexStorage(); }

std::shared_ptr<LibclientOptions> LibQorMain::getLibclientOptions() const {
    return impl->getLibclientOptions();
}

std::shared_ptr<LibclientMain> LibQorMain::getLibclientMain() const {
    return impl->getLibclientMain();
}

std::shared_ptr<ClientBackendService> LibQorMain::getCacheService() const {
    return impl->getCacheService();
}

std::shared_ptr<NamespaceManager> LibQorMain::getNamespaceManager() const {
    return impl->getNamespaceManager();
}

std::shared_ptr<ClientSupport> LibQorMain::getSupportService() const {
    return impl->getSupportService();
}
