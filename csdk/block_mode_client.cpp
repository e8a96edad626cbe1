/*
 * The block-mode mount client. Each metadata operation builds a request record, stamps it with
 * this client's header and runs it synchronously through runCall on the runtime reached from
 * gLibVnfMainPtr; the request's error code then becomes a ClientResult. Status lookups go through
 * the inode cache, which loadStatus fills on a miss and listFilelet fills for each listed entry.
 * Every changing call drops the affected paths, and rename and delete also drop everything below
 * them. Opening wraps the service's reply status in a block read or write context and a native
 * stream, and the stream overrides log and forward to the base's stream calls.
 */
#include "csdk/block_mode_client.h"

#include "backend/handle_ctx.h"
#include "client/blocklet_stream_calls.h"
#include "client/client_call_base.h"
#include "client/libclient_main.h"
#include "common/generated/filelet_status_list_proto.h"
#include "common/generated/filelet_status_proto.h"
#include "common/generated/inode_status_proto.h"
#include "common/generated/nss_filelet_create_request_proto.h"
#include "common/generated/nss_filelet_delete_request_proto.h"
#include "common/generated/nss_filelet_list_request_proto.h"
#include "common/generated/nss_filelet_open_request_proto.h"
#include "common/generated/nss_filelet_rename_request_proto.h"
#include "common/generated/nss_filelet_set_owner_request_proto.h"
#include "common/generated/nss_filelet_set_permission_request_proto.h"
#include "common/generated/nss_filelet_status_request_proto.h"
#include "common/generated/request_header_proto.h"
#include "common/inode_info.h"
#include "common/kestrun_log_message.h"
#include "csdk/cache_mode_client.h"
#include "csdk/native_blocklet_stream.h"
#include "modes/vnf/block_read_context.h"
#include "modes/vnf/block_write_context.h"
#include "modes/vnf/call/block/block_calls.h"
#include "modes/vnf/lib_vnf_main.h"

namespace pt = kestrun::protocol::type;
namespace vnf = kestrun::modes::vnf;

namespace {

using StringPtr = std::shared_ptr<std::string>;

constexpr int kFileCreating = 1;
constexpr int kFileType = 1;
constexpr int kNoStream = 23005;

// The text is kept only on failure, so a successful result carries none.
ClientResult blockResultOf(const std::shared_ptr<ClientRequestBase>& request) {
    return ClientResult(request->_errorCode,
                        request->_errorCode != 0 ? request->_errorMsg : nullptr);
}

// Logs which reply type failed and returns the shared bad-reply code and text, used whenever a
// successful call's body is missing or does not decode.
ClientResult badReply(const char* what) {
    KLOG(WARNING) << "Decoding and verifying " << what << " buffer failed";
    return ClientResult(vnf::kBadReplyCode, vnf::kBadReplyText);
}

// The status record of a reply body, or null when there is none that decodes.
std::shared_ptr<InodeInfo> statusOfBody(const StringPtr& body) {
    // An empty body counts as no status, the same as null, so callers report a bad reply instead
    // of decoding zero bytes.
    if (!body || body->empty()) return nullptr;
    auto status = pt::FileletStatusProto::fromData(body);
    return status ? InodeInfo::convertFrom(status) : nullptr;
}

// Null while the global vnf root is absent, which runCall turns into kNoStream.
std::shared_ptr<LibclientMain> blockRuntime() {
    auto root = gLibVnfMainPtr;
    return root ? root->getLibclientMain() : nullptr;
}

}  // namespace

// Truncation is not carried out: it only logs the request and always answers code 28000 with
// "Operation not supported".
ClientResult truncatedFilelet(const StringPtr& path, int64_t size) {
    KLOG(INFO) << "Truncate path:" << (path ? *path : std::string("<null>")) << " to " << size;
    return ClientResult(28000, "Operation not supported");
}

BlockModeClient::BlockModeClient(StringPtr nsName) : AbstractModeClient(std::move(nsName)) {
    // Obtains the vnf root before any call is made, since runCall and both open methods read
    // gLibVnfMainPtr.
    vnf::obtainLibVnfMain();
}

template <typename Call, typename Proto>
ClientResult BlockModeClient::runCall(const std::shared_ptr<Proto>& message, StringPtr* data) {
    auto main = blockRuntime();
    if (!main) return ClientResult(kNoStream, "The block mode is not running");
    auto call = std::make_shared<Call>(main, _nsName, StringPtr());
    message->setRequestHeaderData(makeHeaderData());
    auto request = std::make_shared<SimpleRequest>(message);
    call->setClientRequest(request);
    call->execute();
    call->_waiter.wait();
    if (data && request->_errorCode == 0) *data = request->_data;
    return blockResultOf(request);
}

