/*
 * Turns the command line and the configuration into the client settings. `parseArguments` picks
 * the action and may set the storage port, and `parseConfigs` reads every client key from
 * HALVEX_SECTION into `values`, clamping or converting a few. Separated lists are split by
 * `refillList`, and capacity texts by `processCapacities`. Later, `loadExternalConf` replaces a
 * fixed set of those values from JSON, taking `optionsLock` exclusively only for each assignment.
 * The per-namespace getters build a key from the namespace name and read it again on every call.
 */
#include "client/libclient_options.h"

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <type_traits>

#include "common/json_data.h"
#include "common/kestrun_arguments.h"
#include "common/kestrun_log_message.h"
#include "common/kestrun_util.h"
#include "common/str_util.h"

namespace {

constexpr const char* kConfFileName = "kestrun.cfg";
constexpr const char* kConfDirEnv = "Q9SDK_CONF_DIR";
constexpr const char* kDefaultConfDir = "/usr/lib/q9brightloom-current/conf";

// The split keeps a piece made only of blanks as it is; such a piece names nothing and is dropped.
bool refillList(const StringPtr& text, const char* delim, StringPtrList& list) {
    // The list is cleared first, so the call refills it rather than appending. An absent or empty
    // text leaves it empty and the call returns false.
    list.clear();
    if (!StrUtil::isEmpty(text)) {
        StrUtil::splitString(*text, delim, list);
    }
    // Pieces that are empty or made only of spaces and tabs are dropped. For example, "a, ,b"
    // split at "," keeps "a" and "b" and drops " ".
    std::erase_if(list, [](const StringPtr& piece) {
        return piece->find_first_not_of(" \t") == std::string::npos;
    });
    return !list.empty();
}

// Builds the comma-joined text that the override log shows. A null item appears as empty text, so
// two items around it still get their commas.
std::string describeList(const StringPtrList& list) {
    std::string out;
    for (const auto& item : list) {
        if (!out.empty()) {
            out += ",";
        }
        out += item ? *item : std::string();
    }
    return out;
}

}  // namespace

// The base receives the program name, the arguments, the file name and the environment variable
// name. The action stays at none until `parseArguments` decides it.
LibclientOptions::LibclientOptions(std::shared_ptr<KestrunArguments> arguments)
    : KestrunOptions(HALVEX_PROG, std::move(arguments), kConfFileName, kConfDirEnv) {
    setDefaultConfDir(kDefaultConfDir);
    action = kActionNone;
}

LibclientOptions::~LibclientOptions() = default;

// Help or version requests fail here before the base's own checks run.
bool LibclientOptions::validate() { return action == kActionRun && KestrunOptions::validate(); }

// Copies the whole struct under the shared lock. Texts and lists are replaced whole, so the copy's
// shared pointers keep the values they had at the time of the copy.
LibclientSettings LibclientOptions::snapshot() const {
    std::shared_lock<std::shared_mutex> lock(optionsLock);
    return values;
}

void LibclientOptions::parseArguments() {
    // With no arguments, or only the program name, the program runs.
    const int count = arguments ? arguments->size() : 0;
    if (count < 2) {
        action = kActionRun;
        return;
    }
    int seen = kActionNone;
    // Arguments the loop does not recognise are ignored. Among help and version, the last one seen
    // wins, so "-help -version" gives the version action.
    for (int i = 1; i < count; ++i) {
        const std::string arg = arguments->arg(i);
        if (arg == "-?" || arg == "-help" || arg == "--help") {
            seen = kActionHelp;
        } else if (arg == "-version" || arg == "--version") {
            seen = kActionVersion;
        } else if (arg == "-storage-port") {
            // A missing value, or a value that begins with '-', leaves the port at -1 before the
            // throw.
            if (i + 1 >= count || arguments->arg(i + 1)[0] == '-') {
                values.storageRpcPort = -1;
                throw std::invalid_argument("Invalid storage port specified");
            }
            const char* text = arguments->arg(++i);
            char* end = nullptr;
            errno = 0;
            // `end == text` catches text with no digits, and `errno` catches overflow of long.
            // Only 1 to INT32_MAX is accepted, so "0" throws.
            long port = std::strtol(text, &end, 10);
            if (end == text || errno != 0 || port < 1 || port > INT32_MAX) {
                throw std::invalid_argument("Invalid storage port specified");
            }
            values.storageRpcPort = static_cast<int32_t>(port);
        }
    }
    // Only help or version change the action; anything else means run.
    action = seen == kActionNone ? kActionRun : seen;
}

