/*
 * Runs the metadata and stream operations of a cache-mode mount, whose backend is either an object
 * store or HDFS. Each metadata operation resolves the path to its backend, builds the matching
 * call through createClientCall, runs it synchronously on the caller's thread through runCall, and
 * turns the request's code and text into a ClientResult. Status lookups and listings go through
 * the inode cache and the directory-entry cache, each filled by a loader on a miss; a listing also
 * puts every listed record into the inode cache under its normalised name. After each call,
 * changing operations and the end of a write drop the parent listings and statuses they made
 * stale, whatever the outcome. Readers and writers are native blocklet streams set up over cache
 * read and write contexts.
 */
#include "csdk/cache_mode_client.h"

#include <algorithm>
#include <initializer_list>
#include <mutex>
#include <string>
#include <type_traits>

#include "client/blocklet_stream_calls.h"
#include "client/client_call_base.h"
#include "client/libclient_main.h"
#include "client/libclient_read_context.h"
#include "client/status_list_request.h"
#include "common/error_msg.h"
#include "common/generated/clt_delete_request_proto.h"
#include "common/generated/clt_list_request_proto.h"
#include "common/generated/clt_mkdir_request_proto.h"
#include "common/generated/clt_rename_request_proto.h"
#include "common/generated/clt_status_request_proto.h"
#include "common/generated/clt_truncate_request_proto.h"
#include "common/generated/filelet_status_list_proto.h"
#include "common/generated/filelet_status_proto.h"
#include "common/generated/inode_status_proto.h"
#include "common/generated/nss_cache_filelet_open_request_proto.h"
#include "common/generated/nss_check_permission_request_proto.h"
#include "common/generated/request_header_proto.h"
#include "common/inode_info.h"
#include "common/kestrun_log_message.h"
#include "common/secret_mask.h"
#include "csdk/backend_uri.h"
#include "csdk/cache_mode_calls.h"
#include "csdk/hdfs_mode_calls.h"
#include "csdk/native_blocklet_stream.h"
#include "modes/hdfs/lib_hdfs_main.h"
#include "modes/qor/cache_write_context.h"
#include "modes/qor/call/cache/cache_mode_hooks.h"
#include "modes/qor/lib_qor_main.h"
#include "rpc/iobuf.h"

namespace pt = kestrun::protocol::type;

namespace {

// Serialises reads of cached status wrappers (see toInodeInfo).
std::mutex gCachedStatusMtx;

// A reply that arrived but does not decode: the load failed.
constexpr int kUndecodableReply = 23000;
// Sent as attrLong3 of every rename request; the value is 64 × 1024 × 1024.
constexpr int64_t kRenameBatchBytes = 67108864;

using StringPtr = std::shared_ptr<std::string>;

// Success carries a null message, so callers only see text when the code is non-zero.
ClientResult resultOf(const std::shared_ptr<ClientRequestBase>& request) {
    return ClientResult(request->_errorCode,
                        request->_errorCode != 0 ? request->_errorMsg : nullptr);
}

// Warms every lazily decoded field that readers of a cached status use, so that a cached status
// is only ever read. False when its inode record does not decode.
bool decodeForReaders(const pt::FileletStatusProtoPtr& status) {
    // A null status or one without an inode record counts as undecodable.
    auto inode = status ? status->getInode() : nullptr;
    if (!inode) return false;
    // The throwaway InodeInfo exists only so convert touches every lazy field; its result is
    // discarded.
    InodeInfo warm;
    return warm.convert(status);
}

// The delete and rename calls of the object store read a "*" below the bucket as a wildcard:
// a mount name holding one would delete or move every sibling it matches. Such a name is a
// single file to the mount, so those calls refuse it.
constexpr int kWildcardName = 28000;
bool holdsWildcard(const StringPtr& path) {
    if (!path) return false;
    const size_t sep = path->find("://");
    const size_t below = path->find('/', sep == std::string::npos ? 0 : sep + 3);
    return below != std::string::npos && path->find('*', below) != std::string::npos;
}
// Logs the path with its user info masked and fails with 28000 before any call is built.
ClientResult wildcardRefused(const StringPtr& path) {
    KLOG(WARNING) << "Refused: \"*\" in " << maskUrlUserInfo(*path)
                  << " would be taken as a wildcard";
    return ClientResult(kWildcardName, "\"*\" in a name is a wildcard to the object store");
}

}  // namespace

