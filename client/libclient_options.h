#pragma once

// The client library's settings: service addresses, RPC client settings, read-path and cache
// switches, object-store transfer settings, the memory quota and the metrics period. The client
// keys live in the INI section "kestrun-client" (each overridable by its environment variable);
// the runtime keys of the base live in section "kestrun".
//
// Threading: start-up parses on one thread before any service exists; afterwards every value is
// read through `get` (or a named getter), which holds `optionsLock` shared for one value, and
// `loadExternalConf` replaces values holding it exclusively. That one lock also guards the
// base's temporary-directory list, so an override never races the base's readers.

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/kestrun_options.h"
#include "common/string_ptr.h"

class JsonData;

using Int64List = std::vector<int64_t>;
using Int64ListPtr = std::shared_ptr<Int64List>;

// Every held value with its default. Texts and lists are shared and replaced whole, never edited.
struct LibclientSettings {
    // Service addresses and RPC clients.
    StringPtr storageRpcHost = std::make_shared<std::string>("127.0.0.1");
    int32_t storageRpcPort = -1;
    bool storageConnectEnable = false;
    StringPtr namespaceRpcAddress = std::make_shared<std::string>();
    StringPtrListPtr externalNamespaceRpcAddresses = std::make_shared<StringPtrList>();
    int32_t rpcBackupThreads = 10;
    int32_t rpcThreadConcurrency = 10;
    int32_t rpcBodySize = 268435456;
    int32_t rpcTimeoutMs = 43200000;
    int64_t rpcMaxUnwrittenSize = 268435456;
    int32_t nsinfoTimeoutSecond = 60;

    // Read path.
    int32_t readBlockletPrefetchCount = 16;
    int64_t readQorReadaheadBufferSize = 1048576;
    int32_t readQorReadaheadBufferCount = 4;
    int64_t readHdfsReadaheadBufferSize = 1048576;
    int32_t readHdfsReadaheadBufferCount = 0;
    bool readCacheOnReadEnable = true;
    bool readStoragePolicyIgnore = false;
    int32_t readMaxPendingFlushBlocklets = 5;
    int32_t readQorPercent = 50;

    // Data cache.
    StringPtr dataCacheType = std::make_shared<std::string>("dist");
    StringPtrListPtr localDataDirs = std::make_shared<StringPtrList>();
    Int64ListPtr localDataDirCapacities = std::make_shared<Int64List>();
    // -1 until the first parse reads them.
    double localWatermarkHighRatio = -1;
    double localWatermarkLowRatio = -1;
    bool dataCacheEnable = false;
    bool sliceCacheEnable = false;
    bool metaCacheEnable = false;
    int32_t ramCacheEnable = 0;
    int32_t renameConcurrency = 50;
    int64_t hdfsParallelBlockSize = 524288;
    bool vnfDataCacheEnable = true;
    bool vnfExternalDataCacheEnable = false;
    bool vnfChecksumWriterEnable = true;

    // Object-store transfers, memory, permits and metrics. Attempts and connect time-out keep a
    // dead endpoint's wait per store request near 3 x 3 s plus the client's back-off; a silent
    // peer's is bounded by attempts x qorTimeoutMs (90 s).
    int32_t qorRetry = 3;
    int32_t qorTimeoutMs = 30000;
    int32_t qorConnectionTimeoutMs = 3000;
    int32_t qorUploadThreadConcurrency = 5;
    int32_t qorUploadQueueSize = 5;
    int32_t qorUploadMaxPendingTasksPerStream = 10;
    int32_t qorDownloadThreadConcurrency = 5;
    int32_t qorDownloadQueueSize = 5;
    int32_t flushLocalMaxThreads = 100;
    int64_t memoryBufferSizeMax = 6144LL * 1048576;
    float memoryBufferSizeWatermark = 0.3f;
    int32_t metricsReportPeriodSecond = 20;
};

class LibclientOptions : public KestrunOptions {
  public:
    static constexpr int kActionNone = 0;
    static constexpr int kActionRun = 4;
    // Capacities of local cache directories below this are raised to it.
    static constexpr int64_t kMinLocalCapacity = 1073741824;

    explicit LibclientOptions(std::shared_ptr<KestrunArguments> arguments);
    ~LibclientOptions() override;

    // True exactly when the arguments asked the program to run.
    bool validate() override;

    // One value under the shared lock, e.g. `options->get(&LibclientSettings::rpcTimeoutMs)`.
    template <typename T>
    T get(T LibclientSettings::*field) const {
        std::shared_lock<std::shared_mutex> lock(optionsLock);
        return values.*field;
    }
    // Replaces one value under the exclusive lock (a run-time switch set from outside).
    template <typename T>
    void set(T LibclientSettings::*field, T value) {
        std::unique_lock<std::shared_mutex> lock(optionsLock);
        values.*field = value;
    }
    // Every value at once, under the shared lock.
    LibclientSettings snapshot() const;

    // The base's "argc", "argv" and "program", then "storagePort".
    void toJson(JsonData& json) const;
    std::string toString();

    // Overrides a fixed set of keys from a flat JSON object whose names are the dotted keys.
    // Text that does not parse is logged and changes nothing.
    void loadExternalConf(const std::string& json);

    // Refill `list` from `text` split at "," (or ";"); true when the list ends non-empty.
    static bool processDataDirs(const StringPtr& text, StringPtrList& list);
    static bool processExternalNamespaces(const StringPtr& text, StringPtrList& list);
    // Refills the capacities from sizes such as "512m, 2g"; false for an absent or empty text.
    bool processCapacities(const StringPtr& text);

    // Per-namespace object-store access, read from the configuration on every call.
    StringPtr getQorBucket(const std::string& nsName) const;
    StringPtr getQorEndpoint(const std::string& nsName) const;
    StringPtr getQorAccessKey(const std::string& nsName) const;
    StringPtr getQorAccessSecret(const std::string& nsName) const;

    // Named getters of the values read most.
    int32_t getRpcTimeoutMs() const { return get(&LibclientSettings::rpcTimeoutMs); }
    int32_t getStoragePort() const { return get(&LibclientSettings::storageRpcPort); }
    int32_t getMetricsReportPeriodSecond() const {
        return get(&LibclientSettings::metricsReportPeriodSecond);
    }
    int32_t getNsinfoTimeoutSecond() const { return get(&LibclientSettings::nsinfoTimeoutSecond); }

  protected:
    void parseArguments() override;
    void parseConfigs() override;

  private:
    StringPtr clientValue(const char* key, const char* defaultValue) const;
    int32_t clientValue(const char* key, int32_t defaultValue) const;
    int64_t clientValue(const char* key, int64_t defaultValue) const;
    double clientValue(const char* key, double defaultValue) const;
    bool clientFlag(const char* key, bool defaultValue) const;
    StringPtr namespaceValue(const std::string& nsName, const char* suffix) const;

    template <typename T>
    void getExternalConfValue(const JsonData& doc, const char* key, T& target);

    LibclientSettings values;
};