StringPtr LibclientOptions::clientValue(const char* key, const char* defaultValue) const {
    return getConfValue(HALVEX_SECTION, key, defaultValue);
}

// The 32-bit and 64-bit overloads pass through the base's int and long overloads.
int32_t LibclientOptions::clientValue(const char* key, int32_t defaultValue) const {
    return getConfValue(HALVEX_SECTION, key, static_cast<int>(defaultValue));
}

int64_t LibclientOptions::clientValue(const char* key, int64_t defaultValue) const {
    return getConfValue(HALVEX_SECTION, key, static_cast<long>(defaultValue));
}

double LibclientOptions::clientValue(const char* key, double defaultValue) const {
    return getConfValue(HALVEX_SECTION, key, defaultValue);
}

bool LibclientOptions::clientFlag(const char* key, bool defaultValue) const {
    // The default is turned into "true" or "false", so a missing key goes through
    // `StrUtil::isTrue` like any configured text.
    return StrUtil::isTrue(clientValue(key, defaultValue ? "true" : "false"));
}

void LibclientOptions::parseConfigs() {
    KestrunOptions::parseConfigs();
    LibclientSettings& v = values;

    v.storageRpcHost = clientValue("client.storage.rpc.host", "127.0.0.1");
    v.storageRpcPort = clientValue("client.storage.rpc.port", -1);
    v.namespaceRpcAddress = clientValue("client.namespace.rpc.address", "");

    // The addresses are split at ";" into a fresh list, which is then installed whole.
    auto external = std::make_shared<StringPtrList>();
    processExternalNamespaces(clientValue("client.external.namespace.rpc.addresses", ""),
                              *external);
    v.externalNamespaceRpcAddresses = external;

    v.storageConnectEnable = clientFlag("client.storage.connect.enable", false);
    v.rpcBackupThreads = clientValue("client.rpc.backup.threads", 10);
    v.rpcThreadConcurrency = clientValue("client.rpc.thread.concurrency", 10);
    v.rpcTimeoutMs = clientValue("client.rpc.timeout.millisecond", 43200000);
    v.rpcBodySize = clientValue("client.rpc.body.size", 268435456);
    // `int64_t{...}` selects the 64-bit overload; a bare literal would read the value as int32.
    v.rpcMaxUnwrittenSize = clientValue("client.rpc.max.unwritten.size", int64_t{268435456});

    v.readBlockletPrefetchCount = clientValue("client.read.blocklet.prefetch.count", 16);
    v.readQorReadaheadBufferSize = clientValue("client.read.qor.readahead.buffer.size", 1048576);
    v.readQorReadaheadBufferCount = clientValue("client.read.qor.readahead.buffer.count", 4);
    v.readHdfsReadaheadBufferSize = clientValue("client.read.hdfs.readahead.buffer.size", 1048576);
    v.readHdfsReadaheadBufferCount = clientValue("client.read.hdfs.readahead.buffer.count", 0);
    v.readCacheOnReadEnable = clientFlag("client.read.cache-on-read.enable", true);
    v.readStoragePolicyIgnore = clientFlag("client.read.storagepolicy.ignore", false);
    v.readMaxPendingFlushBlocklets = clientValue("client.read.max.pending.flush.blocklets", 5);

    int32_t percent = clientValue("client.read.qor.percent", 50);
    // Clamped to 0..100, so 150 becomes 100 and -5 becomes 0.
    v.readQorPercent = percent > 100 ? 100 : (percent < 0 ? 0 : percent);

    v.dataCacheType = clientValue("client.data-cache.type", "dist");

    // These local-cache values are read only while still at their initial state (an empty list or
    // -1). A later `parseConfigs` therefore keeps what an earlier parse set.
    if (v.localDataDirs->empty()) {
        auto dirs = std::make_shared<StringPtrList>();
        processDataDirs(clientValue("client.data-cache.local.data-dirs", "/tmp"), *dirs);
        v.localDataDirs = dirs;
    }
    if (v.localWatermarkHighRatio < 0) {
        v.localWatermarkHighRatio =
            clientValue("client.data-cache.local.watermark.high.ratio", 0.8);
    }
    if (v.localWatermarkLowRatio < 0) {
        v.localWatermarkLowRatio = clientValue("client.data-cache.local.watermark.low.ratio", 0.6);
    }
    // When the text is empty, `processCapacities` still installs an empty list, so this branch
    // runs again on the next parse.
    if (v.localDataDirCapacities->empty()) {
        processCapacities(clientValue("client.data-cache.local.data-dirs.capacities", ""));
    }

    // The temporary directories go to the base's `dataDirs`, not to `values`, and are replaced on
    // every parse.
    auto tempDirs = std::make_shared<StringPtrList>();
    processDataDirs(clientValue("client.temp-data-dirs", "/tmp/"), *tempDirs);
    dataDirs = tempDirs;

    v.dataCacheEnable = clientFlag("vnf.cache.data-cache.enable", false);
    v.sliceCacheEnable = clientFlag("vnf.cache.data-cache.slicecache.enable", false);
    v.metaCacheEnable = clientFlag("vnf.cache.meta-cache.enable", false);
    v.renameConcurrency = clientValue("vnf.cache.rename.concurrency", 50);
    v.hdfsParallelBlockSize = clientValue("vnf.cache.hdfs.parallel.block.size", 524288);
    // Read as a number, not as a flag.
    v.ramCacheEnable = clientValue("vnf.cache.ram-cache.enable", 0);
    v.vnfDataCacheEnable = clientFlag("vnf.data-cache.enable", true);
    v.vnfExternalDataCacheEnable = clientFlag("vnf.external.data-cache.enable", false);
    v.vnfChecksumWriterEnable = clientFlag("vnf.checksum.writer.enable", true);

    v.qorRetry = clientValue("client.qor.retry", 3);
    v.qorTimeoutMs = clientValue("client.qor.timeout.millisecond", 30000);
    v.qorConnectionTimeoutMs = clientValue("client.qor.connection.timeout.millisecond", 3000);
    v.qorUploadThreadConcurrency = clientValue("client.qor.upload.thread.concurrency", 5);
    v.qorUploadQueueSize = clientValue("client.qor.upload.queue.size", 5);
    v.qorUploadMaxPendingTasksPerStream =
        clientValue("client.qor.upload.max-pending-tasks-per-stream", 10);
    v.qorDownloadThreadConcurrency = clientValue("client.qor.download.thread.concurrency", 5);
    v.qorDownloadQueueSize = clientValue("client.qor.download.queue.size", 5);

    v.flushLocalMaxThreads = clientValue("client.flush.local.max.threads", 100);
    // The value is widened to 64 bits before the multiplication, since 6144 * 1048576 = 6442450944
    // would overflow int32.
    v.memoryBufferSizeMax =
        static_cast<int64_t>(clientValue("client.memory.buffer.size.max.mb", 6144)) * 1048576;
    // The double that is read is narrowed to float.
    v.memoryBufferSizeWatermark =
        static_cast<float>(clientValue("client.memory.buffer.size.watermark", 0.3));
    v.nsinfoTimeoutSecond = clientValue("client.nsinfo.timeout.second", 60);
    v.metricsReportPeriodSecond = clientValue("client.metrics.report.period.second", 20);
}

