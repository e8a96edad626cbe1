#pragma once

// LibQorMain: the root of the object-store cache mode, one per process. It binds the mode to the
// process's one client runtime (LibclientMain), keeps the runtime's options, makes the options'
// default credential provider the default of the credential manager, and hands the runtime and
// its services to the mode's readers, writers, tasks and calls, which all hold a share of it.
// Its body (LibModeRoot) is shared with the HDFS mode's root.
//
// The runtime is shared with the other mode roots of the process: stopping or destroying this
// root stops it for all of them. A root that never ran stops nothing.
//
// Threading: `run` is called once per root before any getter; afterwards the getters only read
// and may be called from any thread. `stop` is called from one thread.

#include <memory>

#include "modes/qor/lib_mode_root.h"

class LibQorMain : public std::enable_shared_from_this<LibQorMain> {
  public:
    LibQorMain();
    virtual ~LibQorMain();
    LibQorMain(const LibQorMain&) = delete;
    LibQorMain& operator=(const LibQorMain&) = delete;

    // Obtains and runs the process's runtime, keeps its options and sets the default credential
    // provider. Always true; a runtime whose start-up failed is kept all the same.
    bool run();
    // Stops the runtime once through this root, when this root ran it; always true.
    bool stop();
    bool startStorageService();
    // "client.storage.rpc.port" above 0. Requires a completed `run`.
    bool supportHalvexStorage() const;

    // Empty before `run`.
    std::shared_ptr<LibclientOptions> getLibclientOptions() const;
    std::shared_ptr<LibclientOptions> getOptions() const { return getLibclientOptions(); }
    std::shared_ptr<LibclientMain> getLibclientMain() const;
    // Forwarded to the runtime; require a completed `run`.
    std::shared_ptr<ClientBackendService> getCacheService() const;
    std::shared_ptr<NamespaceManager> getNamespaceManager() const;
    std::shared_ptr<ClientSupport> getSupportService() const;

    // For tests and programs that assemble a runtime without running it: binds the root to it.
    // The runtime stays the binder's: neither `stop` nor the destructor of a bound root stops it.
    void bind(std::shared_ptr<LibclientMain> runtime);

  protected:
    // For a root of another mode over the same body (LibS3Main): its verbose start record, whether
    // `run` sets the default credential provider, and the release registered at exit by `run`.
    LibQorMain(const char* startText, bool setsDefaultProvider, void (*releaseAtExit)());

  private:
    void (*releaseAtExit)();
    // The shared body; it holds the root's self reference, which never frees the root.
    std::shared_ptr<LibModeRoot> impl;
};

// The process's root, filled by the first entry that needs it and released at exit.
extern std::shared_ptr<LibQorMain> gLibQorMainPtr;

// Creates, runs and publishes the process's root on the first call; every later call, from any
// entry (the mount client, the Java binding), returns that same root. Concurrent first callers
// wait for the one creation.
std::shared_ptr<LibQorMain> createGlobalLibQorMain();
// The published root, or empty before the first creation. Waits while a creation runs.
std::shared_ptr<LibQorMain> currentGlobalLibQorMain();
