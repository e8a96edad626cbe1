// The object-store library root over the process's runtime. Each case runs in a child process:
// the runtime, its logging and the credential manager are once-per-process state.

#include <stdlib.h>

#include <fstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "client/client_backend_service.h"
#include "client/fixed_thread_pool.h"
#include "client/libclient_main.h"
#include "client/libclient_options.h"
#include "common/tests/child_process.h"
#include "common/tests/temp_dir.h"
#include "modes/qor/lib_qor_main.h"
#include "qor/torrimo_dezev_auth.h"

namespace kestrun::testing {
namespace {

// Prints the failed check to stderr and throws, so the failure shows in the child's output and the
// lambda stops there; gtest assertions made inside the child would not reach the parent's result.
void require(bool condition, const char* what) {
    if (!condition) {
        fprintf(stderr, "CHECK FAILED: %s\n", what);
        throw std::runtime_error(what);
    }
}

// Each test writes a configuration into its own temporary directory, then runs its checks in a
// child process that takes that directory as its configuration directory.
class LibQorMainTest : public ::testing::Test {
  protected:
    // The provider text goes verbatim into the [kestrun] section, so it must be empty or end in a
    // newline; synchronous stderr logging at verbosity 99 is what puts runtime log lines into the
    // child's output.
    void writeConfig(const std::string& storagePort, const std::string& provider) {
        // The stream is a temporary, so the file is closed and flushed at the end of this
        // statement, before any child reads it.
        std::ofstream(dir / "kestrun.cfg") << "[kestrun]\n"
                                              "logger.dir = "
                                           << (dir / "log")
                                           << "\n"
                                              "logger.stderrlogger = true\n"
                                              "logger.verbose = 99\n"
                                              "logger.asynclogger = false\n"
                                              "logger.sync = true\n"
                                              "tmpfile.cleaner.enable = false\n"
                                              "metrics.enable = false\n"
                                           << provider
                                           << "[kestrun-client]\n"
                                              "client.storage.rpc.port = "
                                           << storagePort << "\n";
    }
    ChildResult inChild(const std::function<void()>& fn) {
        return runInChildWithConfDir(dir.str(), fn);
    }
    TempDir dir;
};

TEST_F(LibQorMainTest, RunBindsTheProcessRuntimeOnceAndSetsTheDefaultProvider) {
    // Port 9100 is a positive storage port, which turns Halvex storage support on; the provider
    // line is read back below as the default provider.
    writeConfig("9100", "default.credential.provider = instance-role\n");
    auto result = inChild([] {
        auto root = std::make_shared<LibQorMain>();
        require(root->getLibclientMain() == nullptr, "no runtime before run");
        require(root->getLibclientOptions() == nullptr, "no options before run");
        // run binds the root to the process-wide runtime that getInstance(nullptr) returns; a
        // second run answers true again and keeps that runtime rather than making another.
        require(root->run(), "run answers true");
        auto runtime = root->getLibclientMain();
        require(runtime == LibclientMain::getInstance(nullptr), "the process runtime");
        require(root->run(), "second run answers true");
        require(root->getLibclientMain() == runtime, "second run keeps the runtime");
        require(root->getLibclientOptions() == runtime->getLibclientOptions(), "options");
        require(root->supportHalvexStorage(), "storage port 9100");
        auto service = root->getCacheService();
        require(service != nullptr && service == runtime->getCacheService(), "backend service");
        require(service->getDownloadThreadPool() != nullptr, "download pool");
        require(root->getNamespaceManager() != nullptr, "namespace manager");
        require(root->getSupportService() != nullptr, "support outbox");
        // After run, the default provider named in the configuration shows through the credential
        // manager's singleton.
        require(TorrimoDezevAuth::getInstance()->defaultProvider() == "instance-role",
                "default provider");
        // A second root of the process shares the runtime.
        auto other = std::make_shared<LibQorMain>();
        other->run();
        require(other->getLibclientMain() == runtime, "shared runtime");
        // With && the second stop runs only if the first answered true, so this checks that stop
        // can be repeated.
        require(root->stop() && root->stop(), "stop answers true twice");
    });
    ASSERT_TRUE(result.exitedWith(0)) << result.output;
    ASSERT_NE(result.output.find("CHILD DONE"), std::string::npos) << result.output;
    // This runtime log line reaches the output through the stderr logger enabled in writeConfig.
    EXPECT_NE(result.output.find("Libqor main start storage service"), std::string::npos);
}

TEST_F(LibQorMainTest, NoStoragePortMeansNoStorageSupport) {
    // Both -1 and 0 leave storage support off; each pass overwrites the configuration and uses a
    // fresh child.
    for (const char* port : {"-1", "0"}) {
        SCOPED_TRACE(port);
        writeConfig(port, "");
        auto result = inChild([] {
            auto root = std::make_shared<LibQorMain>();
            root->run();
            require(!root->supportHalvexStorage(), "no storage support");
            require(TorrimoDezevAuth::getInstance()->defaultProvider().empty(), "empty provider");
        });
        // EXPECT rather than ASSERT, so a failure with one port still lets the other be tried.
        EXPECT_TRUE(result.exitedWith(0)) << result.output;
    }
}

// A root only bound to a runtime leaves it to its owner: neither its stop nor its destruction stops
// it. A root that ran stops the runtime it obtained when it goes.
TEST_F(LibQorMainTest, ABoundRootNeverStopsTheRuntime) {
    writeConfig("9100", "");
    auto result = inChild([] {
        // A runtime made directly, not the process instance that run obtains, so the test can
        // watch it after the roots go.
        auto runtime = std::make_shared<LibclientMain>(nullptr);
        require(runtime->getLibclientOptions()->loadConfig(), "configuration");
        // The cache service serves as the sign of a live runtime: stopping a runtime leaves it
        // null, as the end of this test shows.
        runtime->setCacheService(std::make_shared<ClientBackendService>(runtime));
        {
            // The root lives only in this block, so it is destroyed at the closing brace, before
            // the check after the block.
            auto root = std::make_shared<LibQorMain>();
            root->bind(runtime);
            require(root->getLibclientMain() == runtime, "bound");
            require(root->stop(), "stop answers true");
            require(runtime->getCacheService() != nullptr, "a stopped bound root left the runtime");
        }
        require(runtime->getCacheService() != nullptr, "a destroyed bound root left the runtime");

        auto ran = std::make_shared<LibQorMain>();
        ran->run();
        auto shared = ran->getLibclientMain();
        require(shared && shared != runtime && shared->getCacheService() != nullptr, "running");
        // ran holds the only reference, so reset destroys the root here; its destruction stops the
        // runtime it obtained and clears that runtime's cache service.
        ran.reset();
        require(shared->getCacheService() == nullptr, "a root that ran stopped its runtime");
    });
    ASSERT_TRUE(result.exitedWith(0)) << result.output;
    ASSERT_NE(result.output.find("CHILD DONE"), std::string::npos) << result.output;
}

}  // namespace
}  // namespace kestrun::testing
