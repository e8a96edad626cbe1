#pragma once

// LibHdfsMain: the root of the HDFS mode, one per process (in gLibHdfsMainPtr). It adds no HDFS
// state of its own: like the object-store root it binds the mode to the process's one client
// runtime, keeps the runtime's options and sets the default credential provider, and the HDFS
// calls, the mount client and the Java binding reach the runtime's services through it. HDFS I/O
// goes through the runtime's backend service.
//
// The runtime is shared with the object-store root: whichever root runs first creates it (unless
// the process made it already) and the other takes the same one. Stopping or destroying a root
// that ran stops it for all of them. At process exit the global root is released while the
// loggers still exist.
//
// Threading: `run` is called once per root before any getter (the mount client does it under the
// mutex that guards both roots); afterwards the getters only read. `stop` is called from one
// thread.

#include <memory>
#include <mutex>

#include "modes/qor/lib_mode_root.h"

class LibHdfsMain : public std::enable_shared_from_this<LibHdfsMain> {
  public:
    LibHdfsMain();
    virtual ~LibHdfsMain();
    LibHdfsMain(const LibHdfsMain&) = delete;
    LibHdfsMain& operator=(const LibHdfsMain&) = delete;

    // Always true; a runtime whose start-up failed is kept all the same.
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
    void bind(std::shared_ptr<LibclientMain> runtime);

  private:
    std::shared_ptr<LibModeRoot> impl;
};

// The process's HDFS-mode root, filled by the first entry that needs it and released at exit.
extern std::shared_ptr<LibHdfsMain> gLibHdfsMainPtr;

// Creates, runs and publishes the process's HDFS-mode root on the first call, under the mutex of
// all mode roots (the one the mount client takes when it makes the root); every later call, and
// every call after the mount client made it, returns that same root.
std::shared_ptr<LibHdfsMain> createGlobalLibHdfsMain();
// The published root, or empty before the first creation. Waits while a creation runs.
std::shared_ptr<LibHdfsMain> currentGlobalLibHdfsMain();