void BlockModeClient::invalidate(const StringPtr& path) {
    KVLOG(99) << "_inodeCache->invalidate " << textOrNull(path);
    if (path) _inodeCache->invalidate(*path);
}

// Drops the cached entries strictly below path; a null path is ignored.
void BlockModeClient::invalidateBelow(const StringPtr& path) {
    if (!path) return;
    std::string prefix = *path;
    // Appending '/' makes the prefix match descendants only: for /a/b the prefix /a/b/ drops
    // /a/b/c but not /a/bc, and the size check leaves /a/b/ itself alone.
    if (prefix.empty() || prefix.back() != '/') prefix.push_back('/');
    _inodeCache->invalidateIf([&prefix](const std::string& key) {
        return key.size() > prefix.size() && key.compare(0, prefix.size(), prefix) == 0;
    });
}

// The cache loader. A failed call becomes an entry with its code and message, and a reply that
// does not decode or convert gets the bad-reply code. Only a good reply keeps the raw status
// record.
InodeCacheEntry BlockModeClient::loadStatus(const StringPtr& path) {
    auto message = std::make_shared<pt::NssFileletStatusRequestProto>();
    message->setPath(path);
    StringPtr body;
    ClientResult r = runCall<vnf::clBlockGetFileletStatusCall>(message, &body);
    InodeCacheEntry entry;
    if (r.code != 0) {
        entry.code = r.code;
        entry.message = r.msg;
        return entry;
    }
    auto status = body && !body->empty() ? pt::FileletStatusProto::fromData(body) : nullptr;
    // Decoded once here, so that readers of the cached wrapper only read it.
    if (!status || !CacheModeClient::toInodeInfo(status)) {
        entry.code = vnf::kBadReplyCode;
        entry.message = vnf::kBadReplyText;
        return entry;
    }
    entry.status = status;
    entry.code = 0;
    return entry;
}

ClientResult BlockModeClient::getFileletStatus(const StringPtr& path,
                                               std::shared_ptr<InodeInfo>& out) {
    KLOG(INFO) << "getFileletStatus path:" << textOrNull(path);
    if (!path) return ClientResult(-1, "");
    // get runs loadStatus only on a miss. An entry holding an error is removed right away, so the
    // next lookup asks the service again.
    InodeCacheEntry entry = _inodeCache->get(*path, [this, path] { return loadStatus(path); });
    if (entry.code != 0) {
        _inodeCache->invalidate(*path);
        // Only the code goes back; the stored message is dropped here.
        return ClientResult(entry.code, "");
    }
    auto info = CacheModeClient::toInodeInfo(entry.status);
    if (!info) {
        _inodeCache->invalidate(*path);
        return ClientResult(vnf::kBadReplyCode, "");
    }
    // A file still creating is returned but not kept, so a later lookup fetches it afresh.
    if (info->type == kFileType && info->state == kFileCreating) _inodeCache->invalidate(*path);
    out = info;
    return ClientResult();
}

ClientResult BlockModeClient::listFilelet(const StringPtr& path, bool recursive,
                                          StatusListPtr& out) {
    KLOG(INFO) << "listFilelet path:" << textOrNull(path) << " recursive:" << (recursive ? 1 : 0);
    if (!path) return ClientResult(-1, "");
    auto message = std::make_shared<pt::NssFileletListRequestProto>();
    message->setPath(path);
    message->setRecursive(recursive);
    StringPtr body;
    ClientResult r = runCall<vnf::clBlockListFileletCall>(message, &body);
    if (r.code != 0) return r;
    // A success without a decodable list, or any element without an inode or failing conversion,
    // fails the whole listing; entries cached before that element stay cached.
    auto list = body && !body->empty() ? pt::FileletStatusListProto::fromData(body) : nullptr;
    if (!list) return badReply("FileletStatusList");
    auto entries = std::make_shared<StatusList>();
    if (const auto& files = list->getFiles()) {
        for (const auto& element : *files) {
            auto inode = element ? element->getInode() : nullptr;
            if (!inode) return badReply("FileletStatusList");
            std::string key = textOrNull(inode->getFileName());
            // The name is normalised and written back into the record, so the cache key and the
            // returned record carry the same name.
            normaliseListedName(key);
            inode->setFileName(S(key));
            auto info = CacheModeClient::toInodeInfo(element);
            if (!info) return badReply("FileletStatusList");
            // Creating entries are not cached, in line with getFileletStatus.
            if (info->state != kFileCreating) {
                KVLOG(99) << "_inodeCache->put " << key;
                InodeCacheEntry cached;
                cached.status = element;
                cached.code = 0;
                _inodeCache->put(key, cached);
            }
            // The listed path itself is cached but left out of the result, so a directory's
            // listing returns only its children.
            if (key != *path) entries->push_back(element);
        }
    }
    out = entries;
    return r;
}

