// The mount daemon: builds the daemon object from the command line, runs the start-up and the
// libfuse loop until unmount, and returns the loop's result as the exit status.

#include <cstdlib>
#include <memory>

#include "csdk/abstract_mode_client.h"
#include "fuse/cache/fuse_cache_factory.h"
#include "fuse/cache/fuse_cache_impl.h"
#include "fuse/fuse_dfs.h"

int main(int argc, char** argv) {
    auto dfs = std::make_unique<FuseDfs>(argc, argv);
    // The password file may live elsewhere (tests, per-user set-ups); it is refused when group or
    // others can read it, wherever it is.
    if (const char* file = std::getenv("KESTRUN_QORFS_PASSWD_FILE"); file && *file) {
        dfs->setPasswdFile(file);
    }
    dfs->setImplFactory(std::make_shared<CacheImplFactory>(dfs.get()));
    AbstractModeClient::setCurrentUIDGetter(getFuseCurrentUID);
    gFuseDfs = dfs.get();
    int rc = dfs->run_fuse_main();
    dfs.reset();
    gFuseDfs = nullptr;
    return rc;
}
