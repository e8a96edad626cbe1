#pragma once

// AbstractModeClient: the base of the mount clients, through which the FUSE front end reaches the
// client library, one per mounted bucket or namespace.
//
// It starts the process's client runtime once (`init_libclient`), describes the namespaces the
// front end shows, builds the request header every call of the client carries (the user of the
// uid behind the current FUSE request, the namespace and the mount's credentials), owns the inode
// and directory-entry caches, and makes the status records of files and directories being
// created. The four stream operations do nothing here; the concrete clients replace them, each
// around the stream call that the base sends through a native reader or writer (streamRead,
// streamWrite, streamEnd) with what the mode adds (its log lines and the cache entries it drops).
//
// Calling order: init_libclient; constructor; initDirEntryCache and initInodeCache; setCredential;
// then the operations from any number of threads. The first three after construction are not safe
// while other threads use the client.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <sys/types.h>

#include "common/generated/protos_fwd.h"
#include "csdk/client_result.h"
#include "csdk/mode_client_caches.h"

namespace rpc {
class IOBuf;
}  // namespace rpc

class InodeInfo;
class LibclientMain;
class NativeBlockletReader;
class NativeBlockletWriter;

// Fills a status record for a path being created: mode masked with 0777, owner and group, the
// current time, state Creating, parent id "-1", empty etag and attributes.
void initFileletProto(const std::shared_ptr<InodeInfo>& status,
                      const std::shared_ptr<std::string>& path, unsigned mode,
                      const std::shared_ptr<std::string>& user,
                      const std::shared_ptr<std::string>& group);

class AbstractModeClient {
  public:
    using StringPtr = std::shared_ptr<std::string>;
    using NamespaceInfoPtr = kestrun::protocol::type::NamespaceInfoProtoPtr;
    using NamespaceInfoList = std::shared_ptr<std::vector<NamespaceInfoPtr>>;

    // Codes of init_libclient.
    static constexpr long kInitOk = 0;
    static constexpr long kInitNoBasePath = 1;
    static constexpr long kInitRunFailed = 2;

    // Requires a completed init_libclient (or a runtime installed with setLibclientMain).
    explicit AbstractModeClient(StringPtr nsName);
    // Not virtual: mount clients are owned and destroyed through their concrete type.
    ~AbstractModeClient();
    AbstractModeClient(const AbstractModeClient&) = delete;
    AbstractModeClient& operator=(const AbstractModeClient&) = delete;

    // Starts the client runtime once per process. 0 when it runs (now or already); otherwise a
    // non-zero code after logging why: the caller reports it and does not mount. An exception
    // thrown by the runtime's start-up reaches the caller; the runtime then stays absent.
    static long init_libclient();
    // Stops the runtime and drops it.
    static void destroy_libclient();
    // For programs and tests that assemble a runtime themselves: the runtime the clients use.
    static void setLibclientMain(std::shared_ptr<LibclientMain> main);
    static std::shared_ptr<LibclientMain> getLibclientMain();

    // The namespace manager's description of `name`, or null (with a warning).
    static NamespaceInfoPtr getNamespaceInfo(const StringPtr& name);
    // Every known namespace but "cache_ns", refreshed at most every 10 seconds. Waits up to 2
    // seconds for the namespace service only when one is configured.
    static NamespaceInfoList getNamespaceInfoList();
    // Code 0 when the namespace is known; waits for the namespace service only when one is
    // configured, at most kConnectWaitMs.
    static ClientResult checkConnected(const StringPtr& name);
    static constexpr int64_t kConnectWaitMs = 5000;

    static std::shared_ptr<InodeInfo> createStatusOfDir(const StringPtr& path, unsigned mode,
                                                        const StringPtr& user,
                                                        const StringPtr& group);
    static std::shared_ptr<InodeInfo> createStatusOfFile(const StringPtr& path, unsigned mode,
                                                         const StringPtr& user,
                                                         const StringPtr& group);

