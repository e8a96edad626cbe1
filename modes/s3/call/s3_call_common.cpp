// The S3-mode calls' helpers and their permission call.

#include "modes/s3/call/s3_call_common.h"

#include <stdexcept>
#include <utility>

#include "client/libclient_main.h"
#include "common/error_msg.h"
#include "modes/s3/call/s3_check_permission_call.h"
#include "modes/s3/lib_s3_main.h"

namespace kestrun::modes::s3 {

namespace mq = kestrun::modes::qor;

// A null root and a root whose getLibclientMain() returns null are treated alike: both throw
// std::invalid_argument. Every S3 call built over a root therefore fails in its constructor rather
// than holding a null runtime.
std::shared_ptr<LibclientMain> runtimeOf(const std::shared_ptr<LibS3Main>& root) {
    auto main = root ? root->getLibclientMain() : nullptr;
    if (!main) throw std::invalid_argument("The S3 root has not run");
    return main;
}

// Builds the header from kSuperUser and CACHE_MODE_NS_NAME. None of the helpers in this file call
// it, so a caller's header is never replaced by the super user's here.
StringPtr makeRequestHeaderData() {
    return ClientCallBase::make_request_header_data(kSuperUser, CACHE_MODE_NS_NAME);
}

std::shared_ptr<ClientCallBase> clS3CallCommon::checkPermission(
    const std::shared_ptr<ClientCallBase>& call, const StringPtr& path, bool flag,
    int16_t parentAccess, int16_t access, const StringPtr& operation) {
    // The factory is the only S3-specific part of the permission question. The shared check builds
    // its call through it, so the same body sends S3 questions through clS3CheckPermissionCall;
    // `nsName` is passed on unchanged.
    mq::PermissionCallFactory factory =
        [](const std::shared_ptr<LibclientMain>& main, std::shared_ptr<ClientRequestBase> request,
           const StringPtr& nsName) -> std::shared_ptr<ClientCallBase> {
        return std::make_shared<clS3CheckPermissionCall>(main, std::move(request), nsName);
    };
    return mq::clCacheCallCommon::checkPermissionWith(factory, "S3", call, path, flag,
                                                      parentAccess, access, operation);
}

// A plain forward to the object-store helper, with no S3 value involved.
std::shared_ptr<ClientCallBase> clS3CallCommon::getNssStatus(
    const std::shared_ptr<ClientCallBase>& call) {
    return mq::clCacheCallCommon::getNssStatus(call);
}

// A plain forward as well; `info` is filled by the shared helper.
std::shared_ptr<ClientCallBase> clS3CallCommon::nssFinalizeFilelet(
    const std::shared_ptr<ClientCallBase>& call, const std::string& path, InodeInfo& info) {
    return mq::clCacheCallCommon::nssFinalizeFilelet(call, path, info);
}

clS3CheckPermissionCall::clS3CheckPermissionCall(std::shared_ptr<LibclientMain> main,
                                                 std::shared_ptr<ClientRequestBase> request,
                                                 StringPtr nsName)
    : clCacheCheckPermissionCall(std::move(main), std::move(request), std::move(nsName)) {}

// Passes a null namespace name, so the request header's namespace is the one asked about.
// runtimeOf throws before the base is built when the root has no runtime.
clS3CheckPermissionCall::clS3CheckPermissionCall(const std::shared_ptr<LibS3Main>& root,
                                                 std::shared_ptr<ClientRequestBase> request)
    : clCacheCheckPermissionCall(runtimeOf(root), std::move(request), StringPtr()) {}

}  // namespace kestrun::modes::s3
