// The HDFS-mode root.

#include "modes/hdfs/lib_hdfs_main.h"

#include <utility>

std::shared_ptr<LibHdfsMain> gLibHdfsMainPtr;

namespace {

// Exit hook handed to the mode root by `run`. It drops only the global's reference, so the root is
// destroyed here only if nothing else still holds it.
void releaseHdfsRootAtExit() { gLibHdfsMainPtr.reset(); }

}  // namespace

std::shared_ptr<LibHdfsMain> createGlobalLibHdfsMain() {
    std::lock_guard<std::mutex> guard(libModeRootsMutex());
    // The root is published before `run` and stays published even if start-up fails. Because the
    // mutex is held throughout, `currentGlobalLibHdfsMain` never sees a root that is still running
    // start-up.
    if (!gLibHdfsMainPtr) {
        auto root = std::make_shared<LibHdfsMain>();
        gLibHdfsMainPtr = root;
        root->run();
    }
    return gLibHdfsMainPtr;
}

std::shared_ptr<LibHdfsMain> currentGlobalLibHdfsMain() {
    std::lock_guard<std::mutex> guard(libModeRootsMutex());
    return gLibHdfsMainPtr;
}

LibHdfsMain::LibHdfsMain() {
    // A self reference that frees nothing, so that shared_from_this works from here on.
    std::shared_ptr<LibHdfsMain> seed(this, [](LibHdfsMain*) {});
    impl = std::make_shared<LibModeRoot>(shared_from_this(), "Libhdfs main start storage service");
}

// Drops this root's reference to the mode root first, so the stop the header describes happens
// while the rest of this object is still intact.
LibHdfsMain::~LibHdfsMain() { impl.reset(); }

bool LibHdfsMain::run() {
    impl->run(&releaseHdfsRootAtExit);
    return true;
}

void LibHdfsMain::bind(std::shared_ptr<LibclientMain> runtime) { impl->bind(std::move(runtime)); }

bool LibHdfsMain::stop() {
    impl->stop();
    return true;
}

bool LibHdfsMain::startStorageService() {
    impl->startStorageService();
    return true;
}

bool LibHdfsMain::supportHalvexStorage() const { return impl->supportHalvexStorage(); }

std::shared_ptr<LibclientOptions> LibHdfsMain::getLibclientOptions() const {
    return impl->getLibclientOptions();
}

std::shared_ptr<LibclientMain> LibHdfsMain::getLibclientMain() const {
    return impl->getLibclientMain();
}

std::shared_ptr<ClientBackendService> LibHdfsMain::getCacheService() const {
    return impl->getCacheService();
}

std::shared_ptr<NamespaceManager> LibHdfsMain::getNamespaceManager() const {
    return impl->getNamespaceManager();
}

std::shared_ptr<ClientSupport> LibHdfsMain::getSupportService() const {
    return impl->getSupportService();
}
