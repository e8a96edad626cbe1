/*
 * Holds the state shared by every mode client: one process-wide client runtime started, stopped or
 * swapped under a lock, a namespace list cached for ten seconds, and a replaceable uid lookup.
 * Each client keeps its namespace name, directory-entry and inode caches, and credentials;
 * makeHeader folds user, credentials, store endpoint and store time-out settings into the request
 * header every stream call sends. Stream reads, writes, flushes and finalizes build a
 * SimpleRequest under that header, hand a call to the native reader or writer, then block on the
 * call's waiter and turn the request's error fields into a ClientResult. A runtime must be started
 * by init_libclient or given through setLibclientMain before namespace lookups or calls can reach
 * a service.
 */
#include "csdk/abstract_mode_client.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "cache-provider/dist/dist_cache_connector_plugin.h"
#include "cache-provider/local/local_cache_connector.h"
#include "client/blocklet_stream_calls.h"
#include "client/libclient_main.h"
#include "client/libclient_options.h"
#include "client/main_util.h"
#include "client/namespace_manager.h"
#include "common/common_util.h"
#include "common/generated/clt_reader_request_proto.h"
#include "common/generated/common_j_request_proto.h"
#include "common/generated/dezev_credential_proto.h"
#include "common/generated/dezev_credential_provider_proto.h"
#include "common/generated/dezev_credential_token_proto.h"
#include "common/generated/namespace_info_proto.h"
#include "common/generated/request_header_proto.h"
#include "common/inode_info.h"
#include "common/kestrun_arguments.h"
#include "common/kestrun_log_message.h"
#include "common/kestrun_tool_run.h"
#include "csdk/native_blocklet_stream.h"
#include "csdk/sys_user_util.h"
#include "modes/qor/call/cache/cache_call_common.h"

using kestrun::protocol::type::DezevCredentialProto;
using kestrun::protocol::type::DezevCredentialProviderProto;
using kestrun::protocol::type::DezevCredentialTokenProto;
using kestrun::protocol::type::RequestHeaderProto;

// One runtime for every client in the process; init, destroy and set change it under gInitMutex.
std::shared_ptr<LibclientMain> AbstractModeClient::_libclientMain;

namespace {

// Entry lifetime for the caches each client builds; the constructor gives them capacity 0.
constexpr int kDefaultCacheTtlSeconds = 60;
// How long a fetched namespace list is reused before the next call fetches again.
constexpr int64_t kNamespaceListRefreshMs = 10000;
constexpr int64_t kNamespaceListWaitMs = 2000;
constexpr int64_t kPollMs = 50;

// Serialises init_libclient, destroy_libclient and setLibclientMain.
std::mutex gInitMutex;
// Guards gLastNamespaceList and gLastNamespaceListMs together.
std::mutex gNamespaceListMutex;
AbstractModeClient::NamespaceInfoList gLastNamespaceList =
    std::make_shared<std::vector<AbstractModeClient::NamespaceInfoPtr>>();
// 0 makes the first list request fetch.
int64_t gLastNamespaceListMs = 0;
// Atomic so the getter can be swapped while headers are being built on other threads.
std::atomic<AbstractModeClient::UidGetter> gUidGetter{&getuid};

// Wall-clock milliseconds; this clock can step backwards, which the list refresh check allows for.
int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::shared_ptr<NamespaceManager> managerOf(const std::shared_ptr<LibclientMain>& main) {
    return main ? main->getNamespaceManager() : nullptr;
}

// Starts the connectors and polls until every one is connected or `limitMs` passed. Without a
// configured namespace service there is nothing to wait for.
bool waitForConnectors(const std::shared_ptr<LibclientMain>& main, int64_t limitMs) {
    auto manager = managerOf(main);
    if (!manager) return false;
    // Returns true without starting any connector when no namespace service is configured.
    if (!kestrun::modes::qor::namespaceServiceConfigured(main)) return true;
    const auto start = std::chrono::steady_clock::now();
    manager->startConnectors();
    for (;;) {
        if (manager->isConnected()) return true;
        // Time is checked before each 50 ms sleep, so a failed wait can run up to one poll past
        // the limit.
        if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(limitMs)) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    }
}

// A null argument keeps the earlier value, while any non-null one replaces it, even an empty
// string.
AbstractModeClient::StringPtr copyOrKeep(const char* value,
                                         const AbstractModeClient::StringPtr& kept) {
    return value ? std::make_shared<std::string>(value) : kept;
}

}  // namespace

