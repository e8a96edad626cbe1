// The recover call: staged writes of a lost recoverable writer made into their objects.

#include "modes/qor/call/cache/cache_recover_call.h"

#include <charconv>
#include <stdexcept>
#include <vector>

#include "backend/backend_requests.h"
#include "backend/fs_backend.h"
#include "backend/handle_ctx.h"
#include "backend/qor_op_context.h"
#include "client/client_backend_service.h"
#include "client/libclient_main.h"
#include "client/namespace_manager.h"
#include "common/error_msg.h"
#include "common/generated/clt_recover_reply_proto.h"
#include "common/generated/clt_recover_request_proto.h"
#include "common/generated/flush_info_proto.h"
#include "common/generated/nss_filelet_delete_request_proto.h"
#include "common/generated/recover_info_list_proto.h"
#include "common/generated/recover_info_proto.h"
#include "common/generated/request_header_proto.h"
#include "common/inode_info.h"
#include "common/json_data.h"
#include "common/kestrun_log_message.h"
#include "common/kestrun_url.h"
#include "common/secret_mask.h"
#include "modes/qor/call/cache/cache_admin_calls.h"
#include "modes/qor/call/cache/cache_call_common.h"
#include "modes/qor/flush_staging_manifest.h"
#include "modes/qor/flush_staging_paths.h"
#include "qor/qor_records.h"
#include "rpc/iobuf.h"

