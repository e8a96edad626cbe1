// The HDFS-mode root beside the object-store root. Each case runs in a child process: the
// runtime, its logging and the credential manager are once-per-process state.

#include <stdlib.h>

#include <fstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "client/libclient_main.h"
#include "common/tests/child_process.h"
#include "common/tests/temp_dir.h"
#include "modes/hdfs/lib_hdfs_main.h"
#include "modes/qor/lib_qor_main.h"
#include "qor/torrimo_dezev_auth.h"

namespace kestrun::testing {
namespace {

// Prints the failed check to stderr before throwing, so the message lands in the child's captured
// output, which the parent assertions print on failure.
void require(bool condition, const char* what) {
    if (!condition) {
        fprintf(stderr, "CHECK FAILED: %s\n", what);
        throw std::runtime_error(what);
    }
}

// Each case writes a config into its own temporary directory and runs its checks in a child
// process that reads that directory.
class HdfsModeRootTest : public ::testing::Test {
  protected:
    // The temporary ofstream is flushed and closed at the end of this statement, so the file is
    // complete before any child starts. Logging goes synchronously to stderr at verbosity 99,
    // which is why the cases can find log lines in the child output. The credential provider set
    // here is the one checked later.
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
    // Its str() is the configuration directory handed to the child.
    TempDir dir;
};

TEST_F(HdfsModeRootTest, RootsShareOneRuntimeAndRunAndStopTwice) {
    writeConfig("1");
    auto result = runInChildWithConfDir(dir.str(), [] {
        auto idle = std::make_shared<LibHdfsMain>();
        // Before run the root has no runtime at all.
        require(idle->getLibclientMain() == nullptr, "no runtime before run");
        require(idle->stop(), "stop without run answers true");
        // The root goes out of scope without ever running, so its destructor has no runtime to
        // stop.
        idle.reset();  // destroyed without run: stops nothing

        auto qor = std::make_shared<LibQorMain>();
        require(qor->run(), "object-store root runs");
        auto hdfs = std::make_shared<LibHdfsMain>();
        // The && short-circuits, so the second run happens only when the first answered true.
        require(hdfs->run() && hdfs->run(), "run answers true twice");
        // Both roots must point at the same runtime object, and that object must be the
        // process-wide instance.
        require(hdfs->getLibclientMain() == qor->getLibclientMain(), "one runtime");
        require(hdfs->getLibclientMain() == LibclientMain::getInstance(nullptr), "the process's");
        require(hdfs->getLibclientOptions() == qor->getLibclientOptions(), "the same options");
        require(hdfs->getCacheService() != nullptr, "backend service");
        require(hdfs->getNamespaceManager() == qor->getNamespaceManager(), "namespace manager");
        // Port 1 is positive, so storage support is expected; the next case shows -1 and 0 turning
        // it off.
        require(hdfs->supportHalvexStorage(), "storage port 1");
        require(TorrimoDezevAuth::getInstance()->defaultProvider() == "instance-role", "provider");
        require(hdfs->stop() && hdfs->stop(), "stop answers true twice");
        // The object-store root is stopped separately, after both stops of the HDFS root, and must
        // still answer true.
        require(qor->stop(), "the object-store root stops once of its own");
    });
    ASSERT_TRUE(result.exitedWith(0)) << result.output;
    // The CHILD DONE marker is not printed by the lambda, so it is checked in addition to exit
    // status 0.
    ASSERT_NE(result.output.find("CHILD DONE"), std::string::npos) << result.output;
    // Both start lines show up only because the config sends verbose logs to stderr.
    EXPECT_NE(result.output.find("Libhdfs main start storage service"), std::string::npos);
    EXPECT_NE(result.output.find("Libqor main start storage service"), std::string::npos);
}

TEST_F(HdfsModeRootTest, NoStorageSupportWithoutAPort) {
    // Both a negative port and zero must leave storage unsupported.
    for (const char* port : {"-1", "0"}) {
        SCOPED_TRACE(port);
        // The config is rewritten for each port, and each child reads it fresh.
        writeConfig(port);
        auto result = runInChildWithConfDir(dir.str(), [] {
            auto root = std::make_shared<LibHdfsMain>();
            // Whatever run answers, only storage support is checked.
            root->run();
            require(!root->supportHalvexStorage(), "no storage support");
        });
        // EXPECT rather than ASSERT, so a failure on the first port still lets the second one run.
        EXPECT_TRUE(result.exitedWith(0)) << result.output;
    }
}

// The global roots are left running; the process's exit releases them and stops the runtime
// while the loggers still exist.
TEST_F(HdfsModeRootTest, ExitReleasesRunningGlobalRoots) {
    writeConfig("-1");
    // This helper takes no configuration directory, so it is passed through the environment, set
    // before the child starts.
    setenv("Q9SDK_CONF_DIR", dir.str().c_str(), 1);
    auto result = runInChildWithExit([] {
        {
            // Each global root is assigned and run while holding the roots mutex.
            std::lock_guard<std::mutex> guard(libModeRootsMutex());
            gLibQorMainPtr = std::make_shared<LibQorMain>();
            gLibQorMainPtr->run();
        }
        {
            std::lock_guard<std::mutex> guard(libModeRootsMutex());
            gLibHdfsMainPtr = std::make_shared<LibHdfsMain>();
            gLibHdfsMainPtr->run();
        }
        // The lambda returns without stopping either root, leaving them for process exit to
        // release.
        fprintf(stderr, "ROOTS RUNNING\n");
    });
    // Removed again so later cases in this process do not inherit it.
    unsetenv("Q9SDK_CONF_DIR");
    EXPECT_TRUE(result.exitedWith(0)) << result.output;
    EXPECT_NE(result.output.find("ROOTS RUNNING"), std::string::npos) << result.output;
    // Exit-time release of the running roots must not produce an AddressSanitizer report.
    EXPECT_EQ(result.output.find("ERROR: AddressSanitizer"), std::string::npos) << result.output;
}

}  // namespace
}  // namespace kestrun::testing