// Options are read only if a runtime is already set; otherwise both cache flags keep their
// declared defaults.
AbstractModeClient::AbstractModeClient(StringPtr nsName)
    : _nsName(std::move(nsName)),
      _dirEntryCache(std::make_unique<DirEntryCache>(0, kDefaultCacheTtlSeconds)),
      _inodeCache(std::make_unique<InodeCache>(0, kDefaultCacheTtlSeconds)) {
    auto main = _libclientMain;
    auto options = main ? main->getLibclientOptions() : nullptr;
    if (options) {
        _metaCacheEnabled = options->get(&LibclientSettings::metaCacheEnable);
        _dataCacheEnabled = options->get(&LibclientSettings::dataCacheEnable);
    }
}

AbstractModeClient::~AbstractModeClient() {
    _inodeCache.reset();
    _dirEntryCache.reset();
}

// Returns at once once a runtime exists; on any failure the runtime stays unset, so a later call
// tries again from the start.
long AbstractModeClient::init_libclient() {
    std::lock_guard<std::mutex> guard(gInitMutex);
    if (_libclientMain) return kInitOk;
    auto base = MainUtil::getBasePath();
    if (!base || base->empty()) {
        KLOG(ERROR) << "Failed to init base path";
        return kInitNoBasePath;
    }
    // The base path is set before the runtime is built.
    CommonUtil::setBasePath(base->c_str());
    auto arguments = std::make_shared<KestrunArguments>(0, nullptr, nullptr);
    // Named here: the linker keeps no unused initialiser of a static library.
    LocalCacheConnectorPlugin::install();
    DistCacheConnectorPlugin::install();
    auto main = LibclientMain::getInstance(arguments);
    // A non-zero result from starting the runtime is kInitRunFailed and the runtime is not kept.
    const int rc = kestrun_tool_run(main);
    if (rc != 0) {
        KLOG(ERROR) << "Starting halvex main failed";
        return kInitRunFailed;
    }
    if (auto options = main->getLibclientOptions()) {
        KLOG(INFO) << "libclient options: \n" << options->toString();
    }
    // Published only after a successful start, so other code never sees a half-started runtime.
    _libclientMain = main;
    // Connectors are started without waiting; list and connection checks do the waiting later.
    if (auto manager = main->getNamespaceManager()) manager->startConnectors();
    return kInitOk;
}

// Stops the runtime before dropping it; clients made afterwards read no options.
void AbstractModeClient::destroy_libclient() {
    std::lock_guard<std::mutex> guard(gInitMutex);
    if (_libclientMain) _libclientMain->stop();
    _libclientMain.reset();
}

// Replacing the runtime also drops the cached namespace list so the next request fetches from the
// new one; locks are taken init first, then list.
void AbstractModeClient::setLibclientMain(std::shared_ptr<LibclientMain> main) {
    std::lock_guard<std::mutex> guard(gInitMutex);
    _libclientMain = std::move(main);
    std::lock_guard<std::mutex> listGuard(gNamespaceListMutex);
    gLastNamespaceList = std::make_shared<std::vector<NamespaceInfoPtr>>();
    gLastNamespaceListMs = 0;
}

std::shared_ptr<LibclientMain> AbstractModeClient::getLibclientMain() { return _libclientMain; }

// A null name is logged as <null>; a missing runtime or namespace returns null.
AbstractModeClient::NamespaceInfoPtr AbstractModeClient::getNamespaceInfo(const StringPtr& name) {
    auto manager = managerOf(_libclientMain);
    NamespaceInfoPtr info = manager ? manager->getNamespaceInfo(name, StringPtr()) : nullptr;
    if (!info) {
        KLOG(WARNING) << "Namespace " << (name ? *name : std::string("<null>"))
                      << " does not exist";
    }
    return info;
}