namespace kestrun::modes::qor {

using namespace kestrun::protocol::type;

namespace {

// The operation name given to the permission check of the recover call.
constexpr const char* kRecoverOperation = "cacheRecoverRequest";
// Listing page size of a directory's staging folder.
constexpr int32_t kRecoverListPage = 1000;

// User info in URLs is masked before any recover text is logged or returned.
std::string maskedText(const std::string& s) { return maskUrlUserInfo(s); }

bool hasSuffix(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() &&
           s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool hasPrefix(const std::string& s, const std::string& prefix) {
    // A string shorter than the prefix compares unequal, so it is never reported as having that
    // prefix.
    return s.compare(0, prefix.size(), prefix) == 0;
}

// A whole decimal text of the type's range (leading zeros allowed).
template <typename T>
bool parseWholeDecimal(const std::string& text, T& value) {
    // Rejects empty text, trailing characters and values outside T's range. For example, "0042"
    // gives 42, while "42x" and "" fail. For an unsigned T, "-1" also fails.
    if (text.empty()) return false;
    const char* end = text.data() + text.size();
    auto [at, error] = std::from_chars(text.data(), end, value);
    return error == std::errc() && at == end;
}

// True when a staged key lies below `folder` and has no "." or ".." component or NUL byte.
bool keyInsideFolder(const std::string& key, const std::string& folder) {
    // The key must start with the folder followed by "/", and contain no NUL byte.
    if (!hasPrefix(key, folder + "/") || key.find('\0') != std::string::npos) return false;
    size_t begin = folder.size() + 1;
    // Walks the components after the folder. With folder "st" and key "st/p/1", the parts are "p"
    // and "1" and the key passes, while "st/p/../q" is rejected at "..". Empty components, as in
    // "st//x" or a trailing "/", are allowed.
    while (begin <= key.size()) {
        size_t end = key.find('/', begin);
        if (end == std::string::npos) end = key.size();
        const std::string part = key.substr(begin, end - begin);
        if (part == "." || part == "..") return false;
        begin = end + 1;
    }
    return true;
}

class MetadataDeleteCall : public ClientCallBase {
  public:
    using ClientCallBase::ClientCallBase;
    // Sends the prepared request to the namespace service under whichever method id was set on the
    // call.
    void execute() override { rpcCall2Nss(); }
};

}  // namespace

// One file's backend URL, context, staging folder and manifest URL.
struct clCacheRecoverCall::FileTarget {
    StringPtr path;
    std::shared_ptr<KestrunUrl> url;
    std::shared_ptr<QorOpContext> context;
    std::shared_ptr<KestrunUrl> stagingUrl;
    // The staging URL text serves both as the store path that is removed and as the path the
    // metadata delete names.
    StringPtr stagingText;
    StringPtr manifestUrl;
};

clCacheRecoverCall::clCacheRecoverCall(std::shared_ptr<LibclientMain> main,
                                       std::shared_ptr<ClientRequestBase> request)
    : ClientCallBase(std::move(main), std::move(request)) {
    // Every recover call runs under kNssCacheRecoverFilelet, whichever constructor built it.
    setMethodId(kNssCacheRecoverFilelet);
}

clCacheRecoverCall::clCacheRecoverCall(const std::shared_ptr<LibQorMain>& root,
                                       std::shared_ptr<ClientRequestBase> request)
    : clCacheRecoverCall(runtimeOf(root), std::move(request)) {}

clCacheRecoverCall::clCacheRecoverCall(std::shared_ptr<LibclientMain> main, const StringPtr& nsName,
                                       const StringPtr& nsAddress)
    : ClientCallBase(std::move(main), nsName, nsAddress) {
    setMethodId(kNssCacheRecoverFilelet);
}

clCacheRecoverCall::~clCacheRecoverCall() = default;

StringPtr clCacheRecoverCall::fixFlushStagingPath(const StringPtr& stagingDir) {
    // A null staging folder is normalised as the empty text, which execute then rejects as "flush
    // disabled".
    return textOf(flush_staging::normaliseDir(stagingDir ? *stagingDir : std::string()));
}

StringPtr clCacheRecoverCall::getQorFlushStagingPath(const KestrunUrl& url, const StringPtr& dir) {
    auto staging = flush_staging::stagingUrlOf(url, dir ? *dir : std::string());
    // Null when no staging URL can be formed for this URL and folder.
    return staging ? textOf(staging->toString()) : nullptr;
}

StringPtr clCacheRecoverCall::getQorManifestPath(const KestrunUrl& url, const StringPtr& dir) {
    auto staging = flush_staging::stagingUrlOf(url, dir ? *dir : std::string());
    if (!staging) return nullptr;
    return textOf(flush_staging::childUrlOf(*staging, flush_staging::kManifestName)->toString());
}

StringPtr clCacheRecoverCall::getQorPath(const KestrunUrl& url, const StringPtr& key) {
    // Replaces the URL's path with the key, adding a leading "/" when it has none. For example,
    // the key "d/f" becomes the path "/d/f", and a null key gives "/".
    if (!url.isValid()) return nullptr;
    KestrunUrl copy(url.toString());
    const std::string k = key ? *key : std::string();
    copy.setPath(hasPrefix(k, "/") ? k : "/" + k);
    return textOf(copy.toString());
}

StringPtr clCacheRecoverCall::getQorRealPath(const KestrunUrl& url, const StringPtr& dir,
                                             const StringPtr& key) {
    const std::string k = key ? *key : std::string();
    const std::string d = dir ? *dir : std::string();
    // The manifest must lie below the staging folder of the scanned directory.
    auto staging = flush_staging::stagingUrlOf(url, d);
    // The key must pass three checks: the folder is non-empty, the key lies below the staging
    // URL's path, and it lies below the folder itself with no "." or ".." component. A failing key
    // is logged and returns null.
    if (d.empty() || !staging || !hasPrefix(k, staging->getPath() + "/") ||
        !keyInsideFolder(k, d)) {
        KLOG(WARNING) << "qorRecoverKey " << maskedText(k) << " invalid";
        return nullptr;
    }
    // The first d.size() characters, the folder, are dropped, leaving the slash-led rest of the
    // key. A trailing manifest name is then cut off, and what remains is mapped onto the URL.
    std::string real = k.substr(d.size());
    if (hasSuffix(real, MANIFEST_FILE))
        real.resize(real.size() - std::string(MANIFEST_FILE).size());
    return getQorPath(url, textOf(real));
}

bool clCacheRecoverCall::isManifest(const StringPtr& path) {
    return path && hasSuffix(*path, MANIFEST_FILE);
}

void clCacheRecoverCall::fail(int32_t code, const std::string& message) {
    KLOG(WARNING) << "Recover: " << maskedText(message) << " (" << code << ")";
    // Every failure is logged, but only the first code and message are kept for the answer. A zero
    // code is stored as -1, so that firstCode != 0 still marks the call as failed.
    if (firstCode != 0) return;
    firstCode = code != 0 ? code : -1;
    firstMessage = message;
}

bool clCacheRecoverCall::backendOk(const std::shared_ptr<HandleCtx>& result) {
    if (result && result->code == 0) return true;
    // A missing backend result counts as failure with code -1.
    fail(result ? result->code : -1,
         result && result->message ? *result->message : std::string("no backend result"));
    return false;
}

void clCacheRecoverCall::execute() {
    auto message = CltRecoverRequestProto::fromData(prepareRequest());
    if (!message) {
        KLOG(WARNING) << "Decoding and verifying CltRecoverRequest buffer failed";
        processError(ErrorCode::kFlatbufferCorrupted,
                     textOf(errorMsgOf(ErrorCode::kFlatbufferCorrupted)));
        return;
    }
    CacheCallChecks checks(*this);
    if (!checks.checkHeader()) return;
    // The checked header is kept for mapFile and deleteMetadata, which need it later for every
    // file.
    header = checks.header;

    const StringPtr path = message->getPath();
    std::shared_ptr<FlushInfoProto> flushInfo;
    if (message->getFlushInfoData()) {
        flushInfo = message->getFlushInfo();
        // A FlushInfo that does not decode is only logged. It then leaves flushInfo null, and the
        // call ends with "flush disabled".
        if (!flushInfo) KLOG(WARNING) << "Decoding and verifying FlushInfo buffer failed";
    }
    auto self = shared_from_this();
    // Write-execute permission on the path is asked before the path is checked for emptiness.
    if (!checks.permit(self, path, kActionWriteExecute, kActionNone, kRecoverOperation)) return;
    if (!path || path->empty()) {
        processError(-1, textOf("path invalid"));
        return;
    }
    // The staging folder must name a directory: an empty or root one would put the staging
    // area below the file's own key.
    const StringPtr stagingDir =
        fixFlushStagingPath(flushInfo ? flushInfo->getStagingPath() : nullptr);
    if (!flushInfo || !flushInfo->getFlushEnabled() || stagingDir->empty()) {
        processError(-1, textOf("flush disabled"));
        return;
    }

    RecoverInfoListProto list;
    // The list starts with an empty vector, so a successful reply carries an empty list when
    // nothing was recovered.
    list.setRecoverInfos(std::make_shared<std::vector<RecoverInfoProtoPtr>>());
    if (message->getRecursive()) {
        // A recursive request scans the staging folder of the directory for manifests. Otherwise
        // the path itself is recovered as one file.
        recoverDir(path, stagingDir, true, list);
    } else {
        recoverFile(path, stagingDir, list);
    }
    // One failure anywhere fails the whole call, but the files recovered before it stay recovered.
    // The message carries the counts, for example "...; recovered 3 of 5 files".
    if (firstCode != 0) {
        processError(firstCode, textOf(firstMessage + "; recovered " + std::to_string(recovered) +
                                       " of " + std::to_string(attempted) + " files"));
        return;
    }
    CltRecoverReplyProto reply;
    reply.setRecoverInfoListData(list.encode());
    reply.setStatus(0);
    processReply(reply.encode());
}

bool clCacheRecoverCall::mapFile(const StringPtr& path, FileTarget& target) {
    target.path = path;
    auto manager = _main ? _main->getNamespaceManager() : nullptr;
    // formatCacheModeUrl fills in both the URL and the op context. A missing URL, an invalid URL
    // or a missing context all fail with kUrlError.
    target.url =
        manager && path ? manager->formatCacheModeUrl(path, header, target.context) : nullptr;
    if (!target.url || !target.url->isValid()) {
        fail(kUrlError, "Url error for the path");
        return false;
    }
    if (!target.context) {
        fail(kUrlError, "Url error for the path");
        return false;
    }
    // A caller-named endpoint goes only with the caller's own keys.
    const StringPtr& asked = header->getQorEndpoint();
    // When the header names an endpoint but the caller is not using its own credential, the
    // context's endpoint is replaced by the configured one for the namespace.
    if (asked && !asked->empty() && !usesOwnCredential(*header)) {
        target.context->setEndpoint(
            textOf(configuredEndpoint(_main, header->getNsName(), target.url->getEndpoint())));
    }
    return true;
}

void clCacheRecoverCall::recoverDir(const StringPtr& path, const StringPtr& stagingDir,
                                    bool recursive, RecoverInfoListProto& list) {
    FileTarget dir;
    if (!mapFile(path, dir)) {
        // A directory that cannot be mapped counts as one attempted file. mapFile has already
        // recorded the failure.
        ++attempted;
        return;
    }
    auto staging = flush_staging::stagingUrlOf(*dir.url, *stagingDir);
    auto service = _main ? _main->getCacheService() : nullptr;
    auto fs = service ? service->getFsBackend() : nullptr;
    if (!staging || !fs) {
        ++attempted;
        fail(kUrlError, "Url error for the path");
        return;
    }
    std::vector<InodeInfo> entries;
    auto request = std::make_shared<BeListRequest>();
    request->path = textOf(staging->toString());
    // One list request is sent, with at most kRecoverListPage keys, recursive as the caller asked.
    request->recursive = recursive;
    request->summary = false;
    request->maxKeys = kRecoverListPage;
    request->entries = &entries;
    request->context = dir.context;
    auto listed = fs->list(request);
    // A missing staging folder is neither counted nor a failure.
    if (listed && listed->code == kFileNotFound) return;  // no staging folder: nothing to recover
    if (!backendOk(listed)) {
        ++attempted;
        return;
    }
    for (const auto& entry : entries) {
        // Only manifest entries are used; a file's staged parts are found through its manifest.
        if (!isManifest(entry.fileName)) continue;
        const std::string& name = *entry.fileName;
        std::string key = name;
        // A listed name that is a full URL is reduced to its path. One that does not parse is
        // skipped without a failure.
        if (name.find("://") != std::string::npos) {
            KestrunUrl listedUrl(name);
            if (!listedUrl.isValid()) continue;
            key = listedUrl.getPath();
        }
        auto real = getQorRealPath(*dir.url, stagingDir, textOf(key));
        // A key that is rejected is skipped and is not counted. getQorRealPath has already logged
        // it.
        if (!real) continue;
        recoverFile(real, stagingDir, list);
    }
}

bool clCacheRecoverCall::readManifest(const FileTarget& target) {
    // The manifest of the previous file is dropped first, so a failed read never leaves an old
    // manifest in place.
    manifest.reset();
    auto fs = _main->getCacheService()->getFsBackend();
    InodeInfo status;
    auto head = std::make_shared<BeGetStatusRequest>();
    head->path = target.manifestUrl;
    head->info = &status;
    head->context = target.context;
    auto found = fs->getStatus(head);
    if (!backendOk(found)) return false;
    getClientRequest()->setBackendRequestId(found->requestId);
    // A negative size, or a size above kPartBufferSize, fails before any bytes are read.
    if (status.size < 0 || static_cast<uint64_t>(status.size) > kPartBufferSize) {
        fail(kBadRequestCode, "manifest " + maskedText(*target.manifestUrl) + " is too large");
        return false;
    }
    IOBufPtr data;
    auto read = std::make_shared<BeReadRequest>();
    read->path = target.manifestUrl;
    read->offset = 0;
    read->length = status.size;
    read->data = &data;
    read->context = target.context;
    if (!backendOk(fs->read(read))) return false;
    const std::string text = data ? data->to_string() : std::string();
    auto document = std::make_shared<JsonData>();
    // The whole object is read in one request and must parse as JSON. The manifest then wraps the
    // parsed document.
    if (!document->fromString(text)) {
        fail(kBadRequestCode, "manifest " + maskedText(*target.manifestUrl) + " is not valid JSON");
        return false;
    }
    manifest = std::make_shared<FlushStagingManifest>(document);
    return true;
}

// Fills `buffer` from offset `length` with the partitions of part `partId`, in the order the
// manifest numbers them. `buffer` must already hold kPartBufferSize bytes, and `length` stays at
// or below kPartBufferSize throughout.
bool clCacheRecoverCall::readPartPartitions(const FileTarget& target, const StringPtr& partId,
                                            std::string& buffer, uint64_t& length) {
    auto fs = _main->getCacheService()->getFsBackend();
    const std::string folder = target.stagingUrl->getPath();
    // Every key is checked before any partition is read.
    std::vector<std::string> keys;
    // Partition numbers run from 1 until the manifest gives no key. One key outside the staging
    // folder fails the part before any store request is made.
    for (uint64_t n = 1; n <= kPartBufferSize; ++n) {
        StringPtr key = manifest->getPartPartitionPath(partId, textOf(std::to_string(n)));
        if (!key || key->empty()) break;
        if (!keyInsideFolder(*key, folder)) {
            fail(kBadRequestCode, "manifest " + maskedText(*target.manifestUrl) + ": partition " +
                                      std::to_string(n) + " lies outside the staging folder");
            return false;
        }
        keys.push_back(*key);
    }
    for (const auto& key : keys) {
        // Each partition key is mapped onto the file's own URL, so it is read with the same
        // endpoint and context as the file.
        const StringPtr partition = getQorPath(*target.url, textOf(key));
        InodeInfo status;
        auto head = std::make_shared<BeGetStatusRequest>();
        head->path = partition;
        head->info = &status;
        head->context = target.context;
        auto found = fs->getStatus(head);
        if (!backendOk(found)) return false;
        getClientRequest()->setBackendRequestId(found->requestId);
        // A negative reported size counts as zero.
        const uint64_t size = status.size < 0 ? 0 : static_cast<uint64_t>(status.size);
        // Written as a subtraction, so the sum cannot overflow. For example, with kPartBufferSize
        // at 100 and 90 bytes already read, a partition of 11 bytes fails.
        if (size > kPartBufferSize - length) {
            fail(kBadRequestCode, "manifest " + maskedText(*target.manifestUrl) +
                                      ": partitions of part " + *partId + " exceed " +
                                      std::to_string(kPartBufferSize) + " bytes");
            return false;
        }
        // Empty partitions are skipped without a read.
        if (size == 0) continue;
        IOBufPtr data;
        auto read = std::make_shared<BeReadRequest>();
        read->path = partition;
        read->offset = 0;
        read->length = static_cast<int64_t>(size);
        read->data = &data;
        read->context = target.context;
        if (!backendOk(fs->read(read))) return false;
        // The read must return exactly the size reported by the status, or the part fails as read
        // short.
        if (!data || data->size() != size) {
            fail(kBadRequestCode, "partition " + maskedText(*partition) + " read short");
            return false;
        }
        data->copy_to(buffer.data() + length, size);
        length += size;
    }
    return true;
}

// Writes the file's object from the manifest. Without an upload id, the partitions of part 1 are
// put as one object. With an upload id, the multipart upload is completed from the etags the
// manifest records, plus the flush part when it has none.
bool clCacheRecoverCall::makeObject(const FileTarget& target) {
    auto fs = _main->getCacheService()->getFsBackend();
    const std::string where = "manifest " + maskedText(*target.manifestUrl);
    const StringPtr uploadId = manifest->getUploadId();
    std::string buffer;
    uint64_t length = 0;
    if (!uploadId || uploadId->empty()) {
        // No multipart upload: the whole file lies in the partitions of part 1.
        buffer.assign(kPartBufferSize, '\0');
        if (!readPartPartitions(target, textOf("1"), buffer, length)) return false;
        QorPutResult result;
        auto put = std::make_shared<BePutRequest>();
        put->path = textOf(target.url->toString());
        put->buffer = buffer.data();
        put->size = static_cast<int64_t>(length);
        put->context = target.context;
        put->result = &result;
        return backendOk(fs->put(put));
    }

    const StringPtr flushText = manifest->getFlushPartId();
    int32_t flushPartId = 0;
    if (!flushText || flushText->empty()) {
        KLOG(WARNING) << where << " not exist flushPartId";
        fail(kBadRequestCode, where + " has no flushPartId");
        return false;
    }
    // flushPartId must be a whole decimal int32 of at least 1. For example, "0", "-2" and "3a" are
    // rejected.
    if (!parseWholeDecimal(*flushText, flushPartId) || flushPartId < 1) {
        fail(kBadRequestCode, where + ": flushPartId \"" + *flushText + "\" out of range");
        return false;
    }
    auto parts = std::make_shared<QorPartInfoList>();
    int32_t missing = 0;
    // Etags are gathered for parts 1 through flushPartId, stopping at the first part without one.
    // When every part has an etag, `missing` stays 0.
    for (int32_t i = 1; i <= flushPartId; ++i) {
        StringPtr etag = manifest->getPartEtag(textOf(std::to_string(i)));
        if (!etag || etag->empty()) {
            missing = i;
            break;
        }
        auto info = std::make_shared<QorPartInfo>();
        info->setPartNum(i);
        info->setPartEtag(etag);
        parts->push_back(info);
    }
    // Only the flush part may lack an etag. For example, with flushPartId 3 and an etag for part 1
    // only, part 2 is missing and the recovery fails.
    if (missing != 0 && missing != flushPartId) {
        // The upload would be completed without this part.
        fail(kBadRequestCode, where + ": part " + std::to_string(missing) + " below flushPartId " +
                                  std::to_string(flushPartId) + " has no etag");
        return false;
    }
    // With flushPartId 3 and etags for parts 1 and 2, part 3 is uploaded from its partitions. Its
    // new etag is then added as the last part.
    if (missing == flushPartId) {
        buffer.assign(kPartBufferSize, '\0');
        if (!readPartPartitions(target, flushText, buffer, length)) return false;
        StringPtr etag;
        auto upload = std::make_shared<BeUploadPartRequest>();
        upload->path = textOf(target.url->toString());
        upload->uploadId = uploadId;
        upload->buffer = buffer.data();
        upload->size = static_cast<int64_t>(length);
        upload->partNumber = flushPartId;
        upload->etag = &etag;
        upload->context = target.context;
        if (!backendOk(fs->uploadPart(upload))) return false;
        auto info = std::make_shared<QorPartInfo>();
        info->setPartNum(flushPartId);
        info->setPartEtag(etag);
        parts->push_back(info);
    }
    // With `missing` at 0, the upload is completed from the manifest's etags alone and no part is
    // uploaded.
    QorPutResult result;
    auto complete = std::make_shared<BeCompleteUploadRequest>();
    complete->path = textOf(target.url->toString());
    complete->uploadId = uploadId;
    complete->parts = parts;
    complete->result = &result;
    complete->context = target.context;
    return backendOk(fs->completeUpload(complete));
}

bool clCacheRecoverCall::checkCrc(const FileTarget& target, uint64_t manifestCrc) {
    auto fs = _main->getCacheService()->getFsBackend();
    StringPtr server;
    auto request = std::make_shared<BeChecksumRequest>();
    request->path = textOf(target.url->toString());
    request->checksum = &server;
    request->context = target.context;
    // The made object's checksum is asked with getFileChecksum; the checksum call above uses
    // getFileChecksum2.
    if (!backendOk(fs->getFileChecksum(request))) return false;
    uint64_t serverCrc = 0;
    const std::string serverText = server ? *server : std::string();
    // An answer that is not a whole decimal uint64 counts as a mismatch, the same as an unequal
    // value.
    if (!parseWholeDecimal(serverText, serverCrc) || serverCrc != manifestCrc) {
        fail(kRecoverCrcMismatch, "Failed to check crc64 server:" + serverText +
                                      ", manifest:" + std::to_string(manifestCrc));
        return false;
    }
    return true;
}

void clCacheRecoverCall::deleteMetadata(const FileTarget& target) {
    // Asks the namespace service to forget the staging folder recursively, under kNssCacheDelete.
    auto message = std::make_shared<NssFileletDeleteRequestProto>();
    message->setRequestHeaderData(header->encode());
    message->setPath(target.stagingText);
    message->setRecursive(true);
    std::shared_ptr<ClientCallBase> done;
    try {
        auto inner =
            std::make_shared<MetadataDeleteCall>(_main, std::make_shared<SimpleRequest>(message));
        inner->setMethodId(kNssCacheDelete);
        done = clCacheCallCommon::runAndWait(inner);
    } catch (const std::invalid_argument&) {
        // A header that names no namespace becomes a failed call with kBadRequestCode instead of
        // an exception.
        done = failedCall(_main, kBadRequestCode, "The request header names no namespace");
    }
    // A failure here is only logged. It neither fails the file nor stops the store's removal of
    // the staging folder.
    if (done->getClientRequest()->_errorCode != 0) {
        KLOG(WARNING) << "Failed to delete metadata cache of recover folder "
                      << maskedText(*target.stagingText);
    }
}

bool clCacheRecoverCall::recoverFile(const StringPtr& path, const StringPtr& stagingDir,
                                     RecoverInfoListProto& list) {
    // The file is counted first, so every failure below still counts toward "attempted".
    ++attempted;
    FileTarget target;
    if (!mapFile(path, target)) return false;
    target.stagingUrl = flush_staging::stagingUrlOf(*target.url, *stagingDir);
    if (!target.stagingUrl) {
        fail(kUrlError, "Url error for the path");
        return false;
    }
    target.stagingText = textOf(target.stagingUrl->toString());
    target.manifestUrl = textOf(
        flush_staging::childUrlOf(*target.stagingUrl, flush_staging::kManifestName)->toString());
    if (!readManifest(target)) {
        KLOG(WARNING) << "read manifest failed " << maskedText(*path);
        return false;
    }
    const std::string where = "manifest " + maskedText(*target.manifestUrl);
    // Without a CRC-64 the made object cannot be checked; nothing is changed.
    const StringPtr crcText = manifest->getCheckSum();
    uint64_t manifestCrc = 0;
    if (!crcText || crcText->empty()) {
        KLOG(WARNING) << where << " not exist checksum";
        fail(kBadRequestCode, where + " has no crc");
        return false;
    }
    // The CRC is checked before makeObject, so a manifest with an unusable checksum leaves the
    // store unchanged.
    if (!parseWholeDecimal(*crcText, manifestCrc)) {
        fail(kBadRequestCode, where + ": crc \"" + *crcText + "\" out of range");
        return false;
    }
    if (!makeObject(target)) return false;
    // The staging area goes only once the object is known to hold what the manifest covered.
    if (!checkCrc(target, manifestCrc)) return false;

    auto service = _main->getCacheService();
    // The namespace service's entry for the staging folder is forgotten only when the metadata
    // cache is on.
    if (service->supportMetadataCache()) deleteMetadata(target);
    auto remove = std::make_shared<BeRemoveRequest>();
    remove->path = target.stagingText;
    remove->recursive = true;
    remove->ignoreHidden = true;
    remove->deleteWithVersions = false;
    remove->context = target.context;
    // The staging folder is removed recursively, skipping hidden entries, without deleting
    // versions. A failure here fails the file even though its object has already been made.
    if (!backendOk(service->getFsBackend()->remove(remove))) return false;

    auto info = std::make_shared<RecoverInfoProto>();
    info->setPath(textOf(*path));
    // The checksum is answered as the decimal text of the parsed value, so a manifest CRC of "007"
    // comes back as "7".
    info->setChecksum(textOf(std::to_string(manifestCrc)));
    auto infos = list.getRecoverInfos();
    if (!infos) infos = std::make_shared<std::vector<RecoverInfoProtoPtr>>();
    infos->push_back(info);
    // The list is set again with the grown vector, so a list that had no vector still gets this
    // entry.
    list.setRecoverInfos(infos);
    ++recovered;
    KVLOG(99) << "Recovered " << maskedText(*path);
    return true;
}

}  // namespace kestrun::modes::qor
