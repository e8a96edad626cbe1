// The open-for-read calls of the mount front end and of the Java binding.

#include <memory>
#include <string>

#include "backend/backend_requests.h"
#include "backend/fs_backend.h"
#include "backend/handle_ctx.h"
#include "client/client_backend_service.h"
#include "client/libclient_main.h"
#include "common/generated/nss_cache_filelet_open_reply_proto.h"
#include "common/generated/nss_cache_filelet_open_request_proto.h"
#include "common/inode_info.h"
#include "common/kestrun_log_message.h"
#include "common/kestrun_time.h"
#include "common/kestrun_url.h"
#include "common/str_util.h"
#include "modes/hdfs/call/hdfs_call_common.h"
#include "modes/hdfs/call/hdfs_calls.h"

namespace kestrun::modes::hdfs {

using namespace kestrun::modes::qor;
using kestrun::protocol::type::NssCacheFileletOpenReplyProto;
using kestrun::protocol::type::NssCacheFileletOpenRequestProto;

namespace {

// The file's status read from the cluster, named by the request path.
bool clusterStatus(ClientCallBase& call, CacheCallChecks& checks,
                   const CheckedRequest<NssCacheFileletOpenRequestProto>& in,
                   const std::shared_ptr<InodeInfo>& info) {
    // Fills the caller's info in place from one metadata-only backend status question on the
    // backend URL form of the path. It returns false once checks.backendOk rejects the backend's
    // code, and on success names the entry by the request path rather than the URL.
    auto status = std::make_shared<BeGetStatusRequest>();
    status->path = textOf(in.url->toString());
    status->info = info.get();
    status->context = in.context;
    status->lsExtended = false;
    status->metaOnly = 1;
    auto done = call._main->getCacheService()->getFsBackend()->getStatus(status);
    if (!checks.backendOk(done->code, done->message)) return false;
    info->fileName = in.path;
    return true;
}

// Shared by both open calls; the flag only decides whether a metadata-cache answer is logged. With
// the metadata cache on, the namespace service is asked first. Its refusal ends the call, and its
// success must carry a non-empty status. Any other failure falls through to the permission check
// and the cluster.
void openFile(ClientCallBase& call, bool logMetaCacheAnswer) {
    auto self = call.shared_from_this();
    CacheCallChecks checks(call);
    CheckedRequest<NssCacheFileletOpenRequestProto> in;
    if (!readHdfsRequest(checks, call, "NssCacheFileletOpenRequest", in)) return;
    const StringPtr& path = in.path;
    auto service = call._main->getCacheService();
    const bool metaCache = service->supportMetadataCache();

    if (metaCache) {
        KestrunTime watch;
        auto inner = clCacheCallCommon::forwardToNss(self, call.getMethodId());
        const int32_t code = codeOf(inner);
        // A refusal from the service ends the call with the service's own error instead of trying
        // the cluster.
        if (code == kNoPermission) {
            call.processError(inner);
            return;
        }
        if (code == 0) {
            auto reply = NssCacheFileletOpenReplyProto::fromData(inner->getClientRequest()->_data);
            const StringPtr status = reply ? reply->getStatusData() : nullptr;
            // A success without usable status is a bad request, not a fallback to the cluster.
            if (!status || status->empty()) {
                call.processError(kBadRequestCode,
                                  textOf("The NssCacheFileletOpenReply is missing or invalid"));
                return;
            }
            if (logMetaCacheAnswer) {
                KLOG(INFO) << "Successfully get status from meta hdfs for path "
                           << StrUtil::orNull(path) << ", dur " << watch.elapsed2();
            }
            call.processReply(status);
            return;
        }
    }

    // The cluster is read only for a user the permission check admits, also when the metadata
    // cache could not answer.
    if (!checks.permit(self, path, kActionNone, kActionRead, "hdfsOpenFileRequest")) return;
    auto info = std::make_shared<InodeInfo>();
    if (!clusterStatus(call, checks, in, info)) return;
    // The data cache open step runs only when the metadata cache is off and the data cache is
    // supported; when it fails, the call ends here without a reply.
    if (!metaCache && service->supportCache() &&
        !openDataCacheStep(call, *in.message, info, path)) {
        return;
    }
    // Named again after the data cache step, which is handed info, so the reply carries the
    // request path.
    info->fileName = path;
    call.processReply(info->encodeForRpc());
}

}  // namespace

void clHdfsOpenFileCall4Fuse::execute() { openFile(*this, false); }

void clHdfsOpenFileCall::execute() { openFile(*this, true); }

}  // namespace kestrun::modes::hdfs
