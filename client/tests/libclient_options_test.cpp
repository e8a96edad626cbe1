// The client options: arguments, every key's default, clamps, environment overrides and the
// external JSON overrides.

#include "client/libclient_options.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <optional>
#include <vector>

#include "common/kestrun_arguments.h"
#include "common/tests/temp_dir.h"

namespace kestrun::testing {
namespace {

// With no arguments it passes argc 0 and a null argv, the form the "no arguments" parse case
// covers.
std::shared_ptr<LibclientOptions> makeOptions(std::vector<const char*> args = {}) {
    return std::make_shared<LibclientOptions>(std::make_shared<KestrunArguments>(
        static_cast<int>(args.size()), args.empty() ? nullptr : args.data()));
}

// Points the configuration search at a temp directory holding `content` as kestrun.cfg, sets
// environment overrides, and undoes both at the end.
class ConfFixture : public ::testing::Test {
  protected:
    // Restores each variable setEnv touched to the value saved before its change, or unsets it
    // when it had none, so later tests see the original environment.
    void TearDown() override {
        for (const auto& [name, old] : saved) {
            if (old) {
                setenv(name.c_str(), old->c_str(), 1);
            } else {
                unsetenv(name.c_str());
            }
        }
    }
    // The old value is saved before the change; a null value unsets the variable.
    void setEnv(const std::string& name, const char* value) {
        const char* old = getenv(name.c_str());
        saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value) {
            setenv(name.c_str(), value, 1);
        } else {
            unsetenv(name.c_str());
        }
    }
    // Steps run in the order parse, loadConfig, validate; validate fails on options never parsed
    // (see FreshOptionsShowStoragePortMinusOne). Q9SDK_CONF_DIR points the configuration search at
    // the temp directory.
    std::shared_ptr<LibclientOptions> load(const std::string& content) {
        std::ofstream(dir / "kestrun.cfg") << content;
        setEnv("Q9SDK_CONF_DIR", dir.str().c_str());
        auto options = makeOptions();
        EXPECT_TRUE(options->parse());
        EXPECT_TRUE(options->loadConfig());
        EXPECT_TRUE(options->validate());
        return options;
    }