StringPtr getParentPath(const StringPtr& path) {
    if (!path) return S("");
    const std::string& p = *path;
    const auto slashes = std::count(p.begin(), p.end(), '/');
    const auto last = p.rfind('/');
    StringPtr parent;
    if (last == std::string::npos) {
        parent = S(p);
    } else if (slashes < 4) {
        parent = S(p.substr(0, last + 1));
    } else {
        parent = S(p.substr(0, last));
    }
    KVLOG(99) << "parentPath " << *parent;
    return parent;
}

void normaliseListedName(std::string& name) {
    const auto scheme = name.find("://");
    if (scheme == std::string::npos) {
        // A name without a scheme is logged at FATAL and left as it is.
        KLOG(FATAL) << "invalid uri " << name;
        return;
    }
    const auto firstSlash = name.find('/', scheme + 3);
    if (firstSlash == std::string::npos) {
        name.push_back('/');
        return;
    }
    if (!name.empty() && name.back() == '/' && name.size() - 1 != firstSlash) name.pop_back();
}

CacheModeClient::CacheModeClient(StringPtr nsName) : AbstractModeClient(std::move(nsName)) {
    // Both roots are made and run under the one mutex of the mode roots, the object-store root
    // first; a client built meanwhile waits until they run.
    auto root = createGlobalLibQorMain();
    // The cache-mode hooks are installed by every constructed client, outside the mutex.
    kestrun::modes::qor::installCacheModeHooks();
    {
        std::lock_guard<std::mutex> guard(libModeRootsMutex());
        // Checked under the mutex so concurrent constructors build and run a single HDFS root.
        if (!gLibHdfsMainPtr) {
            auto hdfsRoot = std::make_shared<LibHdfsMain>();
            gLibHdfsMainPtr = hdfsRoot;
            hdfsRoot->run();
        }
    }
    KVLOG(99) << "init cache client qor main " << root.get() << " hdfs main "
              << gLibHdfsMainPtr.get();
}

// Callers treat a null result as "no backend", and no call is built for it.
StringPtr CacheModeClient::backendPathOf(const StringPtr& path, const StringPtr& nsName) {
    return backendUriOf(_libclientMain, path, nsName, true);
}

// Chooses the call by the backend kind of the resolved path, and returns null when it cannot build
// one. For the object store, a `void` call type means the operation has none. For HDFS, the call
// comes from HdfsCallOf and needs a running HDFS root. Any other backend kind is refused.
template <typename QorCall>
std::shared_ptr<ClientCallBase> CacheModeClient::createClientCall(const StringPtr& path,
                                                                  const StringPtr& nsName,
                                                                  const StringPtr& nsAddress) {
    auto backend = backendPathOf(path, nsName);
    if (!backend) return nullptr;
    switch (backendKindOf(backend)) {
        case BackendKind::kObjectStore:
            if constexpr (std::is_void_v<QorCall>) {
                KLOG(WARNING) << "Namespace " << textOrNull(nsName)
                              << " has no call for this operation on " << *backend;
                return nullptr;
            } else {
                auto root = gLibQorMainPtr;
                // The object-store root's libclient main is used when it has one; otherwise the
                // client's own is used.
                auto main =
                    root && root->getLibclientMain() ? root->getLibclientMain() : _libclientMain;
                return std::make_shared<QorCall>(main, nsName, nsAddress);
            }
        case BackendKind::kHdfs:
            if constexpr (std::is_void_v<cache_mode_calls::HdfsCallOf<QorCall>>) {
                KLOG(WARNING) << "Namespace " << textOrNull(nsName)
                              << " has no call for this operation on " << *backend;
                return nullptr;
            } else {
                auto root = gLibHdfsMainPtr;
                if (!root || !root->getLibclientMain()) {
                    KLOG(WARNING) << "The HDFS mode has not started for namespace "
                                  << textOrNull(nsName);
                    return nullptr;
                }
                return std::make_shared<cache_mode_calls::HdfsCallOf<QorCall>>(root, nsName,
                                                                               nsAddress);
            }
        default:
            KLOG(WARNING) << "Namespace " << textOrNull(nsName) << " has not a valid backend "
                          << *backend;
            return nullptr;
    }
}

