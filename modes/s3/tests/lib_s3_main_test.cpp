// The S3 library root over the process's runtime. Each case runs in a child process: the runtime,
// its logging and the credential manager are once-per-process state.

#include <stdlib.h>

#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/client_backend_service.h"
#include "client/libclient_main.h"
#include "client/libclient_options.h"
#include "common/tests/child_process.h"
#include "common/tests/temp_dir.h"
#include "modes/qor/lib_qor_main.h"
#include "modes/s3/lib_s3_main.h"
#include "qor/torrimo_dezev_auth.h"

namespace kestrun::testing {
namespace {

// Prints the failed check to stderr before throwing, so the message appears in the child output
// that each case prints when the child fails.
void require(bool condition, const char* what) {
    if (!condition) {
        fprintf(stderr, "CHECK FAILED: %s\n", what);
        throw std::runtime_error(what);
    }
}

class LibS3MainTest : public ::testing::Test {
  protected:
    // Writes kestrun.cfg into the temporary directory with synchronous, fully verbose stderr
    // logging and the temp-file cleaner and metrics off; storagePort becomes
    // client.storage.rpc.port, which the cases vary ("1" gives storage support, "-1" and "0" give
    // none).
    void writeConfig(const std::string& storagePort) {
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
                                              "default.credential.provider = instance-role\n"
                                              "[kestrun-client]\n"
                                              "client.storage.rpc.port = "
                                           << storagePort << "\n";
    }
    // Runs fn in a child process whose configuration directory is dir, so each case starts with
    // fresh once-per-process runtime, logging and credential state.
    ChildResult inChild(const std::function<void()>& fn) {
        return runInChildWithConfDir(dir.str(), fn);
    }
    // Holds the configuration file and the log directory that writeConfig points the logger at.
    TempDir dir;
};

TEST_F(LibS3MainTest, RunTwiceSharesTheRuntimeAndLeavesTheDefaultProvider) {
    // Port 1, so the root reports storage support below.
    writeConfig("1");
    auto result = inChild([] {
        auto root = std::make_shared<LibS3Main>();
        require(root->getLibclientMain() == nullptr, "no runtime before run");
        require(root->run(), "run answers true");
        auto runtime = root->getLibclientMain();
        // The runtime the root obtains is the process-wide instance returned by
        // LibclientMain::getInstance.
        require(runtime != nullptr && runtime == LibclientMain::getInstance(nullptr), "runtime");
        // A second run still answers true and keeps the same runtime instead of making another
        // one.
        require(root->run() && root->getLibclientMain() == runtime, "second run keeps it");
        require(root->getOptions() == root->getLibclientOptions(), "one options object");
        require(root->getLibclientOptions() == runtime->getLibclientOptions(), "runtime options");
        require(root->supportHalvexStorage(), "storage port 1");
        require(root->getCacheService() == runtime->getCacheService(), "backend service");
        require(root->getNamespaceManager() != nullptr, "namespace manager");
        // The S3 root leaves the credential manager's default provider alone.
        require(TorrimoDezevAuth::getInstance()->defaultProvider().empty(), "provider untouched");
        // An object-store root of the same process takes the same runtime; the S3 root serves
        // where an object-store root is taken (writer core, upload task group).
        auto qor = std::make_shared<LibQorMain>();
        // This run takes the runtime that the S3 root already created rather than creating
        // another.
        qor->run();
        require(qor->getLibclientMain() == runtime, "shared runtime");
        // LibS3Main converts to shared_ptr<LibQorMain>, so the S3 root can be passed wherever an
        // object-store root is taken.
        std::shared_ptr<LibQorMain> asQor = root;
        require(asQor->getLibclientMain() == runtime, "S3 root as an object-store root");
        // The self reference does not keep the root alive.
        std::weak_ptr<LibS3Main> weak = root;
        auto self = root->self();
        require(self.get() == root.get(), "self is this root");
        // All three strong references go: the self copy, the object-store view and the original;
        // an expired weak pointer then shows that no reference held inside the root keeps it
        // alive.
        self.reset();
        asQor.reset();
        root.reset();
        require(weak.expired(), "released with its owner");
    });
    // The log goes to stderr per the configuration, so the start line of the storage service shows
    // up in the captured output.
    ASSERT_TRUE(result.exitedWith(0)) << result.output;
    EXPECT_NE(result.output.find("Libs3 main start storage service"), std::string::npos)
        << result.output;
}

TEST_F(LibS3MainTest, StorageSupportFollowsTheStoragePort) {
    for (const char* port : {"-1", "0"}) {
        SCOPED_TRACE(port);
        writeConfig(port);
        auto result = inChild([] {
            auto root = std::make_shared<LibS3Main>();
            root->run();
            require(!root->supportHalvexStorage(), "no storage support");
            // Stop is repeatable: the second call answers true as well.
            require(root->stop() && root->stop(), "stop answers true twice");
        });
        EXPECT_TRUE(result.exitedWith(0)) << result.output;
    }
}

TEST_F(LibS3MainTest, ConcurrentFirstCreationMakesOneRoot) {
    writeConfig("-1");
    auto result = inChild([] {
        // Nothing is published until the first creation.
        require(currentGlobalLibS3Main() == nullptr, "empty before the first creation");
        constexpr int kThreads = 8;
        std::vector<std::shared_ptr<LibS3Main>> seen(kThreads);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i)
            threads.emplace_back([&seen, i] { seen[i] = createGlobalLibS3Main(); });
        for (auto& t : threads) t.join();
        for (const auto& root : seen) require(root && root == seen[0], "one root");
        // The winner is visible both through the global pointer and through
        // currentGlobalLibS3Main.
        require(gLibS3MainPtr == seen[0] && currentGlobalLibS3Main() == seen[0], "published");
        require(seen[0]->getLibclientMain() != nullptr, "the published root ran");
        // Once published, later creations return the existing root.
        require(createGlobalLibS3Main() == seen[0], "later calls return the same root");
    });
    ASSERT_TRUE(result.exitedWith(0)) << result.output;
}

// A root only bound to a runtime leaves it to its owner: neither its stop nor its destruction stops
// it. A root that ran stops the runtime it obtained when it goes.
TEST_F(LibS3MainTest, ABoundRootNeverStopsTheRuntime) {
    writeConfig("1");
    auto result = inChild([] {
        // The test makes and owns this runtime itself, with its configuration loaded and a cache
        // service set.
        auto runtime = std::make_shared<LibclientMain>(nullptr);
        require(runtime->getLibclientOptions()->loadConfig(), "configuration");
        // The cache service is what the checks below look at: a stopped runtime has none, as the
        // last check shows.
        runtime->setCacheService(std::make_shared<ClientBackendService>(runtime));
        {
            auto root = std::make_shared<LibS3Main>();
            // bind attaches the root to the runtime without running it.
            root->bind(runtime);
            require(root->getLibclientMain() == runtime, "bound");
            require(root->stop(), "stop answers true");
            require(runtime->getCacheService() != nullptr, "a stopped bound root left the runtime");
        }
        // The runtime keeps its cache service even after the bound root is gone.
        require(runtime->getCacheService() != nullptr, "a destroyed bound root left the runtime");

        // run obtains the process runtime, which is a different object from the one the test made.
        auto ran = std::make_shared<LibS3Main>();
        ran->run();
        auto shared = ran->getLibclientMain();
        require(shared && shared != runtime && shared->getCacheService() != nullptr, "running");
        // Dropping the only reference to a root that ran stops its runtime, and that clears the
        // runtime's cache service.
        ran.reset();
        require(shared->getCacheService() == nullptr, "a root that ran stopped its runtime");
    });
    ASSERT_TRUE(result.exitedWith(0)) << result.output;
    ASSERT_NE(result.output.find("CHILD DONE"), std::string::npos) << result.output;
}

}  // namespace
}  // namespace kestrun::testing