    TempDir dir;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

// Each case gives the arguments, whether parse succeeds, the resulting action and the storage
// port; validate succeeds only when the action is 4. Unknown flags such as -other are ignored, and
// a missing, negative, zero or non-numeric port fails parse.
TEST(LibclientOptionsArgumentsTest, ParseModes) {
    struct Case {
        std::vector<const char*> args;
        bool parses;
        int action;
        int32_t port;
    } cases[] = {
        {{}, true, 4, -1},
        {{"prog"}, true, 4, -1},
        {{"prog", "-storage-port", "9000"}, true, 4, 9000},
        {{"prog", "--version"}, true, 2, -1},
        {{"prog", "-help", "--version"}, true, 2, -1},
        {{"prog", "--version", "-?"}, true, 1, -1},
        {{"prog", "-other", "x"}, true, 4, -1},
        {{"prog", "-storage-port"}, false, 0, -1},
        {{"prog", "-storage-port", "-1"}, false, 0, -1},
        {{"prog", "-storage-port", "0"}, false, 0, -1},
        {{"prog", "-storage-port", "abc"}, false, 0, -1},
    };
    for (const auto& c : cases) {
        // Labels failures by the first argument after the program name.
        SCOPED_TRACE(c.args.size() > 1 ? std::string(c.args[1]) : std::string("no arguments"));
        auto options = makeOptions(c.args);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(options->parse(), c.parses);
        std::string err = ::testing::internal::GetCapturedStderr();
        if (!c.parses) {
            EXPECT_NE(err.find("Invalid storage port specified"), std::string::npos) << err;
            continue;
        }
        EXPECT_EQ(options->action, c.action);
        EXPECT_EQ(options->validate(), c.action == 4);
        EXPECT_EQ(options->getStoragePort(), c.port);
    }
}

// Before parse, the options text already shows storagePort -1 and validate fails.
TEST(LibclientOptionsArgumentsTest, FreshOptionsShowStoragePortMinusOne) {
    auto options = makeOptions();
    EXPECT_NE(options->toString().find("\"storagePort\": \"-1\""), std::string::npos)
        << options->toString();
    EXPECT_FALSE(options->validate());
}

// An empty [kestrun-client] section yields every default; several are powers of two or round
// times, e.g. rpcBodySize 268435456 = 256 MiB and rpcTimeoutMs 43200000 = 12 hours.
TEST_F(ConfFixture, DefaultsOfAnEmptyFile) {
    auto options = load("[kestrun-client]\n");
    LibclientSettings v = options->snapshot();
    EXPECT_EQ(*v.storageRpcHost, "127.0.0.1");
    EXPECT_EQ(v.storageRpcPort, -1);
    EXPECT_FALSE(v.storageConnectEnable);
    EXPECT_EQ(*v.namespaceRpcAddress, "");
    EXPECT_TRUE(v.externalNamespaceRpcAddresses->empty());
    EXPECT_EQ(v.rpcBackupThreads, 10);
    EXPECT_EQ(v.rpcThreadConcurrency, 10);
    EXPECT_EQ(v.rpcBodySize, 268435456);
    EXPECT_EQ(v.rpcTimeoutMs, 43200000);
    EXPECT_EQ(v.rpcMaxUnwrittenSize, 268435456);
    EXPECT_EQ(v.nsinfoTimeoutSecond, 60);
    EXPECT_EQ(v.readBlockletPrefetchCount, 16);
    EXPECT_EQ(v.readQorReadaheadBufferSize, 1048576);
    EXPECT_EQ(v.readQorReadaheadBufferCount, 4);
    EXPECT_EQ(v.readHdfsReadaheadBufferSize, 1048576);
    EXPECT_EQ(v.readHdfsReadaheadBufferCount, 0);
    EXPECT_TRUE(v.readCacheOnReadEnable);
    EXPECT_FALSE(v.readStoragePolicyIgnore);
    EXPECT_EQ(v.readMaxPendingFlushBlocklets, 5);
    EXPECT_EQ(v.readQorPercent, 50);
    EXPECT_EQ(*v.dataCacheType, "dist");
    ASSERT_EQ(v.localDataDirs->size(), 1u);
    EXPECT_EQ(*v.localDataDirs->at(0), "/tmp");
    EXPECT_TRUE(v.localDataDirCapacities->empty());
    EXPECT_DOUBLE_EQ(v.localWatermarkHighRatio, 0.8);
    EXPECT_DOUBLE_EQ(v.localWatermarkLowRatio, 0.6);
    // getDataDirs gives "/tmp/" with a trailing slash, while localDataDirs keeps "/tmp".
    ASSERT_EQ(options->getDataDirs()->size(), 1u);
    EXPECT_EQ(*options->getDataDirs()->at(0), "/tmp/");
    EXPECT_FALSE(v.dataCacheEnable);
    EXPECT_FALSE(v.sliceCacheEnable);
    EXPECT_FALSE(v.metaCacheEnable);
    EXPECT_EQ(v.ramCacheEnable, 0);
    EXPECT_EQ(v.renameConcurrency, 50);
    EXPECT_EQ(v.hdfsParallelBlockSize, 524288);
    EXPECT_TRUE(v.vnfDataCacheEnable);
    EXPECT_FALSE(v.vnfExternalDataCacheEnable);
    EXPECT_TRUE(v.vnfChecksumWriterEnable);
    EXPECT_EQ(v.qorRetry, 3);
    EXPECT_EQ(v.qorTimeoutMs, 30000);
    EXPECT_EQ(v.qorConnectionTimeoutMs, 3000);
    EXPECT_EQ(v.qorUploadThreadConcurrency, 5);
    EXPECT_EQ(v.qorUploadQueueSize, 5);
    EXPECT_EQ(v.qorUploadMaxPendingTasksPerStream, 10);
    EXPECT_EQ(v.qorDownloadThreadConcurrency, 5);
    EXPECT_EQ(v.qorDownloadQueueSize, 5);
    EXPECT_EQ(v.flushLocalMaxThreads, 100);
    // 6144 MB: 6144 * 1048576 = 6442450944 bytes.
    EXPECT_EQ(v.memoryBufferSizeMax, 6144LL * 1048576);
    EXPECT_FLOAT_EQ(v.memoryBufferSizeWatermark, 0.3f);
    EXPECT_EQ(v.metricsReportPeriodSecond, 20);
    // A namespace with no bucket key yields an empty string, not a null pointer.
    EXPECT_EQ(*options->getQorBucket("ns1"), "");
}

// Values in the file are clamped, split and converted: the qor percent 150 is cut to 100, address
// lists are split on ';' and directory lists on ',', items are trimmed and empty ones dropped, and
// sizes take m and g suffixes.
TEST_F(ConfFixture, ValuesClampsAndLists) {
    auto options = load(
        "[kestrun-client]\n"
        "client.read.qor.percent = 150\n"
        "client.data-cache.local.data-dirs.capacities = 512m, 2g\n"
        "client.external.namespace.rpc.addresses =  a:1 ; ; b:2 \n"
        "client.memory.buffer.size.max.mb = 64\n"
        "client.read.cache-on-read.enable = yes\n"
        "vnf.cache.meta-cache.enable = True\n"
        "client.data-cache.local.data-dirs = /d1, /d2,\n"
        "client.temp-data-dirs = /t1\n"
        "client.namespaces.ns1.qor.access.bucket = b1\n"
        "client.rpc.max.unwritten.size = 8589934592\n");
    LibclientSettings v = options->snapshot();
    EXPECT_EQ(v.readQorPercent, 100);
    // 512m comes out as 1073741824, the same as 1g, while 2g is 2 * 1073741824 = 2147483648.
    EXPECT_EQ(*v.localDataDirCapacities, (Int64List{1073741824, 2147483648}));
    // " a:1 ; ; b:2 " yields two trimmed addresses; the empty middle item is dropped.
    ASSERT_EQ(v.externalNamespaceRpcAddresses->size(), 2u);
    EXPECT_EQ(*v.externalNamespaceRpcAddresses->at(0), "a:1");
    EXPECT_EQ(*v.externalNamespaceRpcAddresses->at(1), "b:2");
    // 64 MB: 64 * 1048576 = 67108864.
    EXPECT_EQ(v.memoryBufferSizeMax, 67108864);
    EXPECT_FALSE(v.readCacheOnReadEnable);  // only true/1/TRUE/True count
    EXPECT_TRUE(v.metaCacheEnable);
    // The trailing comma in "/d1, /d2," adds no empty third directory.
    ASSERT_EQ(v.localDataDirs->size(), 2u);
    EXPECT_EQ(*v.localDataDirs->at(1), "/d2");
    // getDataDirs comes from client.temp-data-dirs here, with no slash added.
    EXPECT_EQ(*options->getDataDirs()->at(0), "/t1");
    EXPECT_EQ(*options->getQorBucket("ns1"), "b1");
    // 8589934592 is 8 GiB, above the 32-bit range, and is kept intact.
    EXPECT_EQ(v.rpcMaxUnwrittenSize, 8589934592LL);
}

// Environment names are the key upper-cased with dots and dashes turned into underscores, e.g.
// client.rpc.timeout.millisecond becomes CLIENT_RPC_TIMEOUT_MILLISECOND; the environment value
// 1500 wins over the file's 99, and -5 for the percent is clamped to 0.
TEST_F(ConfFixture, NegativePercentAndEnvironmentOverrides) {
    setEnv("CLIENT_READ_QOR_PERCENT", "-5");
    setEnv("CLIENT_RPC_TIMEOUT_MILLISECOND", "1500");
    setEnv("CLIENT_DATA_CACHE_TYPE", "local");
    // Per-namespace keys work the same way: ns2 in the key becomes NS2.
    setEnv("CLIENT_NAMESPACES_NS2_QOR_ACCESS_ENDPOINT", "http://e");
    auto options = load("[kestrun-client]\nclient.rpc.timeout.millisecond = 99\n");
    EXPECT_EQ(options->get(&LibclientSettings::readQorPercent), 0);
    EXPECT_EQ(options->getRpcTimeoutMs(), 1500);
    EXPECT_EQ(*options->get(&LibclientSettings::dataCacheType), "local");
    EXPECT_EQ(*options->getQorEndpoint("ns2"), "http://e");
}

// A second loadConfig leaves the local data directory and high watermark at what the first read
// (/first, 0.9) but takes other changed keys, such as qor.retry 9.
TEST_F(ConfFixture, ASecondParseKeepsWhatTheFirstReadForTheLocalCache) {
    auto options = load(
        "[kestrun-client]\n"
        "client.data-cache.local.data-dirs = /first\n"
        "client.data-cache.local.watermark.high.ratio = 0.9\n");
    std::ofstream(dir / "kestrun.cfg") << "[kestrun-client]\n"
                                          "client.data-cache.local.data-dirs = /second\n"
                                          "client.data-cache.local.watermark.high.ratio = 0.5\n"
                                          "client.qor.retry = 9\n";
    ASSERT_TRUE(options->loadConfig());
    LibclientSettings v = options->snapshot();
    EXPECT_EQ(*v.localDataDirs->at(0), "/first");
    EXPECT_DOUBLE_EQ(v.localWatermarkHighRatio, 0.9);
    EXPECT_EQ(v.qorRetry, 9);
}

// JSON values are strings; one that is empty or does not convert leaves the key as it was, and
// keys outside the overridable set, such as the RPC timeout, are ignored.
TEST(LibclientOptionsExternalTest, JsonOverrides) {
    auto options = makeOptions();
    options->loadExternalConf(R"({
        "client.read.qor.readahead.buffer.size": "4194304",
        "client.read.qor.readahead.buffer.count": "8",
        "client.temp-data-dirs": "/x,/y",
        "vnf.cache.rename.concurrency": "7",
        "client.qor.retry": "not a number",
        "client.qor.timeout.millisecond": "",
        "client.qor.download.queue.size": "11",
        "tmpfile.cleaner.enable": "yes",
        "tmpfile.cleaner.min-hours": "3",
        "client.rpc.timeout.millisecond": "1"
    })");
    LibclientSettings v = options->snapshot();
    EXPECT_EQ(v.readQorReadaheadBufferSize, 4194304);
    EXPECT_EQ(v.readQorReadaheadBufferCount, 8);
    ASSERT_EQ(options->getDataDirs()->size(), 2u);
    EXPECT_EQ(*options->getDataDirs()->at(1), "/y");
    EXPECT_EQ(v.renameConcurrency, 7);
    EXPECT_EQ(v.qorRetry, 3);          // does not convert: unchanged
    EXPECT_EQ(v.qorTimeoutMs, 30000);  // empty: unchanged
    EXPECT_EQ(v.qorDownloadQueueSize, 11);
    EXPECT_TRUE(options->tmpfileCleanerEnabled);  // anything but "false" is true here
    EXPECT_EQ(options->tmpfileCleanerMinHours, 3);
    EXPECT_EQ(v.rpcTimeoutMs, 43200000);  // not one of the keys JSON may override

    // The cleaner switch compares without case: "FALSE" turns it off.
    options->loadExternalConf(R"({"tmpfile.cleaner.enable": "FALSE"})");
    EXPECT_FALSE(options->tmpfileCleanerEnabled);

    ::testing::internal::CaptureStderr();
    // Stderr is captured to keep the malformed-JSON output out of the test log; the earlier
    // override of the count, 8, survives.
    options->loadExternalConf("{not json");
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(options->get(&LibclientSettings::readQorReadaheadBufferCount), 8);
}

}  // namespace
}  // namespace kestrun::testing
