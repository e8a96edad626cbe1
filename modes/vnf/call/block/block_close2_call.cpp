// Close2: commit through the namespace service, or abort by removing the manifest's stored data.

#include "modes/vnf/call/block/block_close2_call.h"

#include <sstream>
#include <string>

#include "backend/backend_requests.h"
#include "backend/qor_backend.h"
#include "backend/qor_op_context.h"
#include "client/libclient_main.h"
#include "client/namespace_manager.h"
#include "common/error_msg.h"
#include "common/generated/manifest_record_proto.h"
#include "common/generated/manifest_records_proto.h"
#include "common/generated/namespace_info_proto.h"
#include "common/generated/nss_close2_request_proto.h"
#include "common/generated/request_header_proto.h"
#include "common/inode_info.h"
#include "common/kestrun_log_message.h"
#include "common/kestrun_time.h"
#include "common/kestrun_url.h"
#include "modes/qor/call/cache/cache_call_common.h"
#include "qor/qor_status.h"

namespace kestrun::modes::vnf {

namespace pt = kestrun::protocol::type;
using namespace ErrorCode;

namespace {

// Every manifest entry is built as this type, and clearQorBlocks removes only entries of this
// type, so every entry built here is removed.
constexpr int32_t kFileType = 1;
// Set on each entry as its state; the abort path does not read it.
constexpr int32_t kFinalizedState = 2;


}  // namespace

// Rejects null, empty, "." and "..", then any id containing "/", ".." or NUL: "a..b" and "x/y"
// fail, "abc" passes.
bool clBlockClose2Call::safeFileId(const StringPtr& id) {
    if (!id || id->empty() || *id == "." || *id == "..") return false;
    return id->find('/') == std::string::npos && id->find("..") == std::string::npos &&
           id->find('\0') == std::string::npos;
}

// All records are checked before anything is removed or sent, so a bad record anywhere leaves the
// store and the namespace service untouched.
void clBlockClose2Call::execute() {
    const StringPtr data = prepareRequest();
    auto request = data && !data->empty() ? pt::NssClose2RequestProto::fromData(data) : nullptr;
    if (!request) {
        processError(kFlatbufferCorrupted, kestrun::modes::qor::textOf("Failed to decode close2 request"));
        return;
    }
    // Without a header _nsName stays null, which the abort path later reports as a missing backend
    // URI.
    const auto& header = _clientRequest ? _clientRequest->_requestHeader : nullptr;
    _nsName = header ? header->getNsName() : nullptr;
    _manifestRecords = request->getManifest();
    if (!_manifestRecords) {
        processError(kFlatbufferCorrupted, kestrun::modes::qor::textOf("Failed to decode close2 manifest"));
        return;
    }
    const bool abort = request->getAbort();
    const auto& records = _manifestRecords->getRecords();
    const size_t count = records ? records->size() : 0;
    const std::string ns = _nsName ? *_nsName : std::string("<null>");
    // Verbosity 0 or less logs one summary line, 99 and above lists each record's path, file id
    // and size, and anything between logs nothing here.
    if (FLAGS_v <= 0) {
        KLOG(INFO) << "Close2 " << (abort ? "abort" : " ") << ns << " with " << count
                   << " records";
    } else if (FLAGS_v >= 99) {
        std::ostringstream list;
        for (size_t i = 0; i < count; ++i) {
            auto& r = (*records)[i];
            list << (r->getPath() ? *r->getPath() : "<null>") << "#"
                 << (r->getFileId() ? *r->getFileId() : "<null>") << "#"
                 << static_cast<uint64_t>(r->getSize()) << ",";
        }
        KVLOG(99) << "Close2 " << (abort ? "abort" : " ") << ns << " with " << list.str();
    }

    auto files = std::make_shared<std::vector<std::shared_ptr<InodeInfo>>>();
    for (size_t i = 0; i < count; ++i) {
        auto& r = (*records)[i];
        if (!r || !r->getPath() || r->getPath()->empty()) {
            processError(kInvalidArguments, kestrun::modes::qor::textOf("Manifest record without file name"));
            return;
        }
        // File ids are checked only for abort, since only that path joins them into a store path.
        if (abort && !safeFileId(r->getFileId())) {
            processError(kInvalidArguments,
                         kestrun::modes::qor::textOf("Invalid file id in manifest record " + *r->getPath()));
            return;
        }
        auto info = std::make_shared<InodeInfo>();
        info->fileId = r->getFileId();
        info->fileName = r->getPath();
        info->size = r->getSize();
        // Owner and group come from the request and are the same for every entry.
        info->owner = request->getOwner();
        info->ownerGroup = request->getGroup();
        info->type = kFileType;
        info->state = kFinalizedState;
        files->push_back(std::move(info));
    }
    if (abort) {
        clearQorBlocks(files);
        return;
    }
    // Commit reaches the namespace service only after every record has passed.
    rpcCall2Nss();
}

void clBlockClose2Call::clearQorBlocks(
    const std::shared_ptr<std::vector<std::shared_ptr<InodeInfo>>>& files) {
    KestrunTime watch;
    // A null main, manager, namespace name or namespace info all end in the missing-URI error
    // below.
    auto manager = _main ? _main->getNamespaceManager() : nullptr;
    auto info = manager && _nsName ? manager->getNamespaceInfo(_nsName, StringPtr()) : nullptr;
    StringPtr uri = info ? info->getUri() : nullptr;
    if (!uri || uri->empty()) {
        processError(kInvalidArguments,
                     kestrun::modes::qor::textOf("No backend uri for namespace " + (_nsName ? *_nsName : "<null>")));
        return;
    }
    // The namespace's keys, else the header's credential; a header endpoint goes only with the
    // header's own credential.
    const auto& header = _clientRequest->_requestHeader;
    std::shared_ptr<QorOpContext> context;
    // _nsName is non-null here because a null name yields no URI above; the returned context
    // carries the credential used by every removal.
    auto url = manager->formatCacheModeUrl(kestrun::modes::qor::textOf("vnf://" + *_nsName + "/"), header, context);
    if (!url || !context) {
        processError(kInvalidArguments, kestrun::modes::qor::textOf("Url error for the path"));
        return;
    }
    const StringPtr& asked = header ? header->getQorEndpoint() : nullptr;
    if (asked && !asked->empty() && !kestrun::modes::qor::usesOwnCredential(*header)) {
        context->setEndpoint(kestrun::modes::qor::textOf(
            kestrun::modes::qor::configuredEndpoint(_main, _nsName, url->getEndpoint())));
    }

    // Fixed backend settings for these removals, independent of the namespace's configuration.
    BackendConf conf;
    conf.retryCount = 5;
    conf.timeout = 30000;
    conf.connectionTimeout = 5000;
    conf.renameConcurrency = 50;
    QorBackend backend(conf);
    std::string base = *uri;
    while (!base.empty() && base.back() == '/') base.pop_back();
    for (const auto& file : *files) {
        if (file->type != kFileType) continue;
        auto remove = std::make_shared<BeRemoveRequest>();
        remove->path = kestrun::modes::qor::textOf(base + "/" + *file->fileId);
        // Recursive, so everything stored under the file id goes with it.
        remove->recursive = true;
        remove->ignoreHidden = false;
        remove->context = context;
        remove->deleteWithVersions = false;
        // Removals run one at a time; the first failure ends the call and later files keep their
        // data.
        auto status = backend.remove(remove);
        if (status && status->code == 0) {
            KLOG(INFO) << "Finished deleting backend filelet " << *file->fileId
                       << ", time elapsed " << watch.elapsedMilli() << "MS";
            continue;
        }
        KLOG(WARNING) << "Failed to delete backend filelet " << *file->fileId << ", time elapsed "
                      << watch.elapsedMilli() << "MS";
        processError(status ? status->code : kInternalServerError,
                     status && status->message ? status->message : kestrun::modes::qor::textOf("Failed to delete"));
        return;
    }
    // Reached also for a manifest with no records, which removes nothing and still answers with an
    // empty result.
    processReply(nullptr);
}

}  // namespace kestrun::modes::vnf