// Example: fetched at 1000 ms, a call at 5000 ms returns the cached list and one at 12000 ms
// fetches again. If the clock stepped back, now minus the last time is negative, turns huge as
// unsigned, and forces a fetch.
AbstractModeClient::NamespaceInfoList AbstractModeClient::getNamespaceInfoList() {
    std::lock_guard<std::mutex> guard(gNamespaceListMutex);
    const int64_t now = nowMs();
    if (static_cast<uint64_t>(now - gLastNamespaceListMs) <
        static_cast<uint64_t>(kNamespaceListRefreshMs)) {
        return gLastNamespaceList;
    }
    auto main = _libclientMain;
    // A timed-out wait is only logged; the list is still built from whatever the manager holds,
    // and the list lock stays held for up to two seconds.
    if (!waitForConnectors(main, kNamespaceListWaitMs)) {
        KLOG(WARNING)
            << "Not connect to namespace after waiting for 2 seconds, fail to get namespace info";
    }
    auto result = std::make_shared<std::vector<NamespaceInfoPtr>>();
    if (auto manager = managerOf(main)) {
        if (auto all = manager->getNamespaces()) {
            for (const auto& info : *all) {
                if (!info) continue;
                const auto& name = info->getName();
                // Null entries and the cache-mode namespace are left out.
                if (name && *name == kCacheModeNsName) continue;
                result->push_back(info);
            }
        }
    }
    // The timestamp is the time before the wait, so a slow fetch shortens the next reuse window.
    gLastNamespaceListMs = now;
    gLastNamespaceList = result;
    return result;
}

// Succeeds at once if the namespace is known; otherwise waits for the connectors and checks once
// more, failing with -1 and a message for a missing runtime, a timed-out wait or an unknown name.
ClientResult AbstractModeClient::checkConnected(const StringPtr& name) {
    auto main = _libclientMain;
    auto manager = managerOf(main);
    if (!manager) return ClientResult(-1, "client runtime not started");
    if (manager->getNamespaceInfo(name, StringPtr())) return ClientResult();
    if (!waitForConnectors(main, kConnectWaitMs)) {
        const std::string text = "Not connected to the namespace service after waiting for " +
                                 std::to_string(kConnectWaitMs) + " ms";
        KLOG(WARNING) << text;
        return ClientResult(-1, text);
    }
    if (manager->getNamespaceInfo(name, StringPtr())) return ClientResult();
    return ClientResult(-1, "namespace " + (name ? *name : std::string("<null>")) + " not found");
}

// Fields are set to empty strings rather than left null, and parentId is the text "-1".
void initFileletProto(const std::shared_ptr<InodeInfo>& status,
                      const std::shared_ptr<std::string>& path, unsigned mode,
                      const std::shared_ptr<std::string>& user,
                      const std::shared_ptr<std::string>& group) {
    // Modification time in milliseconds, the unit of every InodeInfo time.
    status->mtime = nowMs();
    status->fileName = path;
    // Only the nine permission bits are kept: mode 0100644 becomes 0644.
    status->permission = static_cast<int16_t>(mode & 0777);
    status->owner = user;
    status->ownerGroup = group;
    status->etag = std::make_shared<std::string>();
    status->dcLoaded = false;
    status->parentId = std::make_shared<std::string>("-1");
    status->attributes = std::make_shared<std::string>();
    status->fileletText = std::make_shared<std::string>();
}

namespace {
// Type 0 is used for directories and 1 for files; both start in state 1.
std::shared_ptr<InodeInfo> createStatus(int32_t type, const AbstractModeClient::StringPtr& path,
                                        unsigned mode, const AbstractModeClient::StringPtr& user,
                                        const AbstractModeClient::StringPtr& group) {
    auto status = std::make_shared<InodeInfo>();
    status->type = type;
    status->state = 1;
    initFileletProto(status, path, mode, user, group);
    return status;
}
}  // namespace

std::shared_ptr<InodeInfo> AbstractModeClient::createStatusOfDir(const StringPtr& path,
                                                                 unsigned mode,
                                                                 const StringPtr& user,
                                                                 const StringPtr& group) {
    return createStatus(0, path, mode, user, group);
}

std::shared_ptr<InodeInfo> AbstractModeClient::createStatusOfFile(const StringPtr& path,
                                                                  unsigned mode,
                                                                  const StringPtr& user,
                                                                  const StringPtr& group) {
    return createStatus(1, path, mode, user, group);
}

// A null getter restores getuid.
void AbstractModeClient::setCurrentUIDGetter(UidGetter getter) {
    gUidGetter.store(getter ? getter : &getuid);
}

AbstractModeClient::UidGetter AbstractModeClient::currentUIDGetter() { return gUidGetter.load(); }

// Replacing a cache discards every entry of the old one.
void AbstractModeClient::initDirEntryCache(int capacity, int ttlSeconds) {
    _dirEntryCache = std::make_unique<DirEntryCache>(capacity, ttlSeconds);
}

void AbstractModeClient::initInodeCache(int capacity, int ttlSeconds) {
    _inodeCache = std::make_unique<InodeCache>(capacity, ttlSeconds);
}