// Blocks until the call's waiter is released; the outcome is then read from the request's code,
// message and data.
void CacheModeClient::runCall(const std::shared_ptr<ClientCallBase>& call,
                              const std::shared_ptr<ClientRequestBase>& request) {
    call->setClientRequest(request);
    call->execute();
    call->_waiter.wait();
}

namespace {

template <typename Proto>
std::shared_ptr<SimpleRequest> requestOf(const std::shared_ptr<Proto>& message,
                                         const StringPtr& header) {
    // The header is set on the message before it is wrapped, so the call sends it.
    message->setRequestHeaderData(header);
    return std::make_shared<SimpleRequest>(message);
}

}  // namespace

void CacheModeClient::invalidateInode(const StringPtr& path) {
    KVLOG(99) << "_inodeCache->invalidate " << textOrNull(path);
    // Dereferences `path`, so callers must pass a non-null pointer.
    _inodeCache->invalidate(*path);
}

// Shared path of every changing operation. When no call can be built, it returns -1 with
// noCallText and drops nothing. Otherwise, once the call has run, it drops the parent listing of
// each staleListings entry and the inode entry of each staleStatuses entry, on success and failure
// alike. A method of 0 keeps the call's own method id.
template <typename Call, typename Proto>
ClientResult CacheModeClient::runOperation(const StringPtr& path, int32_t method,
                                           const char* noCallText,
                                           const std::shared_ptr<Proto>& message,
                                           std::initializer_list<StringPtr> staleListings,
                                           std::initializer_list<StringPtr> staleStatuses) {
    auto call = createClientCall<Call>(path, _nsName, nullptr);
    if (!call) return ClientResult(-1, noCallText);
    if (method != 0) call->setMethodId(method);
    auto request = requestOf(message, makeHeaderData());
    runCall(call, request);
    for (const auto& dir : staleListings) _dirEntryCache->invalidate(*getParentPath(dir));
    for (const auto& stale : staleStatuses) invalidateInode(stale);
    return resultOf(request);
}

ClientResult CacheModeClient::mkdir(const StringPtr& path) {
    KLOG(INFO) << "mkdir path:" << textOrNull(path);
    auto message = std::make_shared<pt::CltMkdirRequestProto>();
    message->setPath(path);
    // Only the parent listing is dropped; the new directory has no inode entry to drop.
    return runOperation<cache_mode_calls::MkdirCall>(path, 0, "Failed to create mkdir call",
                                                     message, {path}, {});
}

ClientResult CacheModeClient::renameObjects(const StringPtr& srcPath, const StringPtr& dstPath) {
    KLOG(INFO) << "renameObjects srcPath:" << textOrNull(srcPath)
               << " dstPath:" << textOrNull(dstPath);
    // Only the source is checked for a wildcard; the destination is sent as given.
    if (holdsWildcard(srcPath)) return wildcardRefused(srcPath);
    auto message = std::make_shared<pt::CltRenameRequestProto>();
    message->setSrcPath(srcPath);
    message->setDstPath(dstPath);
    message->setAttrLong3(kRenameBatchBytes);
    message->setAppendName(false);
    message->setIgnoreHidden(false);
    message->setPrefixLink(false);
    message->setBatchSize(0);
    // Both parents' listings go stale, but only the source's status is dropped.
    return runOperation<cache_mode_calls::RenameCall>(srcPath, cache_mode_calls::kRenameMethod,
                                                      "Failed to create rename call", message,
                                                      {srcPath, dstPath}, {srcPath});
}

ClientResult CacheModeClient::deleteObjects(const StringPtr& path, bool recursive) {
    KLOG(INFO) << "deleteObjects path:" << textOrNull(path) << " recursive:" << (recursive ? 1 : 0);
    // Only the path's own status and its parent's listing are dropped; entries cached below a
    // deleted directory stay.
    if (holdsWildcard(path)) return wildcardRefused(path);
    auto message = std::make_shared<pt::CltDeleteRequestProto>();
    message->setPath(path);
    message->setRecursive(recursive);
    message->setIgnoreHidden(false);
    message->setDeleteWithVersions(false);
    return runOperation<cache_mode_calls::DeleteCall>(path, cache_mode_calls::kDeleteMethod,
                                                      "Failed to create delete call", message,
                                                      {path}, {path});
}

