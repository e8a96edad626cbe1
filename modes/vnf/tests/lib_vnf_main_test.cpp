// The block-mode root: sharing the process's runtime with another mode root, stopping twice, the
// self handle that does not own the root, and a clean exit of a process that used block mode.
// The runtime is once per process, so those cases run in child processes.

#include <gtest/gtest.h>

#include <stdexcept>

#include "client/crypto_key_service.h"
#include "client/libclient_main.h"
#include "client/libclient_options.h"
#include "common/tests/child_process.h"
#include "modes/qor/lib_qor_main.h"
#include "modes/vnf/inode_id_client.h"
#include "modes/vnf/lib_vnf_main.h"

namespace kestrun::testing {
namespace {

using kestrun::modes::vnf::obtainLibVnfMain;

// Throws, so a failed check ends the child's body early; the parent only looks for an exit status
// of 0.
void require(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(what);
}

TEST(LibVnfMain, AProcessThatUsedBlockModeExitsCleanly) {
    auto r = runInChildWithExit([] {
        auto root = obtainLibVnfMain();
        require(root && root->getLibclientMain() && root->getInodeIdClient() &&
                    root->getCryptoKeyService(),
                "root not running");
    });
    // On failure, shows only the last 2000 characters of the child's output.
    EXPECT_TRUE(r.exitedWith(0)) << r.output.substr(r.output.size() > 2000 ? r.output.size() - 2000 : 0);
}

TEST(LibVnfMain, ASecondModeRootReusesTheRuntimeAndStopsOnce) {
    auto r = runInChildWithExit([] {
        // Starting a Qor root first creates the process runtime, so obtainLibVnfMain must attach
        // to it rather than start another.
        auto qor = std::make_shared<LibQorMain>();
        qor->run();
        auto root = obtainLibVnfMain();
        require(root->getLibclientMain() == qor->getLibclientMain(), "a second runtime");
        require(obtainLibVnfMain() == root, "a second root");
        require(root->getOptions() == root->getLibclientOptions(), "options differ");
        // The first stop drops the key service but keeps the id client, and a second stop still
        // returns true.
        require(root->stop(), "first stop");
        require(!root->getCryptoKeyService(), "key service kept");
        require(root->getInodeIdClient() != nullptr, "id client dropped");
        require(root->stop(), "second stop");
    });
    EXPECT_TRUE(r.exitedWith(0)) << r.output.substr(r.output.size() > 2000 ? r.output.size() - 2000 : 0);
}

TEST(LibVnfMain, TheSelfHandleDoesNotOwnTheRoot) {
    auto owner = std::make_shared<LibclientMain>(nullptr);
    // Takes the runtime as a shared_ptr that shares ownership with owner, the form bind receives.
    auto runtime = std::static_pointer_cast<LibclientMain>(owner->shared_from_this());
    auto root = std::make_shared<LibVnfMain>();
    root->bind(runtime);
    std::weak_ptr<LibVnfMain> watch = root;
    // shared_from_this returns the same object. Once the test's only owning pointer is reset, the
    // weak handle expires, so nothing bind stored keeps the root alive.
    auto self = root->shared_from_this();
    EXPECT_EQ(root.get(), self.get());
    root.reset();
    EXPECT_TRUE(watch.expired());
}

TEST(LibVnfMain, StorageSupportFollowsTheStoragePort) {
    auto owner = std::make_shared<LibclientMain>(nullptr);
    auto runtime = std::static_pointer_cast<LibclientMain>(owner->shared_from_this());
    auto root = std::make_shared<LibVnfMain>();
    // Before bind there is no runtime, and storage support is false.
    EXPECT_FALSE(root->supportHalvexStorage());
    EXPECT_FALSE(root->getLibclientMain());
    root->bind(runtime);
    // Only a positive storage port enables support; -1 and 0 do not. Each change after bind
    // changes the answer, so the port is read on every call.
    for (const auto& [port, expected] : {std::pair{-1, false}, {0, false}, {1, true}}) {
        runtime->getLibclientOptions()->set(&LibclientSettings::storageRpcPort, port);
        EXPECT_EQ(expected, root->supportHalvexStorage()) << port;
    }
    EXPECT_TRUE(root->stop());
    // Stopping a bound root that never ran succeeds, and so does stopping it again.
    EXPECT_TRUE(root->stop());
}

}  // namespace
}  // namespace kestrun::testing
