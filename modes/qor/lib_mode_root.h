#pragma once

// LibModeRoot: the body the library roots of the cache modes share (LibQorMain, LibHdfsMain). A
// root binds its mode to the process's one client runtime (LibclientMain), keeps the runtime's
// options and makes the options' default credential provider the default of the credential
// manager. The roots differ only in their type and their log texts.
//
// The runtime is shared by every root of the process: stopping or destroying a root that ran
// stops it for all of them, once per root. A root that never ran stops nothing, a root that was
// only bound to a runtime included: that runtime belongs to whoever bound it.
//
// Threading: `run` is called once per root before any getter; afterwards the getters only read
// and may be called from any thread. `stop` is called from one thread.

#include <memory>
#include <mutex>

class ClientBackendService;
class ClientSupport;
class LibclientMain;
class LibclientOptions;
class NamespaceManager;

class LibModeRoot {
  public:
    // `owner` is the root's self reference, which never frees the root; `startText` the verbose
    // record of `startStorageService`. `setsDefaultProvider` false leaves the credential manager's
    // default provider as it is (the S3 root).
    LibModeRoot(std::shared_ptr<const void> owner, const char* startText,
                bool setsDefaultProvider = true);
    ~LibModeRoot();
    LibModeRoot(const LibModeRoot&) = delete;
    LibModeRoot& operator=(const LibModeRoot&) = delete;

    // Obtains and runs the process's runtime, keeps its options and, unless made not to, sets the
    // default credential provider. `releaseAtExit`, when given, is registered once per process with atexit after the
    // runtime ran, so that the process's root is released (and the runtime stopped) while the
    // loggers and other statics the stop uses still exist.
    void run(void (*releaseAtExit)() = nullptr);
    void stop();
    void startStorageService() const;
    bool supportHalvexStorage() const;
    void bind(std::shared_ptr<LibclientMain> runtime);

    std::shared_ptr<LibclientOptions> getLibclientOptions() const { return options; }
    std::shared_ptr<LibclientMain> getLibclientMain() const { return main; }
    std::shared_ptr<ClientBackendService> getCacheService() const;
    std::shared_ptr<NamespaceManager> getNamespaceManager() const;
    std::shared_ptr<ClientSupport> getSupportService() const;

  private:
    void setDefaultProvider() const;

    std::shared_ptr<const void> owner;
    const char* startText;
    bool setsDefaultProvider;
    std::shared_ptr<LibclientOptions> options;
    std::shared_ptr<LibclientMain> main;
    // Set by `run`: only a root that obtained the runtime itself stops it.
    bool ran = false;
    bool stopped = false;
};

// The mutex under which the entries create and run the mode roots (gLibQorMainPtr,
// gLibHdfsMainPtr, gLibS3MainPtr): the mount client and the Java binding both take it. Never destroyed.
std::mutex& libModeRootsMutex();