bool LibclientOptions::processDataDirs(const StringPtr& text, StringPtrList& list) {
    return refillList(text, ",", list);
}

bool LibclientOptions::processExternalNamespaces(const StringPtr& text, StringPtrList& list) {
    return refillList(text, ";", list);
}

bool LibclientOptions::processCapacities(const StringPtr& text) {
    // The fresh list is installed before the empty check, so an empty text leaves no capacities.
    auto capacities = std::make_shared<Int64List>();
    values.localDataDirCapacities = capacities;
    if (StrUtil::isEmpty(text)) {
        return false;
    }
    StringPtrList pieces;
    StrUtil::splitString(*text, ",", pieces);
    for (const auto& piece : pieces) {
        int64_t bytes = 0;
        std::string error;
        if (!KestrunUtil::parseDataSizeString(*piece, &bytes, &error)) {
            // A capacity that does not parse counts as the smallest one allowed, so the list
            // still has one entry per directory.
            KLOG(WARNING) << "Invalid local cache capacity " << *piece << ": " << error;
        }
        // A piece that parses below the minimum is raised to it; for example, 536870912 becomes
        // 1073741824.
        capacities->push_back(bytes < kMinLocalCapacity ? kMinLocalCapacity : bytes);
    }
    return true;
}

void LibclientOptions::toJson(JsonData& json) const {
    KestrunOptions::toJson(json);
    // The port is read through `get` under the shared lock and stored as text.
    json.put("storagePort", std::to_string(get(&LibclientSettings::storageRpcPort)));
}

std::string LibclientOptions::toString() {
    JsonData json;
    toJson(json);
    return *json.toString();
}