    // The uid whose user name goes into request headers (getuid until the front end sets its own).
    using UidGetter = uid_t (*)();
    static void setCurrentUIDGetter(UidGetter getter);
    static UidGetter currentUIDGetter();

    // Replace the cache with a new, empty one. Capacity 0 switches it off.
    void initDirEntryCache(int capacity, int ttlSeconds);
    void initInodeCache(int capacity, int ttlSeconds);
    // Drops the expired entries of both caches (made by the init calls above, if any), so that a
    // large listing nobody looks at again gives its memory back. Returns how many went.
    size_t sweepExpiredCaches();

    // Any argument may be null: a null argument keeps the stored value. Key id with secret gives a
    // token credential; otherwise the provider named (default "NOX_ROLE") with `flag`.
    void setCredential(const char* accessKeyId, const char* accessKeySecret,
                       const char* securityToken, const char* provider, char flag);
    void setCredential(kestrun::protocol::type::DezevCredentialProtoPtr credential);

    // Object-store settings every header carries from now on: the endpoint (null: the path's or
    // the configured one) and path-style addressing. Call before the client is shared.
    void setObjectStoreSettings(StringPtr endpoint, bool pathStyle);

    kestrun::protocol::type::RequestHeaderProtoPtr makeHeader();
    StringPtr makeHeaderData();

    virtual ClientResult halvexReaderRead(const std::shared_ptr<NativeBlockletReader>& reader,
                                          char* buffer, long offset, long length, bool randomRead);
    virtual ClientResult halvexWriterWrite(std::shared_ptr<NativeBlockletWriter> writer,
                                           const char* data, unsigned long size);
    virtual ClientResult flush(const std::shared_ptr<NativeBlockletWriter>& writer);
    virtual ClientResult halvexWriterFinalize(std::shared_ptr<NativeBlockletWriter> writer);
    // halvexReaderRead with randomRead set.
    ClientResult halvexReaderRandomRead(const std::shared_ptr<NativeBlockletReader>& reader,
                                        char* buffer, long offset, long length);

    const StringPtr& getNsName() const { return _nsName; }
    InodeCache& inodeCache() { return *_inodeCache; }
    DirEntryCache& dirEntryCache() { return *_dirEntryCache; }
    bool metaCacheEnabled() const { return _metaCacheEnabled; }
    bool dataCacheEnabled() const { return _dataCacheEnabled; }

    static constexpr const char* kCacheModeNsName = "cache_ns";

  protected:
    // One stream call through the reader or writer under this client's header, waited for; the
    // call's code and (on failure) its text. A missing stream gives the stream's "no stream" code.
    // With `shared`, the reader hands over the blocks it downloaded instead of filling `buffer`.
    ClientResult streamRead(const std::shared_ptr<NativeBlockletReader>& reader, char* buffer,
                            long offset, long length, bool randomRead,
                            rpc::IOBuf* shared = nullptr);
    ClientResult streamWrite(const std::shared_ptr<NativeBlockletWriter>& writer, const char* data,
                             unsigned long size);
    // A flush, or with `finalize` the close that ends the file.
    ClientResult streamEnd(const std::shared_ptr<NativeBlockletWriter>& writer, bool finalize);

    StringPtr _nsName;
    StringPtr _accessKeyId;
    StringPtr _accessKeySecret;
    StringPtr _securityToken;
    StringPtr _provider;
    char _providerFlag = 0;
    // The encoded credential record; null until setCredential. Encoded once, read by every
    // makeHeader.
    StringPtr _credentialData;
    kestrun::protocol::type::DezevCredentialProtoPtr _credential;
    std::mutex _credentialMutex;
    StringPtr _qorEndpoint;
    bool _pathStyle = false;
    std::unique_ptr<DirEntryCache> _dirEntryCache;
    std::unique_ptr<InodeCache> _inodeCache;
    bool _dataCacheEnabled = false;
    bool _metaCacheEnabled = false;

    static std::shared_ptr<LibclientMain> _libclientMain;
};
