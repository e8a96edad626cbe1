#pragma once

// FuseDfs: the daemon object, one per process. It holds the mount options, the password entries,
// the fixed handlers and the per-namespace handlers built on first use, and runs the start-up and
// the libfuse loop.

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "fuse/fuse_impl.h"
#include "fuse/fuse_impl_factory.h"
#include "fuse/fuse_options.h"
#include "fuse/memory_housekeeper.h"

class FuseSmartKernelCache;

class FuseDfs {
  public:
    FuseDfs(int argc, char** argv);
    ~FuseDfs();
    FuseDfs(const FuseDfs&) = delete;
    FuseDfs& operator=(const FuseDfs&) = delete;

    // The whole start-up and the request loop; the process exit status.
    int run_fuse_main();
    int run() { return run_fuse_main(); }

    // The start-up up to the loop: options, password file, environment, handlers. 0, or -1
    // (messages printed) when the daemon must not mount. Tests call it without mounting.
    int prepare();

    // The handler of a first-level name, built now when needed.
    FuseImplPtr getImpl(const std::string& name);
    // Namespace names (unless direct object-store mode), then the password-map keys.
    std::vector<std::string> getNsNameList();
    // The start-up check of every bucket and namespace against the store: 0, or the first
    // failure's code with the one line that names it in *failure.
    int checkStores(bool readOnly, std::string* failure);
    void init_protectedpaths();
    bool is_protected(const StringPtr& path) const;

    // The internal path of a kernel path (root namespace or bucket prefix applied).
    std::string getFusePath(const char* kernelPath) const;
    // The handler serving an internal path.
    FuseImplPtr getPathImpl(const std::string& mappedPath);
    // Drops the expired cache entries of every handler built so far.
    void sweepHandlers();

    void setImplFactory(std::shared_ptr<FuseImplFactory> factory) { factory_ = std::move(factory); }
    FuseImplFactory* implFactory() const { return factory_.get(); }
    void setPasswdFile(std::string file) { passwdFile_ = std::move(file); }

    struct fuse_args args;
    FuseDfsOptions opts;
    // The directory mounted on, from the command line ("" when it names none).
    std::string mountPoint;
    std::shared_ptr<std::vector<std::string>> protectedPaths;
    std::mutex implMutex;
    std::unordered_map<std::string, FuseImplPtr> implMap;
    FuseImplPtr rootImpl;
    FuseImplPtr levelOneImpl;
    std::shared_ptr<FuseSmartKernelCache> smartKernelCache;
    QorPasswdMap passwdMap;
    // Runs while mounted (from init to destroy).
    MemoryHousekeeper housekeeper;

  private:
    std::shared_ptr<FuseImplFactory> factory_;
    std::string passwdFile_;
};

// The daemon object of the process; set by main before the run.
extern FuseDfs* gFuseDfs;

// The libfuse operation table of the daemon.
const struct fuse_operations* dfsFuseOperations();
