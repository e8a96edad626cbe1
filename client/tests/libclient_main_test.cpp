// The client runtime: one per process, services built and started once in their order, stopped
// once. Each case runs in a child process (the runtime, its logging and the plug-in registry are
// once-per-process state).

#include "client/libclient_main.h"
#include "client/concurrency_manager.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "client/cache_connector_plugin.h"
#include "client/client_metrics_service.h"
#include "client/client_support.h"
#include "client/crypto_key_service.h"
#include "client/kestrun_client.h"
#include "client/libclient_options.h"
#include "client/memory_buffer_manager.h"
#include "client/namespace_connector.h"
#include "client/namespace_manager.h"
#include "client/service_rpc_client.h"
#include "client/vornel_metrics_reporter.h"
#include "common/generated/message_support.h"
#include "common/kestrun_arguments.h"
#include "common/tests/child_process.h"
#include "common/tests/temp_dir.h"

namespace kestrun::testing {
namespace {

// Reports a failed check on stderr and throws instead of using a gtest assertion, so a failure
// inside the child ends the child's function at once and leaves its message in the child's output.
void require(bool condition, const char* what) {
    if (!condition) {
        fprintf(stderr, "CHECK FAILED: %s\n", what);
        throw std::runtime_error(what);
    }
}

// Position of `text` in `output`; fails the test when it is missing.
size_t positionOf(const std::string& output, const std::string& text) {
    size_t pos = output.find(text);
    // EXPECT rather than ASSERT: on a miss npos (the largest size_t) is returned, so ordering
    // checks that put the line later still pass and those that put it earlier fail.
    EXPECT_NE(pos, std::string::npos) << "missing: " << text;
    return pos;
}

size_t occurrences(const std::string& output, const std::string& text) {
    size_t n = 0;
    // Searching again from pos + 1 counts overlapping matches: "aa" in "aaa" counts 2.
    for (size_t pos = output.find(text); pos != std::string::npos;
         pos = output.find(text, pos + 1)) {
        ++n;
    }
    return n;
}

class LibclientMainTest : public ::testing::Test {
  protected:
    // Logs to stderr, synchronously, at verbosity 99, so the startup lines the tests look for
    // reach the child's output; the cleaner and metrics are turned off, so their startup lines are
    // the disabled ones. Extra keys are appended to the [kestrun-client] section.
    void writeConfig(const std::string& extraClientKeys = "") {
        std::ofstream(dir / "kestrun.cfg")
            << "[kestrun]\n"
               "logger.dir = "
            << (dir / "log")
            << "\n"
               "logger.stderrlogger = true\n"
               "logger.verbose = 99\n"
               "logger.asynclogger = false\n"
               "logger.sync = true\n"
               "tmpfile.cleaner.enable = false\n"
               "metrics.enable = false\n"
               "[kestrun-client]\n"
               "client.namespace.rpc.address = 127.0.0.1:7002, 127.0.0.1:7001\n"
               "client.storage.rpc.port = 9100\n"
               "client.memory.buffer.size.max.mb = 128\n"
               "client.flush.local.max.threads = 8\n"
               "client.rpc.body.size = 4194304\n"
            << extraClientKeys;
    }
    // Runs `fn` in a child whose configuration directory is the temp directory.
    ChildResult inChild(const std::function<void()>& fn) {
        return runInChildWithConfDir(dir.str(), fn);
    }