ClientResult CacheModeClient::truncateObject(const StringPtr& path, int64_t length) {
    KLOG(INFO) << "truncateObject path:" << textOrNull(path) << " to " << length;
    auto message = std::make_shared<pt::CltTruncateRequestProto>();
    message->setPath(path);
    message->setLength(length);
    return runOperation<cache_mode_calls::TruncateCall>(path, cache_mode_calls::kTruncateMethod,
                                                        "Failed to create truncate call", message,
                                                        {path}, {path});
}

// `first` is sent as the access to check and `second` as the parent access. Nothing is cached or
// dropped.
ClientResult CacheModeClient::checkPermission(const StringPtr& path, int16_t first, int16_t second,
                                              bool flag) {
    KLOG(INFO) << "checkPermission path:" << textOrNull(path);
    auto message = std::make_shared<pt::nssCheckPermissionRequestProto>();
    message->setPath(path);
    message->setAttrFlag2(flag);
    message->setParentAccess(second);
    message->setAccess(first);
    return runOperation<cache_mode_calls::PermissionCall>(path, cache_mode_calls::kPermissionMethod,
                                                          "Failed to create permission call",
                                                          message, {}, {});
}

std::shared_ptr<InodeInfo> CacheModeClient::toInodeInfo(const pt::FileletStatusProtoPtr& status) {
    // Cached status wrappers are shared between threads, so conversion runs under
    // gCachedStatusMtx.
    std::lock_guard<std::mutex> guard(gCachedStatusMtx);
    return InodeInfo::convertFrom(status);
}

InodeCacheEntry CacheModeClient::loadStatus(const StringPtr& path) {
    KLOG(INFO) << "getObjectStatus cache miss. run loader, path:" << *path;
    InodeCacheEntry entry;
    // kStatusByOpen is set, so the open call, which answers the same record as a status call, is
    // used here.
    const bool openBranch =
        cache_mode_calls::kStatusByOpen ||
        (!_metaCacheEnabled && _dataCacheEnabled && !_dirEntryCache->contains(*path));
    std::shared_ptr<ClientCallBase> call;
    std::shared_ptr<SimpleRequest> request;
    if (openBranch) {
        call = createClientCall<cache_mode_calls::OpenCall>(path, _nsName, nullptr);
        // When no call can be built, the default entry is returned unchanged.
        if (!call) return entry;
        call->setMethodId(cache_mode_calls::kOpenMethod);
        auto message = std::make_shared<pt::NssCacheFileletOpenRequestProto>();
        message->setPath(path);
        message->setAttrFlag2(false);
        message->setAttrFlag3(false);
        message->setAttrInt4(0);
        request = requestOf(message, makeHeaderData());
    } else {
        call = createClientCall<cache_mode_calls::StatusCall>(path, _nsName, nullptr);
        if (!call) return entry;
        auto message = std::make_shared<pt::CltStatusRequestProto>();
        message->setPath(path);
        message->setLsExtended(false);
        request = requestOf(message, makeHeaderData());
    }
    runCall(call, request);
    // A service failure keeps its code and text; getObjectStatus then drops the entry so the next
    // lookup retries.
    if (request->_errorCode != 0) {
        entry.code = request->_errorCode;
        if (request->_errorMsg) entry.message = *request->_errorMsg;
        return entry;
    }
    auto status = request->_data ? pt::FileletStatusProto::fromData(request->_data) : nullptr;
    // A missing reply body, or a record whose inode does not decode, fails with 23000.
    if (!status || !decodeForReaders(status)) {
        entry.code = kUndecodableReply;
        return entry;
    }
    entry.status = status;
    entry.code = 0;
    return entry;
}

ClientResult CacheModeClient::getObjectStatus(const StringPtr& path,
                                              std::shared_ptr<InodeInfo>& status) {
    KLOG(INFO) << "getObjectStatus path:" << textOrNull(path);
    // A null path fails with -1 and empty text, before the cache is touched.
    if (!path) return ClientResult(-1, "");
    InodeCacheEntry entry = _inodeCache->get(*path, [this, &path] { return loadStatus(path); });
    // Failed loads are removed at once, so a failure is never served from the cache.
    if (entry.code != 0) {
        _inodeCache->invalidate(*path);
        return ClientResult(entry.code, entry.message);
    }
    // A record that does not convert is dropped and reported as 23000.
    auto info = toInodeInfo(entry.status);
    if (!info) {
        _inodeCache->invalidate(*path);
        return ClientResult(kUndecodableReply, "");
    }
    KLOG(INFO) << "getObjectStatus success inode:" << *info;
    // With only the data cache on, a record without a usable file id (null, empty or "-1") is
    // returned this once and then dropped, so the next lookup reloads it.
    if (!_metaCacheEnabled && _dataCacheEnabled &&
        (!info->fileId || info->fileId->empty() || *info->fileId == "-1")) {
        _inodeCache->invalidate(*path);
    }
    status = info;
    return ClientResult();
}