template <typename T>
void LibclientOptions::getExternalConfValue(const JsonData& doc, const char* key, T& target) {
    // An absent or empty key leaves the target unchanged and logs nothing.
    StringPtr text = doc.get(std::make_shared<std::string>(key));
    if (StrUtil::isEmpty(text)) {
        return;
    }
    std::string shown;
    if constexpr (std::is_same_v<T, int32_t> || std::is_same_v<T, std::atomic<int32_t>> ||
                  std::is_same_v<T, int64_t>) {
        using Number = std::conditional_t<std::is_same_v<T, int64_t>, int64_t, int32_t>;
        Number value = 0;
        bool parsed = false;
        if constexpr (std::is_same_v<Number, int64_t>) {
            parsed = StrUtil::stoll(text, value);
        } else {
            parsed = StrUtil::stoi(text, value);
        }
        // Text that does not parse as a number is skipped silently; only the parse runs outside
        // the lock.
        if (!parsed) {
            return;
        }
        std::unique_lock<std::shared_mutex> lock(optionsLock);
        // The lock is held only for the assignment, so readers wait no longer than one store.
        target = value;
        shown = std::to_string(value);
    } else if constexpr (std::is_same_v<T, std::atomic<bool>>) {
        std::unique_lock<std::shared_mutex> lock(optionsLock);
        target = notFalse(text);
        shown = target ? "true" : "false";
    } else {
        // Any other target type fails to compile.
        static_assert(std::is_same_v<T, StringPtrListPtr>);
        auto list = std::make_shared<StringPtrList>();
        // The list is built outside the lock and split at ","; text made only of blanks installs
        // an empty list.
        processDataDirs(text, *list);
        std::unique_lock<std::shared_mutex> lock(optionsLock);
        target = list;
        shown = describeList(*list);
    }
    // Only a successful override reaches this verbose log line.
    KVLOG(99) << "Load external key " << key << " value " << shown;
}

void LibclientOptions::loadExternalConf(const std::string& json) {
    JsonData doc('/');
    // When the JSON does not parse, no value changes.
    if (!doc.fromString(json)) {
        KLOG(WARNING) << "Failed to parse conf from json";
        return;
    }
    LibclientSettings& v = values;
    getExternalConfValue(doc, "client.read.qor.readahead.buffer.size",
                         v.readQorReadaheadBufferSize);
    getExternalConfValue(doc, "client.read.qor.readahead.buffer.count",
                         v.readQorReadaheadBufferCount);
    // The temporary directories and the two cleaner keys change the base's fields, not `values`.
    getExternalConfValue(doc, "client.temp-data-dirs", dataDirs);
    getExternalConfValue(doc, "vnf.cache.rename.concurrency", v.renameConcurrency);
    getExternalConfValue(doc, "client.qor.retry", v.qorRetry);
    getExternalConfValue(doc, "client.qor.timeout.millisecond", v.qorTimeoutMs);
    getExternalConfValue(doc, "client.qor.connection.timeout.millisecond",
                         v.qorConnectionTimeoutMs);
    getExternalConfValue(doc, "client.qor.upload.thread.concurrency", v.qorUploadThreadConcurrency);
    getExternalConfValue(doc, "client.qor.upload.queue.size", v.qorUploadQueueSize);
    getExternalConfValue(doc, "client.qor.upload.max-pending-tasks-per-stream",
                         v.qorUploadMaxPendingTasksPerStream);
    getExternalConfValue(doc, "client.qor.download.thread.concurrency",
                         v.qorDownloadThreadConcurrency);
    getExternalConfValue(doc, "client.qor.download.queue.size", v.qorDownloadQueueSize);
    getExternalConfValue(doc, "tmpfile.cleaner.enable", tmpfileCleanerEnabled);
    getExternalConfValue(doc, "tmpfile.cleaner.min-hours", tmpfileCleanerMinHours);
}

StringPtr LibclientOptions::namespaceValue(const std::string& nsName, const char* suffix) const {
    // For namespace "ns1" and suffix ".qor.access.bucket", the key is
    // "client.namespaces.ns1.qor.access.bucket". An absent key gives the "" default.
    const std::string key = "client.namespaces." + nsName + suffix;
    return clientValue(key.c_str(), "");
}

StringPtr LibclientOptions::getQorBucket(const std::string& nsName) const {
    return namespaceValue(nsName, ".qor.access.bucket");
}

StringPtr LibclientOptions::getQorEndpoint(const std::string& nsName) const {
    return namespaceValue(nsName, ".qor.access.endpoint");
}

StringPtr LibclientOptions::getQorAccessKey(const std::string& nsName) const {
    return namespaceValue(nsName, ".qor.access.key");
}

StringPtr LibclientOptions::getQorAccessSecret(const std::string& nsName) const {
    return namespaceValue(nsName, ".qor.access.secret");
}