    TempDir dir;
};

// Uses the process-wide instance, then checks each service it built against the configuration from
// writeConfig, and checks the order of their startup log lines.
TEST_F(LibclientMainTest, RunBuildsAndStartsTheServicesInOrderOnce) {
    writeConfig();
    auto result = inChild([] {
        auto main = LibclientMain::getInstance(nullptr);
        main->run();
        require(main->getExitCode() == 0, "exit code 0");
        auto manager = main->getNamespaceManager();
        require(manager != nullptr, "namespace manager");
        auto local = manager->getDefaultNamespaceConnector();
        require(local != nullptr, "local connector");
        require(*local->getNsRpcAddress() == "127.0.0.1:7001,127.0.0.1:7002", "address key");
        require(local->getNamespaceRpcClient() && local->getNamespaceRpcClient()->hasStub(),
                "namespace client");
        require(local->getStorageRpcClient() &&
                    *local->getStorageRpcClient()->getAddress() == "127.0.0.1:9100",
                "storage client");
        // 128 MB from client.memory.buffer.size.max.mb: 128 * 1048576 = 134217728 bytes.
        require(main->getBufferManager()->getCapacity() == 128LL * 1048576, "quota capacity");
        // client.rpc.body.size = 4194304 becomes the protocol's process-wide message size limit.
        require(kestrun::protocol::type::maxMessageSize() == 4194304, "message size limit");
        require(main->getCryptoKeyService() != nullptr, "crypto key service");
        require(main->getCryptoKeyService()->getCryptoKeyProvider() == nullptr, "no provider");
        require(main->getSupportService() && main->getMetricsService(), "outbox and metrics");
        require(main->getMetricsReporter() != nullptr, "reporter");
        // The two plug-ins match the "Add connector local" and "Add connector dist" lines checked
        // below.
        require(CacheConnectorPluginRegistry::instance().size() == 2, "two plug-ins");
        // True because client.storage.rpc.port is 9100.
        require(main->supportHalvexStorage(), "storage port above 0");
        // The identity's options text was taken before the configuration was read.
        require(
            main->getClient()->getOptions()->find("\"storagePort\": \"-1\"") != std::string::npos,
            "options text with port -1");

        // A second run builds nothing again.
        auto before = main->getNamespaceManager();
        main->run();
        require(main->getNamespaceManager() == before, "second run keeps the services");
        main->stop();  // flushes the main log
    });
    ASSERT_TRUE(result.exitedWith(0)) << result.output;
    const std::string& out = result.output;
    ASSERT_NE(out.find("CHILD DONE"), std::string::npos) << out;
    // Expected order: storage start, local connector, dist connector, storage started, cleaner
    // disabled (tmpfile.cleaner.enable = false), then the metrics announcement.
    size_t start = positionOf(out, "Libclient main start storage service");
    size_t local = positionOf(out, "Add connector local");
    size_t dist = positionOf(out, "Add connector dist");
    size_t started = positionOf(out, "Successfully started storage service");
    size_t cleaner = positionOf(out, " Disabled Tmpfile Cleaner Thread.");
    // The line goes to the synchronous log at once and to the main log in order; take the latter.
    const std::string announce = "Client Service Metrics System Start: metrics enable = false";
    EXPECT_EQ(occurrences(out, announce), 2u);
    size_t metrics = out.rfind(announce);
    EXPECT_LT(start, local);
    EXPECT_LT(local, dist);
    EXPECT_LT(dist, started);
    EXPECT_LT(started, cleaner);
    EXPECT_LT(cleaner, metrics);
    // Once, although run() was called twice.
    EXPECT_EQ(occurrences(out, "Libclient main start storage service"), 1u);
}

// A runtime built with make_shared rather than getInstance, so the test controls its lifetime;
// stop() releases the namespace manager, metrics service and crypto key service but leaves the
// outbox, buffer manager and reporter in place.
TEST_F(LibclientMainTest, StopStopsEachServiceOnceAndKeepsTheOthers) {
    writeConfig();
    auto result = inChild([] {
        auto main = std::make_shared<LibclientMain>(nullptr);
        main->run();
        require(main->getExitCode() == 0, "exit code 0");
        main->stop();
        require(main->getNamespaceManager() == nullptr, "manager stopped and released");
        require(main->getMetricsService() == nullptr, "metrics service stopped and released");
        require(main->getCryptoKeyService() == nullptr, "crypto key service released");
        require(main->getSupportService() != nullptr, "outbox is not stopped");
        require(main->getBufferManager() != nullptr, "quota is not stopped");
        require(main->getMetricsReporter() != nullptr, "reporter is not stopped");
        // A second stop, and the destructor below, must not stop the crypto key service again: the
        // parent counts exactly one "stop CryptoKeyService" line.
        main->stop();
        // Destroying a stopped runtime stops nothing again.
        main.reset();
    });
    ASSERT_TRUE(result.exitedWith(0)) << result.output;
    ASSERT_NE(result.output.find("CHILD DONE"), std::string::npos) << result.output;
    EXPECT_EQ(occurrences(result.output, "stop CryptoKeyService"), 1u) << result.output;
}

// Dropping the last reference to a running runtime, without calling stop(), still stops the crypto
// key service exactly once.
TEST_F(LibclientMainTest, DestroyingARunningRuntimeRunsTheStopSequence) {
    writeConfig();
    auto result = inChild([] {
        auto main = std::make_shared<LibclientMain>(nullptr);
        main->run();
        require(main->getExitCode() == 0, "exit code 0");
        // No flush has run, so every permit is free: the count equals
        // client.flush.local.max.threads, 8 in writeConfig.
        auto permits = main->getFlushLocalConcurrencyManager();
        const auto wanted =
            main->getLibclientOptions()->get(&LibclientSettings::flushLocalMaxThreads);
        require(permits && permits->available() == static_cast<uint64_t>(wanted),
                "the FlushLocal permits of the options");
        main.reset();
    });
    ASSERT_TRUE(result.exitedWith(0)) << result.output;
    EXPECT_EQ(occurrences(result.output, "stop CryptoKeyService"), 1u) << result.output;
}

// Parse rejects port 0 (see the options tests), so run() ends with exit code 5 before building any
// service; the child's function itself returns normally, hence exit status 0.
TEST_F(LibclientMainTest, AnInvalidStoragePortArgumentEndsWithExitCodeFive) {
    writeConfig();
    auto result = inChild([] {
        const char* argv[] = {"prog", "-storage-port", "0"};
        auto main = std::make_shared<LibclientMain>(std::make_shared<KestrunArguments>(3, argv));
        main->run();
        require(main->getExitCode() == 5, "exit code 5");
        require(main->getNamespaceManager() == nullptr, "no services");
    });
    ASSERT_TRUE(result.exitedWith(0)) << result.output;
    EXPECT_NE(result.output.find("Invalid storage port specified"), std::string::npos);
}

// Eight threads race on the first getInstance call and must all receive the same object; no
// configuration file is written for this case.
TEST_F(LibclientMainTest, ConcurrentFirstCallsShareOneRuntime) {
    auto result = inChild([] {
        // Sized up front so each thread writes only its own slot and the vector never reallocates
        // while threads run.
        std::vector<std::shared_ptr<LibclientMain>> seen(8);
        std::vector<std::thread> threads;
        for (size_t i = 0; i < seen.size(); ++i) {
            threads.emplace_back([&seen, i] { seen[i] = LibclientMain::getInstance(nullptr); });
        }
        for (auto& t : threads) {
            t.join();
        }
        for (const auto& m : seen) {
            require(m != nullptr && m == seen[0], "one runtime");
        }
        // The runtime never owns itself: _instance and these copies are the owners.
        require(seen[0].use_count() == 9, "owned by the instance and the eight copies");
    });
    ASSERT_TRUE(result.exitedWith(0)) << result.output;
}

}  // namespace
}  // namespace kestrun::testing