DirCacheEntry CacheModeClient::loadListing(const StringPtr& path, bool recursive) {
    KLOG(INFO) << "listObjects cache miss. run loader, path:" << *path;
    DirCacheEntry entry;
    auto call = createClientCall<cache_mode_calls::ListCall>(path, _nsName, nullptr);
    if (!call) return entry;
    auto message = std::make_shared<pt::CltListRequestProto>();
    message->setPath(path);
    message->setRecursive(recursive);
    message->setSummary(false);
    message->setRequestHeaderData(makeHeaderData());
    // The records as the call built them where it can hand them over, the encoded list otherwise.
    auto request = std::make_shared<StatusListRequest>(message);
    runCall(call, request);
    if (request->_errorCode != 0) {
        // Only the code is kept; the service's text is not carried into the entry.
        entry.code = request->_errorCode;
        return entry;
    }
    std::shared_ptr<StatusList> files = request->statuses;
    if (!files) {
        auto list = request->_data ? pt::FileletStatusListProto::fromData(request->_data) : nullptr;
        if (!list) {
            entry.code = kUndecodableReply;
            return entry;
        }
        files = list->getFiles();
    }
    auto children = std::make_shared<StatusList>();
    if (files) {
        children->reserve(files->size());
        for (const auto& element : *files) {
            auto inode = element ? element->getInode() : nullptr;
            // A single undecodable element fails the whole listing with 23000. Elements put into
            // the inode cache before it stay there.
            if (!inode) {
                entry.code = kUndecodableReply;
                return entry;
            }
            std::string name = textOrNull(inode->getFileName());
            normaliseListedName(name);
            // The normalised name is written back into the record, so the cached status and the
            // cache key agree.
            inode->setFileName(S(name));
            if (!decodeForReaders(element)) {
                entry.code = kUndecodableReply;
                return entry;
            }
            KVLOG(99) << "_inodeCache->put " << name;
            InodeCacheEntry child;
            child.status = element;
            child.code = 0;
            _inodeCache->put(name, child);
            // Every element is cached, but the listed directory's own record is left out of the
            // children.
            if (name != *path) children->push_back(element);
        }
    }
    entry.children = children;
    entry.code = 0;
    return entry;
}

ClientResult CacheModeClient::listObjects(const StringPtr& path, bool recursive,
                                          StatusListPtr& children) {
    KLOG(INFO) << "listObjects path:" << textOrNull(path) << " recursive:" << (recursive ? 1 : 0);
    if (!path) return ClientResult(-1, "");
    // The cache key is the path alone, so a cached listing answers later requests whatever their
    // `recursive` flag.
    DirCacheEntry entry = _dirEntryCache->get(
        *path, [this, &path, recursive] { return loadListing(path, recursive); });
    if (entry.code != 0) {
        _dirEntryCache->invalidate(*path);
        // A failed listing is dropped and reported with its code and empty text.
        return ClientResult(entry.code, "");
    }
    children = entry.children;
    return ClientResult();
}

// Stream side.

ClientResult CacheModeClient::openWithHalvexReader(const StringPtr& path,
                                                   std::shared_ptr<InodeInfo>& status,
                                                   std::shared_ptr<NativeBlockletReader>& reader) {
    KLOG(INFO) << "openWithHalvexReader path:" << textOrNull(path);
    // Without a record, the open fails with the store's file-not-found code and no reader is made.
    if (!status) {
        KLOG(ERROR) << "InodeInfo is null";
        return ClientResult(cache_mode_calls::kFileNotFound, "");
    }
    // `reader` is replaced before init, so it holds the new reader even when init fails.
    reader = std::make_shared<NativeBlockletReader>(_libclientMain);
    auto context =
        std::make_shared<CacheReadContext>(_libclientMain, path, status, makeHeader(), false,
                                           NativeBlockletReader::kDefaultBufferSize);
    // A non-zero init code is returned with empty text.
    const int rc = reader->init(context, nullptr);
    return rc == 0 ? ClientResult() : ClientResult(rc, "");
}

