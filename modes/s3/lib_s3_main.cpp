// The S3 cache-mode root.

#include "modes/s3/lib_s3_main.h"

#include <mutex>

std::shared_ptr<LibS3Main> gLibS3MainPtr;

namespace {
// Passed to the base root as its exit hook. Dropping the global reference there lets the root be
// destroyed.
void releaseS3RootAtExit() { gLibS3MainPtr.reset(); }

}  // namespace

// The root is published before run, and run happens under the lock. A concurrent
// currentGlobalLibS3Main therefore waits until the run has ended.
std::shared_ptr<LibS3Main> createGlobalLibS3Main() {
    std::lock_guard<std::mutex> guard(libModeRootsMutex());
    if (!gLibS3MainPtr) {
        auto root = std::make_shared<LibS3Main>();
        gLibS3MainPtr = root;
        root->run();
    }
    return gLibS3MainPtr;
}

std::shared_ptr<LibS3Main> currentGlobalLibS3Main() {
    std::lock_guard<std::mutex> guard(libModeRootsMutex());
    return gLibS3MainPtr;
}

LibS3Main::LibS3Main() : LibQorMain("Libs3 main start storage service", false, &releaseS3RootAtExit) {}

LibS3Main::~LibS3Main() = default;

// The downcast holds because shared_from_this on a LibS3Main yields this same object.
std::shared_ptr<LibS3Main> LibS3Main::self() {
    return std::static_pointer_cast<LibS3Main>(shared_from_this());
}