ClientResult BlockModeClient::createFilelet(const StringPtr& path, int overwrite,
                                            const std::shared_ptr<InodeInfo>& status,
                                            StringPtr& fileId, std::shared_ptr<InodeInfo>* created) {
    KLOG(INFO) << "createFilelet path:" << textOrNull(path) << " overwrite:" << overwrite;
    if (!path || !status) return ClientResult(-1, "");
    auto message = std::make_shared<pt::NssFileletCreateRequestProto>();
    message->setPath(path);
    // The caller's status record is sent encoded; on success it also receives the file id the
    // service assigned.
    message->setStatusData(status->encodeForRpc());
    message->setOverwrite(overwrite);
    StringPtr body;
    ClientResult r = runCall<vnf::clBlockCreateFileletCall>(message, &body);
    // A create replaces what was cached of the path, whatever the outcome.
    invalidate(path);
    if (r.code != 0) return r;
    auto made = statusOfBody(body);
    // A success whose status lacks a file id is treated as a bad reply.
    if (!made || !made->fileId) return badReply("FileletStatus");
    fileId = made->fileId;
    status->fileId = made->fileId;
    // A reply without a name gets the requested path, so callers of created always see a name.
    if (!made->fileName) made->fileName = path;
    if (created) *created = made;
    return r;
}

ClientResult BlockModeClient::renameFilelet(const StringPtr& srcPath, const StringPtr& dstPath) {
    KLOG(INFO) << "renameFilelet srcPath:" << textOrNull(srcPath)
               << " dstPath:" << textOrNull(dstPath);
    auto message = std::make_shared<pt::NssFileletRenameRequestProto>();
    message->setSrcPath(srcPath);
    message->setDstPath(dstPath);
    message->setAppendName(false);
    message->setIgnoreHidden(false);
    ClientResult r = runCall<vnf::clBlockRenameFileletCall>(message);
    // Both paths and everything below them are dropped whatever the result, so no cached entry
    // survives under either the old or the new name.
    invalidate(srcPath);
    invalidate(dstPath);
    invalidateBelow(srcPath);
    invalidateBelow(dstPath);
    return r;
}

ClientResult BlockModeClient::deleteFilelet(const StringPtr& path, bool recursive) {
    KLOG(INFO) << "deleteFilelet path:" << textOrNull(path) << " recursive:" << (recursive ? 1 : 0);
    auto message = std::make_shared<pt::NssFileletDeleteRequestProto>();
    message->setPath(path);
    message->setRecursive(recursive);
    message->setIgnoreHidden(false);
    ClientResult r = runCall<vnf::clBlockDeleteFileletCall>(message);
    // The path and its whole subtree are dropped even when the delete failed.
    invalidate(path);
    invalidateBelow(path);
    return r;
}

ClientResult BlockModeClient::setPermissionFilelet(const StringPtr& path, int16_t permission,
                                                   int16_t second, bool flag) {
    KLOG(INFO) << "setPermissionFilelet path:" << textOrNull(path) << " permission:" << permission;
    auto message = std::make_shared<pt::NssFileletSetPermissionRequestProto>();
    message->setPath(path);
    message->setPermission(permission);
    message->setAttrShort3(second);
    message->setAttrFlag4(flag);
    ClientResult r = runCall<vnf::clBlockSetPermCall>(message);
    invalidate(path);
    return r;
}

ClientResult BlockModeClient::setOwnerFilelet(const StringPtr& path, const StringPtr& user,
                                              const StringPtr& group, bool flag) {
    KLOG(INFO) << "setOwnerFilelet path:" << textOrNull(path)
               << " username:" << (user ? *user : std::string("(nullptr)"))
               << " groupName:" << (group ? *group : std::string("(nullptr)"));
    auto message = std::make_shared<pt::NssFileletSetOwnerRequestProto>();
    message->setPath(path);
    // A null user or group leaves that field unset instead of sending an empty name.
    if (user) message->setUsername(user);
    if (group) message->setGroupName(group);
    message->setAttrFlag4(flag);
    ClientResult r = runCall<vnf::clBlockSetOwnerCall>(message);
    invalidate(path);
    return r;
}