ClientResult CacheModeClient::createWithWriter(const StringPtr& path, bool overwrite, bool append,
                                               std::shared_ptr<InodeInfo> status,
                                               std::shared_ptr<NativeBlockletWriter>& writer) {
    KLOG(INFO) << "createFileletWithWriter path:" << textOrNull(path)
               << " overwrite:" << (overwrite ? 1 : 0) << " append:" << (append ? 1 : 0);
    // `writer` is replaced before init, as in the reader's open.
    writer = std::make_shared<NativeBlockletWriter>(_libclientMain);
    // The write context gets its own decoded copy of the request header.
    auto context = std::make_shared<CacheWriteContext>(
        path, pt::RequestHeaderProto::fromData(makeHeaderData()));
    context->inode = std::move(status);
    context->bufferSize = NativeBlockletWriter::kDefaultBufferSize;
    context->storageClass = 1;
    context->append = append;
    // A non-zero init code is returned with empty text.
    const int rc = writer->init(context, nullptr);
    return rc == 0 ? ClientResult() : ClientResult(rc, "");
}

ClientResult CacheModeClient::halvexReaderRead(const std::shared_ptr<NativeBlockletReader>& reader,
                                               char* buffer, long offset, long length,
                                               bool randomRead) {
    KLOG(INFO) << "halvexReaderRead offset:" << offset << " length:" << length;
    // Reads into the caller's buffer; randomRead is passed through to streamRead.
    return streamRead(reader, buffer, offset, length, randomRead);
}

ClientResult CacheModeClient::halvexReaderShare(const std::shared_ptr<NativeBlockletReader>& reader,
                                                rpc::IOBuf& out, long offset, long length) {
    KLOG(INFO) << "halvexReaderRead offset:" << offset << " length:" << length;
    rpc::IOBuf got;
    // With no buffer, streamRead collects the bytes in `got`; this read is always sequential.
    ClientResult result = streamRead(reader, nullptr, offset, length, false, &got);
    if (result.code != 0) return result;
    // Anything short of the full length fails, and a negative length counts as zero. Example:
    // asking for 4096 bytes and getting 1000 gives "Read of 4096 bytes returned 1000".
    if (got.size() != static_cast<size_t>(std::max(length, 0L))) {
        return ClientResult(
            ErrorCode::kQorDownloadError,
            "Read of " + std::to_string(length) + " bytes returned " + std::to_string(got.size()));
    }
    // `out` is appended to only after a complete read, so it is left unchanged on any failure.
    out.append(std::move(got));
    return result;
}

ClientResult CacheModeClient::halvexWriterWrite(std::shared_ptr<NativeBlockletWriter> writer,
                                                const char* data, unsigned long size) {
    KLOG(INFO) << "halvexWriterWrite size:" << size;
    // Only passes the bytes on to streamWrite; caches are dropped when the write ends, not here.
    return streamWrite(writer, data, size);
}

ClientResult CacheModeClient::endWrite(const std::shared_ptr<NativeBlockletWriter>& writer,
                                       bool finalize) {
    // The stream is ended first; the parent listing is then dropped whatever the result, provided
    // the writer reports a file name.
    ClientResult result = streamEnd(writer, finalize);
    // A null writer returns streamEnd's result and drops nothing.
    if (!writer) return result;
    if (auto status = writer->getFileletStatus(); status && status->fileName) {
        _dirEntryCache->invalidate(*getParentPath(status->fileName));
    }
    return result;
}

ClientResult CacheModeClient::flush(const std::shared_ptr<NativeBlockletWriter>& writer) {
    KLOG(INFO) << "halvexWriterWriter flush";
    // Ends the write without finalizing, and still drops the parent listing.
    return endWrite(writer, false);
}

ClientResult CacheModeClient::halvexWriterFinalize(std::shared_ptr<NativeBlockletWriter> writer) {
    KLOG(INFO) << "halvexWriterFinalize";
    // Finalizes the write, then drops the parent listing as a flush does.
    return endWrite(writer, true);
}