// Returns how many expired entries both caches removed together.
size_t AbstractModeClient::sweepExpiredCaches() {
    size_t gone = 0;
    if (_dirEntryCache) gone += _dirEntryCache->sweepExpired();
    if (_inodeCache) gone += _inodeCache->sweepExpired();
    return gone;
}

// Null arguments keep the stored values, so a later call can add a security token while the stored
// key pair stays. Key id and secret both non-empty give the token form, with the security token
// only if present; otherwise the provider form is used with the stored provider, or NOX_ROLE, and
// the flag as its format. The encoded bytes are kept so makeHeader need not encode again.
void AbstractModeClient::setCredential(const char* accessKeyId, const char* accessKeySecret,
                                       const char* securityToken, const char* provider, char flag) {
    std::lock_guard<std::mutex> guard(_credentialMutex);
    _accessKeyId = copyOrKeep(accessKeyId, _accessKeyId);
    _accessKeySecret = copyOrKeep(accessKeySecret, _accessKeySecret);
    _securityToken = copyOrKeep(securityToken, _securityToken);
    _provider = copyOrKeep(provider, _provider);
    _providerFlag = flag;
    auto credential = std::make_shared<DezevCredentialProto>();
    if (_accessKeyId && !_accessKeyId->empty() && _accessKeySecret && !_accessKeySecret->empty()) {
        credential->setUseToken(true);
        auto token = std::make_shared<DezevCredentialTokenProto>();
        token->setAccessKeyId(_accessKeyId);
        token->setAccessKeySecret(_accessKeySecret);
        if (_securityToken) token->setSecurityToken(_securityToken);
        credential->setTokenData(token->encode());
    } else {
        credential->setUseToken(false);
        auto record = std::make_shared<DezevCredentialProviderProto>();
        record->setEndpoint(_provider ? _provider : std::make_shared<std::string>("NOX_ROLE"));
        record->setFormat(static_cast<int8_t>(_providerFlag));
        credential->setProviderData(record->encode());
    }
    _credential = credential;
    _credentialData = credential->encode();
}

// A null credential clears the encoded bytes as well, so headers go out without credentials.
void AbstractModeClient::setCredential(
    kestrun::protocol::type::DezevCredentialProtoPtr credential) {
    std::lock_guard<std::mutex> guard(_credentialMutex);
    _credential = credential;
    _credentialData = credential ? credential->encode() : nullptr;
}

void AbstractModeClient::setObjectStoreSettings(StringPtr endpoint, bool pathStyle) {
    _qorEndpoint = std::move(endpoint);
    _pathStyle = pathStyle;
}

// The user comes from the current uid getter at each call, so a swapped getter takes effect on the
// next header.
kestrun::protocol::type::RequestHeaderProtoPtr AbstractModeClient::makeHeader() {
    auto header = std::make_shared<RequestHeaderProto>();
    header->setUser(SysUserUtil::getUser2(gUidGetter.load()()));
    header->setNsName(_nsName);
    StringPtr credential;
    {
        std::lock_guard<std::mutex> guard(_credentialMutex);
        // Only the shared pointer is copied under the lock; the header is filled outside it.
        credential = _credentialData;
    }
    if (credential) header->setCredentialsData(credential);
    if (_qorEndpoint) header->setQorEndpoint(_qorEndpoint);
    // Path style is set only when true, never written as false.
    if (_pathStyle) header->setUseSLD(true);
    // The store requests of this client wait as the client settings say (attempts, request and
    // connect time-outs); without them the store layer's own, longer defaults would apply.
    if (auto main = _libclientMain) {
        if (auto options = main->getLibclientOptions()) {
            header->setRetryCount(options->get(&LibclientSettings::qorRetry));
            header->setTimeout(options->get(&LibclientSettings::qorTimeoutMs));
            header->setConnectionTimeout(options->get(&LibclientSettings::qorConnectionTimeoutMs));
        }
    }
    return header;
}

AbstractModeClient::StringPtr AbstractModeClient::makeHeaderData() {
    return makeHeader()->encode();
}

// These stream operations succeed without doing anything here.
ClientResult AbstractModeClient::halvexReaderRead(const std::shared_ptr<NativeBlockletReader>&,
                                                  char*, long, long, bool) {
    return ClientResult();
}

ClientResult AbstractModeClient::halvexWriterWrite(std::shared_ptr<NativeBlockletWriter>,
                                                   const char*, unsigned long) {
    return ClientResult();
}