ClientResult BlockModeClient::openWithHalvexReader(const StringPtr& path,
                                                   std::shared_ptr<NativeBlockletReader>& reader,
                                                   std::shared_ptr<InodeInfo>* status) {
    KLOG(INFO) << "openWithHalvexReader path:" << textOrNull(path);
    auto message = std::make_shared<pt::NssFileletOpenRequestProto>();
    message->setPath(path);
    message->setAttrFlag2(false);
    message->setAttrFlag3(true);
    message->setAttrLong5(0);
    message->setAttrInt6(0);
    StringPtr body;
    ClientResult r = runCall<vnf::clBlockOpenFileletCall>(message, &body);
    if (r.code != 0) return r;
    auto info = statusOfBody(body);
    if (!info) return badReply("FileletStatus");
    if (!info->fileName) info->fileName = path;
    // The reader gets the shared runtime, while its context takes the vnf root, the status from
    // the open reply and a fresh header from this client.
    auto opened = std::make_shared<NativeBlockletReader>(_libclientMain);
    auto context = std::make_shared<BlockReadContext>(gLibVnfMainPtr, path, info, false, true,
                                                      true, makeHeader());
    context->readBufferSize = NativeBlockletReader::kDefaultBufferSize;
    auto handle = std::make_shared<HandleCtx>();
    // On failure the handle's code is used when non-zero, else kNoStream, and the half-built
    // reader is closed; reader and status stay untouched.
    if (opened->init(context, handle) != 0) {
        const int code = handle->code != 0 ? handle->code : kNoStream;
        KLOG(WARNING) << "Failed to initialize the reader of " << textOrNull(path) << ": "
                      << textOrNull(handle->message);
        opened->close();
        return ClientResult(code, handle->message ? *handle->message
                                                  : std::string("Failed to open the reader"));
    }
    reader = opened;
    if (status) *status = info;
    return r;
}

ClientResult BlockModeClient::createFileletWithWriter(const StringPtr& path, int overwrite,
                                                      const std::shared_ptr<InodeInfo>& status,
                                                      std::shared_ptr<NativeBlockletWriter>& writer) {
    KLOG(INFO) << "createFileletWithWriter path:" << textOrNull(path) << " overwrite:" << overwrite;
    StringPtr fileId;
    std::shared_ptr<InodeInfo> created;
    ClientResult r = createFilelet(path, overwrite, status, fileId, &created);
    if (r.code != 0) return r;
    auto made = std::make_shared<NativeBlockletWriter>(_libclientMain);
    // The writer follows what the service made of the file (its storage policy, compression and
    // crypto policy come from the directory), not the record built here.
    auto context = std::make_shared<BlockWriteContext>(
        path, pt::RequestHeaderProto::fromData(makeHeaderData()), created);
    context->bufferSize = NativeBlockletWriter::kDefaultBufferSize;
    // Any non-zero overwrite counts as true here, e.g. 2, while createFilelet sent the integer as
    // given.
    context->overwrite = overwrite != 0;
    auto handle = std::make_shared<HandleCtx>();
    // A writer that cannot start leaves a created file behind, so it is deleted non-recursively. A
    // failed delete is only logged, and the writer's own error is what returns.
    if (made->init(context, handle) != 0) {
        const int code = handle->code != 0 ? handle->code : kNoStream;
        const std::string text =
            handle->message ? *handle->message : std::string("Failed to open the writer");
        KLOG(WARNING) << "Failed to initialize the writer of " << textOrNull(path) << ": " << text;
        made.reset();
        ClientResult d = deleteFilelet(path, false);
        if (d.code != 0) {
            KLOG(WARNING) << "Could not delete " << textOrNull(path) << " after the failed open: "
                          << d.msg;
        }
        return ClientResult(code, text);
    }
    writer = made;
    return r;
}

ClientResult BlockModeClient::halvexReaderRead(const std::shared_ptr<NativeBlockletReader>& reader,
                                               char* buffer, long offset, long length,
                                               bool randomRead) {
    // Per-chunk calls log only at verbose level 1, unlike the metadata calls.
    KVLOG(1) << "hxrRead offset:" << offset << " length:" << length;
    return streamRead(reader, buffer, offset, length, randomRead);
}

ClientResult BlockModeClient::halvexWriterWrite(std::shared_ptr<NativeBlockletWriter> writer,
                                                const char* data, unsigned long size) {
    KVLOG(1) << "hxwWrite size:" << size;
    return streamWrite(writer, data, size);
}

ClientResult BlockModeClient::flush(const std::shared_ptr<NativeBlockletWriter>& writer) {
    KLOG(INFO) << "hxwWriter flush";
    return streamEnd(writer, false);
}

ClientResult BlockModeClient::halvexWriterFinalize(std::shared_ptr<NativeBlockletWriter> writer) {
    KLOG(INFO) << "hxwFinalize";
    ClientResult result = streamEnd(writer, true);
    // Finalizing a null writer returns the stream's result without touching the cache.
    if (!writer) return result;
    KLOG(INFO) << "hxwFinalize finished";
    // After the close the cached status of the written file is dropped, so the next lookup asks
    // the service; the close's result is returned even when it failed.
    if (auto status = writer->getFileletStatus(); status && status->fileName) {
        invalidate(status->fileName);
    }
    return result;
}
