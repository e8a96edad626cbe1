#pragma once

// LibVnfMain: the root of the block mode, one per process. It binds the mode to the process's one
// client runtime (LibclientMain), which the other mode roots share, and adds what only block mode
// needs: a crypto key service of its own and the entry-id client that hands out ids for new files.
// Block-mode readers, writers and calls reach the runtime's services through it.
//
// The runtime is shared with the other mode roots: stopping or destroying this root stops it for
// all of them. A root that never ran (or was only bound) stops nothing.
//
// Threading: `run` (or `bind`) completes before the root is handed to other threads; afterwards
// the getters only read and may be called from any thread. `stop` is called from one thread.

#include <memory>
#include <mutex>

class ClientBackendService;
class ClientSupport;
class CryptoKeyService;
class LibclientMain;
class LibclientOptions;
class LibVnfMain;
class NamespaceManager;

namespace kestrun::modes::vnf {
class InodeIdClient;
}

class LibVnfMainImpl {
  public:
    explicit LibVnfMainImpl(std::shared_ptr<LibVnfMain> self) : self(std::move(self)) {}
    ~LibVnfMainImpl();

    // Shares the root's self reference, which never frees the root.
    std::shared_ptr<LibVnfMain> self;
    std::shared_ptr<LibclientOptions> options;
    std::shared_ptr<LibclientMain> main;
    std::shared_ptr<CryptoKeyService> keyService;
    bool stopped = false;
    // Bound to a runtime its assembler owns and stops.
    bool bound = false;
    std::shared_ptr<kestrun::modes::vnf::InodeIdClient> idClient;
};

class LibVnfMain : public std::enable_shared_from_this<LibVnfMain> {
  public:
    LibVnfMain();
    virtual ~LibVnfMain();
    LibVnfMain(const LibVnfMain&) = delete;
    LibVnfMain& operator=(const LibVnfMain&) = delete;

    // Obtains and runs the process's runtime (made by whichever root runs first), keeps its
    // options, sets the default credential provider and makes the key service and the entry-id
    // client. Always true.
    bool run();
    // Stops the key service and the runtime once through this root; always true.
    bool stop();
    // "client.storage.rpc.port" above 0; false before `run`.
    bool supportHalvexStorage() const;

    // Empty before `run`.
    std::shared_ptr<LibclientMain> getLibclientMain() const;
    std::shared_ptr<LibclientOptions> getLibclientOptions() const;
    std::shared_ptr<LibclientOptions> getOptions() const { return getLibclientOptions(); }
    std::shared_ptr<CryptoKeyService> getCryptoKeyService() const;
    std::shared_ptr<kestrun::modes::vnf::InodeIdClient> getInodeIdClient() const;
    // Forwarded to the runtime; null without one.
    std::shared_ptr<ClientBackendService> getCacheService() const;
    std::shared_ptr<NamespaceManager> getNamespaceManager() const;
    std::shared_ptr<ClientSupport> getSupportService() const;

    // For tests and programs that assemble a runtime without running it: binds the root to it and
    // makes the key service and the entry-id client as `run` does. Stopping such a root leaves
    // the runtime to its owner.
    void bind(std::shared_ptr<LibclientMain> runtime);

  private:
    void makeServices();

    std::shared_ptr<LibVnfMainImpl> impl;
};

// The process's block-mode root, empty until the first entry that needs it, and the lock under
// which it is made.
extern std::shared_ptr<LibVnfMain> gLibVnfMainPtr;
extern std::mutex gLibVnfMainMtx;

namespace kestrun::modes::vnf {

// The process's root, made and run on first use under gLibVnfMainMtx (the mount client and the
// Java binding both come here). The root is stopped at normal process exit before the statics
// the runtime uses are destroyed.
std::shared_ptr<LibVnfMain> obtainLibVnfMain();

}  // namespace kestrun::modes::vnf