ClientResult AbstractModeClient::flush(const std::shared_ptr<NativeBlockletWriter>&) {
    return ClientResult();
}

ClientResult AbstractModeClient::halvexWriterFinalize(std::shared_ptr<NativeBlockletWriter>) {
    return ClientResult();
}

// A random read is an ordinary read with randomRead set.
ClientResult AbstractModeClient::halvexReaderRandomRead(
    const std::shared_ptr<NativeBlockletReader>& reader, char* buffer, long offset, long length) {
    return halvexReaderRead(reader, buffer, offset, length, true);
}

namespace {

// A stream call's request: `message` under `header`.
template <typename Message>
std::shared_ptr<SimpleRequest> streamRequestOf(const std::shared_ptr<Message>& message,
                                               const AbstractModeClient::StringPtr& header) {
    message->setRequestHeaderData(header);
    return std::make_shared<SimpleRequest>(message);
}

// Waits for the stream call of `request` and gives its outcome.
ClientResult streamOutcome(ClientCallBase& call, const std::shared_ptr<SimpleRequest>& request) {
    call._waiter.wait();
    // The message is passed only for a non-zero code, so a success never carries text.
    return ClientResult(request->_errorCode,
                        request->_errorCode != 0 ? request->_errorMsg : nullptr);
}

}  // namespace

// Without a shared IOBuf the bytes land in buffer, so it must hold length bytes; with one, the
// call gets no destination and the data goes to shared.
ClientResult AbstractModeClient::streamRead(const std::shared_ptr<NativeBlockletReader>& reader,
                                            char* buffer, long offset, long length,
                                            bool randomRead, rpc::IOBuf* shared) {
    if (!reader) return ClientResult(NativeBlockletReader::kNoStreamCode, "No reader");
    auto call = std::make_shared<BlockletReaderReadCall>(_libclientMain, _nsName, StringPtr());
    auto message = std::make_shared<kestrun::protocol::type::CltReaderRequestProto>();
    message->setOffset(offset);
    message->setLength(length);
    message->setBypassCache(false);
    message->setRandomRead(randomRead);
    auto request = streamRequestOf(message, makeHeaderData());
    if (!shared) {
        request->_buffer = buffer;
        request->_bufferLength = static_cast<uint64_t>(length);
    }
    call->setClientRequest(request);
    call->offset = offset;
    call->length = length;
    call->destination = shared ? nullptr : buffer;
    call->shared = shared;
    call->randomRead = randomRead;
    call->readerFlag = false;
    // The reader takes the call and streamOutcome blocks until it finishes, so buffer need only
    // stay valid for this call.
    reader->read(call);
    return streamOutcome(*call, request);
}

ClientResult AbstractModeClient::streamWrite(const std::shared_ptr<NativeBlockletWriter>& writer,
                                             const char* data, unsigned long size) {
    if (!writer) return ClientResult(NativeBlockletWriter::kNoStreamCode, "No writer");
    auto call = std::make_shared<BlockletWriterWriteCall>(_libclientMain, _nsName, StringPtr());
    auto request = streamRequestOf(std::make_shared<kestrun::protocol::type::CommonJRequestProto>(),
                                   makeHeaderData());
    // The request points at the caller's bytes without copying; they stay valid because
    // streamOutcome waits for the call to finish.
    request->_buffer = const_cast<char*>(data);
    request->_bufferLength = size;
    call->setClientRequest(request);
    writer->write(call);
    return streamOutcome(*call, request);
}

ClientResult AbstractModeClient::streamEnd(const std::shared_ptr<NativeBlockletWriter>& writer,
                                           bool finalize) {
    if (!writer) return ClientResult(NativeBlockletWriter::kNoStreamCode, "No writer");
    auto request = streamRequestOf(std::make_shared<kestrun::protocol::type::CommonJRequestProto>(),
                                   makeHeaderData());
    // finalize closes the writer through a finalize call; otherwise the writer is only flushed.
    if (finalize) {
        auto call =
            std::make_shared<BlockletWriterFinalizeCall>(_libclientMain, _nsName, StringPtr());
        call->setClientRequest(request);
        writer->close(call);
        return streamOutcome(*call, request);
    }
    auto call = std::make_shared<BlockletWriterFlushCall>(_libclientMain, _nsName, StringPtr());
    call->setClientRequest(request);
    writer->flush(call);
    return streamOutcome(*call, request);
}
